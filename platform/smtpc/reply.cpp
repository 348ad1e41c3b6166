/*
 * Turns the lines of a server's reply into one code and one text, and reads from that text what an
 * EHLO announced. AddReplyLine takes the lines one by one until it returns true; only then does
 * CheckCode have a full reply to judge. Extensions splits the joined text at its "\n" again, and
 * AuthMechanisms works on the map it returns.
 */
#include "platform/smtpc/reply.h"

#include <algorithm>
#include <cstdio>

#include "platform/ascii/ascii.h"

namespace smtpc::detail {

errors::Result<bool> AddReplyLine(Reply& reply, std::string_view l) {
  if (l.size() < 3 || !std::all_of(l.begin(), l.begin() + 3, ascii::IsDigit) ||
      (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
    return std::unexpected(errors::New("short or malformed response: " + std::string(l)));
  }
  const int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
  // Told by the line count, not by text: a first line such as "250-" leaves text empty.
  const bool first = reply.lines == 0;
  if (!first && code != reply.code) {
    return std::unexpected(errors::New("inconsistent codes in response: " + std::string(l)));
  }
  if (!first) reply.text += '\n';
  reply.code = code;
  ++reply.lines;
  if (l.size() > 4) reply.text += l.substr(4);
  // "250" and "250 ok" end the reply; "250-ok" means another line follows.
  return l.size() == 3 || l[3] == ' ';
}

// With expect 25, code 251 gives 251 / 10 = 25 and passes, while 550 gives 55 and fails.
errors::Result<> CheckCode(const Reply& reply, int expect) {
  const int c = reply.code;
  const bool mismatch = (expect >= 1 && expect < 10 && c / 100 != expect) ||
                        (expect >= 10 && expect < 100 && c / 10 != expect) ||
                        (expect >= 100 && c != expect);
  if (mismatch) {
    char code[8];
    std::snprintf(code, sizeof code, "%03d ", c);
    return std::unexpected(errors::New(code + reply.text));
  }
  return {};
}

std::map<std::string, std::string> Extensions(std::string_view text) {
  std::map<std::string, std::string> ext;
  bool first = true;
  while (!text.empty() || first) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // At the last line nl is npos, so nl + 1 would wrap to 0 and yield the same text again without
    // end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The first line holds the server's greeting, not an extension.
    if (!first) {
      const auto sp = line.find(' ');
      const std::string key = ascii::ToUpper(line.substr(0, sp));
      ext[key] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    }
    first = false;
  }
  return ext;
}

std::vector<std::string> AuthMechanisms(const std::map<std::string, std::string>& extensions) {
  std::vector<std::string> mechs;
  if (const auto a = extensions.find("AUTH"); a != extensions.end()) {
    std::string_view list = a->second;
    while (!list.empty()) {
      const auto sp = list.find(' ');
      mechs.emplace_back(list.substr(0, sp));
      list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
    }
  }
  return mechs;
}

}  // namespace smtpc::detail
