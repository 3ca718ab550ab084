#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/executor.h"
#include "platform/core/fiber.h"
#include "tests/support/http_client.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpConnection;
using testing_support::Request;

// A server on a free loopback port, serving on its own thread.
struct Running {
  explicit Running(const Router& router, ServerOptions opt = {}) : server(opt, router) {
    auto st = server.Listen();
    if (!st.ok()) throw std::runtime_error(st.error().Text());
    thread = std::thread([this] { served = server.Serve(Context::Background()); });
  }
  ~Running() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    (void)server.Shutdown(ctx);
    thread.join();
  }
  uint16_t port() const { return server.Port(); }
  Server server;
  Status served;
  std::thread thread;
};

TEST(Router, RoutesParamsAndFrameworkAnswers) {
  Router r;
  std::vector<std::string> order;
  r.Use([&](Exchange& ex) {
    ex.Set("seen", std::string("mw"));
    ex.Next();
  });
  r.GET("/api/v1/info", [](Exchange& ex) { ex.JSON(200, R"({"ok":true})"); });
  r.POST("/api/v1/archive/:id/:page_name/export", [](Exchange& ex) {
    ex.String(200, ex.Param("id") + "|" + ex.Param("page_name") + "|" + ex.FullPath());
  });
  r.GET("/swagger/*any", [](Exchange& ex) { ex.String(200, ex.Param("any")); });
  Running s(r);

  auto info = Request(s.port(), "GET", "/api/v1/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, R"({"ok":true})");
  EXPECT_EQ(info.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(info.headers["content-length"], "11");

  auto params = Request(s.port(), "POST", "/api/v1/archive/a%201/p2/export");
  EXPECT_EQ(params.body, "a 1|p2|/api/v1/archive/:id/:page_name/export");
  EXPECT_EQ(Request(s.port(), "GET", "/swagger/index.html").body, "/index.html");

  struct Case {
    std::string method, target;
    int status;
    std::string location, body;
  };
  const Case cases[] = {
      {"GET", "/nope", 404, "", "404 page not found"},
      {"POST", "/api/v1/info", 404, "", "404 page not found"},
      {"GET", "/api/v1/info/", 301, "/api/v1/info", ""},
      {"GET", "/api/v1/info/?a=1", 301, "/api/v1/info?a=1", ""},
      {"POST", "/api/v1/archive/x/y/export/", 307, "/api/v1/archive/x/y/export", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto resp = Request(s.port(), c.method, c.target);
    EXPECT_EQ(resp.status, c.status);
    if (!c.location.empty()) {
      EXPECT_EQ(resp.headers["location"], c.location);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(resp.body, c.body);
    }
  }
}

TEST(Router, MiddlewareOrderAbortAndWriterSize) {
  Router r;
  std::vector<std::string> trace;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    trace.push_back(std::move(s));
  };
  r.Use([&](Exchange& ex) {
    note("a-before size=" + std::to_string(ex.writer().Size()));
    ex.Next();
    note("a-after size=" + std::to_string(ex.writer().Size()) + " status=" + std::to_string(ex.writer().StatusCode()));
  });
  r.Use([&](Exchange& ex) {
    if (ex.request().headers.Get("X-Block") == "1") {
      ex.AbortWithStatus(403);
      return;
    }
    ex.Next();
  });
  r.GET("/x", [&](Exchange& ex) {
    note("handler");
    ex.String(201, "hello");
  });
  Running s(r);
  EXPECT_EQ(Request(s.port(), "GET", "/x").status, 201);
  EXPECT_EQ(Request(s.port(), "GET", "/x", "", {{"X-Block", "1"}}).status, 403);
  std::lock_guard lock(mu);
  EXPECT_EQ(trace, (std::vector<std::string>{"a-before size=-1", "handler", "a-after size=5 status=201",
                                             "a-before size=-1", "a-after size=0 status=403"}));
}

// Raw request bytes that end before a message does are refused, whatever point they end at
// (none at all included); a whole message parses.
TEST(ParseRequest, InputCutShortIsRefused) {
  for (std::string_view raw : {"", "GET", "GET / HTTP/1.1\r\nHost: x\r\n",
                               "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab"}) {
    SCOPED_TRACE(raw);
    auto r = ParseRequest(raw);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "partial message");
  }
  auto whole = ParseRequest("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  EXPECT_EQ(whole->body, "ab");
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router r;
  r.GET("/n", [](Exchange& ex) { ex.String(200, ex.request().raw_query); });
  Running s(r);
  HttpConnection c(s.port());
  for (int i = 0; i < 3; ++i) {
    c.Send("GET /n?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body, "i=" + std::to_string(i));
  }
  // Two pipelined requests are both answered.
  c.Send("GET /n?p=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n?p=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "p=1");
  EXPECT_EQ(c.ReadResponse().body, "p=2");
}

TEST(Server, FlushedChunksArriveBeforeTheNextIsProduced) {
  Router r;
  std::promise<void> client_saw_first;
  auto saw = client_saw_first.get_future().share();
  r.POST("/stream", [saw](Exchange& ex) {
    ex.writer().Header().Set("Content-Type", "application/x-ndjson");
    ex.writer().WriteHeader(200);
    (void)ex.writer().WriteHeaderNow();
    (void)ex.writer().Flush();
    (void)ex.writer().Write("{\"n\":1}\n");
    (void)ex.writer().Flush();
    if (saw.wait_for(5s) != std::future_status::ready) return;  // the client never saw chunk 1
    (void)ex.writer().Write("{\"n\":2}\n");
    (void)ex.writer().Flush();
  });
  Running s(r);
  HttpConnection c(s.port());
  c.Send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::string first = c.ReadUntil("{\"n\":1}\n", 5s);
  ASSERT_NE(first.find("{\"n\":1}\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("{\"n\":2}"), std::string::npos);
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos);
  client_saw_first.set_value();
  std::string all = c.ReadUntil("0\r\n\r\n", 5s);
  EXPECT_NE(all.find("8\r\n{\"n\":2}\n\r\n0\r\n\r\n"), std::string::npos) << all;
}

// The handler does not wait for each flushed chunk to leave: its writes queue up behind one
// another, and every byte still arrives once, in order; also from a fiber, which waits for the
// writes ahead of it without holding the I/O thread that carries them out.
TEST(Server, ManyFlushedChunksArriveWholeAndInOrder) {
  Router r;
  // Sizes from 1 byte to 68 KB, so that some chunks are split by the socket and some are not.
  auto size = [](int i) { return static_cast<size_t>(i % 97 + 1) * (i % 5 == 0 ? 700 : 1); };
  std::string want;
  for (int i = 0; i < 3000; ++i) want += std::string(size(i), static_cast<char>('a' + i % 26));
  auto chunks = [&want, size](Exchange& ex) {
    EXPECT_EQ(fiber::InFiber(), ex.request().path == "/fiber-chunks");
    ex.writer().WriteHeader(200);
    size_t at = 0;
    for (int i = 0; i < 3000; ++i) {
      if (!ex.writer().Write(std::string_view(want).substr(at, size(i))) || !ex.writer().Flush().ok()) return;
      at += size(i);
    }
  };
  r.GET("/chunks", chunks);
  r.GET("/fiber-chunks", chunks, Lane::kFiber);
  ServerOptions one_thread;
  one_thread.io_threads = 1;
  Running s(r, one_thread);
  for (const char* path : {"/chunks", "/fiber-chunks"}) {
    SCOPED_TRACE(path);
    auto res = Request(s.port(), "GET", path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.size(), want.size());
    EXPECT_TRUE(res.body == want);
  }
}

// A fiber handler waiting for a descriptor leaves its I/O thread to the other connections
// (inline, worker and other fiber requests are answered meanwhile); a client that leaves ends
// its request's context, which here wakes the wait as a killed statement would.
TEST(Server, FiberHandlersWaitWithoutHoldingTheirThread) {
  struct Waiter {
    int fds[2];
    Waiter() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Waiter() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    void Wake() { (void)!::write(fds[1], "x", 1); }
  };
  constexpr int kWaiting = 4;
  Waiter waiters[kWaiting + 1];
  std::atomic<int> waiting{0};
  std::atomic<bool> cancelled{false};
  Router r;
  r.GET("/wait", [&](Exchange& ex) {
    EXPECT_TRUE(fiber::InFiber());
    Waiter& w = waiters[std::stoi(ex.request().raw_query)];
    auto wake = ex.context().OnCancel([&w] { w.Wake(); });
    waiting++;
    char c;
    while (::read(w.fds[0], &c, 1) != 1) fiber::WaitFd(w.fds[0], POLLIN);
    if (ex.context().Done()) {
      cancelled = true;
      return;
    }
    ex.String(200, "woke " + ex.request().raw_query);
  }, Lane::kFiber);
  r.GET("/ping", [](Exchange& ex) { ex.String(200, "pong"); }, Lane::kInline);
  r.GET("/work", [](Exchange& ex) { ex.String(200, "done"); });
  ServerOptions one_thread;
  one_thread.io_threads = 1;
  Running s(r, one_thread);

  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i <= kWaiting; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(s.port()));
    clients.back()->Send("GET /wait?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  while (waiting.load() < kWaiting + 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Request(s.port(), "GET", "/ping").body, "pong");
  EXPECT_EQ(Request(s.port(), "GET", "/work").body, "done");

  clients[kWaiting].reset();  // this client leaves: its handler ends without an answer
  for (int i = kWaiting - 1; i >= 0; --i) {
    waiters[i].Wake();
    auto res = clients[i]->ReadResponse();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "woke " + std::to_string(i));
  }
  // The same connections go on with the next request.
  waiters[0].Wake();
  clients[0]->Send("GET /wait?0 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(clients[0]->ReadResponse().body, "woke 0");
  for (int i = 0; i < 500 && !cancelled.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled.load());
}

// A HEAD answer of a streaming route is its header alone (no chunk, no last chunk), and the
// connection goes on to a pipelined next request, answered as usual.
TEST(Server, HeadOfAStreamThenTheNextRequestOnTheSameConnection) {
  Router r;
  auto stream = [](Exchange& ex) {
    ex.writer().WriteHeader(200);
    (void)ex.writer().WriteHeaderNow();
    (void)ex.writer().Flush();
    (void)ex.writer().Write("{\"n\":1}\n");
    (void)ex.writer().Flush();
  };
  r.Handle("HEAD", "/stream", {stream});
  r.GET("/stream", stream);
  Running s(r);
  for (int i = 0; i < 20; ++i) {
    HttpConnection c(s.port());
    c.Send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string both = c.ReadUntil("0\r\n\r\n", 5s);
    const size_t head_end = both.find("\r\n\r\n");
    ASSERT_EQ(both.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << both;
    ASSERT_NE(head_end, std::string::npos) << both;
    // The HEAD answer is a header alone; the GET answer follows it at once, body and all.
    std::string get = both.substr(head_end + 4);
    EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << both;
    EXPECT_EQ(get.substr(get.find("\r\n\r\n") + 4), "8\r\n{\"n\":1}\n\r\n0\r\n\r\n") << both;
  }
}

TEST(Server, ClientGoneCancelsTheRequestContextPromptly) {
  Router r;
  std::promise<Clock::duration> cancelled_after;
  std::atomic<bool> started{false};
  r.GET("/block", [&](Exchange& ex) {
    started = true;
    auto t0 = Clock::now();
    ex.context().WaitFor(10s);
    cancelled_after.set_value(Clock::now() - t0);
  });
  Running s(r);
  auto c = std::make_unique<HttpConnection>(s.port());
  c->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(1ms);
  auto closed_at = Clock::now();
  c.reset();
  auto fut = cancelled_after.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  // Typically about a millisecond; the bound only guards against a lost cancellation.
  auto waited_after_close = Clock::now() - closed_at;
  EXPECT_LT(waited_after_close, 1s);
}

TEST(Server, OversizedHeaderGets431) {
  Router r;
  r.GET("/x", [](Exchange& ex) { ex.String(200, "ok"); });
  ServerOptions opt;
  opt.max_header_bytes = 1024;
  Running s(r, opt);
  auto small = Request(s.port(), "GET", "/x", "", {{"X-Pad", std::string(500, 'a')}});
  EXPECT_EQ(small.status, 200);
  auto big = Request(s.port(), "GET", "/x", "", {{"X-Pad", std::string(4000, 'a')}});
  EXPECT_EQ(big.status, 431);
}

TEST(Server, ShutdownWaitsForActiveRequestsAndServeReturnsClosed) {
  Router r;
  std::atomic<bool> started{false};
  r.GET("/slow", [&](Exchange& ex) {
    started = true;
    std::this_thread::sleep_for(300ms);
    ex.String(200, "done");
  });
  Server server({}, r);
  ASSERT_TRUE(server.Listen().ok());
  Status served;
  std::thread t([&] { served = server.Serve(Context::Background()); });
  std::future<testing_support::HttpResponse> resp =
      std::async(std::launch::async, [&] { return Request(server.Port(), "GET", "/slow"); });
  while (!started) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(server.Shutdown(ctx).ok());
  EXPECT_EQ(resp.get().body, "done");
  t.join();
  EXPECT_EQ(served.error(), Server::ErrServerClosed());
  // New connections are refused now.
  EXPECT_THROW(HttpConnection c(server.Port()), std::runtime_error);
}

// A request that no thread can run (the system refuses new threads) is refused with 503; the
// server goes on, and serves again once threads can be made.
TEST(Server, ThreadCreationFailureAnswers503AndTheServerLives) {
  Router r;
  r.POST("/work", [](Exchange& ex) { ex.String(200, "done"); });
  Executor executor(10s);
  ServerOptions opt;
  opt.executor = &executor;
  Running s(r, opt);
  executor.FailThreadStartsForTest(1);
  auto refused = Request(s.port(), "POST", "/work", "{}");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.count("retry-after"), 1u);
  EXPECT_EQ(Request(s.port(), "GET", "/nothing").status, 404);
  EXPECT_EQ(Request(s.port(), "POST", "/work", "{}").body, "done");
}

TEST(Server, ShutdownDeadlineCancelsStuckRequests) {
  Router r;
  std::atomic<bool> started{false}, saw_cancel{false}, returned{false};
  r.GET("/stuck", [&](Exchange& ex) {
    started = true;
    saw_cancel = ex.context().WaitFor(10s);
    returned = true;
  });
  Server server({}, r);
  ASSERT_TRUE(server.Listen().ok());
  std::thread t([&] { (void)server.Serve(Context::Background()); });
  HttpConnection c(server.Port());
  c.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_EQ(server.Shutdown(ctx).error(), kDeadlineExceeded);
  t.join();
  // The handler runs on the executor: Serve may return a moment before it does.
  for (int i = 0; i < 5000 && !returned; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(saw_cancel.load());
}

TEST(Server, ListenOnBusyPortFails) {
  Router r;
  Running s(r);
  ServerOptions opt;
  opt.port = s.port();
  Server second(opt, r);
  Status st = second.Listen();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("address already in use"), std::string::npos) << st.error().Text();
}

// With every worker slot taken: inline routes and 404s still answer at once, one request
// waits in the queue and runs when a slot frees, and the next one is refused with 503,
// Retry-After and the body the overload handler writes (after the global middleware).
TEST(Server, BoundedAdmissionQueuesRefusesAndNeverBlocksInlineRoutes) {
  Router r;
  std::atomic<int> middleware_runs{0};
  r.Use([&](Exchange& ex) {
    ++middleware_runs;
    ex.Next();
  });
  std::latch slot_taken(1);
  std::promise<void> release_slot;
  auto released = release_slot.get_future().share();
  r.GET("/block", [&](Exchange& ex) {
    slot_taken.count_down();
    released.wait();
    ex.String(200, "done");
  });
  r.GET("/data", [](Exchange& ex) { ex.String(200, "data"); });
  r.GET("/health", [](Exchange& ex) { ex.JSON(200, R"({"success":1})"); }, Lane::kInline);
  ServerOptions opt;
  opt.max_active = 1;
  opt.max_queued = 1;
  opt.queue_timeout = 30s;
  opt.overloaded = [](Exchange& ex) { ex.JSON(503, R"({"code":"service unavailable"})"); };
  Running s(r, opt);

  HttpConnection blocker(s.port());
  blocker.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  slot_taken.wait();

  EXPECT_EQ(Request(s.port(), "GET", "/health").status, 200);
  EXPECT_EQ(Request(s.port(), "GET", "/nowhere").status, 404);

  HttpConnection waiter(s.port());
  waiter.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  // The queue holds one; give the waiter time to take its place before the next arrives.
  std::this_thread::sleep_for(100ms);
  auto refused = Request(s.port(), "GET", "/data");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers["retry-after"], "30");
  EXPECT_EQ(refused.body, R"({"code":"service unavailable"})");

  release_slot.set_value();
  EXPECT_EQ(blocker.ReadResponse().body, "done");
  EXPECT_EQ(waiter.ReadResponse().body, "data");
  EXPECT_EQ(middleware_runs.load(), 5);  // block, health, 404, refusal, data
}

TEST(Server, QueuedRequestIsRefusedAfterItsWaitAndAQueuedClientThatLeavesIsDropped) {
  Router r;
  std::latch slot_taken(1);
  std::promise<void> release_slot;
  auto released = release_slot.get_future().share();
  std::atomic<int> data_runs{0};
  r.GET("/block", [&](Exchange& ex) {
    slot_taken.count_down();
    released.wait();
    ex.String(200, "done");
  });
  r.GET("/data", [&](Exchange& ex) {
    ++data_runs;
    ex.String(200, "data");
  });
  ServerOptions opt;
  opt.max_active = 1;
  opt.max_queued = 4;
  opt.queue_timeout = 200ms;
  Running s(r, opt);

  HttpConnection blocker(s.port());
  blocker.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  slot_taken.wait();
  {
    HttpConnection leaver(s.port());
    leaver.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  }  // leaves while queued
  auto late = Request(s.port(), "GET", "/data");
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.headers["retry-after"], "1");
  EXPECT_EQ(late.body, "503 service unavailable");
  release_slot.set_value();
  EXPECT_EQ(blocker.ReadResponse().status, 200);
  EXPECT_EQ(Request(s.port(), "GET", "/data").body, "data");
  EXPECT_EQ(data_runs.load(), 1);  // neither the one that left nor the refused one ran
}

// A client that stops reading: the stalled write fails within the write limit and ends the
// request's context, instead of pinning the worker until shutdown.
TEST(Server, StalledWriteEndsTheRequest) {
  Router r;
  std::promise<Status> write_result;
  std::atomic<bool> ctx_done{false};
  r.GET("/flood", [&](Exchange& ex) {
    std::string block(1 << 20, 'x');
    Status st;
    for (int i = 0; i < 256 && st.ok(); ++i) {
      if (auto n = ex.writer().Write(block); !n) st = n.error();
      if (st.ok()) st = ex.writer().Flush();
    }
    ctx_done = ex.context().Done();
    write_result.set_value(st);
  });
  ServerOptions opt;
  opt.write_timeout = 300ms;
  Running s(r, opt);
  HttpConnection client(s.port());
  int small = 4096;
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read
  auto result = write_result.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  Status st = result.get();
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(ctx_done.load());
}

TEST(Server, IdleKeptAliveConnectionIsClosed) {
  Router r;
  r.GET("/inline", [](Exchange& ex) { ex.String(200, "ok"); }, Lane::kInline);
  r.GET("/worker", [](Exchange& ex) { ex.String(200, "ok"); });
  ServerOptions opt;
  opt.idle_timeout = 200ms;
  Running s(r, opt);
  for (std::string path : {"/inline", "/worker"}) {
    SCOPED_TRACE(path);
    HttpConnection c(s.port());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body, "ok");
    // Nothing more is sent: the server closes the connection (the read sees EOF).
    std::string rest = c.ReadUntil("never", 5s);
    EXPECT_EQ(rest, "");
    char byte;
    EXPECT_EQ(::recv(c.fd(), &byte, 1, MSG_DONTWAIT), 0);
  }
}

// A worker answers a small response itself and leaves the connection to its pending read: at
// shutdown such a connection counts as idle and closes at once.
TEST(Server, ShutdownClosesAConnectionKeptAfterAWorkerAnswer) {
  Router r;
  r.GET("/worker", [](Exchange& ex) { ex.String(200, "ok"); });
  Server server({}, r);
  ASSERT_TRUE(server.Listen().ok());
  std::thread t([&] { (void)server.Serve(Context::Background()); });
  HttpConnection c(server.Port());
  for (int i = 0; i < 3; ++i) {
    c.Send("GET /worker HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body, "ok");
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Shutdown(ctx).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
  EXPECT_EQ(c.ReadUntil("never", 1s), "");
}

// Answers that a client does not read fill the socket buffers: what a worker's send leaves
// goes out later, and every answer arrives whole, in order.
TEST(Server, PipelinedAnswersToAClientThatFallsBehindArriveWholeAndInOrder) {
  Router r;
  auto answer = [](Exchange& ex) {
    const std::string& q = ex.request().raw_query;
    std::string body;
    while (body.size() < 60000) body += q + ";";
    ex.String(200, body);
  };
  r.GET("/n", answer);
  r.GET("/f", answer, Lane::kFiber);
  Running s(r);
  HttpConnection c(s.port(), /*receive_buffer=*/4096);
  constexpr int kRequests = 64;
  std::string all;
  // Worker and fiber answers in turn.
  for (int i = 0; i < kRequests; ++i) {
    all += std::string("GET /") + (i % 2 == 0 ? "n" : "f") + "?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  c.Send(all);
  std::this_thread::sleep_for(300ms);  // the server's sends find full buffers meanwhile
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    auto res = c.ReadResponse();
    ASSERT_EQ(res.status, 200);
    std::string want;
    while (want.size() < 60000) want += std::to_string(i) + ";";
    ASSERT_TRUE(res.body == want) << res.body.substr(0, 40);
  }
}

// The server's own context ending (shutdown) is visible to handlers, and unlike a client
// that left, the handler can still write its last words.
TEST(Server, HandlersSeeTheServerStopping) {
  Router r;
  std::latch started(1);
  r.GET("/stream", [&](Exchange& ex) {
    (void)ex.writer().Write("first\n");
    (void)ex.writer().Flush();
    started.count_down();
    ex.context().Wait();
    if (ex.ServerStopping()) (void)ex.writer().Write("stopping\n");
  });
  Server server(ServerOptions{}, r);
  ASSERT_TRUE(server.Listen().ok());
  auto [base, stop] = WithCancel(Context::Background());
  std::thread serving([&, base = base] { (void)server.Serve(base); });
  HttpConnection c(server.Port());
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  started.wait();
  stop();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(server.Shutdown(ctx).ok());
  serving.join();
  auto res = c.ReadResponse();
  EXPECT_EQ(res.body, "first\nstopping\n");
}

}  // namespace
}  // namespace platform::http
