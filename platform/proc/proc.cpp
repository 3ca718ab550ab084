/*
 * Turns the text files under /proc into numbers, reading them afresh on each call and keeping no
 * state. Each query builds a path, loads the whole file through one helper, then picks out fields
 * by position or by line prefix. A file that cannot be opened, or whose expected fields are
 * missing, comes back as an error, not as zero.
 */
#include "platform/proc/proc.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform::proc {
namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Path(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

}  // namespace

Status Exists(pid_t pid) {
  auto stat = ReadFile(Path(pid, "stat"));
  return stat ? OkStatus() : Status(stat.error());
}

Result<double> CpuSeconds(pid_t pid) {
  auto stat = ReadFile(Path(pid, "stat"));
  if (!stat) return stat.error();
  // The command name (field 2) is in parentheses and may hold spaces: fields start after ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos) return Error::New("malformed " + Path(pid, "stat"));
  std::istringstream in(stat->substr(close + 2));
  std::vector<std::string> f;  // f[0] is field 3
  for (std::string tok; in >> tok;) f.push_back(tok);
  if (f.size() < 40) return Error::New("malformed " + Path(pid, "stat"));
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // An index into `f` is the kernel's field number minus 3: f[11] is field 14 (user ticks), f[12]
  // field 15 (system ticks), f[39] field 42 (block-I/O delay ticks). With 100 ticks per second,
  // 250 + 50 + 100 ticks give 4.0 seconds.
  double utime = std::stod(f[11]), stime = std::stod(f[12]), blkio = std::stod(f[39]);
  return (utime + stime + blkio) / ticks;
}

Result<uint64_t> ResidentBytes(pid_t pid) {
  auto statm = ReadFile(Path(pid, "statm"));
  if (!statm) return statm.error();
  std::istringstream in(*statm);
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return Error::New("malformed " + Path(pid, "statm"));
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

Result<uint64_t> MemTotalBytes() {
  auto info = ReadFile("/proc/meminfo");
  if (!info) return info.error();
  std::istringstream in(*info);
  for (std::string line; std::getline(in, line);) {
    // The prefix is nine characters long, hence substr(9). The kernel counts in kB units of 1024:
    // "MemTotal: 2048 kB" gives 2097152.
    if (line.rfind("MemTotal:", 0) == 0) {
      std::istringstream v(line.substr(9));
      uint64_t kb = 0;
      if (v >> kb) return kb * 1024;
    }
  }
  return Error::New("MemTotal not found in /proc/meminfo");
}

}  // namespace platform::proc
