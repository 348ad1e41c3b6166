// The process-wide logger: JSON lines to standard output, a file and mail, each sink with its
// own minimum level.
//
//   basekit::logger::ConfigOptions opts;
//   opts.Add(basekit::logger::WithStdoutLogEnabled(true)).Add(basekit::logger::WithStdoutLogLevel("info"));
//   if (auto r = basekit::logger::Init(basekit::logger::NewConfig(opts)); !r) ...
//   basekit::logger::Error(c, err.Message());            // the message is never a format
//   basekit::logger::Warnf(c, "missing translation %s", key);
//
// Every record is one line: {"time":"2026-12-20T19:45:03.1234+03:00","level":"ERROR","msg":...}
// followed by the attributes the context carries (see WithAttrs). Logging never fails its
// caller: a sink that cannot write drops the record and the other sinks still get it.
//
// Init and the logging functions work on the one process-wide Logger; tests build their own
// Logger objects, which behave the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "basekit/logger/record.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/errors.h"
#include "platform/strfmt/strfmt.h"

namespace basekit::logger {

// Sends one mail; the mail sink's only need of a mail client.
class SMTPClient {
 public:
  virtual ~SMTPClient() = default;
  virtual errors::Result<> Send(const std::string& to, const std::string& subject,
                                const std::string& body, bool isHTML) = 0;
};

// Where a sink's records go: one call per record, with the whole line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Result<> Write(std::string_view record) = 0;
};

// All fields start off, at INFO or empty.
struct Config {
  bool stdoutLogEnabled = false;
  Level stdoutLogLevel = LevelInfo;
  bool fileLogEnabled = false;
  Level fileLogLevel = LevelInfo;
  std::string filepath;
  bool emailLogEnabled = false;
  Level emailLogLevel = LevelInfo;
  std::shared_ptr<SMTPClient> smtpClient;
  std::string emailRecipient;
  std::string emailSubject;
};

// Changes one field of a Config.
using ConfigOption = std::function<void(Config&)>;

class ConfigOptions {
 public:
  ConfigOptions& Add(ConfigOption option) {
    options_.push_back(std::move(option));
    return *this;
  }
  [[nodiscard]] const std::vector<ConfigOption>& List() const { return options_; }

 private:
  std::vector<ConfigOption> options_;
};

// Applies the options in order to an empty Config.
Config NewConfig(const ConfigOptions& options);

ConfigOption WithStdoutLogEnabled(bool enabled);
// Level options take a level text (see ParseLevel); a text that does not parse leaves the
// level as it was.
ConfigOption WithStdoutLogLevel(std::string level);
ConfigOption WithEmailLogEnabled(bool enabled);
ConfigOption WithEmailLogLevel(std::string level);
ConfigOption WithEmailRecipient(std::string recipient);
ConfigOption WithEmailSubject(std::string subject);
ConfigOption WithSMTPClient(std::shared_ptr<SMTPClient> client);

// The context key under which extra record attributes travel (as an Attrs value).
struct CtxAttrKey {};
using Attrs = std::vector<Attr>;

// The extra attributes the context carries; none when it carries none.
Attrs AttrFromCtx(const ctx::Context& c);

// A context whose records also carry attrs, after any attributes c already carries.
ctx::Context WithAttrs(const ctx::Context& c, Attrs attrs);

// The mail sink sends at most this many mails in any window of this length; records past
// that are dropped from the mail sink only, so an error storm cannot queue every request
// behind the mail server.
inline constexpr std::size_t kMailsPerWindow = 10;
inline constexpr std::chrono::nanoseconds kMailWindow = std::chrono::minutes(1);

class Sink;

inline constexpr std::chrono::milliseconds kStdoutFlushInterval{50};

// What the mail sink did with the records it took since start: mails sent, mails the server
// refused or never answered, and records dropped by the cap.
struct MailFigures {
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::uint64_t dropped = 0;
};

class Logger {
 public:
  // A logger without sinks: it logs nothing.
  Logger();

  // Builds the sinks config turns on, in the order standard output, file, mail. The first
  // failure stops the building; the sinks built before it stay in place and the failure is
  // kept (BuildError). standardOutput replaces the process's standard output, for tests.
  explicit Logger(Config config, std::shared_ptr<Writer> standardOutput = nullptr);

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  [[nodiscard]] const std::optional<errors::Error>& BuildError() const { return buildError_; }
  [[nodiscard]] const Config& GetConfig() const { return config_; }

  // True when some sink takes records of this level.
  [[nodiscard]] bool Enabled(Level level) const;

  // Hands the record, with the context's attributes after attrs, to every sink in the order
  // standard output, file, mail. Safe to call from any thread.
  void Log(const ctx::Context& c, Level level, std::string_view msg,
           std::span<const Attr> attrs = {}) const;
  // The record to the standard-output sink alone (when it takes the level), never to the file
  // or mail: for records as frequent as requests, such as the access log. Such records are
  // written together, within kStdoutFlushInterval, before the sink's next other record, at
  // Flush and when the logger is destroyed; a crash loses those of the last interval.
  void LogStdout(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  // Writes the records LogStdout keeps.
  void Flush() const;

  // All zero without a mail sink.
  [[nodiscard]] MailFigures Mail() const;

 private:
  Config config_;
  std::optional<errors::Error> buildError_;
  std::unique_ptr<Sink> stdoutLogger_;
  std::unique_ptr<Sink> fileLogger_;
  std::unique_ptr<Sink> emailLogger_;
  // Last: stopped, with a final flush, before the sinks go.
  std::jthread flusher_;
};

// Builds the process-wide logger from config, once per process: a later call changes nothing
// and succeeds. Fails with "empty SMTP client" or "empty recipient" when mail is on without
// them, or with the file's opening failure; the sinks built before the failure stay in use.
errors::Result<> Init(Config config);

// The process-wide logger; before Init, one without sinks.
const Logger& Default();

inline void Info(const ctx::Context& c, std::string_view msg) { Default().Log(c, LevelInfo, msg); }
inline void Warn(const ctx::Context& c, std::string_view msg) { Default().Log(c, LevelWarn, msg); }
inline void Error(const ctx::Context& c, std::string_view msg) {
  Default().Log(c, LevelError, msg);
}

// A warning about how the process was set up: through the process-wide logger when a sink takes
// warnings, else on standard error as "WARN <msg>", so an operator always sees it.
void WarnAtStart(std::string_view msg);

// Format with "%s", "%d", "%v" (see strfmt); the text is built only when a sink wants it.
template <class... Args>
void Warnf(const ctx::Context& c, std::string_view format, const Args&... args) {
  const Logger& l = Default();
  if (l.Enabled(LevelWarn)) l.Log(c, LevelWarn, strfmt::Format(format, args...));
}
template <class... Args>
void Errorf(const ctx::Context& c, std::string_view format, const Args&... args) {
  const Logger& l = Default();
  if (l.Enabled(LevelError)) l.Log(c, LevelError, strfmt::Format(format, args...));
}

}  // namespace basekit::logger
