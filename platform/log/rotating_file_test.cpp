/*
 * Exercises RotatingFile against real files in a fresh temporary directory per test, checking
 * contents, permissions, backup names and clean-up. Clean-up runs on another thread, so tests that
 * look at backups call WaitIdle before they inspect the directory. Each test declares its TempDir
 * before the RotatingFile, so the background thread has been joined by the time the directory is
 * deleted.
 */
#include "platform/log/rotating_file.h"

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace platform::log {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // string literal.
  TempDir() {
    char tmpl[] = "/tmp/dbm-rotate-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

std::string ReadGz(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Masks out the file type bits, so the result compares directly with values such as 0600.
mode_t Mode(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RotatingFile, CreatesDirectoriesAndFileWithPermissions) {
  TempDir tmp;
  std::string path = tmp.path + "/a/b/service.log";
  RotatingFile f({.path = path});
  ASSERT_TRUE(f.Write("hello\n").ok());
  EXPECT_EQ(ReadFile(path), "hello\n");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(tmp.path + "/a"), 0755u);
  EXPECT_EQ(Mode(tmp.path + "/a/b"), 0755u);
}

// The four old bytes and four new ones are far below the default max_size, so the file is opened
// for appending and not moved aside.
TEST(RotatingFile, AppendsToExistingFile) {
  TempDir tmp;
  std::string path = tmp.path + "/service.log";
  {
    std::ofstream(path) << "old\n";
  }
  RotatingFile f({.path = path});
  ASSERT_TRUE(f.Write("new\n").ok());
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
}

// Twelve lines fill six files in pairs, which takes five rotations; the two oldest backups are
// deleted and three remain.
TEST(RotatingFile, RotatesCompressesAndKeepsThreeBackups) {
  TempDir tmp;
  std::string path = tmp.path + "/database-mysql.log";
  RotatingFile f({.path = path, .max_size = 100});
  std::string line(40, 'x');
  line += '\n';  // 41 bytes: two lines fit, the third rotates
  std::vector<std::string> written;
  for (int i = 0; i < 12; ++i) {
    // Replaces the first character with a digit, so lines differ but stay 41 bytes long.
    std::string l = std::to_string(i % 10) + line.substr(1);
    ASSERT_TRUE(f.Write(l).ok());
    written.push_back(l);
    // Distinct millisecond timestamps for each backup name.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    f.WaitIdle();
  }
  f.WaitIdle();
  EXPECT_EQ(ReadFile(path), written[10] + written[11]);
  std::set<std::string> backups;
  std::regex name(R"(database-mysql-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  for (const auto& de : fs::directory_iterator(tmp.path)) {
    std::string n = de.path().filename().string();
    if (n == "database-mysql.log") continue;
    EXPECT_TRUE(std::regex_match(n, name)) << n;
    backups.insert(de.path().string());
  }
  ASSERT_EQ(backups.size(), 3u);
  // The newest backup holds the two lines before the current file's.
  EXPECT_EQ(ReadGz(*backups.rbegin()), written[8] + written[9]);
  EXPECT_EQ(Mode(*backups.rbegin()), 0600u);
}

TEST(RotatingFile, RejectsWriteLargerThanLimit) {
  TempDir tmp;
  RotatingFile f({.path = tmp.path + "/x.log", .max_size = 10});
  Status st = f.Write(std::string(11, 'a'));
  EXPECT_EQ(st.error().Text(), "write length 11 exceeds maximum file size 10");
}

// The single old backup is within max_backups, so only the age limit can remove it. The other file
// lacks the "svc-" prefix and must survive.
TEST(RotatingFile, RemovesBackupsOlderThanMaxAge) {
  TempDir tmp;
  std::string old = tmp.path + "/svc-2001-01-01T00-00-00.000.log.gz";
  std::ofstream(old) << "x";
  std::string foreign = tmp.path + "/other.txt";
  std::ofstream(foreign) << "x";
  RotatingFile f({.path = tmp.path + "/svc.log"});
  ASSERT_TRUE(f.Write("a\n").ok());
  f.WaitIdle();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(foreign));
}

}  // namespace
}  // namespace platform::log
