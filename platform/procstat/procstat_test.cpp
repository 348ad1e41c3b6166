#include "platform/procstat/procstat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A proc tree of our own, so every figure is known.
class FakeProc {
 public:
  FakeProc() : root_(fs::path(::testing::TempDir()) / ("procstat_" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "self" / "fd");
    fs::create_directories(root_ / "net");
    Write("self/status", "Name:\tapp\nVmPeak:\t9999 kB\nVmRSS:\t    2048 kB\n");
    Write("meminfo", "MemTotal:        1000 kB\nMemFree:  100 kB\nMemAvailable:     250 kB\n");
    Write("loadavg", "0.42 0.30 0.10 1/100 123\n");
    const std::string header(kTcpHeader);
    Write("net/tcp", header + Tcp(0, "0A", 11) + Tcp(1, "01", 22) + Tcp(2, "06", 0));
    Write("net/tcp6", header + Tcp(0, "01", 33));
    for (const auto& [fd, target] : {std::pair{"3", "socket:[11]"},
                                     {"4", "socket:[22]"},
                                     {"5", "socket:[33]"},
                                     {"6", "/dev/null"},
                                     {"7", "socket:[99]"}}) {
      Link(fd, target);
    }
  }
  ~FakeProc() { fs::remove_all(root_); }

  // Host ticks (total, idle+iowait), process ticks, uptime in seconds.
  void Set(int hostBusy, int hostIdle, int processTicks, double uptime) {
    Write("stat", "cpu  " + std::to_string(hostBusy) + " 0 0 " + std::to_string(hostIdle) +
                      " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\ncpu1 1 2 3 4 5 6 7 8 0 0\n"
                      "intr 1 2 3\n");
    Write("uptime", std::to_string(uptime) + " 12.00\n");
    const long tck = ::sysconf(_SC_CLK_TCK);
    // starttime 50 s after boot; utime carries all the process ticks.
    Write("self/stat", "1234 (my (odd) name) S 1 1 1 0 -1 4194560 100 0 0 0 " +
                           std::to_string(processTicks) + " 0 0 0 20 0 8 0 " +
                           std::to_string(50 * tck) + " 1000 200\n");
  }

  [[nodiscard]] std::string Root() const { return root_.string(); }

  static constexpr std::string_view kTcpHeader =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  static std::string Tcp(int sl, const std::string& state, int inode) {
    return "   " + std::to_string(sl) + ": 0100007F:1F90 0100007F:C350 " + state +
           " 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
           " 1 0000000000000000 20 4 30 10 -1\n";
  }
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::trunc) << text;
  }
  void Link(const std::string& fd, const std::string& target) {
    fs::create_symlink(target, root_ / "self" / "fd" / fd);
  }

 private:
  fs::path root_;
};

TEST(Procstat, FiguresFromTheTree) {
  FakeProc proc;
  const long tck = ::sysconf(_SC_CLK_TCK);
  // First sample: since the start. Host 200 of 1000 ticks busy; the process ran 10 s of the
  // 50 s since it started, on 2 processors.
  proc.Set(200, 800, static_cast<int>(10 * tck), 100);
  procstat::Sampler sampler(proc.Root());
  auto f = sampler.Sample();
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_DOUBLE_EQ(f->osCPU, 20);
  EXPECT_NEAR(f->pidCPU, 10, 1e-9);
  EXPECT_EQ(f->pidRAM, 2048u * 1024);
  EXPECT_EQ(f->osTotalRAM, 1000u * 1024);
  EXPECT_EQ(f->osRAM, 750u * 1024);
  EXPECT_DOUBLE_EQ(f->loadAvg, 0.42);
  EXPECT_EQ(f->osConns, 3u);   // listening socket left out, tcp6 counted
  EXPECT_EQ(f->pidConns, 2u);  // inodes 22 and 33; 11 listens, 99 is no TCP socket

  // Second sample: only the change since the first counts.
  proc.Set(200 + 500, 800 + 500, static_cast<int>(12 * tck), 110);
  f = sampler.Sample();
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_DOUBLE_EQ(f->osCPU, 50);
  EXPECT_NEAR(f->pidCPU, 10, 1e-9);  // 2 s in 10 s on 2 processors
}

// A busy host lists tens of thousands of sockets: lines fall across the reader's blocks, and the
// last one may lack its newline.
TEST(Procstat, LargeTcpTableCountedExactly) {
  FakeProc proc;
  proc.Set(200, 800, 0, 100);
  std::string table(FakeProc::kTcpHeader);
  std::uint64_t listening = 0;
  for (int i = 1; i <= 30000; ++i) {
    const bool listens = i % 7 == 0;
    listening += listens ? 1 : 0;
    table += FakeProc::Tcp(i, listens ? "0A" : "01", 1000 + i);
  }
  table.pop_back();
  proc.Write("net/tcp", table);
  // Own sockets: one at the very start, one deep inside, the last line, and a listening one.
  proc.Link("8", "socket:[1001]");
  proc.Link("9", "socket:[16543]");
  proc.Link("10", "socket:[31000]");
  proc.Link("11", "socket:[1007]");

  procstat::Sampler sampler(proc.Root());
  for (int round = 0; round < 2; ++round) {  // the kept buffers must not carry anything over
    const auto f = sampler.Sample();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->osConns, 30000 - listening + 1);  // and the tcp6 one
    EXPECT_EQ(f->pidConns, 1u + 3u);               // 33 of tcp6, and three of the table
  }
}

TEST(Procstat, MalformedFilesFailTheSample) {
  const std::string noInode = std::string(FakeProc::kTcpHeader) +
                              "   0: 0100007F:1F90 0100007F:C350 01 00000000:00000000\n";
  const struct {
    const char* file;
    std::string text;
    const char* message;
  } cases[] = {
      {"uptime", "", "malformed"},
      {"uptime", "soon 1.0\n", "malformed"},
      {"loadavg", "", "malformed"},
      {"self/stat", "1234 (app) S 1 2\n", "malformed"},
      {"self/status", "Name:\tapp\n", "malformed"},
      {"meminfo", "MemTotal: 1000 kB\n", "malformed"},
      {"meminfo", "MemTotal: many kB\nMemAvailable: 1 kB\n", "malformed"},
      {"net/tcp", noInode, "malformed"},
  };
  for (const auto& c : cases) {
    FakeProc proc;
    proc.Set(200, 800, 0, 100);
    proc.Write(c.file, c.text);
    procstat::Sampler sampler(proc.Root());
    const auto f = sampler.Sample();
    ASSERT_FALSE(f.has_value()) << c.file << ": " << c.text;
    EXPECT_NE(f.error().Message().find(c.message), std::string::npos) << f.error().Message();
    EXPECT_NE(f.error().Message().find(c.file), std::string::npos) << f.error().Message();
  }
}

TEST(Procstat, UnreadableTreeFails) {
  procstat::Sampler sampler(::testing::TempDir() + "no-such-proc");
  const auto f = sampler.Sample();
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Message().find("no-such-proc/stat"), std::string::npos);
}

TEST(Procstat, RealProcCountsOwnConnections) {
  procstat::Sampler sampler;
  const auto before = sampler.Sample();
  ASSERT_TRUE(before.has_value()) << before.error().Message();

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  const auto after = sampler.Sample();
  ::close(server);
  ::close(client);
  ::close(listener);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->pidConns, before->pidConns + 2);  // both ends; the listener is no connection
  EXPECT_GE(after->osConns, after->pidConns);
  EXPECT_GT(after->pidRAM, 0u);
  EXPECT_GT(after->osTotalRAM, after->osRAM);
  EXPECT_GE(after->osCPU, 0);
  EXPECT_LE(after->osCPU, 100);
}

}  // namespace
