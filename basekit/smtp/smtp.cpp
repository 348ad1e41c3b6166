/*
 * Builds a mail client from a list of options and sends single messages with it. NewConfig folds
 * the options into a Config, NewSMTP checks it and fills defaults, and Send composes the text and
 * passes it to smtpc::SendMail with an auth object that answers the server's LOGIN prompts.
 */
#include "basekit/smtp/smtp.h"

#include "platform/ascii/ascii.h"
#include "platform/strfmt/strfmt.h"

namespace basekit::smtp {

Config NewConfig(const std::vector<ConfigOption>& options) {
  Config config;
  // Later options overwrite earlier ones that set the same field.
  for (const ConfigOption& option : options) option(config);
  return config;
}

ConfigOption WithHost(std::string host) {
  // The captured text is copied, not moved out, so one option can be applied to several configs.
  return [host = std::move(host)](Config& c) { c.host = host; };
}
ConfigOption WithPort(std::uint16_t port) {
  return [port](Config& c) { c.port = port; };
}
ConfigOption WithUsername(std::string username) {
  return [username = std::move(username)](Config& c) { c.username = username; };
}
ConfigOption WithPassword(std::string password) {
  return [password = std::move(password)](Config& c) { c.password = password; };
}

// Credentials have no default, so their absence is an error; the user name is checked first and is
// the one reported when both are empty.
errors::Result<SMTP> NewSMTP(Config config) {
  if (config.username.empty()) return std::unexpected(errors::New("empty username"));
  if (config.password.empty()) return std::unexpected(errors::New("empty password"));
  if (config.host.empty()) config.host = "localhost";
  if (config.port == 0) config.port = 587;
  return SMTP(std::move(config));
}

std::string ComposeMessage(std::string_view from, std::string_view to, std::string_view subject,
                           std::string_view body, bool isHTML) {
  std::string msg;
  msg.reserve(body.size() + 128);
  msg.append("To: ").append(to).append("\r\n");
  msg.append("From: ").append(from).append("\r\n");
  msg.append("Subject: ").append(subject).append("\r\n");
  msg.append("Content-Type: ").append(isHTML ? "text/html" : "text/plain");
  msg.append("; charset=\"UTF-8\"\n\r\n");
  msg.append(body).append("\r\n");
  return msg;
}

errors::Result<> SMTP::Send(const std::string& to, const std::string& subject,
                            const std::string& body, bool isHTML) const {
  const std::string addr = strfmt::Format("%s:%d", config_.host, config_.port);
  // Lives on the stack until SendMail returns, as the call below takes its address.
  auth a = getAuth(config_.username, config_.password);
  return smtpc::SendMail(addr, &a, config_.username, {to},
                         ComposeMessage(config_.username, to, subject, body, isHTML));
}

auth getAuth(std::string username, std::string password) {
  return auth(std::move(username), std::move(password));
}

errors::Result<smtpc::Auth::Begin> auth::Start(const smtpc::ServerInfo& server) {
  if (!server.tls && !smtpc::IsLocalHost(server.name)) {
    return std::unexpected(errors::New("unencrypted connection"));
  }
  // The initial response is empty, so both credentials are given only in answer to prompts,
  // through Next.
  return Begin{"LOGIN", ""};
}

errors::Result<std::optional<std::string>> auth::Next(std::string_view challenge, bool more) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!challenge.empty() && space(challenge.front())) challenge.remove_prefix(1);
  while (!challenge.empty() && space(challenge.back())) challenge.remove_suffix(1);
  // Blanks go first, or a trailing one would hide the colon. Just one colon is dropped: "
  // PASSWORD: " becomes "password", while "Password::" becomes "password:" and is refused.
  if (challenge.ends_with(':')) challenge.remove_suffix(1);
  const std::string prompt = ascii::ToLower(challenge);
  // Comes before the comparisons because the text of a finished exchange is no prompt and must not
  // be refused as one.
  if (!more) return std::nullopt;
  if (prompt == "username") return username_;
  if (prompt == "password") return password_;
  return std::unexpected(errors::New("unexpected server challenge: " + prompt));
}

}  // namespace basekit::smtp
