// Raw-socket HTTP client for the framework's tests: talks to 127.0.0.1 byte by byte, so that the
// tests see exactly what the server sends.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii/ascii.h"

namespace http::testing {

// One parsed reply. Headers keep their order, spelling and repeats, so a test can check for
// duplicates.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (letter case ignored), or nullopt.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (ascii::EqualFold(k, name)) {
        return v;
      }
    }
    return std::nullopt;
  }
  // Header shows only the first match; this tells whether a name was sent more than once.
  [[nodiscard]] int Count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers) {
      if (ascii::EqualFold(k, name)) {
        ++n;
      }
    }
    return n;
  }
};

// One client connection that can carry several requests. Bytes that arrive beyond the current
// response stay in buf_ for the next Read, so replies must be read in the order the requests were
// sent.
class Conn {
 public:
  // Does not throw on a refused connection: fd_ becomes -1 and the caller asks ok().
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Leaves -1 behind, so the destructor of the moved-from object does not close the socket now
  // owned here.
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}

  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    // send may take only part of the data, so the rest is offered again until nothing is left.
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the test process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response (Content-Length framed, or up to close). nullopt on timeout or when the
  // connection closes before a whole response arrived. head_only: the request was HEAD.
  std::optional<Response> Read(bool head_only = false,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // One deadline for head and body together, so a slow trickle of bytes cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t head_end;
    // Looks before receiving, since an earlier Read may have left the whole head in buf_.
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(until)) return std::nullopt;
    }
    Response r;
    const std::string head = buf_.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 " is 9 characters and the code 3 more, so 12 is the least that holds a status.
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    // line_end marks the CRLF before the next header. With "HTTP/1.1 200 OK" it is 15, so the
    // first header starts at 17. The last header has no CRLF in head, which gives npos and ends
    // the loop.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    // Also drops the 4 bytes of the blank line, so buf_ now starts at the body.
    buf_.erase(0, head_end + 4);
    const auto cl = r.Header("Content-Length");
    // These replies have no body even when Content-Length is present. That the request was HEAD
    // cannot be seen in the reply, so the caller has to say so.
    if (head_only || r.status == 304 || r.status == 204 || r.status < 200) return r;
    if (cl) {
      const std::size_t len = std::stoul(*cl);
      while (buf_.size() < len) {
        if (!Fill(until)) return std::nullopt;
      }
      // Takes exactly len bytes; anything after them belongs to the next response.
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else {
      while (Fill(until)) {
      }
      r.body = std::move(buf_);
      // A moved-from string has unspecified contents, so it is emptied explicitly.
      buf_.clear();
    }
    return r;
  }

  std::optional<Response> Do(std::string_view request, bool head_only = false) {
    if (!Send(request)) return std::nullopt;
    return Read(head_only);
  }

  // True when the server closes the connection within timeout (reading and dropping any bytes).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Worked out anew each turn, so incoming bytes do not extend the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // 0 is an orderly close; an error such as a reset counts as closed too.
      if (n <= 0) return true;
    }
  }

 private:
  // Waits for one batch of bytes and appends it to buf_. False stands for deadline, close and
  // error alike.
  bool Fill(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  // Received but not yet handed out by Read.
  std::string buf_;
};

// One request on a fresh connection.
inline std::optional<Response> Fetch(std::uint16_t port, std::string_view request,
                                     bool head_only = false) {
  // The connection lives for this call only and is closed on return.
  Conn c(port);
  if (!c.ok()) return std::nullopt;
  return c.Do(request, head_only);
}

// Builds a request for any method. The path goes in unchanged, so tests can send malformed ones;
// extra must consist of whole lines ending in CRLF.
inline std::string Get(std::string_view path, std::string_view method = "GET",
                       std::string_view extra = "") {
  std::string r(method);
  r += ' ';
  r += path;
  r += " HTTP/1.1\r\nHost: t\r\n";
  r += extra;
  r += "\r\n";
  return r;
}

}  // namespace http::testing
