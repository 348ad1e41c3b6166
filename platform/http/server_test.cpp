#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fiber/blocking.h"
#include "platform/http/app.h"
#include "platform/http/testing/client.h"

namespace {

using http::Ctx;
using http::testing::Conn;
using http::testing::Fetch;
using http::testing::Get;
using namespace std::chrono_literals;

http::Settings ShortTimeouts() {
  http::Settings s;
  s.read_head_timeout = 400ms;
  s.read_body_timeout = 400ms;
  s.write_timeout = 400ms;
  s.idle_timeout = 400ms;
  s.threads = 4;
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(http::Settings s = {}) {
    app_ = std::make_unique<http::App>(std::move(s));
    app_->Get("/echo", [](Ctx& c) -> errors::Result<> {
      c.SendString("echo " + c.Query("v"));
      return {};
    });
    app_->Post("/size", [](Ctx& c) -> errors::Result<> {
      c.SendString(std::to_string(c.Body().size()));
      return {};
    });
    app_->Get("/huge", [](Ctx& c) -> errors::Result<> {
      c.Send(std::string(64 * 1024 * 1024, 'h'));
      return {};
    });
    app_->Get("/throw",
              [](Ctx&) -> errors::Result<> { throw std::runtime_error("handler crashed"); });
    auto port = app_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    port_ = *port;
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
  }

  std::unique_ptr<http::App> app_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerTest, BodyAndHeadLimits) {
  Start();
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string big_header(5000, 'a');
  const std::string fitting_header(3900, 'a');
  // Fields the parser takes one by one: the limit holds for the head as a whole.
  const auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-A: b\r\n";
    return out;
  };
  const Case cases[] = {
      {"declared body over 4 MiB",
       "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 4194305\r\n\r\n", 413,
       "Request Entity Too Large"},
      {"body of exactly 4 MiB",
       "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n\r\n" +
           std::string(4194304, 'x'),
       200, "4194304"},
      {"chunked body over 4 MiB",
       "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("400001\r\n") + std::string(0x400001, 'x') + "\r\n0\r\n\r\n",
       413, "Request Entity Too Large"},
      {"chunked body",
       "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "5"},
      {"head over 4096 bytes", "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + big_header + "\r\n\r\n",
       431, "Request Header Fields Too Large"},
      {"head that fits", "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + fitting_header + "\r\n\r\n",
       200, "echo "},
      {"head of many short fields over 4096 bytes",
       "GET /echo HTTP/1.1\r\nHost: t\r\n" + fields(600) + "\r\n", 431,
       "Request Header Fields Too Large"},
      {"head of many short fields that fits",
       "GET /echo HTTP/1.1\r\nHost: t\r\n" + fields(400) + "\r\n", 200, "echo "},
      {"garbage", "HELLO\r\n\r\n", 400, "Bad Request"},
      {"conflicting lengths",
       "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
       "Bad Request"},
      {"length and chunked",
       "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400, "Bad Request"},
      {"coding without chunked",
       "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400, "Bad Request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port_);
    ASSERT_TRUE(c.ok());
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.status != 200) {
      EXPECT_EQ(r->Header("Connection").value_or(""), "close");
      EXPECT_EQ(r->Header("X-Content-Type-Options").value_or(""), "nosniff");
      EXPECT_TRUE(c.ClosedWithin(2s));
    }
  }
  // A head of short fields whose first 4096 bytes arrive alone and end inside a field: the
  // parser has taken all but that field's start by the time the rest comes.
  std::string head = "GET /echo HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 600; ++i) head += "X-AB: b\r\n";
  head += "\r\n";
  Conn c(port_);
  c.Send(std::string_view(head).substr(0, 4096));
  std::this_thread::sleep_for(100ms);
  c.Send(std::string_view(head).substr(4096));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value()) << "no answer to a head over the limit";
  EXPECT_EQ(r->status, 431);
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Start();
  Conn c(port_);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do(Get("/echo?v=" + std::to_string(i)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "echo " + std::to_string(i));
    EXPECT_FALSE(r->Header("Connection").has_value());
    EXPECT_FALSE(r->Header("Server").has_value());
    EXPECT_TRUE(r->Header("Date").has_value());
  }
  // two requests in one packet, answered in order
  ASSERT_TRUE(c.Send(Get("/echo?v=a") + Get("/echo?v=b")));
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->body, "echo a");
  EXPECT_EQ(b->body, "echo b");
  // a body ends where its length says, and the next request starts right after it
  ASSERT_TRUE(c.Send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" +
                     Get("/echo?v=after")));
  auto posted = c.Read();
  auto after = c.Read();
  ASSERT_TRUE(posted.has_value() && after.has_value());
  EXPECT_EQ(posted->body, "3");
  EXPECT_EQ(after->body, "echo after");
  // an empty line between requests is no request of its own
  ASSERT_TRUE(c.Send(Get("/echo?v=x") + "\r\n" + Get("/echo?v=y")));
  auto x = c.Read();
  auto y = c.Read();
  ASSERT_TRUE(x.has_value() && y.has_value());
  EXPECT_EQ(x->body, "echo x");
  EXPECT_EQ(y->body, "echo y");

  // the client's "Connection: close" and HTTP/1.0 without keep-alive end the connection
  const std::string closing[] = {
      "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
      "GET /echo HTTP/1.0\r\n\r\n",
  };
  for (const auto& req : closing) {
    Conn one(port_);
    auto r = one.Do(req);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Header("Connection").value_or(""), "close");
    EXPECT_TRUE(one.ClosedWithin(2s));
  }
  Conn old(port_);
  auto r = old.Do("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Header("Connection").value_or(""), "keep-alive");
  EXPECT_TRUE(old.Do("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").has_value());
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimAnswer) {
  Start();
  Conn c(port_);
  c.Send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  c.Send("abc");
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "3");
}

TEST_F(ServerTest, SlowHeadIsCutOffAtItsDeadlineEvenWhileBytesTrickle) {
  Start(ShortTimeouts());
  Conn c(port_);
  ASSERT_TRUE(c.ok());
  const auto start = std::chrono::steady_clock::now();
  c.Send("GET /echo HTTP/1.1\r\nHo");
  // one byte every 100 ms would keep a per-byte timer alive forever
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    c.Send("x");
    closed = c.ClosedWithin(100ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 4s);
}

TEST_F(ServerTest, StalledBodyAndIdleConnectionsAreClosed) {
  Start(ShortTimeouts());
  {
    Conn c(port_);
    c.Send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {
    Conn c(port_);
    ASSERT_TRUE(c.Do(Get("/echo")).has_value());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.ClosedWithin(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
  }
  {
    // a connection that never sends a byte
    Conn c(port_);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
}

TEST_F(ServerTest, AClientThatStopsReadingIsCutOffAtTheWriteDeadline) {
  Start(ShortTimeouts());
  Conn c(port_);
  ASSERT_TRUE(c.Send(Get("/huge")));
  // the client reads nothing; the answer cannot fit the socket buffers
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app_->Connections(), 1u);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = app_->Connections() == 0;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(ServerTest, ExceptionEscapingTheChainGives500AndServingGoesOn) {
  Start();
  for (int i = 0; i < 3; ++i) {
    Conn c(port_);
    auto r = c.Do(Get("/throw"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Internal Server Error");
    EXPECT_EQ(r->Header("Connection").value_or(""), "close");
    EXPECT_EQ(r->Header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  auto r = Fetch(port_, Get("/echo?v=alive"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "echo alive");
}

TEST_F(ServerTest, ManyConnectionsAtOnce) {
  Start();
  constexpr int kThreads = 8, kConnsPerThread = 40, kRequests = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Conn> conns;
      for (int i = 0; i < kConnsPerThread; ++i) conns.emplace_back(port_);
      for (int n = 0; n < kRequests; ++n) {
        for (int i = 0; i < kConnsPerThread; ++i) {
          const std::string v =
              std::to_string(t) + "-" + std::to_string(i) + "-" + std::to_string(n);
          conns[i].Send(Get("/echo?v=" + v));
        }
        for (int i = 0; i < kConnsPerThread; ++i) {
          const std::string v =
              std::to_string(t) + "-" + std::to_string(i) + "-" + std::to_string(n);
          auto r = conns[i].Read();
          if (r && r->body == "echo " + v) ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kConnsPerThread * kRequests);
}

TEST_F(ServerTest, ConnectionsOverTheLimitAreTurnedAway) {
  http::Settings s;
  s.max_connections = 2;
  Start(std::move(s));
  Conn a(port_), b(port_);
  ASSERT_TRUE(a.Do(Get("/echo?v=a")).has_value());
  ASSERT_TRUE(b.Do(Get("/echo?v=b")).has_value());
  Conn c(port_);
  auto refused = c.Read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_TRUE(c.ClosedWithin(2s));
  // the held connections still work, and a freed slot is taken again
  EXPECT_TRUE(a.Do(Get("/echo")).has_value());
  { Conn gone = std::move(b); }
  for (int i = 0; i < 100 && app_->Connections() > 1; ++i) std::this_thread::sleep_for(10ms);
  Conn d(port_);
  auto r = d.Do(Get("/echo?v=d"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "echo d");
}

// Connections that queue up while the I/O thread is busy are taken in batches when it comes
// back: every one is admitted or refused in the order it came, none is lost, and the connection
// limit holds across a batch.
TEST(AcceptBurst, ConnectionsQueuedWhileTheThreadIsBusyAreAllTakenInOrder) {
  std::atomic<bool> hold{true}, spinning{false};
  http::App app({.max_connections = 200, .threads = 1});
  app.Get("/spin", [&](Ctx& c) -> errors::Result<> {
    spinning = true;
    while (hold) std::this_thread::yield();
    c.SendString("spun");
    return {};
  });
  app.Get("/echo", [](Ctx& c) -> errors::Result<> {
    c.SendString("echo " + c.Query("v"));
    return {};
  });
  auto port = app.Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  Conn busy(*port);
  ASSERT_TRUE(busy.Send(Get("/spin")));
  for (int i = 0; i < 500 && !spinning; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(spinning);

  // More than one batch waits in the listen queue while the only thread spins.
  constexpr int kBurst = 300, kAdmitted = 199;
  std::vector<Conn> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.emplace_back(*port);
    ASSERT_TRUE(burst.back().ok());
  }
  hold = false;
  auto spun = busy.Read();
  ASSERT_TRUE(spun.has_value());
  EXPECT_EQ(spun->body, "spun");

  // The last to come is refused, and so is every one after the limit was reached.
  for (int i = kBurst - 1; i >= kAdmitted; --i) {
    auto r = burst[i].Read();
    ASSERT_TRUE(r.has_value()) << "connection " << i << " got no answer";
    EXPECT_EQ(r->status, 503) << i;
  }
  for (int i = 0; i < kAdmitted; ++i) {
    const std::string v = std::to_string(i);
    auto r = burst[i].Do(Get("/echo?v=" + v));
    ASSERT_TRUE(r.has_value()) << "connection " << i << " was lost";
    EXPECT_EQ(r->body, "echo " + v);
  }
  EXPECT_EQ(app.Connections(), static_cast<std::size_t>(kAdmitted + 1));
  app.Shutdown();
}

TEST_F(ServerTest, BodiesShareOneMemoryBudget) {
  http::Settings s;
  s.body_budget = 1024 * 1024;
  Start(std::move(s));
  const auto post = [](std::size_t length, std::string_view extra = "") {
    return "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(extra) + "\r\n";
  };
  // A announces 700 KiB and stalls; the interim answer tells its head (and its share) is in.
  Conn a(port_);
  a.Send(post(700 * 1024, "Expect: 100-continue\r\n") + "abc");
  auto interim = a.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);

  // B would pass the budget: 503 at once, none of its body read, and the connection closed.
  Conn b(port_);
  b.Send(post(400 * 1024));
  auto refused = b.Read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(b.ClosedWithin(3s));
  // What is left fits.
  Conn c(port_);
  auto small = c.Do(post(300 * 1024) + std::string(300 * 1024, 'c'));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, std::to_string(300 * 1024));
  // A chunked body takes its share as it comes and is refused once it passes the budget.
  Conn d(port_);
  d.Send("POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 4; ++i) d.Send("19000\r\n" + std::string(0x19000, 'd') + "\r\n");
  auto chunked = d.Read();
  ASSERT_TRUE(chunked.has_value());
  EXPECT_EQ(chunked->status, 503);

  // A's share comes back when it goes; an answered body gives back its share at once, so one
  // connection can send large bodies one after the other.
  { Conn gone = std::move(a); }
  for (int i = 0; i < 200 && app_->Connections() > 1; ++i) std::this_thread::sleep_for(10ms);
  Conn e(port_);
  for (int round = 0; round < 3; ++round) {
    auto r = e.Do(post(900 * 1024) + std::string(900 * 1024, 'e'));
    ASSERT_TRUE(r.has_value()) << round;
    EXPECT_EQ(r->body, std::to_string(900 * 1024)) << round;
  }
}

TEST_F(ServerTest, ConnectionsPerAddressAreLimitedTrustedProxiesAside) {
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "loopback trusted" : "loopback a client");
    http::Settings s;
    s.max_connections_per_address = 2;
    if (trusted) s.trusted_proxies = *netaddr::ParseSet("127.0.0.1");
    Start(std::move(s));
    Conn a(port_), b(port_);
    ASSERT_TRUE(a.Do(Get("/echo?v=a")).has_value());
    ASSERT_TRUE(b.Do(Get("/echo?v=b")).has_value());
    Conn c(port_);
    if (trusted) {
      EXPECT_TRUE(c.Do(Get("/echo?v=c")).has_value());
    } else {
      auto refused = c.Read();
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, 503);
      EXPECT_TRUE(c.ClosedWithin(2s));
      // a closed connection frees its slot
      { Conn gone = std::move(b); }
      for (int i = 0; i < 200 && app_->Connections() > 1; ++i) std::this_thread::sleep_for(10ms);
      Conn d(port_);
      auto r = d.Do(Get("/echo?v=d"));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body, "echo d");
    }
    app_->Shutdown();
  }
}

// Handlers that wait through Offload until the test releases them (30 s at most), beside a
// static file and a route that never waits.
class WaitingTest : public ::testing::Test {
 protected:
  void Start(std::size_t max_waiting) {
    char tmpl[] = "/tmp/qb-waiting-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ / "file.txt") << "static bytes";
    app_ = std::make_unique<http::App>(
        http::Settings{.threads = 2, .max_waiting_requests = max_waiting});
    app_->Static("/", dir_.string());
    app_->Get("/block", [this](Ctx& c) -> errors::Result<> {
      auto r = Wait();
      if (!r) return std::unexpected(r.error());
      c.SendString("unblocked");
      return {};
    });
    // A handler that makes nothing of a refused wait.
    app_->Get("/swallow", [this](Ctx& c) -> errors::Result<> {
      (void)Wait();
      c.SendString("swallowed");
      return {};
    });
    app_->Get("/fast", [](Ctx& c) -> errors::Result<> {
      c.SendString("fast");
      return {};
    });
    auto port = app_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    port_ = *port;
  }
  void TearDown() override {
    Release();
    if (app_) app_->Shutdown();
    std::filesystem::remove_all(dir_);
  }
  errors::Result<int> Wait() {
    return fiber::Offload(pool_, [this]() -> errors::Result<int> {
      released_.wait_for(30s);
      return 0;
    });
  }
  void Release() {
    if (!released_flag_.exchange(true)) release_.set_value();
  }
  // Opens n connections, each asking for /block, and waits until all n handlers wait.
  std::vector<Conn> Blockers(int n) {
    std::vector<Conn> conns;
    for (int i = 0; i < n; ++i) {
      conns.emplace_back(port_);
      conns.back().Send(Get("/block"));
    }
    for (int i = 0; i < 500 && app_->Waiting() < static_cast<std::size_t>(n); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(app_->Waiting(), static_cast<std::size_t>(n));
    return conns;
  }

  std::filesystem::path dir_;
  fiber::BlockingPool pool_{64};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_flag_{false};
  std::unique_ptr<http::App> app_;
  std::uint16_t port_ = 0;
};

// An answer that must come while the blockers block: well before their 30 s.
std::optional<http::testing::Response> Quick(std::uint16_t port, std::string_view path) {
  Conn c(port);
  if (!c.Send(Get(path))) return std::nullopt;
  return c.Read(false, 2s);
}

TEST_F(WaitingTest, WhileEveryWaitIsTakenStaticFilesAndOtherRoutesAreAnswered) {
  Start(8);
  auto blockers = Blockers(8);
  for (int i = 0; i < 20; ++i) {
    auto file = Quick(port_, "/file.txt");
    ASSERT_TRUE(file.has_value()) << "the static file waited behind the blockers";
    EXPECT_EQ(file->body, "static bytes");
    auto fast = Quick(port_, "/fast");
    ASSERT_TRUE(fast.has_value()) << "a route that does not wait waited behind the blockers";
    EXPECT_EQ(fast->body, "fast");
  }
  // The blockers still block, every one of them.
  EXPECT_EQ(app_->Waiting(), 8u);
  for (auto& b : blockers) EXPECT_FALSE(b.Read(false, 10ms).has_value());
  Release();
  for (auto& b : blockers) {
    auto r = b.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "unblocked");
  }
}

TEST_F(WaitingTest, PastTheLimitAWaitIsAnswered503WithRetryAfterAtOnce) {
  Start(2);
  auto blockers = Blockers(2);
  for (const char* path : {"/block", "/swallow"}) {
    SCOPED_TRACE(path);
    auto r = Quick(port_, path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "Service Unavailable");
    EXPECT_EQ(r->Header("Retry-After").value_or(""), "1");
  }
  // Requests that do not wait never count against the limit.
  auto fast = Quick(port_, "/fast");
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->status, 200);
  Release();
  for (auto& b : blockers) EXPECT_TRUE(b.Read().has_value());
  for (int i = 0; i < 500 && app_->Waiting() != 0; ++i) std::this_thread::sleep_for(10ms);
  auto again = Quick(port_, "/block");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "unblocked");
}

bool Refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

TEST_F(WaitingTest, DrainFinishesTheRequestInFlightAndRefusesNewConnections) {
  Start(8);
  Conn idle(port_);
  ASSERT_TRUE(idle.Do(Get("/fast")).has_value());
  auto in_flight = Blockers(1);
  auto drained = std::async(std::launch::async, [&] { return app_->Drain(20s); });
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = Refused(port_);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "new connections are still accepted";
  EXPECT_TRUE(idle.ClosedWithin(2s)) << "the idle keep-alive connection stayed open";
  // The request in flight is still waiting, and is answered once its handler is done.
  EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout);
  Release();
  auto r = in_flight.front().Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "unblocked");
  EXPECT_EQ(r->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(in_flight.front().ClosedWithin(2s));
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(app_->Connections(), 0u);
}

TEST_F(WaitingTest, DrainGivesUpAtItsTimeout) {
  Start(8);
  auto in_flight = Blockers(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app_->Drain(300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
}

// CPU seconds used so far by process pid.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(Accept, OutOfDescriptorsTheServerWaitsThenServesAgain) {
  int ports[2];
  ASSERT_EQ(pipe(ports), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The server process: few descriptors, hard limit included, so raising it cannot help.
    rlimit lim{48, 48};
    setrlimit(RLIMIT_NOFILE, &lim);
    http::App app({.threads = 2});
    app.Get("/echo", [](Ctx& c) -> errors::Result<> {
      c.SendString("echo " + c.Query("v"));
      return {};
    });
    auto port = app.Start("127.0.0.1:0");
    const std::uint16_t p = port ? *port : 0;
    if (write(ports[1], &p, sizeof p) != sizeof p) _exit(1);
    pause();
    _exit(0);
  }
  std::uint16_t port = 0;
  ASSERT_EQ(read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ASSERT_NE(port, 0);
  {
    // More connections than the server can hold descriptors for; the kernel queues the rest.
    std::vector<Conn> conns;
    for (int i = 0; i < 80; ++i) conns.emplace_back(port);
    std::this_thread::sleep_for(300ms);
    const double before = CpuSeconds(child);
    std::this_thread::sleep_for(1s);
    // Backing off costs next to nothing; a loop retrying accept at once would burn a core.
    EXPECT_LT(CpuSeconds(child) - before, 0.3);
    auto early = conns.front().Do(Get("/echo?v=first"));
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->body, "echo first");
    // Closing most frees descriptors; the queued connections are then accepted and served.
    auto last = std::move(conns.back());
    conns.clear();
    auto r = last.Do(Get("/echo?v=last"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "echo last");
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// With idle_spin an I/O thread looks for work a moment before it sleeps: keep-alive traffic is
// served as without it, and once the traffic stops the threads sleep, spending nothing.
TEST_F(ServerTest, AnIdleSpinServesAsBeforeAndSleepsOnceTheTrafficStops) {
  http::Settings s;
  s.threads = 4;
  s.idle_spin = 2ms;
  Start(std::move(s));
  constexpr int kClients = 4, kRequests = 300;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      Conn c(port_);
      for (int n = 0; n < kRequests; ++n) {
        const std::string v = std::to_string(t) + "-" + std::to_string(n);
        auto r = c.Do(Get("/echo?v=" + v));
        if (r && r->body == "echo " + v) ++good;
      }
    });
  }
  for (auto& th : clients) th.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  std::this_thread::sleep_for(100ms);
  const double before = CpuSeconds(::getpid());
  std::this_thread::sleep_for(1s);
  // Four threads that kept looking would spend about four seconds in that second.
  EXPECT_LT(CpuSeconds(::getpid()) - before, 0.25);
}

TEST(Listen, AddressesAndPortErrors) {
  http::App app;
  EXPECT_FALSE(app.Start("127.0.0.1:99999").has_value());
  EXPECT_FALSE(app.Start("no-port").has_value());
  auto port = app.Start(":0");  // every IPv4 address
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(Fetch(*port, Get("/")).has_value());

  http::App other;
  auto taken = other.Start("127.0.0.1:" + std::to_string(*port));
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().Message().find("in use"), std::string::npos) << taken.error().Message();
}

}  // namespace
