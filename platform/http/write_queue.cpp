// A response's writes: a complete answer sent at once from the thread that made it, and the
// queue that carries a stream's writes, in order, to the connection's I/O thread.
#include <sys/socket.h>

#include <cerrno>

#include "platform/http/server_core.h"

namespace platform::http::detail {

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

}  // namespace platform::http::detail
