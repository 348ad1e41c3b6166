/*
 * Serves scripted TCP conversations from one background thread, one connection at a time. For each
 * connection the script gets a Peer, which collects received bytes in a buffer, cuts them into
 * lines and passes these to the server's list. A mutex guards that list because the test may read
 * it while the thread still serves. Once a Peer finds its client gone or silent, it stays in that
 * state and further reads return at once.
 */
#include "platform/smtpc/testing/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace smtpc::testing {

namespace {

int Listen(const std::string& ip, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the kernel picks a free one, and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0) {
    throw std::runtime_error("cannot listen on " + ip);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

bool Peer::Fill() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Peer::RawLine() {
  for (;;) {
    // One receive may bring several lines or part of one: from "EHLO a\r\nMA" this returns "EHLO
    // a\r\n" and keeps "MA" for the next call.
    if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (gone_ || !Fill()) {
      gone_ = true;
      return "";
    }
  }
}

std::string Peer::Line() {
  std::string line = RawLine();
  // An unfinished last line is neither returned nor kept. A blank line also gives an empty string,
  // so a script needs Gone() to tell the two apart.
  if (gone_) return "";
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  server_.Keep(line);
  return line;
}

// MSG_NOSIGNAL matters when the client has already closed: without it SIGPIPE could end the whole
// test process.
void Peer::Say(std::string_view line) {
  std::string data(line);
  data += "\r\n";
  (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
}

std::string Peer::Data() {
  std::string data;
  for (;;) {
    const std::string line = RawLine();
    // The closing line is neither returned nor kept. Doubled leading dots stay doubled, since
    // nothing is unstuffed here.
    if (line == ".\r\n" || gone_) return data;
    server_.Keep(line);
    data += line;
  }
}

void Peer::WaitClose() {
  while (!gone_) Line();
}

ScriptServer::ScriptServer(const std::string& ip, std::function<void(Peer&)> script)
    : ip_(ip), script_(std::move(script)) {
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns.
  listener_ = Listen(ip, port_);
  thread_ = std::thread([this] { Serve(); });
}

ScriptServer::~ScriptServer() {
  // Serve sees the flag within about 50 ms when idle, but a running script has to finish first.
  // The listener is closed after the join because the thread polls it until then.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void ScriptServer::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Peer peer(fd, *this);
    script_(peer);
    ::close(fd);
  }
}

void ScriptServer::Keep(std::string line) {
  std::lock_guard lock(mu_);
  received_.push_back(std::move(line));
}

std::vector<std::string> ScriptServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

int ClosedPort() {
  int port = 0;
  // Binding finds a free port, and closing the socket again makes connections to it be refused.
  const int fd = Listen("127.0.0.1", port);
  ::close(fd);
  return port;
}

}  // namespace smtpc::testing
