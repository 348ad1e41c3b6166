// Sends one mail over SMTP: greeting, EHLO (HELO when refused), STARTTLS when offered, sign-in
// through a pluggable authenticator, MAIL FROM, RCPT TO, DATA and QUIT.
//
//   auto r = smtpc::SendMail("mail.example.org:587", &auth, "me@example.org",
//                            {"ops@example.org"}, "Subject: hi\r\n\r\nbody\r\n");
//
// TLS verifies the server's certificate chain against the system's default trust store (which
// honours SSL_CERT_FILE and SSL_CERT_DIR) and the server's name. A conversation that is not
// under TLS is allowed only with a local host (localhost, 127.0.0.1, ::1): to any other host it
// fails before a credential or the mail is sent, so a peer that strips STARTTLS or refuses EHLO
// learns nothing. Every wait is bounded (Limits), so a silent server ends the send with a failure.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace smtpc {

// What the client knows of the server when the sign-in starts.
struct ServerInfo {
  std::string name;               // the host part of the address
  bool tls = false;               // the connection is under TLS
  std::vector<std::string> auth;  // the mechanisms AUTH announced
};

// A sign-in mechanism. Challenges and answers are given here decoded; the client does base64.
class Auth {
 public:
  struct Begin {
    std::string mechanism;        // such as "LOGIN"
    std::string initialResponse;  // empty: none is sent with the AUTH command
  };
  virtual ~Auth() = default;
  // Refusing here ends the send before any credential goes out.
  virtual errors::Result<Begin> Start(const ServerInfo& server) = 0;
  // more is true when the server expects an answer (334) and false once it has accepted the
  // sign-in (235). No answer ends the dialogue; a failure cancels it with "*" and quits.
  virtual errors::Result<std::optional<std::string>> Next(std::string_view challenge,
                                                          bool more) = 0;
};

// Time limits of one send.
struct Limits {
  std::chrono::nanoseconds connect = std::chrono::seconds(10);  // resolving and connecting
  std::chrono::nanoseconds reply = std::chrono::seconds(20);    // each reply, TLS handshake, write
  std::chrono::nanoseconds total = std::chrono::seconds(60);    // the whole conversation
};

// localhost, 127.0.0.1 or ::1: the hosts plain text may go to.
bool IsLocalHost(std::string_view host);

// Sends msg from `from` to every address of `to` through the server at addr ("host:port";
// an IPv6 host may be bracketed). auth may be null: then no sign-in is attempted. A sender or
// recipient holding CR, LF or NUL is refused before connecting. The first failure ends the send
// and is its result; the server's refusals read as "<code> <text>".
errors::Result<> SendMail(std::string_view addr, Auth* auth, std::string_view from,
                          const std::vector<std::string>& to, std::string_view msg,
                          const Limits& limits = {});

}  // namespace smtpc
