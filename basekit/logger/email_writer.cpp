/*
 * Turns log records into indented JSON and mails them. Write passes each record through IndentJSON
 * first, so a refused record never reaches the SMTP client, then sends the result on the sending_
 * pool and returns the outcome. IndentJSON validates the whole text up front, and its single pass
 * over the characters relies on that.
 */
#include "basekit/logger/email_writer.h"

#include <nlohmann/json.hpp>

#include "platform/ascii/ascii.h"

namespace basekit::logger {

namespace {

void NewLine(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

}  // namespace

errors::Result<std::string> IndentJSON(std::string_view json) {
  if (!nlohmann::json::accept(json)) {
    return std::unexpected(errors::New("invalid JSON"));
  }
  std::size_t begin = 0, end = json.size();
  while (begin < end && ascii::IsSpace(json[begin])) ++begin;
  while (end > begin && ascii::IsSpace(json[end - 1])) --end;

  std::string out;
  out.reserve(json.size() * 2);
  // Brackets are known to balance here, so depth never drops below zero and is back at zero at the
  // end.
  int depth = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = json[i];
    if (c == '"') {
      // Copy the whole string, escapes included.
      const std::size_t start = i++;
      while (json[i] != '"') i += json[i] == '\\' ? 2 : 1;
      // The index now rests on the closing quote, hence the + 1. A backslash skips two characters,
      // so the escaped quote in "q\"}" does not end the string and the brace is copied as text.
      out.append(json.substr(start, i - start + 1));
      continue;
    }
    if (ascii::IsSpace(c)) continue;
    switch (c) {
      case '{':
      case '[': {
        out += c;
        std::size_t next = i + 1;
        while (ascii::IsSpace(json[next])) ++next;
        // Looking past white space makes "{ }" come out as "{}". The closer is consumed here, so
        // the case below only sees closers of non-empty values.
        if (json[next] == '}' || json[next] == ']') {
          out += json[next];  // an empty object or array stays on its line
          i = next;
        } else {
          NewLine(out, ++depth);
        }
        break;
      }
      case '}':
      case ']':
        // Depth drops before the line break, which lines the closer up with the line that opened
        // it.
        NewLine(out, --depth);
        out += c;
        break;
      case ',':
        out += c;
        NewLine(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  out.append(json.substr(end));
  return out;
}

errors::Result<std::shared_ptr<EmailWriter>> NewEmailWriter(std::string recipient,
                                                            std::string subject,
                                                            std::shared_ptr<SMTPClient> client) {
  if (recipient.empty()) return std::unexpected(errors::New("empty recipient"));
  // make_shared needs a public constructor; the private Checked argument is what keeps other
  // callers from using it.
  return std::make_shared<EmailWriter>(EmailWriter::Checked{}, std::move(recipient),
                                       std::move(subject), std::move(client));
}

errors::Result<> EmailWriter::Write(std::string_view record) {
  auto body = IndentJSON(record);
  if (!body) return std::unexpected(body.error());
  return fiber::Offload(sending_,
                        [&] { return smtpClient_->Send(recipient_, subject_, *body, false); });
}

}  // namespace basekit::logger
