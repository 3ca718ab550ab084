// The server behind platform::http::Server, for its own files: the connection (Session), the
// writer a handler sees (ConnWriter) and the server's shared state (ServerCore). The work is
// split by job: session.cpp reads, parses, dispatches and closes a connection; write_queue.cpp
// carries a response's writes from the thread that makes them to the connection's I/O thread;
// admission.cpp bounds the requests that run at once; server.cpp accepts connections, runs
// the I/O threads and stops them.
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
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/fiber.h"
#include "platform/http/http.h"
#include "platform/http/wire.h"

namespace platform::http::detail {

constexpr size_t kChunkThreshold = 64 * 1024;
// The largest body a fiber-lane request is run with on its I/O thread (its parsing and SQL
// building take well under a millisecond); larger ones run on the executor.
constexpr size_t kFiberBodyBytes = 64 * 1024;

struct ServerCore;

class ConnWriter;

// One connection. Lives while an operation or a handler refers to it. Everything but the
// handler itself runs on the connection's I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, ServerCore& server);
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
  friend struct ServerCore;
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
  ServerCore& server_;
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
  size_t loop_ = 0;  // index of the I/O thread (io_context) this connection lives on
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

struct ServerCore {
  ServerCore(ServerOptions o, const Router& r);
  ~ServerCore();

  // Waits until the last admitted request (on the executor or in a fiber) has let go of the
  // server, at most until `until`; true when none is left.
  bool WaitRequestsGone(std::chrono::steady_clock::time_point until);

  // One io_context per I/O thread, each run by that thread alone: a connection lives on one
  // of them, so its handlers are serialised without a strand and the threads share no queue.
  // Every `tick`, on each I/O thread, closes the connections of that thread whose idle or
  // write deadline has passed; stops once the server is closing and the thread has none.
  void Sweep(size_t loop);

  // Runs `ioc` until it runs out of work. An exception that escapes a handler ends that piece
  // of work only: it is reported and the loop goes on serving the others.
  void Run(net::io_context& ioc);

  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(int n);

  void Accept();

  // Marks the server closing and closes the listening socket.
  void StopAccepting();

  void SessionGone(Session* s);

  std::vector<std::shared_ptr<Session>> Snapshot();

  // ---- admission (called on the session's I/O thread, except Release) ----

  // Runs the request now, queues it, or refuses it.
  void Admit(const std::shared_ptr<Session>& s);

  // Takes `s` out of the queue; false when it was not (or no longer) waiting there.
  bool Withdraw(Session& s);

  void Start(std::shared_ptr<Session> s);

  // A running request has finished: its slot goes to the longest-waiting request.
  void Release();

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
  // An I/O thread as the host of the fibers its connections' requests run in. Fibers take
  // turns in slices: whatever resumes a fiber (its start, a descriptor ready, a wake-up from
  // another thread, a deadline) joins one queue, which the thread works through for at most
  // kSlice at a time before it goes back to its other work (reads, new requests, health
  // checks), so that many fibers ready at once never hold the thread for long together.
  class IoHost : public fiber::Host {
   public:
    explicit IoHost(net::io_context& c) : ioc_(c) {}
    void Post(std::function<void()> fn) override;
    void WhenReady(int fd, short events, std::function<void()> ready) override;
    std::function<void()> At(std::chrono::steady_clock::time_point when, std::function<void()> fn) override;

   private:
    static constexpr std::chrono::microseconds kSlice{1000};
    void RunSlice();
    net::io_context& ioc_;
    std::mutex mu_;
    std::deque<std::function<void()>> ready_;  // guarded by mu_
    bool scheduled_ = false;                   // a RunSlice is posted; guarded by mu_
  };
  // One I/O thread's part of the server: its connections, its sweep and its fibers' host.
  struct Loop {
    explicit Loop(net::io_context& c) : timer(c.get_executor()), host(c) {}
    std::set<Session*> sessions;  // touched on this loop's thread only
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, IoExecutor> timer;
    IoHost host;
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::chrono::milliseconds tick{1000};
  size_t next_ioc = 0;  // used on the acceptor's thread only
  // Accepting has a thread of its own, so that no request's work on an I/O thread delays a
  // new connection.
  net::io_context accept_ioc{1};
  tcp::acceptor acceptor;
  net::steady_timer accept_pause{accept_ioc};
  size_t refused_connections = 0;  // accept thread only
};

}  // namespace platform::http::detail
