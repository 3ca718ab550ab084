// The Beast transport behind platform::http::Server. This is the only file that includes
// Boost.Beast/Asio.
//
// Execution model:
// - `io_threads` io_contexts, each run by one thread; a connection lives on one of them
//   (round robin at accept), which serialises its handlers without a strand. Reading and
//   parsing requests, and every socket write, happen there.
// - A request whose route is on the inline lane (health, metrics, self-description, the API
//   document, 404s and redirects) is handled right on its I/O thread: its handler never blocks,
//   its writes are buffered and sent in one asynchronous write after it returns. Such requests
//   never wait behind anything.
// - Every other request is admitted under a bound (`max_active`) and then runs on the
//   process-wide executor (platform::Workers), where it may block. Beyond the bound it waits
//   in a FIFO queue (at most `max_queued` entries, each for at most `queue_timeout`); one that
//   finds the queue full or waits too long is refused inline with 503 and Retry-After. A
//   worker hands each write to the connection's I/O thread, where they run in order; it goes on
//   while at most two are unfinished and waits beyond that (the stream's backpressure) and for
//   the last one. A write that makes no progress within `write_timeout` fails and ends the
//   request.
// - While a worker-lane request is queued or running, a read on the socket stays pending: it
//   tells a client that went away (EOF or reset) from pipelined bytes (kept for the parser); a
//   client that left ends the request's Context right there on the I/O thread. Cancel callbacks
//   never block (they hand slow work such as a KILL to a helper of their own), so cancelling is
//   never queued. Once the request is over, the same read waits for the next request.
// - A worker-lane response that is complete when its handler returns (the usual small answer)
//   is sent by the worker itself with one non-blocking send; the pending read then carries the
//   connection on, so the I/O thread is not woken for the answer. Whatever the send leaves
//   (a full socket buffer) goes to the I/O thread as an ordinary write.
// - A fiber-lane request is admitted and watched like a worker-lane one, but its handler runs
//   on the connection's own I/O thread in a fiber (platform/core/fiber.h): the handler waits
//   for descriptors through this thread's event loop (IoHost) and hands anything else that
//   may block to the executor meanwhile, so a short database request costs no thread hand-over.
//   Its writes and its answer take the worker-lane paths above (a wait for queued writes
//   happens on the executor, as the I/O thread must carry them out).
// - Each request's Context derives from the server's own context, which ends when the base
//   context given to Serve ends or the server is closed; handlers can tell that case apart
//   (Exchange::ServerStopping) and tell their client.
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/core/executor.h"
#include "platform/core/fiber.h"
#include "platform/http/http.h"

namespace platform::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
// Streams and sockets bound to a concrete io_context executor: the type-erased default costs
// an allocation and a virtual call per operation.
using IoExecutor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, IoExecutor>;
using Stream = beast::basic_stream<tcp, IoExecutor, beast::unlimited_rate_policy>;

constexpr size_t kChunkThreshold = 64 * 1024;
// The largest body a fiber-lane request is run with on its I/O thread (its parsing and SQL
// building take well under a millisecond); larger ones run on the executor.
constexpr size_t kFiberBodyBytes = 64 * 1024;

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = FromHex(s[i + 1]);
      int lo = FromHex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

Error FromBeast(const beast::error_code& ec) { return Error::New(ec.message()); }

using Parser = bhttp::request_parser<bhttp::string_body>;

// Beast 1.74 stores a header field's name and value sizes in 16 bits and throws
// std::length_error beyond; a field that long is refused with 431 before it is stored.
constexpr size_t kMaxFieldBytes = 65535;

// A parser for one request, with the server's limits. It stops after the header, so that the
// header can be judged (and the body refused or left unread) before any of the body is taken.
void ConfigureParser(Parser& parser, const ServerOptions& opt) {
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opt.max_header_bytes, UINT32_MAX)));
  parser.body_limit(opt.max_body_bytes);
  parser.eager(false);
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether a response header field can go on the wire as it is: a token for a name, a value
// without CR, LF or NUL (no header splitting), each within what the field store holds.
bool SendableField(std::string_view name, std::string_view value) {
  if (name.empty() || name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) return false;
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Copies the handler's header fields into `res`, leaving out the transfer coding and length
// (the transport's business) and any field that cannot be sent safely.
template <class Message>
void CopyFields(const Headers& from, Message& res) {
  for (const auto& [k, v] : from.All()) {
    if (beast::iequals(k, "Transfer-Encoding") || beast::iequals(k, "Content-Length")) continue;
    if (!SendableField(k, v)) continue;
    res.insert(k, v);
  }
}

// Whether a parsed header follows the framing rules of HTTP/1.1: the only transfer coding
// taken is a lone "chunked" (anything else would leave the body's end to guesswork: request
// smuggling), never beside a Content-Length; an HTTP/1.1 request names exactly one Host. A
// header that does not is refused with 400.
bool FramedByTheBook(const bhttp::request<bhttp::string_body>& msg) {
  size_t codings = 0;
  size_t lengths = 0;
  size_t hosts = 0;
  bool chunked_only = true;
  for (const auto& f : msg) {
    switch (f.name()) {
      case bhttp::field::transfer_encoding: {
        ++codings;
        std::string_view v(f.value().data(), f.value().size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (!beast::iequals(beast::string_view(v.data(), v.size()), "chunked")) chunked_only = false;
        break;
      }
      case bhttp::field::content_length:
        ++lengths;
        break;
      case bhttp::field::host:
        ++hosts;
        break;
      default:
        break;
    }
  }
  if (codings > 1 || (codings == 1 && (!chunked_only || lengths > 0))) return false;
  return msg.version() >= 11 ? hosts == 1 : hosts <= 1;
}

// Feeds what `buffer` holds to `parser` until the message is done, more bytes are needed, the
// parser fails, or the header has just been completed (once: `header_seen` records it).
// Consumes what the parser took. Never throws: an oversized field comes back as header_limit.
enum class Parse { kMore, kHeader, kDone, kFailed };
Parse Feed(Parser& parser, beast::flat_buffer& buffer, bool& header_seen, beast::error_code& ec) {
  ec = {};
  try {
    while (!parser.is_done()) {
      if (buffer.size() == 0) return Parse::kMore;
      const size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (ec == bhttp::error::need_more) {
        ec = {};
        return Parse::kMore;
      }
      if (ec) return Parse::kFailed;
      if (!header_seen && parser.is_header_done()) {
        header_seen = true;
        return Parse::kHeader;
      }
      if (n == 0) return Parse::kMore;
    }
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
    return Parse::kFailed;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
    return Parse::kFailed;
  }
  return Parse::kDone;
}

// The status a request the parser rejected is answered with before the connection closes.
bhttp::status RejectionStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
  return bhttp::status::bad_request;
}

// The percent-decoded path of a request target, without its query.
std::string PathOf(std::string_view target) { return PercentDecode(target.substr(0, target.find('?'))); }

// The request a parsed message stands for.
Request ToRequest(bhttp::request<bhttp::string_body>& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  std::string_view target = r.target;
  auto q = target.find('?');
  r.path = PathOf(target);
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  for (const auto& f : msg) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  r.version = static_cast<int>(msg.version());
  return r;
}

}  // namespace

Result<Request> ParseRequest(std::string_view raw, const ServerOptions& options) {
  Parser parser;
  ConfigureParser(parser, options);
  beast::flat_buffer buffer;
  net::buffer_copy(buffer.prepare(raw.size()), net::buffer(raw.data(), raw.size()));
  buffer.commit(raw.size());
  bool header_seen = false;
  beast::error_code ec;
  for (;;) {
    Parse step = Feed(parser, buffer, header_seen, ec);
    if (step == Parse::kFailed) return FromBeast(ec);
    if (step == Parse::kHeader) {
      if (!FramedByTheBook(parser.get())) return Error::New("bad request framing");
      parser.eager(true);
      continue;
    }
    if (step == Parse::kDone) break;
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return Error::New(ec ? ec.message() : "partial message");
    break;
  }
  return ToRequest(parser.get());
}

class ConnWriter;

// One connection. Lives while an operation or a handler refers to it. Everything but the
// handler itself runs on the connection's I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, detail::ServerCore& server);
  ~Session();
  // Runs on the connection's I/O thread.
  void Start();
  // Ends the running request and closes the connection (from any thread).
  void CloseFromOutside();
  // Closes the connection if it is between requests; used at shutdown.
  void CloseIfIdle();

  // ---- used by the writer on the worker's thread ----
  Status SendHeader(bhttp::response<bhttp::empty_body> header);
  Status SendChunk(std::string data);
  Status SendLastChunk();

 private:
  friend struct detail::ServerCore;
  void DoRead();
  // Reads what the client sends next into the buffer: the wait for a new request and, while a
  // worker-lane request runs, the watch for the client leaving.
  void ReadSome();
  void OnReadSome(beast::error_code ec, size_t n);
  // Reads and parses one request: the header first (judged, and for a route that takes no
  // body answered at once), then the body as it arrives.
  void ReadRequest();
  void ParseBuffered();
  bool OnHeader();  // false when the request was answered or refused
  void ReadMore();
  void OnReadMore(beast::error_code ec, size_t n);
  void OnRead();
  // Answers a request the parser or the framing rules refused, then closes.
  void Reject(bhttp::status status);
  // Runs the global middleware and then `handler` for the server's own answer (a refusal),
  // and sends what `writer` holds.
  void AnswerOwn(ConnWriter& writer, const Context& ctx, const HandlerFunc& handler);
  void Dispatch();
  // Runs the router's chain for the current request through `writer`.
  void Serve(ConnWriter& writer, const Context& ctx);
  void HandleInline();
  void Refuse();
  // Runs the handler chain on a worker, or on a fiber of the I/O thread for the fiber lane;
  // called once the request is admitted.
  void HandleAdmitted();
  void Respond(std::shared_ptr<bhttp::response<bhttp::string_body>> res, bool keep_alive);
  // Sends a worker- or fiber-lane response that is complete, from the thread that ran its
  // handler.
  void AnswerFromWorker(bhttp::response<bhttp::string_body> res, bool keep_alive);
  // Sends what is left of `wire` from `offset` on the I/O thread.
  void RespondRest(std::shared_ptr<std::string> wire, size_t offset, bool keep_alive);
  // One non-blocking send from any thread: the bytes taken (possibly none), or -1 when the
  // connection is closed or failed.
  ssize_t SendNow(std::string_view bytes);
  void OnHandled(bool keep_alive);
  // Ends the I/O thread's part of a worker-lane request (its context, timer and flags).
  void EndRequest();
  void StartQueueTimer();
  void Close();
  // Closes the descriptor, so that no worker's send can reach it any more (or a descriptor
  // that took its number).
  void CloseSocket();
  void WriteErrorAndClose(bhttp::status status);
  // Ends a connection whose request was refused or answered unread: see the definition.
  void LingerAndClose();
  void Drain(size_t drained);
  // Idle and write limits are coarse: the I/O thread's sweep closes a connection whose
  // deadline has passed, so that no timer is armed per request.
  void SetDeadline(std::chrono::milliseconds limit);
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }
  void ArmWriteDeadline();
  // A write of a worker-lane response: starts one asynchronous write on the I/O thread and
  // calls its argument when that write has ended.
  using WriteOp = std::function<void(std::function<void(beast::error_code)>)>;
  // Queues `op` behind the response's earlier writes; they run in order, one at a time, on the
  // I/O thread. A worker may have kWritesAhead writes unfinished and go on producing (a stream's
  // chunks flow without a thread hop back per chunk); beyond that it waits, and with `wait` it
  // waits until every write has ended. A failed write fails every later one.
  Status QueueWrite(WriteOp op, bool wait);
  // Waits until every queued write has ended; the first failure, if any.
  Status WaitWrites();
  // Waits until `done` holds (checked under write_mu_); from a fiber, on the executor, so that
  // the I/O thread it runs on carries the writes out meanwhile.
  void AwaitWrites(const std::function<bool()>& done);
  void StartNextWrite();  // on the I/O thread
  void WriteEnded(beast::error_code ec);

  Stream stream_;
  detail::ServerCore& server_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool header_seen_ = false;  // the current request's header is parsed
  Router::RouteInfo route_;   // of the current request, from its header
  bool skip_body_ = false;    // answered without reading its body; the connection ends after
  bool linger_ = false;       // refused: the connection ends after the answer, lingering
  std::optional<bhttp::response<bhttp::empty_body>> header_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer_;
  Request request_;
  bool keep_alive_ = true;
  bool busy_ = false;  // a worker-lane request is queued or running; I/O thread only
  bool fiber_ = false;  // the request runs in a fiber on this connection's I/O thread
  bool reading_ = false;  // ReadSome is pending; I/O thread only
  bool resume_ = false;   // ReadSome was cancelled to parse what the buffer holds; I/O thread only
  // Between the worker and the I/O thread while busy_: whether the read is still pending and
  // whether the worker has answered and left the rest to it.
  enum Phase : int { kIdle, kWatching, kUnwatched, kAnswered };
  std::atomic<int> phase_{kIdle};
  std::atomic<bool> closed_{false};
  std::mutex fd_mu_;         // held while a worker sends, and to close the descriptor
  bool fd_closed_ = false;   // guarded by fd_mu_
  Context ctx_;        // the worker-lane request's context while busy_
  CancelFunc cancel_;
  std::optional<net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, IoExecutor>> queue_timer_;
  bool queued_ = false;  // guarded by ServerCore::adm_mu
  std::string remote_ip_;
  size_t lane_ = 0;  // index of the io_context this connection lives on
  Clock::time_point deadline_ = Clock::time_point::max();
  static constexpr size_t kWritesAhead = 2;
  std::deque<WriteOp> writes_;  // queued, not started; I/O thread only
  bool writing_ = false;        // a write is in progress; I/O thread only
  std::mutex write_mu_;
  std::condition_variable write_cv_;
  size_t unfinished_writes_ = 0;   // queued or in progress; guarded by write_mu_
  beast::error_code write_error_;  // the first failed write's; guarded by write_mu_
};

// The writer a handler sees. On the worker lane it buffers until the handler returns,
// flushes or writes a lot; on the inline lane it buffers everything (the I/O thread must not
// wait for a write).
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Session& session, bool head_only, bool keep_alive, int version, bool inline_lane)
      : session_(session),
        head_only_(head_only),
        keep_alive_(keep_alive),
        version_(version),
        inline_(inline_lane) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!committed_) status_ = status;
  }
  Status WriteHeaderNow() override {
    if (!committed_) {
      committed_ = true;
      size_ = 0;
    }
    return OkStatus();
  }
  Result<size_t> Write(std::string_view data) override { return Take(data, nullptr); }
  Result<size_t> WriteOwned(std::string data) override { return Take(data, &data); }
  Status Flush() override {
    if (failed_) return failed_;
    (void)WriteHeaderNow();
    if (inline_) return OkStatus();
    if (!header_sent_) {
      if (auto st = session_.SendHeader(MakeHeader(true)); !st.ok()) return Fail(st.error());
      header_sent_ = true;
    }
    if (!buffer_.empty() && !head_only_) {
      std::string chunk;
      chunk.swap(buffer_);
      if (auto st = session_.SendChunk(std::move(chunk)); !st.ok()) return Fail(st.error());
    }
    buffer_.clear();
    return OkStatus();
  }
  int StatusCode() const override { return status_; }
  int64_t Size() const override { return size_; }
  bool Written() const override { return size_ != -1; }

  // Appends `data`; with `owned` (the same bytes, ours to keep) into an empty buffer, the
  // bytes are taken over instead of copied.
  Result<size_t> Take(std::string_view data, std::string* owned) {
    if (failed_) return failed_;
    (void)WriteHeaderNow();
    if (data.empty()) return size_t{0};
    const size_t n = data.size();
    size_ += static_cast<int64_t>(n);
    if (owned != nullptr && buffer_.empty()) {
      buffer_ = std::move(*owned);
    } else {
      buffer_.append(data);
    }
    if (!inline_ && buffer_.size() >= kChunkThreshold) {
      if (auto st = Flush(); !st.ok()) return st.error();
    }
    return n;
  }
  // True while nothing of the response was sent and nothing failed: it can go out whole.
  bool Unsent() const { return !failed_ && !header_sent_; }
  // Ends a response whose header went out already (a stream) after the handler returned; a
  // response that is still whole goes out through TakeResponse instead.
  Status Finish() {
    if (failed_) return failed_;
    if (!buffer_.empty() && !head_only_) {
      std::string chunk;
      chunk.swap(buffer_);
      if (auto st = session_.SendChunk(std::move(chunk)); !st.ok()) return Fail(st.error());
    }
    if (head_only_) return OkStatus();
    if (auto st = session_.SendLastChunk(); !st.ok()) return Fail(st.error());
    return OkStatus();
  }
  // The whole response with Content-Length, when nothing was sent yet.
  bhttp::response<bhttp::string_body> TakeResponse() {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status_), version_};
    CopyFields(headers_, res);
    res.keep_alive(keep_alive_);
    bool bodyless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    if (!bodyless) {
      res.content_length(buffer_.size());
      if (!head_only_) res.body() = std::move(buffer_);
    }
    return res;
  }
  bool keep_alive() const { return keep_alive_ && !failed_; }

 private:
  bhttp::response<bhttp::empty_body> MakeHeader(bool chunked) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status_), version_};
    CopyFields(headers_, res);
    res.keep_alive(keep_alive_);
    if (chunked && version_ >= 11) {
      res.chunked(true);
    } else {
      keep_alive_ = false;  // HTTP/1.0: the end of the connection ends the body
    }
    return res;
  }
  Status Fail(Error err) {
    failed_ = err;
    return err;
  }

  Session& session_;
  bool head_only_;
  bool keep_alive_;
  int version_;
  bool inline_;
  Headers headers_;
  int status_ = 200;
  bool committed_ = false;
  bool header_sent_ = false;
  int64_t size_ = -1;
  std::string buffer_;
  Error failed_;
};

struct detail::ServerCore {
  ServerCore(ServerOptions o, const Router& r)
      : opt(std::move(o)), router(r), iocs(MakeContexts(opt.io_threads)), acceptor(accept_ioc) {
    for (auto& c : iocs) lanes.push_back(std::make_unique<Lane>(*c));
    // A quarter of the shortest limit, between 10 ms and 1 s.
    std::chrono::milliseconds shortest{1000 * 4};
    for (auto limit : {opt.idle_timeout, opt.write_timeout, opt.read_header_timeout}) {
      if (limit.count() > 0) shortest = std::min(shortest, limit);
    }
    tick = std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    auto [ctx, cancel] = WithCancel(Context::Background());
    serve_ctx = ctx;
    serve_cancel = cancel;
  }
  ~ServerCore() {
    for (auto& c : iocs) c->stop();
  }

  // Waits until the last admitted request (on the executor or in a fiber) has let go of the
  // server, at most until `until`; true when none is left.
  bool WaitRequestsGone(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(adm_mu);
    return adm_cv.wait_until(lock, until, [&] { return running == 0; });
  }

  // One io_context per I/O thread, each run by that thread alone: a connection lives on one
  // of them, so its handlers are serialised without a strand and the threads share no queue.
  // Every `tick`, on each I/O thread, closes the connections of that thread whose idle or
  // write deadline has passed; stops once the server is closing and the thread has none.
  void Sweep(size_t lane) {
    auto& l = *lanes[lane];
    const auto now = Clock::now();
    for (Session* s : l.sessions) {
      if (s->busy_ && s->phase_.load() == Session::kAnswered) {
        // Answered by its worker and no new request since: idle from here on.
        s->EndRequest();
        if (closing.load()) {
          s->deadline_ = now;
        } else {
          s->SetDeadline(opt.idle_timeout);
        }
      }
      if (s->deadline_ <= now) {
        s->deadline_ = Clock::time_point::max();
        s->CloseSocket();  // the pending read or write fails; its handler cleans up
      }
    }
    if (closing.load() && l.sessions.empty()) return;
    l.timer.expires_after(tick);
    l.timer.async_wait([this, lane](beast::error_code ec) {
      if (!ec) Sweep(lane);
    });
  }

  // Runs `ioc` until it runs out of work. An exception that escapes a handler ends that piece
  // of work only: it is reported and the loop goes on serving the others.
  void Run(net::io_context& ioc) {
    fiber::MarkEventLoop();
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        if (opt.on_error) opt.on_error(std::string("http: unexpected failure on an I/O thread: ") + e.what());
      } catch (...) {
        if (opt.on_error) opt.on_error("http: unexpected failure on an I/O thread");
      }
    }
  }

  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(int n) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < std::max(1, n); ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }

  void Accept() {
    const size_t lane = next_ioc++ % iocs.size();
    auto socket = std::make_shared<Socket>(iocs[lane]->get_executor());
    acceptor.async_accept(*socket, [this, socket, lane](beast::error_code ec) {
      if (ec) {
        if (!acceptor.is_open()) return;
        // Out of descriptors (or another accept failure): try again shortly rather than
        // spinning on the same error.
        accept_pause.expires_after(std::chrono::milliseconds(50));
        accept_pause.async_wait([this](beast::error_code) {
          if (acceptor.is_open()) Accept();
        });
        return;
      }
      if (closing.load()) return;
      bool full;
      {
        std::lock_guard lock(mu);
        full = sessions.size() >= opt.max_connections;
      }
      if (full) {
        // Beyond the bound: refused at once, the established connections go on.
        beast::error_code ignore;
        socket->close(ignore);
        if (refused_connections++ % 1000 == 0 && opt.on_error) {
          opt.on_error("http: too many open connections (" + std::to_string(opt.max_connections) +
                       "): a new connection was refused");
        }
        Accept();
        return;
      }
      socket->set_option(tcp::no_delay(true));
      auto s = std::make_shared<Session>(std::move(*socket), *this);
      s->lane_ = lane;
      {
        std::lock_guard lock(mu);
        sessions.insert(s.get());
      }
      net::post(s->stream_.get_executor(), [s] { s->Start(); });
      Accept();
    });
  }

  // Marks the server closing and closes the listening socket.
  void StopAccepting() {
    {
      std::lock_guard lock(mu);
      closing = true;
      cv.notify_all();
    }
    net::post(acceptor.get_executor(), [this] {
      beast::error_code ec;
      acceptor.close(ec);
    });
  }

  void SessionGone(Session* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    cv.notify_all();
  }

  std::vector<std::shared_ptr<Session>> Snapshot() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mu);
    for (Session* s : sessions) {
      if (auto sp = s->weak_from_this().lock()) out.push_back(std::move(sp));
    }
    return out;
  }

  // ---- admission (called on the session's I/O thread, except Release) ----

  // Runs the request now, queues it, or refuses it.
  void Admit(const std::shared_ptr<Session>& s) {
    std::unique_lock lock(adm_mu);
    if (active < opt.max_active) {
      ++active;
      lock.unlock();
      Start(s);
      return;
    }
    if (queued_count < opt.max_queued) {
      s->queued_ = true;
      ++queued_count;
      queue.push_back(s);
      lock.unlock();
      s->StartQueueTimer();
      return;
    }
    lock.unlock();
    s->Refuse();
  }

  // Takes `s` out of the queue; false when it was not (or no longer) waiting there.
  bool Withdraw(Session& s) {
    std::lock_guard lock(adm_mu);
    if (!s.queued_) return false;
    s.queued_ = false;
    --queued_count;
    return true;
  }

  void Start(std::shared_ptr<Session> s) {
    {
      std::lock_guard lock(adm_mu);
      ++running;
    }
    auto run = [this, s]() mutable {
      s->HandleAdmitted();
      s.reset();  // the session may end here, while the server is sure to exist
      Release();
      std::lock_guard lock(adm_mu);
      if (--running == 0) adm_cv.notify_all();
    };
    if (!s->fiber_) {
      if ((opt.executor != nullptr ? *opt.executor : Workers()).TryPost(std::move(run))) return;
      // No thread can run it (the system refuses new ones and none exists): refused as a
      // request beyond the queue is, and its slot goes to the next one.
      {
        std::lock_guard lock(adm_mu);
        if (--running == 0) adm_cv.notify_all();
      }
      Release();
      net::post(s->stream_.get_executor(), [s] { s->Refuse(); });
      return;
    }
    // Posted, so that the fiber starts after the I/O thread's part of the admission.
    IoHost& host = lanes[s->lane_]->host;
    net::post(s->stream_.get_executor(), [&host, run = std::move(run)]() mutable { fiber::Start(host, std::move(run)); });
  }

  // A running request has finished: its slot goes to the longest-waiting request.
  void Release() {
    std::shared_ptr<Session> next;
    {
      std::lock_guard lock(adm_mu);
      --active;
      while (!queue.empty() && active < opt.max_active) {
        std::shared_ptr<Session> front = std::move(queue.front());
        queue.pop_front();
        if (!front->queued_) continue;  // refused or gone meanwhile
        front->queued_ = false;
        --queued_count;
        ++active;
        next = std::move(front);
        break;
      }
    }
    if (!next) return;
    net::post(next->stream_.get_executor(), [next] {
      if (next->queue_timer_) next->queue_timer_->cancel();
    });
    Start(std::move(next));
  }

  // Declared before the io_context: sessions still queued in it unregister on destruction.
  ServerOptions opt;
  const Router& router;
  std::mutex mu;
  std::condition_variable cv;
  std::set<Session*> sessions;
  std::atomic<bool> closing{false};
  std::atomic<bool> serving{false};
  // Parent of every request's context: ends with Serve's base context or at Close.
  Context serve_ctx;
  CancelFunc serve_cancel;
  tcp::endpoint bound;
  std::mutex adm_mu;
  std::condition_variable adm_cv;
  int active = 0;
  int running = 0;  // worker tasks not yet finished (they refer to this server)
  size_t queued_count = 0;
  std::deque<std::shared_ptr<Session>> queue;  // may hold withdrawn entries (queued_ false)
  std::vector<std::unique_ptr<net::io_context>> iocs;
  // An I/O thread as the host of the fibers its connections' requests run in.
  class IoHost : public fiber::Host {
   public:
    explicit IoHost(net::io_context& c) : ioc_(c) {}
    void Post(std::function<void()> fn) override { net::post(ioc_, std::move(fn)); }
    void WhenReady(int fd, short events, std::function<void()> ready) override {
      // Watches a descriptor it does not own: released, never closed, when the wait ends.
      auto d = std::make_shared<net::posix::stream_descriptor>(ioc_, fd);
      auto kind = (events & POLLOUT) != 0 ? net::posix::descriptor_base::wait_write
                                          : net::posix::descriptor_base::wait_read;
      d->async_wait(kind, [d, ready = std::move(ready)](beast::error_code) {
        d->release();
        ready();
      });
    }
    std::function<void()> At(std::chrono::steady_clock::time_point when, std::function<void()> fn) override {
      auto t = std::make_shared<net::steady_timer>(ioc_, when);
      t->async_wait([t, fn = std::move(fn)](beast::error_code ec) {
        if (!ec) fn();
      });
      return [t] { t->cancel(); };
    }

   private:
    net::io_context& ioc_;
  };
  struct Lane {
    explicit Lane(net::io_context& c) : timer(c.get_executor()), host(c) {}
    std::set<Session*> sessions;  // touched on this lane's thread only
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, IoExecutor> timer;
    IoHost host;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  std::chrono::milliseconds tick{1000};
  size_t next_ioc = 0;  // used on the acceptor's thread only
  // Accepting has a thread of its own, so that no request's work on an I/O thread delays a
  // new connection.
  net::io_context accept_ioc{1};
  tcp::acceptor acceptor;
  net::steady_timer accept_pause{accept_ioc};
  size_t refused_connections = 0;  // accept thread only
};

Session::Session(Socket socket, detail::ServerCore& server) : stream_(std::move(socket)), server_(server) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ip_ = ep.address().to_string();
}

Session::~Session() { server_.SessionGone(this); }

void Session::Start() {
  server_.lanes[lane_]->sessions.insert(this);
  DoRead();
}

void Session::ArmWriteDeadline() { SetDeadline(server_.opt.write_timeout); }

void Session::SetDeadline(std::chrono::milliseconds limit) {
  deadline_ = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
}

void Session::DoRead() {
  if (server_.closing.load()) {
    Close();
    return;
  }
  // Wait for the first byte of the next request at most the idle time.
  if (reading_) {
    if (buffer_.size() > 0) {
      // The next request is already here (pipelined): stop the read and parse it.
      resume_ = true;
      beast::error_code ec;
      stream_.socket().cancel(ec);
      return;
    }
    // The last request's watch goes on as the wait for the next one.
    SetDeadline(server_.opt.idle_timeout);
    return;
  }
  if (buffer_.size() > 0 || server_.opt.idle_timeout.count() <= 0) return ReadRequest();
  SetDeadline(server_.opt.idle_timeout);
  ReadSome();
}

void Session::ReadSome() {
  reading_ = true;
  stream_.socket().async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->OnReadSome(ec, n);
  });
}

void Session::OnReadSome(beast::error_code ec, size_t n) {
  reading_ = false;
  if (busy_) {
    int phase = phase_.load();
    if (phase == kWatching && phase_.compare_exchange_strong(phase, kUnwatched)) phase = kUnwatched;
    if (phase == kUnwatched) {
      // The request is still queued or running.
      if (!ec && n > 0) {
        buffer_.commit(n);  // the client pipelined its next request: parsed after this one
        return;
      }
      if (ec == net::error::operation_aborted) return;  // closed meanwhile
      // The client went away: end its request here (cancel callbacks never block), and if it
      // was still waiting for a slot, drop it.
      cancel_();
      if (server_.Withdraw(*this)) {
        if (queue_timer_) queue_timer_->cancel();
        Close();
      }
      return;
    }
    // Its worker answered meanwhile and left the connection to this read.
    EndRequest();
    if (server_.closing.load()) return Close();
  }
  ClearDeadline();
  if (resume_) {
    resume_ = false;
    if (!ec) buffer_.commit(n);
    return ReadRequest();  // a failed read fails the parser's next one, after this request
  }
  if (ec) return Close();
  buffer_.commit(n);
  ReadRequest();
}

void Session::ReadRequest() {
  parser_.emplace();
  ConfigureParser(*parser_, server_.opt);
  header_seen_ = false;
  skip_body_ = false;
  if (server_.opt.read_timeout.count() > 0) stream_.expires_after(server_.opt.read_timeout);
  // Half-sent requests hold a descriptor each: the header must arrive within its deadline and
  // the body must keep moving, whatever the whole-request limit says.
  SetDeadline(server_.opt.read_header_timeout);
  ParseBuffered();
}

void Session::ParseBuffered() {
  beast::error_code ec;
  for (;;) {
    switch (Feed(*parser_, buffer_, header_seen_, ec)) {
      case Parse::kFailed:
        return Reject(RejectionStatus(ec));
      case Parse::kDone:
        return OnRead();
      case Parse::kHeader:
        if (!OnHeader()) return;
        continue;
      case Parse::kMore:
        return ReadMore();
    }
  }
}

bool Session::OnHeader() {
  auto& msg = parser_->get();
  if (!FramedByTheBook(msg)) {
    Reject(bhttp::status::bad_request);
    return false;
  }
  const auto method = msg.method_string();
  const auto target = msg.target();
  route_ = server_.router.InfoOf(std::string_view(method.data(), method.size()),
                                 PathOf(std::string_view(target.data(), target.size())));
  // A route that ignores the body answers at once, and a body the client sent anyway ends
  // the connection after the answer.
  if (!route_.takes_body) {
    const bool bodyless = !msg.chunked() && (!msg.has_content_length() || parser_->content_length().value_or(0) == 0);
    if (!bodyless) {
      skip_body_ = true;
      OnRead();
      return false;
    }
  }
  parser_->eager(true);
  SetDeadline(server_.opt.read_header_timeout);  // from here on: the body's progress
  return true;
}

void Session::ReadMore() {
  // Beyond the header limit the parser fails on its own; a body is read in pieces of at most
  // 64 KiB and parsed as it comes.
  stream_.async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->OnReadMore(ec, n);
  });
}

void Session::OnReadMore(beast::error_code ec, size_t n) {
  if (ec || closed_) {
    if (server_.opt.read_timeout.count() > 0) stream_.expires_never();
    return Close();  // the client left (or a deadline closed the socket): nobody to answer
  }
  buffer_.commit(n);
  if (header_seen_) SetDeadline(server_.opt.read_header_timeout);
  ParseBuffered();
}

void Session::OnRead() {
  if (server_.opt.read_timeout.count() > 0) stream_.expires_never();
  ClearDeadline();
  auto& msg = parser_->get();
  keep_alive_ = msg.keep_alive() && !skip_body_;
  request_ = ToRequest(msg);
  request_.remote_ip = remote_ip_;
  Dispatch();
}

void Session::Reject(bhttp::status status) {
  if (server_.opt.read_timeout.count() > 0) stream_.expires_never();
  ClearDeadline();
  // A body limit is known to fail once the header is parsed (its target is there).
  if (status == bhttp::status::payload_too_large && parser_ && !parser_->get().target().empty() && server_.opt.too_large) {
    // The header is known: the answer goes through the middleware (counted, logged) with the
    // service's own error body, and the body is never read.
    request_ = ToRequest(parser_->get());
    request_.body.clear();
    request_.remote_ip = remote_ip_;
    keep_alive_ = false;
    linger_ = true;
    ConnWriter writer(*this, request_.method == "HEAD", false, request_.version, /*inline_lane=*/true);
    writer.WriteHeader(413);
    return AnswerOwn(writer, server_.serve_ctx, server_.opt.too_large);
  }
  WriteErrorAndClose(status);
}

void Session::Dispatch() {
  const Lane lane = route_.lane;
  if (lane == Lane::kInline) return HandleInline();
  // Parsing and binding a large body (a long IN list) is work in proportion to it: such a
  // request runs on the executor, where it holds no I/O thread.
  fiber_ = lane == Lane::kFiber && request_.body.size() <= kFiberBodyBytes;
  auto [ctx, cancel] = WithCancel(server_.serve_ctx);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  busy_ = true;
  // A pipelined next request already in the buffer needs the I/O thread once this one is
  // answered (the read may never complete): the worker then hands its answer over.
  phase_.store(buffer_.size() > 0 ? kUnwatched : kWatching);
  ReadSome();  // nothing else reads now: the request was just parsed
  server_.Admit(shared_from_this());
}

void Session::Serve(ConnWriter& writer, const Context& ctx) {
  Exchange ex(request_, writer, ctx);
  ex.SetServerContext(&server_.serve_ctx);
  try {
    server_.router.Serve(ex);
  } catch (const std::exception&) {
    // Nothing below caught it; answer 500 if nothing was sent yet.
    if (!writer.Written()) {
      writer.WriteHeader(500);
      writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)writer.Write("500 internal server error");
    }
  }
}

void Session::HandleInline() {
  ConnWriter writer(*this, request_.method == "HEAD", keep_alive_, request_.version, /*inline_lane=*/true);
  Serve(writer, server_.serve_ctx);
  Respond(std::make_shared<bhttp::response<bhttp::string_body>>(writer.TakeResponse()), writer.keep_alive());
}

void Session::Refuse() {
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(server_.opt.queue_timeout + std::chrono::milliseconds(999));
  ConnWriter writer(*this, request_.method == "HEAD", keep_alive_, request_.version, /*inline_lane=*/true);
  writer.WriteHeader(503);
  writer.Header().Set("Retry-After", std::to_string(std::max<int64_t>(1, wait.count())));
  static const HandlerFunc plain = [](Exchange& e) { e.String(503, "503 service unavailable"); };
  AnswerOwn(writer, ctx_, server_.opt.overloaded ? server_.opt.overloaded : plain);
}

void Session::AnswerOwn(ConnWriter& writer, const Context& ctx, const HandlerFunc& handler) {
  {
    Exchange ex(request_, writer, ctx);
    ex.SetServerContext(&server_.serve_ctx);
    try {
      server_.router.ServeWith(ex, handler);
    } catch (const std::exception&) {
    }
  }
  Respond(std::make_shared<bhttp::response<bhttp::string_body>>(writer.TakeResponse()), writer.keep_alive());
}

void Session::StartQueueTimer() {
  queue_timer_.emplace(stream_.get_executor());
  queue_timer_->expires_after(server_.opt.queue_timeout);
  queue_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    if (self->server_.Withdraw(*self)) self->Refuse();
  });
}

void Session::HandleAdmitted() {
  // ctx_ and cancel_ were set on the I/O thread before admission and stay until OnHandled.
  Context ctx = ctx_;
  CancelFunc cancel = cancel_;
  ConnWriter writer(*this, request_.method == "HEAD", keep_alive_, request_.version, /*inline_lane=*/false);
  Serve(writer, ctx);
  if (writer.Unsent()) {
    bool keep = writer.keep_alive();
    cancel();
    AnswerFromWorker(writer.TakeResponse(), keep);
    return;
  }
  Status finished = writer.Finish();
  // Every write has ended before the connection moves on (to its next request, or closed),
  // also when the response ended early (a HEAD answer, a failure).
  if (Status drained = WaitWrites(); finished.ok() && !drained.ok()) finished = drained;
  cancel();
  bool keep = finished.ok() && writer.keep_alive();
  net::post(stream_.get_executor(), [self = shared_from_this(), keep] { self->OnHandled(keep); });
}

void Session::Respond(std::shared_ptr<bhttp::response<bhttp::string_body>> res, bool keep_alive) {
  if (closed_) return OnHandled(false);
  ArmWriteDeadline();
  bhttp::async_write(stream_, *res, [self = shared_from_this(), res, keep_alive](beast::error_code ec, size_t) {
    self->ClearDeadline();
    self->OnHandled(keep_alive && !ec);
  });
}

namespace {

// The bytes of `res` on the wire.
std::string Serialize(bhttp::response<bhttp::string_body>& res) {
  std::string out;
  out.reserve(256 + res.body().size());
  bhttp::response_serializer<bhttp::string_body> sr(res);
  beast::error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
}

}  // namespace

void Session::AnswerFromWorker(bhttp::response<bhttp::string_body> res, bool keep_alive) {
  auto wire = std::make_shared<std::string>(Serialize(res));
  ssize_t sent = SendNow(*wire);
  if (sent < 0) {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->OnHandled(false); });
    return;
  }
  if (static_cast<size_t>(sent) < wire->size()) {
    // The socket buffer is full: the rest is an ordinary write on the I/O thread.
    net::post(stream_.get_executor(), [self = shared_from_this(), wire, sent, keep_alive] {
      self->RespondRest(wire, static_cast<size_t>(sent), keep_alive);
    });
    return;
  }
  int watching = kWatching;
  if (keep_alive && phase_.compare_exchange_strong(watching, kAnswered)) {
    // The pending read takes the connection on: the next request, the client leaving, or the
    // sweep. A server that started closing meanwhile may have passed this connection over as
    // busy: close it now.
    if (server_.closing.load()) CloseIfIdle();
    return;
  }
  // The read has ended (pipelined bytes, the client left) or the connection ends here.
  net::post(stream_.get_executor(), [self = shared_from_this(), keep_alive] { self->OnHandled(keep_alive); });
}

ssize_t Session::SendNow(std::string_view bytes) {
  std::lock_guard lock(fd_mu_);
  if (fd_closed_) return -1;
  ssize_t n = ::send(stream_.socket().native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void Session::RespondRest(std::shared_ptr<std::string> wire, size_t offset, bool keep_alive) {
  if (closed_) return OnHandled(false);
  ArmWriteDeadline();
  net::async_write(stream_, net::buffer(wire->data() + offset, wire->size() - offset),
                   [self = shared_from_this(), wire, keep_alive](beast::error_code ec, size_t) {
                     self->ClearDeadline();
                     self->OnHandled(keep_alive && !ec);
                   });
}

void Session::EndRequest() {
  busy_ = false;
  phase_.store(kIdle);
  cancel_();
  cancel_ = CancelFunc();
  ctx_ = Context();
  queue_timer_.reset();
}

void Session::OnHandled(bool keep_alive) {
  if (busy_) EndRequest();
  if ((linger_ || skip_body_) && !closed_) return LingerAndClose();
  if (!keep_alive || server_.closing.load() || closed_) return Close();
  DoRead();
}

void Session::WriteErrorAndClose(bhttp::status status) {
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res->set(bhttp::field::connection, "close");
  res->body() = std::to_string(static_cast<int>(status)) + " " + std::string(bhttp::obsolete_reason(status));
  res->prepare_payload();
  ArmWriteDeadline();
  linger_ = true;
  bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) { self->OnHandled(false); });
}

void Session::LingerAndClose() {
  // The client may still be sending what the answer refused: closing with unread bytes would
  // reset the connection and could destroy the answer before the client reads it. Stop
  // sending, then read and drop what comes for a moment (at most 64 MiB or a second).
  beast::error_code ec;
  stream_.socket().shutdown(Socket::shutdown_send, ec);
  if (ec) return Close();
  buffer_.consume(buffer_.size());
  SetDeadline(std::chrono::seconds(1));
  Drain(0);
}

void Session::Drain(size_t drained) {
  stream_.socket().async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this(), drained](beast::error_code ec, size_t n) {
    self->buffer_.consume(self->buffer_.size());
    if (ec || self->closed_ || drained + n > (64u << 20)) return self->Close();
    self->Drain(drained + n);
  });
}

void Session::Close() {
  if (closed_.exchange(true)) return;
  (void)server_.Withdraw(*this);
  if (queue_timer_) queue_timer_->cancel();
  CloseSocket();
  server_.lanes[lane_]->sessions.erase(this);
  server_.SessionGone(this);
}

void Session::CloseSocket() {
  std::lock_guard lock(fd_mu_);
  fd_closed_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(Socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

void Session::CloseFromOutside() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    self->cancel_();
    self->Close();
  });
}

void Session::CloseIfIdle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->busy_ || self->phase_.load() == kAnswered) self->Close();
  });
}


Status Session::QueueWrite(WriteOp op, bool wait) {
  if (closed_) return Error::New("use of closed network connection");
  AwaitWrites([&] { return unfinished_writes_ < kWritesAhead || write_error_; });
  {
    std::lock_guard lock(write_mu_);
    if (write_error_) return FromBeast(write_error_);
    ++unfinished_writes_;
  }
  net::post(stream_.get_executor(), [self = shared_from_this(), op = std::move(op)]() mutable {
    self->writes_.push_back(std::move(op));
    if (!self->writing_) self->StartNextWrite();
  });
  return wait ? WaitWrites() : OkStatus();
}

Status Session::WaitWrites() {
  AwaitWrites([&] { return unfinished_writes_ == 0; });
  std::lock_guard lock(write_mu_);
  if (write_error_) return FromBeast(write_error_);
  return OkStatus();
}

void Session::AwaitWrites(const std::function<bool()>& done) {
  {
    std::lock_guard lock(write_mu_);
    if (done()) return;
  }
  fiber::Blocking([&] {
    std::unique_lock lock(write_mu_);
    write_cv_.wait(lock, done);
  });
}

void Session::StartNextWrite() {
  writing_ = !writes_.empty();
  if (!writing_) return;
  WriteOp op = std::move(writes_.front());
  writes_.pop_front();
  bool failed;
  {
    std::lock_guard lock(write_mu_);
    failed = static_cast<bool>(write_error_);
  }
  if (closed_ || failed) {
    WriteEnded(closed_ ? net::error::not_connected : beast::error_code());
    return StartNextWrite();
  }
  ArmWriteDeadline();
  op([self = shared_from_this()](beast::error_code ec) {
    self->ClearDeadline();
    // A failed or stalled write ends the request at once (its statement with it).
    if (ec) self->cancel_();
    self->WriteEnded(ec);
    self->StartNextWrite();
  });
}

void Session::WriteEnded(beast::error_code ec) {
  {
    std::lock_guard lock(write_mu_);
    --unfinished_writes_;
    if (ec && !write_error_) write_error_ = ec;
  }
  write_cv_.notify_all();
}

Status Session::SendHeader(bhttp::response<bhttp::empty_body> header) {
  return QueueWrite(
      [this, h = std::move(header)](auto done) mutable {
        header_.emplace(std::move(h));
        serializer_.emplace(*header_);
        bhttp::async_write_header(stream_, *serializer_, [done](beast::error_code ec, size_t) { done(ec); });
      },
      /*wait=*/false);
}

Status Session::SendChunk(std::string data) {
  auto buf = std::make_shared<std::string>(std::move(data));
  return QueueWrite(
      [this, buf](auto done) {
        net::async_write(stream_, bhttp::make_chunk(net::buffer(*buf)),
                         [buf, done](beast::error_code ec, size_t) { done(ec); });
      },
      /*wait=*/false);
}

Status Session::SendLastChunk() {
  return QueueWrite(
      [this](auto done) {
        net::async_write(stream_, bhttp::make_chunk_last(), [done](beast::error_code ec, size_t) { done(ec); });
      },
      /*wait=*/true);
}



// ---- Server ----

Server::Server(ServerOptions options, const Router& router)
    : impl_(std::make_unique<detail::ServerCore>(std::move(options), router)) {}

Server::~Server() {
  Close();
  // Handlers refer to the server until they end; one that never does (a statement on a
  // server that does not answer) keeps it alive past this point: it is left to the process's
  // end rather than destroyed under its feet.
  if (!impl_->WaitRequestsGone(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
    (void)impl_.release();
  }
}

const Error& Server::ErrServerClosed() {
  static const Error* err = new Error(Error::New("http: Server closed"));
  return *err;
}

Status Server::Listen() {
  beast::error_code ec;
  auto addr = net::ip::make_address(impl_->opt.host, ec);
  if (ec) {
    // A host name: resolve it.
    tcp::resolver resolver(*impl_->iocs.front());
    auto results = resolver.resolve(impl_->opt.host, std::to_string(impl_->opt.port), ec);
    if (ec || results.empty()) {
      return Error::New("listen tcp " + impl_->opt.host + ":" + std::to_string(impl_->opt.port) + ": " +
                        (ec ? ec.message() : std::string("no address")));
    }
    addr = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, impl_->opt.port);
  auto fail = [&](const beast::error_code& e) {
    beast::error_code ignore;
    impl_->acceptor.close(ignore);
    std::string reason = e.message();  // "Address already in use" → "address already in use"
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Error::New("listen tcp " + impl_->opt.host + ":" + std::to_string(impl_->opt.port) + ": bind: " + reason);
  };
  impl_->acceptor.open(ep.protocol(), ec);
  if (ec) return fail(ec);
  impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  impl_->acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  impl_->bound = impl_->acceptor.local_endpoint(ec);
  return OkStatus();
}

std::string Server::Address() const {
  return impl_->opt.host + ":" + std::to_string(Port());
}

uint16_t Server::Port() const { return impl_->bound.port(); }

Status Server::Serve(const Context& base) {
  if (!impl_->acceptor.is_open()) {
    if (auto st = Listen(); !st.ok()) return st;
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing.load()) return ErrServerClosed();
    auto [ctx, cancel] = WithCancel(base);
    impl_->serve_ctx = std::move(ctx);
    impl_->serve_cancel = std::move(cancel);
  }
  impl_->serving = true;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& c : impl_->iocs) guards.push_back(net::make_work_guard(*c));
  auto accept_guard = net::make_work_guard(impl_->accept_ioc);
  impl_->Accept();
  for (size_t i = 0; i < impl_->lanes.size(); ++i) {
    net::post(*impl_->iocs[i], [this, i] { impl_->Sweep(i); });
  }
  std::vector<std::thread> extra;
  for (size_t i = 1; i < impl_->iocs.size(); ++i) extra.emplace_back([this, i] { impl_->Run(*impl_->iocs[i]); });
  extra.emplace_back([this] { impl_->Run(impl_->accept_ioc); });
  // Once the server is closing, every connection is gone and every admitted request has
  // ended, the sweeps stop and the guards are released: the I/O threads run out of work and
  // return. Until then the I/O threads run, also for a fiber whose connection is gone (it is
  // resumed through its thread's loop, and its writes fail there).
  std::thread releaser([this, &guards, &accept_guard] {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->closing.load() && impl_->sessions.empty(); });
    lock.unlock();
    {
      std::unique_lock adm(impl_->adm_mu);
      impl_->adm_cv.wait(adm, [&] { return impl_->running == 0; });
    }
    for (size_t i = 0; i < impl_->lanes.size(); ++i) {
      net::post(*impl_->iocs[i], [this, i] { impl_->lanes[i]->timer.cancel(); });
    }
    for (auto& g : guards) g.reset();
    accept_guard.reset();
  });
  impl_->Run(*impl_->iocs.front());
  releaser.join();
  for (auto& t : extra) t.join();
  impl_->serving = false;
  return ErrServerClosed();
}

Status Server::Shutdown(const Context& ctx) {
  impl_->StopAccepting();
  for (auto& s : impl_->Snapshot()) s->CloseIfIdle();
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(impl_->mu);
    impl_->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->sessions.empty() || ctx.Done(); });
  if (impl_->sessions.empty()) return OkStatus();
  lock.unlock();
  Close();
  return ctx.Err();
}

void Server::Close() {
  impl_->StopAccepting();
  CancelFunc cancel;
  {
    std::lock_guard lock(impl_->mu);
    cancel = impl_->serve_cancel;
  }
  cancel();  // outside the lock: it runs the requests' cancel callbacks
  for (auto& s : impl_->Snapshot()) s->CloseFromOutside();
}

}  // namespace platform::http
