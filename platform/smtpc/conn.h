// A TCP connection whose every wait ends at a deadline, with an optional TLS layer. Internal to
// the SMTP client.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"

namespace smtpc::detail {

using Deadline = std::chrono::steady_clock::time_point;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  [[nodiscard]] int Get() const { return fd_; }

 private:
  int fd_ = -1;
};

class Conn {
 public:
  // Resolves host and connects to the first address that answers, all before the deadline.
  static errors::Result<Conn> Dial(const std::string& host, const std::string& port,
                                   Deadline deadline);

  // Everything, before the deadline.
  errors::Result<> WriteAll(std::string_view data, Deadline deadline);
  // One line without its line end. A line longer than 64 KiB is an error.
  errors::Result<std::string> ReadLine(Deadline deadline);
  // Handshakes as a TLS client, verifying the chain against the default trust store and
  // serverName. Data received before the upgrade is dropped, so nothing sent in clear can pose
  // as protected.
  errors::Result<> StartTLS(const std::string& serverName, Deadline deadline);
  [[nodiscard]] bool TLS() const { return ssl_ != nullptr; }

 private:
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}

  struct SSLFree {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  errors::Result<std::size_t> RawRecv(char* buf, std::size_t size, Deadline deadline);
  errors::Result<> RawSend(std::string_view data, Deadline deadline);
  errors::Result<> FlushTLS(Deadline deadline);
  // Runs one TLS operation to completion, carrying records between the socket and OpenSSL.
  template <class Op>
  errors::Result<int> DriveTLS(Op op, Deadline deadline);

  UniqueFd fd_;
  std::unique_ptr<SSL_CTX, SSLFree> ctx_;
  std::unique_ptr<SSL, SSLFree> ssl_;
  BIO* in_ = nullptr;   // network to OpenSSL, owned by ssl_
  BIO* out_ = nullptr;  // OpenSSL to network, owned by ssl_
  std::string buffered_;
};

}  // namespace smtpc::detail
