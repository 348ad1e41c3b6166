// A scripted SMTP peer for tests: listens on a loopback address and runs a script against each
// connection, keeping every line it receives.
//
//   smtpc::testing::ScriptServer server("127.0.0.1", [](smtpc::testing::Peer& p) {
//     p.Say("220 ready");
//     p.Line();  // EHLO
//     p.Say("250 ok");
//   });
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace smtpc::testing {

class ScriptServer;

class Peer {
 public:
  // The next line without its line end; empty once the client has gone or is silent for 10 s.
  std::string Line();
  // Sends line and CR LF.
  void Say(std::string_view line);
  // Reads mail data up to the closing "." line: the bytes as sent, line ends included.
  std::string Data();
  // Waits until the client closes the connection.
  void WaitClose();
  [[nodiscard]] bool Gone() const { return gone_; }

 private:
  friend class ScriptServer;
  Peer(int fd, ScriptServer& server) : fd_(fd), server_(server) {}
  bool Fill();
  std::string RawLine();  // with its line end

  int fd_;
  ScriptServer& server_;
  std::string buf_;
  bool gone_ = false;
};

class ScriptServer {
 public:
  ScriptServer(const std::string& ip, std::function<void(Peer&)> script);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  [[nodiscard]] std::string Address() const { return ip_ + ":" + std::to_string(port_); }
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] int Connections() const { return connections_; }
  // Every line received on every connection so far: commands without their line end, mail
  // data lines as sent.
  [[nodiscard]] std::vector<std::string> Received() const;

 private:
  friend class Peer;
  void Serve();
  void Keep(std::string line);

  std::string ip_;
  int port_ = 0;
  int listener_ = -1;
  std::function<void(Peer&)> script_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A loopback port that nothing listens on.
int ClosedPort();

}  // namespace smtpc::testing
