// Whole connections through the real server: the input's bytes are sent on a fresh loopback
// connection (with the same 0x01-count stretching as http_request_fuzz) and whatever comes
// back is read until the server closes or goes quiet. Whatever the bytes, the server answers
// with HTTP status lines only, never a header line with a stray CR, and keeps serving: a
// health request on a new connection is answered after every input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/stretch.h"
#include "platform/http/http.h"

namespace {

using platform::http::Exchange;

struct Running {
  Running() {
    router.GET("/health", [](Exchange& ex) { ex.String(200, "ok"); }, platform::http::Lane::kInline);
    // Answers tell the body's size, never its bytes: a response must not carry the input.
    router.POST("/echo", [](Exchange& ex) { ex.String(200, std::to_string(ex.request().body.size())); });
    router.POST("/stream", [](Exchange& ex) {
      for (int i = 0; i < 3; ++i) {
        (void)ex.writer().Write("chunk\n");
        (void)ex.writer().Flush();
      }
    });
    router.POST("/ignored", [](Exchange& ex) { ex.String(501, ""); }, platform::http::Lane::kInline,
                platform::http::Body::kIgnore);
    platform::http::ServerOptions options;
    options.max_body_bytes = 64 * 1024;
    options.read_header_timeout = std::chrono::milliseconds(200);
    server = std::make_unique<platform::http::Server>(options, router);
    if (!server->Listen().ok()) __builtin_trap();
    thread = std::thread([this] { (void)server->Serve(platform::Context::Background()); });
  }
  platform::http::Router router;
  std::unique_ptr<platform::http::Server> server;
  std::thread thread;  // serves until the process ends
};

// Waits for `events` on `fd` at most `ms`: the events that came, 0 when the time passed first.
// libFuzzer's timeout check interrupts the process with a signal every second: an interrupted
// wait is resumed, never taken for silence.
short Ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int n;
  while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return n > 0 ? p.revents : 0;
}

// Sends `bytes` on a new connection, half-closes it and returns what arrives within a moment.
std::string Converse(uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // An interrupted connect goes on by itself; anything else means the server is gone.
    int err = errno;
    socklen_t len = sizeof err;
    if (err != EINTR || Ready(fd, POLLOUT, 5000) == 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      __builtin_trap();
    }
  }
  size_t sent = 0;
  std::string got;
  char buf[65536];
  auto receive = [&] {
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
    }
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  while (sent < bytes.size()) {
    const short ready = Ready(fd, POLLOUT | POLLIN, 1000);
    if (ready == 0) break;
    if (ready & POLLIN) {
      if (!receive()) break;
      continue;
    }
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  while (Ready(fd, POLLIN, 500) != 0 && receive()) {
  }
  ::close(fd);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running* running = new Running();
  const uint16_t port = running->server->Port();
  const std::string got = Converse(port, Stretch(std::string_view(reinterpret_cast<const char*>(data), size)));
  // Every line of a response head ends in CRLF; a bare CR inside a header line would be a
  // split header.
  if (!got.empty() && got.rfind("HTTP/1.", 0) != 0) __builtin_trap();
  for (size_t head = 0; head != std::string::npos && head < got.size();) {
    const size_t end = got.find("\r\n\r\n", head);
    if (end == std::string::npos) break;
    const std::string_view block(got.data() + head, end - head);
    for (size_t i = 0; i < block.size(); ++i) {
      if (block[i] == '\r' && (i + 1 >= block.size() || block[i + 1] != '\n')) __builtin_trap();
      if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) __builtin_trap();
    }
    head = got.find("HTTP/1.", end);
  }
  // The server keeps serving.
  const std::string probe = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (Converse(port, probe).rfind("HTTP/1.1 200", 0) != 0) __builtin_trap();
  return 0;
}
