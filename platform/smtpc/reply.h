// Replies of an SMTP server and what an EHLO reply announces. Internal to the SMTP client; kept
// apart from the connection so that the parsing can be tested and fuzzed on its own.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace smtpc::detail {

struct Reply {
  int code = 0;
  std::string text;  // the lines' texts joined by "\n"
  int lines = 0;     // lines added so far
};

// Adds one line (without its line end) to reply, which starts empty. Returns whether the line
// was the reply's last; a line without a three-digit code, or with another code than the
// lines before it, is an error.
errors::Result<bool> AddReplyLine(Reply& reply, std::string_view line);

// Checks the code of a complete reply: a three-digit expect must match exactly, two digits the
// first two, one digit the first; 0 takes any. A mismatch reads "<code> <text>".
errors::Result<> CheckCode(const Reply& reply, int expect);

// The extensions of an EHLO reply's text: keyword in upper case -> its parameters.
std::map<std::string, std::string> Extensions(std::string_view text);

// The mechanisms listed by the AUTH extension, in order.
std::vector<std::string> AuthMechanisms(const std::map<std::string, std::string>& extensions);

}  // namespace smtpc::detail
