// A tiny blocking HTTP/1.1 client on loopback for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace testing_support {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // de-chunked
  std::string raw;                             // as received
};

// A connected socket; closed on destruction.
class HttpConnection {
 public:
  // `receive_buffer` > 0: the socket's receive buffer in bytes, set before connecting (the
  // window the server sees from the start).
  explicit HttpConnection(uint16_t port, int receive_buffer = 0);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void Send(const std::string& data);
  // Reads one whole response (Content-Length, chunked, or until EOF).
  HttpResponse ReadResponse();
  // Reads until `marker` has arrived or `timeout` passes; returns what arrived so far.
  std::string ReadUntil(const std::string& marker, std::chrono::milliseconds timeout);
  void Close();
  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string pending_;
};

// A listening socket on 127.0.0.1 and an ephemeral port (stored in `port`): a stand-in server
// the test accepts on itself (or never does). The caller closes it.
int ListenOnLoopback(uint16_t& port, int backlog = 16);

// One request on a fresh connection.
HttpResponse Request(uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "", const std::map<std::string, std::string>& headers = {});

}  // namespace testing_support
