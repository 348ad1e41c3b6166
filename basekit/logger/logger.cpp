#include "basekit/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "basekit/logger/email_writer.h"
#include "basekit/logger/send_cap.h"

namespace basekit::logger {

namespace {

// Writes whole records to a file descriptor, closing it at the end when it owns it.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override {
    if (owned_) ::close(fd_);
  }
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  errors::Result<> Write(std::string_view record) override {
    while (!record.empty()) {
      const ssize_t n = ::write(fd_, record.data(), record.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errors::New(std::string("write: ") + std::strerror(errno)));
      }
      record.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  const int fd_;
  const bool owned_;
};

}  // namespace

// One JSON sink: a minimum level and a writer whose writes it serialises. A capped sink (the
// mail sink) only counts under its lock and writes outside it: every mail is a conversation of
// its own, and a mail server that never answers must hold up no caller but the one mailing.
class Sink {
 public:
  Sink(Level level, std::shared_ptr<Writer> writer, std::optional<SendCap> cap = std::nullopt)
      : level_(level), writer_(std::move(writer)), cap_(std::move(cap)) {}

  [[nodiscard]] bool Takes(Level level) const { return level >= level_; }

  void Handle(Level level, std::string_view msg, std::span<const Attr> attrs,
              std::span<const Attr> ctxAttrs) {
    const std::string line = FormatRecord(Now(), level, msg, attrs, ctxAttrs);
    std::unique_lock lock(mu_);
    WritePending();  // records keep their order
    if (cap_) {
      if (!cap_->Allow(SendCap::Clock::now())) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      lock.unlock();
    }
    // A failing sink must not fail the caller; it is only counted.
    const bool ok = writer_->Write(line).has_value();
    (ok ? written_ : failed_).fetch_add(1, std::memory_order_relaxed);
  }

  // Keeps the record for the next write of the sink (a Handle, a Flush, or this one once the
  // kept records pass kBatchBytes): a record per request would otherwise be a write per
  // request under the lock, which the I/O threads queue on.
  void Batch(Level level, std::string_view msg, std::span<const Attr> attrs) {
    const std::string line = FormatRecord(Now(), level, msg, attrs, {});
    std::lock_guard lock(mu_);
    pending_ += line;
    if (pending_.size() >= kBatchBytes) WritePending();
  }

  void Flush() {
    std::lock_guard lock(mu_);
    WritePending();
  }

  [[nodiscard]] MailFigures Figures() const {
    return {written_.load(std::memory_order_relaxed), failed_.load(std::memory_order_relaxed),
            dropped_.load(std::memory_order_relaxed)};
  }

 private:
  const Level level_;
  const std::shared_ptr<Writer> writer_;
  std::mutex mu_;
  std::optional<SendCap> cap_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::string pending_;  // whole records kept by Batch, written in one piece

  static constexpr std::size_t kBatchBytes = 64 * 1024;

  // Called with mu_ held.
  void WritePending() {
    if (pending_.empty()) return;
    (void)writer_->Write(pending_);
    pending_.clear();
  }
};

Config NewConfig(const ConfigOptions& options) {
  Config config;
  for (const ConfigOption& option : options.List()) option(config);
  return config;
}

ConfigOption WithStdoutLogEnabled(bool enabled) {
  return [enabled](Config& c) { c.stdoutLogEnabled = enabled; };
}
ConfigOption WithStdoutLogLevel(std::string level) {
  return [level = std::move(level)](Config& c) {
    if (const auto l = ParseLevel(level)) c.stdoutLogLevel = *l;
  };
}
ConfigOption WithEmailLogEnabled(bool enabled) {
  return [enabled](Config& c) { c.emailLogEnabled = enabled; };
}
ConfigOption WithEmailLogLevel(std::string level) {
  return [level = std::move(level)](Config& c) {
    if (const auto l = ParseLevel(level)) c.emailLogLevel = *l;
  };
}
ConfigOption WithEmailRecipient(std::string recipient) {
  return [recipient = std::move(recipient)](Config& c) { c.emailRecipient = recipient; };
}
ConfigOption WithEmailSubject(std::string subject) {
  return [subject = std::move(subject)](Config& c) { c.emailSubject = subject; };
}
ConfigOption WithSMTPClient(std::shared_ptr<SMTPClient> client) {
  return [client = std::move(client)](Config& c) { c.smtpClient = client; };
}

Attrs AttrFromCtx(const ctx::Context& c) {
  if (const Attrs* attrs = c.Value<CtxAttrKey, Attrs>()) return *attrs;
  return {};
}

ctx::Context WithAttrs(const ctx::Context& c, Attrs attrs) {
  Attrs all = AttrFromCtx(c);
  all.insert(all.end(), std::make_move_iterator(attrs.begin()),
             std::make_move_iterator(attrs.end()));
  return c.With<CtxAttrKey>(std::move(all));
}

Logger::Logger() = default;
Logger::~Logger() = default;

Logger::Logger(Config config, std::shared_ptr<Writer> standardOutput) : config_(std::move(config)) {
  if (config_.stdoutLogEnabled) {
    if (!standardOutput) standardOutput = std::make_shared<FdWriter>(STDOUT_FILENO, false);
    stdoutLogger_ = std::make_unique<Sink>(config_.stdoutLogLevel, std::move(standardOutput));
    flusher_ = std::jthread([this](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      while (!stop.stop_requested()) {
        cv.wait_for(lock, stop, kStdoutFlushInterval, [] { return false; });
        stdoutLogger_->Flush();
      }
    });
  }
  if (config_.fileLogEnabled) {
    const int fd = ::open(config_.filepath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      buildError_ = errors::New("open " + config_.filepath + ": " + std::strerror(errno));
      return;
    }
    fileLogger_ =
        std::make_unique<Sink>(config_.fileLogLevel, std::make_shared<FdWriter>(fd, true));
  }
  if (config_.emailLogEnabled) {
    if (!config_.smtpClient) {
      buildError_ = errors::New("empty SMTP client");
      return;
    }
    auto writer = NewEmailWriter(config_.emailRecipient, config_.emailSubject, config_.smtpClient);
    if (!writer) {
      buildError_ = writer.error();
      return;
    }
    emailLogger_ = std::make_unique<Sink>(config_.emailLogLevel, std::move(*writer),
                                          SendCap(kMailsPerWindow, kMailWindow));
  }
}

bool Logger::Enabled(Level level) const {
  return (stdoutLogger_ && stdoutLogger_->Takes(level)) ||
         (fileLogger_ && fileLogger_->Takes(level)) || (emailLogger_ && emailLogger_->Takes(level));
}

void Logger::Log(const ctx::Context& c, Level level, std::string_view msg,
                 std::span<const Attr> attrs) const {
  // The context's attributes are read only once some sink wants the record.
  std::optional<Attrs> ctxAttrs;
  for (Sink* sink : {stdoutLogger_.get(), fileLogger_.get(), emailLogger_.get()}) {
    if (sink == nullptr || !sink->Takes(level)) continue;
    if (!ctxAttrs) ctxAttrs = AttrFromCtx(c);
    sink->Handle(level, msg, attrs, *ctxAttrs);
  }
}

void Logger::LogStdout(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (stdoutLogger_ && stdoutLogger_->Takes(level)) stdoutLogger_->Batch(level, msg, attrs);
}

void Logger::Flush() const {
  if (stdoutLogger_) stdoutLogger_->Flush();
}

MailFigures Logger::Mail() const { return emailLogger_ ? emailLogger_->Figures() : MailFigures{}; }

namespace {

struct ProcessLogger {
  std::mutex mu;
  bool initialised = false;
  std::unique_ptr<Logger> empty;       // what Default hands out before Init
  std::unique_ptr<Logger> configured;  // what Init built
  std::atomic<const Logger*> current{nullptr};
};

ProcessLogger& Process() {
  static ProcessLogger p;
  return p;
}

}  // namespace

errors::Result<> Init(Config config) {
  ProcessLogger& p = Process();
  std::lock_guard lock(p.mu);
  if (p.initialised) return {};
  p.initialised = true;
  p.configured = std::make_unique<Logger>(std::move(config));
  p.current.store(p.configured.get(), std::memory_order_release);
  if (const auto& err = p.configured->BuildError()) return std::unexpected(*err);
  return {};
}

const Logger& Default() {
  ProcessLogger& p = Process();
  if (const Logger* l = p.current.load(std::memory_order_acquire)) return *l;
  std::lock_guard lock(p.mu);
  if (const Logger* l = p.current.load(std::memory_order_acquire)) return *l;
  // Earlier holders of the empty logger keep a valid reference after Init replaces it.
  p.empty = std::make_unique<Logger>();
  p.current.store(p.empty.get(), std::memory_order_release);
  return *p.empty;
}

void WarnAtStart(std::string_view msg) {
  const Logger& l = Default();
  if (l.Enabled(LevelWarn)) {
    l.Log(ctx::Background(), LevelWarn, msg);
    return;
  }
  std::fprintf(stderr, "WARN %.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
}

}  // namespace basekit::logger
