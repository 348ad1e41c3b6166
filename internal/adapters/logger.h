// The mail client as the logger's mail sink uses it.
#pragma once

#include "basekit/logger/logger.h"
#include "basekit/smtp/smtp.h"
#include "internal/adapters/adapter.h"

namespace adapters {

// The one adapter that owns its service: the process-wide logger holds it and may outlive the
// service provider, so the client lives inside the adapter.
template <>
class Adapter<basekit::logger::SMTPClient> final : public basekit::logger::SMTPClient {
 public:
  explicit Adapter(basekit::smtp::SMTP s) : s_(std::move(s)) {}
  errors::Result<> Send(const std::string& to, const std::string& subject, const std::string& body,
                        bool isHTML) override {
    return s_.Send(to, subject, body, isHTML);
  }

 private:
  basekit::smtp::SMTP s_;
};

}  // namespace adapters
