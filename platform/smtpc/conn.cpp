/*
 * Opens a TCP connection before a deadline, can move it to TLS, and then writes bytes and reads
 * lines over it. The socket is non-blocking: a call is tried first, and Wait polls only when it
 * would block. OpenSSL is not given the socket; it works on two memory BIOs, and DriveTLS carries
 * bytes between them and the socket with RawRecv and RawSend. Dial comes first and StartTLS may
 * follow, after which WriteAll and ReadLine go through ssl_.
 */
#include "platform/smtpc/conn.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

namespace smtpc::detail {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

errors::Error Timeout() { return errors::New("i/o timeout"); }

errors::Error Errno(std::string_view what, int err) {
  return errors::New(std::string(what) + ": " + std::strerror(err));
}

// Waits until fd is ready for events or the deadline passes.
errors::Result<> Wait(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already past fails without a poll, even if fd is ready.
    if (left.count() <= 0) return std::unexpected(Timeout());
    pollfd p{fd, events, 0};
    // The added millisecond makes up for the rounding down above, so poll does not wake just short
    // of the deadline and spin. The cap keeps the value within int; when poll times out, the loop
    // works out the time left again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    // poll also returns above zero for an error or a hang-up; the caller's next call on the socket
    // reports which.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return std::unexpected(Errno("poll", errno));
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct Lookup {
  int rc = 0;
  AddrList list;
};

Lookup Resolve(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  Lookup l;
  l.rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  // On failure res stays null, and unique_ptr does not call its deleter for null.
  l.list.reset(res);
  return l;
}

// getaddrinfo cannot be interrupted, so a name lookup runs on a thread of its own that is left
// to finish by itself when the deadline passes first.
errors::Result<AddrList> ResolveBefore(const std::string& host, const std::string& port,
                                       Deadline deadline) {
  // A numeric address with a numeric port needs no name lookup, so it is answered here without
  // starting a thread.
  Lookup numeric = Resolve(host, port, AI_NUMERICHOST | AI_NUMERICSERV);
  if (numeric.rc == 0) return std::move(numeric.list);
  // The thread may outlive this call, so it shares the promise and holds its own copies of host
  // and port. A result that comes too late is freed along with the promise.
  auto promise = std::make_shared<std::promise<Lookup>>();
  std::future<Lookup> result = promise->get_future();
  std::thread([promise, host, port] {
    promise->set_value(Resolve(host, port, AI_ADDRCONFIG));
  }).detach();
  if (result.wait_until(deadline) != std::future_status::ready) {
    return std::unexpected(errors::New("lookup " + host + ": i/o timeout"));
  }
  Lookup l = result.get();
  if (l.rc != 0) return std::unexpected(errors::New("lookup " + host + ": " + gai_strerror(l.rc)));
  return std::move(l.list);
}

errors::Result<UniqueFd> ConnectOne(const addrinfo& a, Deadline deadline) {
  UniqueFd fd(::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
  if (fd.Get() < 0) return std::unexpected(Errno("socket", errno));
  if (::connect(fd.Get(), a.ai_addr, a.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return std::unexpected(errors::New(std::strerror(errno)));
  if (auto w = Wait(fd.Get(), POLLOUT, deadline); !w) return std::unexpected(w.error());
  // A writable socket means only that the connect has finished; SO_ERROR tells whether it
  // succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return std::unexpected(errors::New(std::strerror(err)));
  return fd;
}

std::string TLSFailure(SSL* ssl) {
  std::string text = "tls: ";
  // The verify result is asked first because it names what was wrong with the certificate, which
  // the error queue tells only in general terms.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return text + "certificate verify failed: " + X509_verify_cert_error_string(verify);
  }
  const unsigned long e = ERR_get_error();
  if (e == 0) return text + "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return text + buf;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so just one object closes the descriptor. 0 is a valid
    // descriptor, hence the tests for >= 0.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<Conn> Conn::Dial(const std::string& host, const std::string& port,
                                Deadline deadline) {
  const std::string where = "dial tcp " + host + ":" + port + ": ";
  auto list = ResolveBefore(host, port, deadline);
  if (!list) return std::unexpected(errors::New(where + list.error().Message()));
  std::string last = "no address";
  // Addresses are tried in the order of the list under one shared deadline, so a slow one uses up
  // time of those after it. Only the last failure is reported.
  for (const addrinfo* a = list->get(); a != nullptr; a = a->ai_next) {
    auto fd = ConnectOne(*a, deadline);
    if (fd) return Conn(std::move(*fd));
    last = fd.error().Message();
  }
  return std::unexpected(errors::New(where + last));
}

errors::Result<std::size_t> Conn::RawRecv(char* buf, std::size_t size, Deadline deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Errno("read", errno));
    if (auto w = Wait(fd_.Get(), POLLIN, deadline); !w) return std::unexpected(w.error());
  }
}

errors::Result<> Conn::RawSend(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process. send may take only part of data; the loop sends the rest.
    const ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Errno("write", errno));
    if (auto w = Wait(fd_.Get(), POLLOUT, deadline); !w) return std::unexpected(w.error());
  }
  return {};
}

errors::Result<> Conn::FlushTLS(Deadline deadline) {
  char buf[16384];
  for (;;) {
    const int n = BIO_read(out_, buf, sizeof buf);
    // An empty memory BIO gives a result of 0 or less, which here means that everything has been
    // sent.
    if (n <= 0) return {};
    if (auto s = RawSend({buf, static_cast<std::size_t>(n)}, deadline); !s) return s;
  }
}

// Repeats op until it completes, feeding it from the socket. In a handshake the first SSL_connect
// leaves its hello in out_ and wants to read; the hello is sent, the server's bytes go into in_,
// and op runs again.
template <class Op>
errors::Result<int> Conn::DriveTLS(Op op, Deadline deadline) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry could make this op
    // seem to have failed.
    ERR_clear_error();
    const int r = op();
    const int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
    // Whatever OpenSSL produced (records, alerts) goes out before waiting for an answer.
    if (auto f = FlushTLS(deadline); !f) return std::unexpected(f.error());
    if (err == SSL_ERROR_NONE) return r;
    // The peer closed the TLS session in good order. Callers get 0 and turn it into their own
    // error.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err != SSL_ERROR_WANT_READ) return std::unexpected(errors::New(TLSFailure(ssl_.get())));
    char buf[16384];
    auto n = RawRecv(buf, sizeof buf, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(errors::New("tls: connection closed"));
    BIO_write(in_, buf, static_cast<int>(*n));
  }
}

errors::Result<> Conn::StartTLS(const std::string& serverName, Deadline deadline) {
  // These bytes arrived before the handshake, in plain text; kept, they would be read as replies
  // received over TLS.
  buffered_.clear();
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return std::unexpected(errors::New("tls: cannot create context"));
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) {
    return std::unexpected(errors::New("tls: cannot load the trust store"));
  }
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) return std::unexpected(errors::New("tls: cannot create session"));
  SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  // A wildcard in the certificate must fill a whole label: "*" may match, "mx*" may not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is checked against the certificate's IP names, a name against its DNS names.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) {
    if (X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size()) != 1) {
      return std::unexpected(errors::New("tls: bad server name"));
    }
    // The server name extension carries host names only, so it is left out for an address.
    SSL_set_tlsext_host_name(ssl_.get(), serverName.c_str());
  }
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (in_ == nullptr || out_ == nullptr) {
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    ssl_.reset();
    return std::unexpected(errors::New("tls: cannot create buffers"));
  }
  // From here ssl_ owns both BIOs and frees them; in_ and out_ are valid only as long as it lives.
  // Until this call they have to be freed by hand, as above.
  SSL_set_bio(ssl_.get(), in_, out_);
  auto r = DriveTLS([this] { return SSL_connect(ssl_.get()); }, deadline);
  if (!r) return std::unexpected(r.error());
  if (*r <= 0) return std::unexpected(errors::New("tls: connection closed"));
  return {};
}

errors::Result<> Conn::WriteAll(std::string_view data, Deadline deadline) {
  if (!ssl_) return RawSend(data, deadline);
  while (!data.empty()) {
    // The cap of 1 MiB keeps the length within int; 3 MiB of data go out in three rounds.
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    // data and chunk stay the same while DriveTLS repeats the call, as OpenSSL requires of a
    // retried SSL_write.
    auto n = DriveTLS([&] { return SSL_write(ssl_.get(), data.data(), chunk); }, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n <= 0) return std::unexpected(errors::New("tls: connection closed"));
    data.remove_prefix(static_cast<std::size_t>(*n));
  }
  return {};
}

errors::Result<std::string> Conn::ReadLine(Deadline deadline) {
  for (;;) {
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      // Bytes after the newline stay for the next call, so two lines that arrive in one read are
      // returned by two calls, the second without touching the socket.
      buffered_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked only when no newline is buffered and before reading more, so the buffer can pass the
    // limit by one read of up to 4096 bytes.
    if (buffered_.size() > kMaxLine) return std::unexpected(errors::New("reply line too long"));
    char buf[4096];
    std::size_t got = 0;
    if (ssl_) {
      auto n = DriveTLS([&] { return SSL_read(ssl_.get(), buf, sizeof buf); }, deadline);
      if (!n) return std::unexpected(n.error());
      got = static_cast<std::size_t>(std::max(*n, 0));
    } else {
      auto n = RawRecv(buf, sizeof buf, deadline);
      if (!n) return std::unexpected(n.error());
      got = *n;
    }
    // A line cut off by the end of the stream is an error and is not returned as a line.
    if (got == 0) return std::unexpected(errors::New("unexpected EOF"));
    buffered_.append(buf, got);
  }
}

}  // namespace smtpc::detail
