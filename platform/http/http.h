// A small HTTP/1.1 framework: requests, response writers, a router with middleware, a server.
//
// Handlers see an `Exchange`: the request, a response writer, the request's Context (ended
// when the client goes away, when the handler returns and at shutdown), path parameters, a
// key-value store and the errors recorded while handling. Middleware and handlers form one
// chain per request; `Next` runs the rest of the chain, `Abort` stops it after the current
// handler.
//
// Response bodies are buffered until the handler returns (then sent with Content-Length)
// unless the handler flushes or writes a lot, after which the body goes out in chunked
// transfer coding as it is written.
//
// The transport (Boost.Beast) is hidden behind `Server`; nothing here includes it.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace platform {
class Executor;
}

namespace platform::http {

// Header fields; names compare without regard to case, order is kept.
class Headers {
 public:
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;     // "GET", "POST", …
  std::string target;     // as received, e.g. "/api/v1/info?x=1"
  std::string path;       // percent-decoded path without the query
  std::string raw_query;  // the text after "?", undecoded
  Headers headers;
  std::string body;
  std::string remote_ip;
  int version = 11;  // 10 or 11
};

// Writes one response. Used from the handler's thread only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status to be sent (no effect once the header is sent).
  virtual void WriteHeader(int status) = 0;
  // Sends the status line and header fields now.
  virtual Status WriteHeaderNow() = 0;
  // Appends body bytes (sending the header first if needed); returns the bytes taken.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // The same, for bytes the writer may take over instead of copying (a large stream chunk).
  virtual Result<size_t> WriteOwned(std::string data) { return Write(data); }
  // Sends everything written so far to the client.
  virtual Status Flush() = 0;
  virtual int StatusCode() const = 0;
  // Body bytes written; -1 before anything (header or body) was written.
  virtual int64_t Size() const = 0;
  virtual bool Written() const = 0;
};

// Thrown by the rendering helpers of Exchange when writing to the client fails; the
// recovery middleware decides what to do with it.
class WriteFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RecordedError {
  Error err;
  std::string meta;  // "" when the error carries no extra data
};

class Exchange;
using HandlerFunc = std::function<void(Exchange&)>;

class Exchange {
 public:
  Exchange(Request& request, ResponseWriter& writer, Context ctx);

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  ResponseWriter& writer() { return *writer_; }
  // Replaces the writer for the rest of the chain (it must outlive the exchange).
  void SetWriter(ResponseWriter* writer) { writer_ = writer; }

  const Context& context() const { return ctx_; }
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }
  // True once the server serving this exchange is stopping (its own context has ended).
  bool ServerStopping() const { return server_ctx_ != nullptr && server_ctx_->Done(); }
  void SetServerContext(const Context* server_ctx) { server_ctx_ = server_ctx; }

  // The matched route pattern ("/api/v1/archive/:id/download"), "" without a match.
  const std::string& FullPath() const { return full_path_; }
  std::string Param(std::string_view name) const;
  const std::map<std::string, std::string>& Params() const { return params_; }

  void Set(std::string key, std::any value) { keys_[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const;
  const std::map<std::string, std::any, std::less<>>& Keys() const { return keys_; }

  void Error(platform::Error err, std::string meta = {}) { errors_.push_back({std::move(err), std::move(meta)}); }
  const std::vector<RecordedError>& Errors() const { return errors_; }

  // Runs the remaining handlers of the chain.
  void Next();
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }
  void AbortWithStatus(int status);

  // Writes status, content type and body; throws WriteFailure when the client is gone.
  void Render(int status, std::string_view content_type, std::string_view body);
  void JSON(int status, std::string_view json_body);
  // JSON with a body the response takes over instead of copying (a large answer).
  void JSONOwned(int status, std::string json_body);
  void String(int status, std::string_view text);
  // Sets the status and sends the header with an empty body.
  void StatusOnly(int status);

 private:
  friend class Router;
  static constexpr size_t kAborted = static_cast<size_t>(1) << 40;

  Request& request_;
  ResponseWriter* writer_;
  Context ctx_;
  const Context* server_ctx_ = nullptr;
  std::string full_path_;
  std::map<std::string, std::string> params_;
  std::map<std::string, std::any, std::less<>> keys_;
  std::vector<RecordedError> errors_;
  const std::vector<HandlerFunc>* chain_ = nullptr;
  size_t index_ = 0;
};

// Where a route's handlers run.
enum class Lane {
  // On the server's I/O thread, at once: for handlers that never block and answer small
  // bodies (health, metrics, self-description, static documents). Such a handler's writes are
  // buffered and sent after it returns.
  kInline,
  // On the executor, admitted under the server's bound on active requests: for handlers that
  // may block (a database, an outbound call) or stream.
  kWorker,
  // Admitted like kWorker, then run on the connection's I/O thread in a fiber
  // (platform/core/fiber.h): for short handlers whose waits are for descriptors (a database
  // statement through fiber::WaitFd) and that wrap anything else that may block in
  // fiber::Blocking. The thread serves other connections while the handler waits, and no
  // thread is woken to hand the request over.
  kFiber,
};

// Whether a route's handlers read the request body. The server reads the body of a request
// before its handlers run, unless its route ignores it (kIgnore, and every GET and HEAD
// route): such a request is answered at once and, if a body was announced, its connection
// closes after the answer.
enum class Body { kRead, kIgnore };

// Routes with ":name" segments and a final "*name" segment; global middleware runs for every
// request, matched or not. Unmatched: 404 "404 page not found"; a path that matches only with
// or without a trailing slash is redirected (301 for GET, 307 otherwise). Unmatched requests
// and redirects are answered inline.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(HandlerFunc middleware);
  void Handle(std::string_view method, std::string_view pattern, std::vector<HandlerFunc> handlers,
              Lane lane = Lane::kWorker, Body body = Body::kRead);
  void GET(std::string_view pattern, HandlerFunc h, Lane lane = Lane::kWorker) {
    Handle("GET", pattern, {std::move(h)}, lane);
  }
  void POST(std::string_view pattern, HandlerFunc h, Lane lane = Lane::kWorker, Body body = Body::kRead) {
    Handle("POST", pattern, {std::move(h)}, lane, body);
  }

  // A group shares a path prefix (and the router's middleware).
  class Group {
   public:
    Group(Router& r, std::string prefix) : router_(r), prefix_(std::move(prefix)) {}
    void Handle(std::string_view method, std::string_view pattern, std::vector<HandlerFunc> handlers,
                Lane lane = Lane::kWorker, Body body = Body::kRead) {
      router_.Handle(method, prefix_ + std::string(pattern), std::move(handlers), lane, body);
    }
    void GET(std::string_view pattern, HandlerFunc h, Lane lane = Lane::kWorker) {
      Handle("GET", pattern, {std::move(h)}, lane);
    }
    void POST(std::string_view pattern, HandlerFunc h, Lane lane = Lane::kWorker, Body body = Body::kRead) {
      Handle("POST", pattern, {std::move(h)}, lane, body);
    }
    Group Sub(std::string_view prefix) { return Group(router_, prefix_ + std::string(prefix)); }

   private:
    Router& router_;
    std::string prefix_;
  };
  Group MakeGroup(std::string prefix) { return Group(*this, std::move(prefix)); }

  // What the server needs to know of the route `method` and `path` select before it runs it:
  // its lane (kInline when none matches) and whether its body is read before its handlers run
  // (see Body; true when no route matches: global middleware may read it).
  struct RouteInfo {
    Lane lane = Lane::kInline;
    bool takes_body = true;
  };
  RouteInfo InfoOf(std::string_view method, std::string_view path) const;

  // Serves one exchange: routes it and runs the chain.
  void Serve(Exchange& ex) const;
  // Runs the global middleware, then `handler` instead of any route (the server's own answers,
  // such as a refusal under overload, so that they are traced, counted and logged too).
  void ServeWith(Exchange& ex, const HandlerFunc& handler) const;

 private:
  struct Node;
  struct Match;
  bool Lookup(std::string_view method, std::string_view path, Match& m) const;

  std::vector<HandlerFunc> middleware_;
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<std::vector<HandlerFunc>>> chains_;
  std::vector<std::pair<const std::vector<HandlerFunc>*, Lane>> chain_lanes_;  // other than kWorker
  std::vector<const std::vector<HandlerFunc>*> bodyless_;  // routes that ignore the body
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  // Whole-request read limit; zero means none.
  std::chrono::seconds read_timeout{0};
  // Largest request header block in bytes.
  size_t max_header_bytes = (1u << 20) + 4096;
  // Largest request body in bytes: a larger declared Content-Length is refused with 413
  // before any of the body is read, a chunked body is cut there with the same 413.
  uint64_t max_body_bytes = 8ull << 20;
  // Writes out the body of a 413 (the status is set before). Runs inline after the global
  // middleware; without it the answer is plain text.
  HandlerFunc too_large;
  // A request's header must arrive within this long, and its body may pause no longer than
  // this between two reads; then the connection closes. Applies even without read_timeout.
  std::chrono::milliseconds read_header_timeout{10000};
  // Most connections open at once; one accepted beyond it is closed at once, while the
  // established ones go on.
  size_t max_connections = 4000;
  // Told of a failure the server survived but nobody else saw (an exception on an I/O
  // thread); may be empty.
  std::function<void(std::string_view)> on_error;
  // Where worker-lane handlers run; the process-wide executor when null. A request that no
  // thread can run (the system refuses new threads) is refused with 503.
  Executor* executor = nullptr;
  int io_threads = 2;
  // Most worker-lane requests running at once. Beyond it a request waits in FIFO order, at
  // most `max_queued` of them and each for at most `queue_timeout`; a request that finds the
  // queue full or waits too long is refused with 503 and a Retry-After header.
  int max_active = 256;
  size_t max_queued = 1024;
  std::chrono::milliseconds queue_timeout{5000};
  // Writes out the body of a refusal (status 503 and Retry-After are set before). Runs inline
  // after the global middleware; the default writes a plain-text body.
  HandlerFunc overloaded;
  // A response write that makes no progress for this long fails, the request's context ends
  // and the connection closes (a client that stopped reading); zero means no limit.
  std::chrono::milliseconds write_timeout{60000};
  // A kept-alive connection that sends no new request for this long is closed; zero: never.
  std::chrono::milliseconds idle_timeout{120000};
};

// Parses one whole request from `raw` exactly as the server reads one off a connection (its
// header and body limits, percent-decoding of the path, the query, the header fields). For
// tools and fuzzing; fails as the server's read would.
Result<Request> ParseRequest(std::string_view raw, const ServerOptions& options = {});

namespace detail {
struct ServerCore;
}

// The HTTP server. `Serve` blocks until the server is closed or shut down.
class Server {
 public:
  Server(ServerOptions options, const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. Fails with the system's reason (address in use…).
  Status Listen();
  // The bound address "host:port" (after Listen).
  std::string Address() const;
  uint16_t Port() const;
  // Accepts and serves connections until Close/Shutdown. `base` is the parent of every
  // request's context. Returns "http: Server closed" after an orderly stop.
  Status Serve(const Context& base);
  // Stops accepting, closes idle connections, waits for active requests to finish or `ctx`
  // to end (then closes them and returns ctx.Err()).
  Status Shutdown(const Context& ctx);
  // Closes everything at once.
  void Close();

  // The error Serve returns after Close or Shutdown.
  static const Error& ErrServerClosed();

 private:
  std::unique_ptr<detail::ServerCore> impl_;
};

}  // namespace platform::http
