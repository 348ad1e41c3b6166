// Test doubles for the logger's outputs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "basekit/logger/logger.h"

namespace basekit::logger::testing {

// Keeps every record written to it; can be told to fail.
class MemoryWriter final : public Writer {
 public:
  errors::Result<> Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
    if (fail_) return std::unexpected(errors::New("disk full"));
    return {};
  }
  std::vector<std::string> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void Fail() { fail_ = true; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
  bool fail_ = false;
};

struct Mail {
  std::string to, subject, body;
  bool isHTML;
};

// Keeps every mail it is asked to send; can be told to fail.
class MemoryMailer final : public SMTPClient {
 public:
  errors::Result<> Send(const std::string& to, const std::string& subject, const std::string& body,
                        bool isHTML) override {
    std::lock_guard lock(mu_);
    mails_.push_back({to, subject, body, isHTML});
    if (fail_) return std::unexpected(errors::New("dial tcp: connection refused"));
    return {};
  }
  std::vector<Mail> Mails() const {
    std::lock_guard lock(mu_);
    return mails_;
  }
  void Fail() { fail_ = true; }

 private:
  mutable std::mutex mu_;
  std::vector<Mail> mails_;
  bool fail_ = false;
};

}  // namespace basekit::logger::testing
