/*
 * Blocking loopback sockets carry the traffic, and Fill moves received bytes into pending_, from
 * which ReadUntil and ReadResponse take their results. ReadResponse removes the response it
 * returns, so bytes that arrived behind it stay for the next call, while ReadUntil leaves the
 * buffer as it is. Request ties connecting, sending and reading together for a single exchange.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace testing_support {

int ListenOnLoopback(uint16_t& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  // The address was bound with port 0, so the kernel picked a free port, which has to be read
  // back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

HttpConnection::HttpConnection(uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A constructor that throws gets no destructor call, so the descriptor is closed here by hand.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect failed");
  }
}

HttpConnection::~HttpConnection() { Close(); }

void HttpConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The reset makes a second Close, such as the destructor's, do nothing.
  fd_ = -1;
}

void HttpConnection::Send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<size_t>(n);
  }
}

// False stands for a timeout, end of stream or a socket error alike. Success means at least one
// byte was added, not that a whole message is there.
bool HttpConnection::Fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string HttpConnection::ReadUntil(const std::string& marker, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so data trickling in cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Fill(left)) break;
  }
  return pending_;
}

HttpResponse HttpConnection::ReadResponse() {
  const auto timeout = std::chrono::seconds(30);
  HttpResponse r;
  // The timeout applies to each Fill, not to the response as a whole.
  while (pending_.find("\r\n\r\n") == std::string::npos) {
    if (!Fill(timeout)) throw std::runtime_error("no response header: " + pending_);
  }
  size_t head_end = pending_.find("\r\n\r\n");
  std::string head = pending_.substr(0, head_end);
  size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  // In "HTTP/1.1 200 OK" the code starts at index 9 and is three characters long.
  r.status = std::stoi(status_line.substr(9, 3));
  // pos rests on the CRLF before the next header line. The last header has none after it, so next
  // becomes npos and ends the loop.
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      r.headers[name] = value;
    }
    pos = next;
  }
  size_t body_start = head_end + 4;
  if (r.headers.count("content-length")) {
    size_t len = std::stoul(r.headers["content-length"]);
    while (pending_.size() < body_start + len) {
      if (!Fill(timeout)) throw std::runtime_error("short body");
    }
    r.body = pending_.substr(body_start, len);
    r.raw = pending_.substr(0, body_start + len);
    pending_.erase(0, body_start + len);
  } else if (r.headers.count("transfer-encoding")) {
    size_t p = body_start;
    for (;;) {
      while (pending_.find("\r\n", p) == std::string::npos) {
        if (!Fill(timeout)) throw std::runtime_error("short chunk header");
      }
      size_t eol = pending_.find("\r\n", p);
      size_t len = std::stoul(pending_.substr(p, eol - p), nullptr, 16);
      // For "5\r\nhello\r\n" with p at 0, eol is 1, the data starts at 3, and 10 bytes are needed,
      // which is also the next p.
      while (pending_.size() < eol + 2 + len + 2) {
        if (!Fill(timeout)) throw std::runtime_error("short chunk");
      }
      r.body += pending_.substr(eol + 2, len);
      p = eol + 2 + len + 2;
      if (len == 0) break;
    }
    r.raw = pending_.substr(0, p);
    pending_.erase(0, p);
  } else {
    // With neither header the body has no stated length, so reading goes on until Fill fails.
    while (Fill(timeout)) {
    }
    r.body = pending_.substr(body_start);
    r.raw = pending_;
    pending_.clear();
  }
  return r;
}

HttpResponse Request(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                     const std::map<std::string, std::string>& headers) {
  HttpConnection c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST with an empty body still announces length 0.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.Send(req);
  return c.ReadResponse();
}

}  // namespace testing_support
