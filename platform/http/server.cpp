// platform::http::Server: accepting connections, the I/O threads and their sweeps, and
// shutting down (see server_core.h for the model).
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "platform/http/server_core.h"

namespace platform::http {
namespace detail {

ServerCore::ServerCore(ServerOptions o, const Router& r)
    : opt(std::move(o)), router(r), iocs(MakeContexts(opt.io_threads)), acceptor(accept_ioc) {
  for (auto& c : iocs) loops.push_back(std::make_unique<Loop>(*c));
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

ServerCore::~ServerCore() {
  for (auto& c : iocs) c->stop();
}

void ServerCore::IoHost::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(fn));
    if (scheduled_) return;
    scheduled_ = true;
  }
  net::post(ioc_, [this] { RunSlice(); });
}

void ServerCore::IoHost::RunSlice() {
  const auto until = std::chrono::steady_clock::now() + kSlice;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (ready_.empty()) {
        scheduled_ = false;
        return;
      }
      fn = std::move(ready_.front());
      ready_.pop_front();
    }
    fn();
    if (std::chrono::steady_clock::now() >= until) {
      // The rest waits behind what else became ready meanwhile.
      net::post(ioc_, [this] { RunSlice(); });
      return;
    }
  }
}

void ServerCore::IoHost::WhenReady(int fd, short events, std::function<void()> ready) {
  // Watches a descriptor it does not own: released, never closed, when the wait ends.
  auto d = std::make_shared<net::posix::stream_descriptor>(ioc_, fd);
  auto kind =
      (events & POLLOUT) != 0 ? net::posix::descriptor_base::wait_write : net::posix::descriptor_base::wait_read;
  d->async_wait(kind, [this, d, ready = std::move(ready)](beast::error_code) mutable {
    d->release();
    Post(std::move(ready));
  });
}

std::function<void()> ServerCore::IoHost::At(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  auto t = std::make_shared<net::steady_timer>(ioc_, when);
  t->async_wait([this, t, fn = std::move(fn)](beast::error_code ec) mutable {
    if (!ec) Post(std::move(fn));
  });
  return [t] { t->cancel(); };
}

void ServerCore::Sweep(size_t loop) {
  auto& l = *loops[loop];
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
  l.timer.async_wait([this, loop](beast::error_code ec) {
    if (!ec) Sweep(loop);
  });
}

void ServerCore::Run(net::io_context& ioc) {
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

std::vector<std::unique_ptr<net::io_context>> ServerCore::MakeContexts(int n) {
  std::vector<std::unique_ptr<net::io_context>> out;
  for (int i = 0; i < std::max(1, n); ++i) out.push_back(std::make_unique<net::io_context>(1));
  return out;
}

void ServerCore::Accept() {
  const size_t loop = next_ioc++ % iocs.size();
  auto socket = std::make_shared<Socket>(iocs[loop]->get_executor());
  acceptor.async_accept(*socket, [this, socket, loop](beast::error_code ec) {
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
    s->loop_ = loop;
    {
      std::lock_guard lock(mu);
      sessions.insert(s.get());
    }
    net::post(s->stream_.get_executor(), [s] { s->Start(); });
    Accept();
  });
}

void ServerCore::StopAccepting() {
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

void ServerCore::SessionGone(Session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  cv.notify_all();
}

std::vector<std::shared_ptr<Session>> ServerCore::Snapshot() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu);
  for (Session* s : sessions) {
    if (auto sp = s->weak_from_this().lock()) out.push_back(std::move(sp));
  }
  return out;
}

}  // namespace detail

namespace net = detail::net;
namespace beast = detail::beast;
using detail::tcp;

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
  for (size_t i = 0; i < impl_->loops.size(); ++i) {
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
    for (size_t i = 0; i < impl_->loops.size(); ++i) {
      net::post(*impl_->iocs[i], [this, i] { impl_->loops[i]->timer.cancel(); });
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
