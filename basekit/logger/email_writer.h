// The mail sink's writer: mails each log record, re-indented for reading, to one recipient.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "basekit/logger/logger.h"
#include "platform/errors/errors.h"
#include "platform/fiber/blocking.h"

namespace basekit::logger {

// Spreads a JSON text over lines: one member or element per line, four blanks per level of
// nesting and a blank after each colon. Tokens are copied unchanged (member order, number
// spelling, string escapes); leading white space is dropped and trailing white space, such as
// a record's final line end, is kept. Text that is not JSON is refused.
errors::Result<std::string> IndentJSON(std::string_view json);

class EmailWriter final : public Writer {
 public:
  // Mails the record, re-indented, as a plain-text mail. A record that is not JSON is refused
  // unsent; a failed mail is returned and not retried. Called on a fiber (a web request), the
  // mail conversation runs on the writer's own threads while the request waits parked.
  errors::Result<> Write(std::string_view record) override;

 private:
  struct Checked {};  // only NewEmailWriter, which checks the recipient, makes writers

 public:
  EmailWriter(Checked, std::string recipient, std::string subject,
              std::shared_ptr<SMTPClient> client)
      : recipient_(std::move(recipient)),
        subject_(std::move(subject)),
        smtpClient_(std::move(client)) {}

 private:
  friend errors::Result<std::shared_ptr<EmailWriter>> NewEmailWriter(
      std::string recipient, std::string subject, std::shared_ptr<SMTPClient> client);

  const std::string recipient_;
  const std::string subject_;
  const std::shared_ptr<SMTPClient> smtpClient_;
  // As many as mails may go out at once under the sink's cap.
  fiber::BlockingPool sending_{kMailsPerWindow};
};

// Fails with "empty recipient"; an empty subject is fine. The client must be present.
errors::Result<std::shared_ptr<EmailWriter>> NewEmailWriter(std::string recipient,
                                                            std::string subject,
                                                            std::shared_ptr<SMTPClient> client);

}  // namespace basekit::logger
