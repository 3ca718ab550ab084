// A connection: reading and judging each request, dispatching it to its lane, answering, and
// closing (see server_core.h for the model).
#include <sys/socket.h>

#include <algorithm>
#include <exception>

#include "platform/http/server_core.h"

namespace platform::http::detail {

Session::Session(Socket socket, detail::ServerCore& server) : stream_(std::move(socket)), server_(server) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ip_ = ep.address().to_string();
}

Session::~Session() { server_.SessionGone(this); }

void Session::Start() {
  server_.loops[loop_]->sessions.insert(this);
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
  server_.loops[loop_]->sessions.erase(this);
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

}  // namespace platform::http::detail
