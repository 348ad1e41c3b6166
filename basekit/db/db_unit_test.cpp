// Database handle behaviour that needs no server: settings checks, driver names, the connection
// string reader, an unreachable server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "basekit/db/db.h"
#include "basekit/db/dsn.h"

namespace basekit::db {
namespace {

// The checks stop at the first gap, in the order username, password, database name, so a user and
// a database without a password reports the password.
TEST(NewDB, RefusesMissingSettingsInOrder) {
  struct Case {
    std::vector<Option> opts;
    std::string want;
  } cases[] = {
      {{}, "empty username"},
      {{WithDatabase("d")}, "empty username"},
      {{WithUsername("u")}, "empty password"},
      {{WithUsername("u"), WithDatabase("d")}, "empty password"},
      {{WithUsername("u"), WithPassword("p")}, "empty database name"},
  };
  for (const Case& c : cases) {
    auto db = NewDB(NewConfig(c.opts));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), c.want);
    EXPECT_FALSE(db.error().Cause());
  }
}

// Driver names are matched exactly, so "MySQL" in capitals is unknown too. The other settings are
// all present, so the missing-setting checks can't be what fails.
TEST(NewDB, UnknownDriversFailAtOpen) {
  for (const std::string driver : {"postgres", "MySQL", "sqlite3"}) {
    auto db = NewDB(NewConfig({WithDriver(driver), WithUsername("u"), WithPassword("secret-pw"),
                               WithDatabase("d"), WithHost("127.0.0.1"), WithPort(1)}));
    ASSERT_FALSE(db) << driver;
    EXPECT_EQ(db.error().Message(), "open DB connection error: sql: unknown driver \"" + driver +
                                        "\" (forgotten import?)");
    EXPECT_EQ(db.error().Message().find("secret-pw"), std::string::npos);
  }
}

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort() {
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname writes its
  // choice back into a.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // ASSERT macros need a function returning void, so the failure is recorded here and the
    // function still returns.
    ADD_FAILURE() << "no loopback port: " << std::strerror(errno);
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(NewDB, UnreachableServerFailsAtPingWithoutShowingThePassword) {
  // The password holds the characters that separate the parts of a connection string. The word
  // searched for below follows the last of them, so a message showing only the tail is caught too.
  auto db = NewDB(NewConfig({WithUsername("u"), WithPassword("p@ss:w/rd-secret"), WithDatabase("d"),
                             WithHost("127.0.0.1"), WithPort(ClosedPort())}));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Message().starts_with("DB ping error: ")) << db.error().Message();
  EXPECT_EQ(db.error().Message().find("secret"), std::string::npos);
  ASSERT_TRUE(db.error().Cause());
}

TEST(NewDB, DefaultsReachLocalhostPort3306OverTcp) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(3306);
  // The test is about the default port, so it can't move to a free one when a local server already
  // holds 3306.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port 3306 is taken on this machine";
  }
  // Accept one connection and hang up: the handshake fails, which is enough to see that the
  // defaults dialled 127.0.0.1:3306 over TCP.
  std::atomic<bool> accepted{false};
  // NewDB dials and pings on the test's own thread, so the accept needs another.
  std::thread t([&] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) {
      accepted = true;
      ::close(c);
    }
  });
  auto db = NewDB(NewConfig({WithUsername("u"), WithPassword("p"), WithDatabase("d")}));
  ::shutdown(fd, SHUT_RDWR);
  // On Linux the shutdown above wakes an accept that nobody dialled; without it this join would
  // hang and the check on accepted would never be reached.
  t.join();
  ::close(fd);
  EXPECT_TRUE(accepted);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Message().starts_with("DB ping error: ")) << db.error().Message();
}

TEST(NewDB, AListenerThatNeverAnswersTripsTheConnectionWaitLimit) {
  // The kernel completes the connection; nobody ever says a word on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto start = std::chrono::steady_clock::now();
  auto db = NewDB(
      NewConfig({WithUsername("u"), WithPassword("p"), WithDatabase("d"), WithHost("127.0.0.1"),
                 WithPort(ntohs(a.sin_port)), WithConnWaitTimeout(std::chrono::seconds(1))}));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(db);
  EXPECT_TRUE(errors::Is(db.error(), ErrConnWaitTimeout)) << db.error().Message();
  EXPECT_NE(db.error().Message().find("DB_CONN_WAIT_TIMEOUT"), std::string::npos);
  // The lower bound shows that NewDB waited out its one-second limit instead of failing at once,
  // with 100 ms of slack. The upper bound rules out waiting for the ten-second read and write
  // limit.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(ParseDSN, ReadsCredentialsAddressAndDatabase) {
  struct Case {
    std::string dsn, user, password, host;
    std::uint16_t port;
    std::string dbname;
  } cases[] = {
      {"u:p@tcp(localhost:3306)/db?parseTime=true", "u", "p", "localhost", 3306, "db"},
      {"u:p:q@tcp(h:3307)/db?parseTime=true", "u", "p:q", "h", 3307, "db"},
      {"u:a@b@tcp(h:1)/db", "u", "a@b", "h", 1, "db"},
      {"u:a/b@c:d@tcp(10.0.0.1:65535)/db", "u", "a/b@c:d", "10.0.0.1", 65535, "db"},
      {"u:@tcp([::1]:5)/x", "u", "", "::1", 5, "x"},
      {"u@tcp(h)/x", "u", "", "h", 3306, "x"},
  };
  for (const Case& c : cases) {
    auto p = ParseDSN(c.dsn);
    ASSERT_TRUE(p) << c.dsn << ": " << p.error().Message();
    EXPECT_EQ(p->user, c.user) << c.dsn;
    EXPECT_EQ(p->password, c.password) << c.dsn;
    EXPECT_EQ(p->host, c.host) << c.dsn;
    EXPECT_EQ(p->port, c.port) << c.dsn;
    EXPECT_EQ(p->dbname, c.dbname) << c.dsn;
  }
}

// Each string breaks one rule: no slash, port zero, port above 65535, a network other than tcp, no
// closing parenthesis, an unknown parameter.
TEST(ParseDSN, RefusesMalformedStringsWithoutQuotingThem) {
  for (const std::string dsn :
       {"u:secret@tcp(h:1)", "u:secret@tcp(h:0)/d", "u:secret@tcp(h:99999)/d",
        "u:secret@unix(/s)/d", "u:secret@tcp(h:1/d", "u:secret@tcp(h:1)/d?x=1"}) {
    auto p = ParseDSN(dsn);
    ASSERT_FALSE(p) << dsn;
    EXPECT_TRUE(p.error().Message().starts_with("invalid DSN: ")) << p.error().Message();
    EXPECT_EQ(p.error().Message().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace basekit::db
