/*
 * Appends log data to one file, renames it with a time stamp when the next write would not fit,
 * and tidies the renamed files on a second thread. Write holds mu_ and opens the file on first use
 * through OpenExistingOrNew; that path and Rotate both reach OpenNew, which does the rename.
 * Opening and rotating call RequestMill, which sets a flag under mill_mu_; MillLoop then runs
 * MillOnce, which works from the directory listing and not from fd_ or size_. mill_mu_ is taken
 * while mu_ is held, so code holding mill_mu_ must not take mu_.
 */
#include "platform/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace platform::log {
namespace fs = std::filesystem;
namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

struct NameParts {
  std::string dir;
  std::string prefix;  // base name without extension, plus "-"
  std::string ext;
};

// For "/var/log/app.log" this gives dir "/var/log", prefix "app-" and ext ".log". A bare file name
// gets dir ".", because MillOnce needs a directory to list.
NameParts Split(const std::string& path) {
  fs::path p(path);
  NameParts n;
  n.dir = p.parent_path().string();
  if (n.dir.empty()) n.dir = ".";
  n.ext = p.extension().string();
  n.prefix = p.stem().string() + "-";
  return n;
}

constexpr std::string_view kTimeLayoutExample = "2006-01-02T15-04-05.000";

// UTC and fixed-width fields make the names sort in time order, which MillOnce relies on. A time
// 5042 ms after the epoch gives secs 5 and remainder 42, so the stamp ends in "05.042".
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point now) {
  NameParts n = Split(path);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return (fs::path(n.dir) / fmt::format("{}{}.{:03d}{}", n.prefix, buf, ms % 1000, n.ext)).string();
}

// Parses the timestamp of a backup name "<prefix><time><ext>"; false if it is not one.
bool ParseBackupTime(std::string_view name, const NameParts& n, std::time_t* out) {
  // Without this check the prefix and extension could overlap in a short name, and the unsigned
  // length computed for ts would wrap around.
  if (name.size() < n.prefix.size() + n.ext.size()) return false;
  if (name.substr(0, n.prefix.size()) != n.prefix) return false;
  if (name.substr(name.size() - n.ext.size()) != n.ext) return false;
  std::string ts(name.substr(n.prefix.size(), name.size() - n.prefix.size() - n.ext.size()));
  // Fixes the stamp at 23 characters; the digit loop below would accept any number of millisecond
  // digits.
  if (ts.size() != kTimeLayoutExample.size()) return false;
  std::tm tm{};
  const char* rest = strptime(ts.c_str(), "%Y-%m-%dT%H-%M-%S", &tm);
  if (rest == nullptr || *rest != '.') return false;
  for (const char* p = rest + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  *out = timegm(&tm);
  return true;
}

// Removes src only after gzclose has succeeded. When reading, writing or closing fails, dst is
// unlinked and src stays, so a later MillOnce pass can try again.
Status GzipFile(const std::string& src, const std::string& dst) {
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) return SysError("stat", src, errno);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return SysError("open", src, errno);
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(in);
    return SysError("open", dst, e);
  }
  // After success gz owns out and gzclose closes it; only the failure branch closes out by hand.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    return Error::New("gzdopen " + dst + " failed");
  }
  std::vector<char> buf(1 << 16);
  Status result;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = SysError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      result = Error::New("gzip write " + dst + " failed");
      break;
    }
  }
  ::close(in);
  // gzclose writes out data still buffered, so its result matters as much as that of gzwrite. An
  // earlier error takes precedence.
  if (gzclose(gz) != Z_OK && result.ok()) result = Error::New("gzip close " + dst + " failed");
  if (!result.ok()) {
    ::unlink(dst.c_str());
    return result;
  }
  if (::unlink(src.c_str()) != 0) return SysError("remove", src, errno);
  return OkStatus();
}

// Creates `dir` and its missing parents as rwxr-xr-x (whatever the umask).
Status MakeDirs(const fs::path& dir) {
  // Ends the recursion for relative paths: "logs/app" leads to "logs" and then to the empty path.
  if (dir.empty()) return OkStatus();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return OkStatus();
  if (auto parent = dir.parent_path(); parent != dir) {
    if (auto s = MakeDirs(parent); !s.ok()) return s;
  }
  // EEXIST is accepted because the directory may have been created by someone else since the stat
  // above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  ::chmod(dir.c_str(), 0755);
  return OkStatus();
}

}  // namespace

// The thread may enter MillLoop before this constructor returns, so the mutex, condition variable
// and flags it uses must be declared before mill_thread_.
RotatingFile::RotatingFile(Options options)
    : opt_(std::move(options)), mill_thread_([this](std::stop_token st) { MillLoop(st); }) {}

// A pass in progress runs to its end, but a request not yet picked up is dropped, since MillLoop
// checks for the stop first.
RotatingFile::~RotatingFile() {
  (void)Close();
  mill_thread_.request_stop();
  mill_cv_.notify_all();
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.size() > opt_.max_size) {
    return Error::New(
        fmt::format("write length {} exceeds maximum file size {}", data.size(), opt_.max_size));
  }
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(data.size()); !st.ok()) return st;
  }
  // With max_size 100 and size_ 60, 40 more bytes fill the file exactly and stay; 41 would make
  // 101, so the file rotates first.
  if (size_ + data.size() > opt_.max_size) {
    if (auto st = Rotate(); !st.ok()) return st;
  }
  // write may take only part of the data. size_ grows by what was really written, so it stays
  // right if a later round fails.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", opt_.path, errno);
    }
    size_ += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return OkStatus();
  int r = ::close(fd_);
  // Cleared even when close fails, so the descriptor is not used again and the next Write reopens
  // the file.
  fd_ = -1;
  if (r != 0) return SysError("close", opt_.path, errno);
  return OkStatus();
}

Status RotatingFile::OpenExistingOrNew(size_t write_len) {
  // Requested on opening too, so backups left by an earlier run are handled without waiting for a
  // rotation.
  RequestMill();
  struct stat st{};
  if (::lstat(opt_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return SysError("stat", opt_.path, errno);
  }
  if (static_cast<uint64_t>(st.st_size) + write_len > opt_.max_size) return Rotate();
  int fd = ::open(opt_.path.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return OpenNew();  // e.g. not writable: start over with a fresh file
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return OkStatus();
}

Status RotatingFile::OpenNew() {
  if (auto st = MakeDirs(fs::path(opt_.path).parent_path()); !st.ok()) {
    return Wrap(st.error(), "can't make directories for new logfile");
  }
  mode_t mode = 0600;
  struct stat st{};
  if (::lstat(opt_.path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    std::string backup = BackupName(opt_.path, std::chrono::system_clock::now());
    if (::rename(opt_.path.c_str(), backup.c_str()) != 0) {
      return Error::New(fmt::format("can't rename log file: {}", std::strerror(errno)));
    }
  }
  int fd = ::open(opt_.path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error::New(fmt::format("can't open new logfile: open {}: {}", opt_.path, std::strerror(errno)));
  ::fchmod(fd, mode);  // not narrowed by the umask
  // Set only after the open has succeeded; after a failure fd_ is still negative and the next
  // Write starts again at OpenExistingOrNew.
  fd_ = fd;
  size_ = 0;
  return OkStatus();
}

Status RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto st = OpenNew(); !st.ok()) return st;
  RequestMill();
  return OkStatus();
}

void RotatingFile::RequestMill() {
  std::lock_guard lock(mill_mu_);
  mill_requested_ = true;
  mill_cv_.notify_all();
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  mill_cv_.wait(lock, [&] { return !mill_requested_ && !mill_running_; });
}

void RotatingFile::MillLoop(std::stop_token st) {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, st, [&] { return mill_requested_; });
    if (st.stop_requested()) return;
    // Cleared before the pass, so a request arriving while MillOnce runs causes another one. Both
    // flags change under one lock, so WaitIdle cannot see a gap between them.
    mill_requested_ = false;
    mill_running_ = true;
    // Released during the pass, because Write calls RequestMill with mu_ held and would otherwise
    // wait for the compression.
    lock.unlock();
    MillOnce();
    lock.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingFile::MillOnce() {
  NameParts n = Split(opt_.path);
  struct Backup {
    std::time_t time;
    std::string path;
    bool compressed;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(n.dir, ec)) {
    if (!de.is_regular_file(ec)) continue;
    std::string name = de.path().filename().string();
    std::time_t t;
    if (ParseBackupTime(name, n, &t)) {
      backups.push_back({t, de.path().string(), false});
    } else if (name.size() > 3 && name.ends_with(".gz") &&
               ParseBackupTime(std::string_view(name).substr(0, name.size() - 3), n, &t)) {
      backups.push_back({t, de.path().string(), true});
    }
  }
  // Newest first; names sort like their times.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.path > b.path; });

  std::vector<Backup> keep;
  std::vector<std::string> remove;
  if (opt_.max_backups > 0) {
    std::vector<std::string> seen;  // a plain and a compressed copy count as one backup
    for (const auto& b : backups) {
      std::string key = b.compressed ? b.path.substr(0, b.path.size() - 3) : b.path;
      if (std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
      // With max_backups 3, the fourth distinct key makes seen 4 long, so that backup and the
      // older ones go.
      if (static_cast<int>(seen.size()) > opt_.max_backups) {
        remove.push_back(b.path);
      } else {
        keep.push_back(b);
      }
    }
  } else {
    keep = backups;
  }
  if (opt_.max_age.count() > 0) {
    auto cutoff = std::time(nullptr) -
                  std::chrono::duration_cast<std::chrono::seconds>(opt_.max_age).count();
    std::vector<Backup> young;
    for (auto& b : keep) {
      if (b.time < cutoff) {
        remove.push_back(b.path);
      } else {
        young.push_back(std::move(b));
      }
    }
    keep = std::move(young);
  }
  // Deleting first avoids compressing backups that are about to go.
  for (const auto& p : remove) fs::remove(p, ec);
  if (opt_.compress) {
    for (const auto& b : keep) {
      // If both copies exist, the plain one is compressed again and replaces the ".gz", which an
      // interrupted run may have left incomplete.
      if (!b.compressed) (void)GzipFile(b.path, b.path + ".gz");
    }
  }
}

}  // namespace platform::log
