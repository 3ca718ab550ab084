// Peak memory of a streamed multipart upload: 200 MB generated on the fly, sent to a sink in a
// child process (which answers the discovery look-up too). Prints the uploader's RSS growth.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "libs/tools/logging/system-logger/system_logger.h"
#include "libs/tools/remote/discovery-client/client.h"
#include "libs/tools/remote/storage-client/client.h"
#include "platform/http/http.h"

namespace {

// Returns the number after `key` on the first line that starts with it, or -1 when no line does.
// stol skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Makes its bytes while they are read, so the payload itself never has to sit in the uploader's
// memory.
class Generated : public tools::storage_client::ByteSource {
 public:
  explicit Generated(size_t total) : left_(total) {}
  platform::Result<size_t> Read(char* buf, size_t size) override {
    // Capped by what is left: with 10 bytes left and a 4096-byte buffer this call yields 10 and
    // the next one 0.
    size_t n = std::min(size, left_);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (i % 26));
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

}  // namespace

int main() {
  int ready[2];
  if (pipe(ready) != 0) return 1;
  // The sink holds the whole request body in memory; in a process of its own, that does not count
  // towards the uploader's RSS.
  pid_t child = fork();
  if (child == 0) {
    platform::http::Router r;
    uint16_t port = 0;
    // `port` is captured by reference because the route is added before Listen; it gets its value
    // before Serve starts answering.
    r.GET("/api/v1/discovery/:name", [&port](platform::http::Exchange& ex) {
      ex.JSON(200, "{\"back_url\":\"http://127.0.0.1:" + std::to_string(port) + "\"}");
    });
    // The reply's name is the received body size; it comes back as meta->Name and is printed as
    // what the sink saw.
    r.Handle("PUT", "/api/module/v1/persistent-storage",
             {[](platform::http::Exchange& ex) { ex.JSON(200, "{\"name\":\"" + std::to_string(ex.request().body.size()) + "\"}"); }});
    platform::http::Server s({}, r);
    if (!s.Listen().ok()) _exit(1);
    port = s.Port();
    (void)!write(ready[1], &port, sizeof port);
    (void)s.Serve(platform::Context::Background());
    _exit(0);
  }
  uint16_t port = 0;
  if (read(ready[0], &port, sizeof port) != sizeof port) return 1;

  tools::system_logger::SystemLogger::Instance().SetEntry(
      tools::system_logger::NewSystemLogger("database-mysql", 0, "2.9.1", 0, {}));
  auto http = tools::remote::NewHTTPClientService({});
  tools::discovery_client::Client discovery(
      *http, {"", "", "database-mysql", "", "", "http://127.0.0.1:" + std::to_string(port), ""});
  auto storage = tools::storage_client::NewClient(*http, discovery, "database-mysql");
  // Warm up the client (connection, first allocations), then measure.
  Generated small(1 << 20);
  (void)storage->PutFile(platform::Context::Background(), {&small, "warm.bin"});
  long base = StatusKb("VmRSS:");
  // Writing 5 resets VmHWM to the current resident size, so the peak read later belongs to the big
  // upload alone. The temporary stream flushes and closes at the end of this statement.
  std::ofstream("/proc/self/clear_refs") << "5";
  const size_t total = 200u * 1000 * 1000;
  Generated big(total);
  auto t0 = std::chrono::steady_clock::now();
  auto meta = storage->PutFile(platform::Context::Background(), {&big, "big.bin"});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long peak = StatusKb("VmHWM:");
  // The child serves until killed; ending and reaping it before the result is checked covers the
  // failed upload too.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (!meta) {
    std::fprintf(stderr, "upload failed: %s\n", meta.error().Text().c_str());
    return 1;
  }
  std::printf("uploaded %zu bytes (sink saw %s body bytes) in %.2f s; uploader RSS base %ld KiB, peak %ld KiB, growth %.1f MiB\n",
              total, meta->Name.c_str(), secs, base, peak, (peak - base) / 1024.0);
  return 0;
}
