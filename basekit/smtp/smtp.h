// The mail client: sends one plain-text or HTML message to one recipient through an SMTP
// server, signing in with LOGIN. The sign-in name is also the sender address.
//
//   auto client = basekit::smtp::NewSMTP(basekit::smtp::NewConfig(
//       {basekit::smtp::WithHost("mail.example.org"), basekit::smtp::WithPort(587),
//        basekit::smtp::WithUsername("blog@example.org"), basekit::smtp::WithPassword(pw)}));
//   if (client) client->Send("ops@example.org", "quillbook log", body, false);
//
// Every Send opens, uses and closes its own connection (see smtpc for TLS and time limits).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/smtpc/smtpc.h"

namespace basekit::smtp {

struct Config {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

using ConfigOption = std::function<void(Config&)>;

// Applies the options in order to an empty Config.
Config NewConfig(const std::vector<ConfigOption>& options);

ConfigOption WithHost(std::string host);
ConfigOption WithPort(std::uint16_t port);
ConfigOption WithUsername(std::string username);
ConfigOption WithPassword(std::string password);

class SMTP {
 public:
  // Sends body to `to` as text/plain, or text/html when isHTML, with the subject unchanged.
  // The connection's failure, a refusal or a protocol fault is returned as it is.
  errors::Result<> Send(const std::string& to, const std::string& subject, const std::string& body,
                        bool isHTML) const;

  [[nodiscard]] const Config& GetConfig() const { return config_; }

 private:
  friend errors::Result<SMTP> NewSMTP(Config config);
  explicit SMTP(Config config) : config_(std::move(config)) {}

  Config config_;
};

// Fails with "empty username" or "empty password"; an empty host becomes "localhost" and port
// 0 becomes 587.
errors::Result<SMTP> NewSMTP(Config config);

// The message as Send hands it over: To, From, Subject and Content-Type headers, an empty line
// and the body with a line end. The transfer sends every bare LF as CR LF.
std::string ComposeMessage(std::string_view from, std::string_view to, std::string_view subject,
                           std::string_view body, bool isHTML);

// The LOGIN sign-in. It refuses a connection that is neither under TLS nor to the local host,
// so credentials never travel in clear to another machine.
class auth final : public smtpc::Auth {
 public:
  auth(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}

  errors::Result<Begin> Start(const smtpc::ServerInfo& server) override;
  // Answers "Username:" and "Password:" in any letter case, blanks around them allowed; any
  // other prompt fails with "unexpected server challenge: <prompt>".
  errors::Result<std::optional<std::string>> Next(std::string_view challenge, bool more) override;

 private:
  const std::string username_;
  const std::string password_;
};

auth getAuth(std::string username, std::string password);

}  // namespace basekit::smtp
