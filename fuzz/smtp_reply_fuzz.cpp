// Server replies: the input's lines are read as one conversation of replies, and every
// complete reply is checked, read as EHLO extensions and its text decoded as a challenge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base64/base64.h"
#include "platform/smtpc/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace smtpc::detail;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  Reply reply;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto last = AddReplyLine(reply, line);
    if (!last) {
      reply = {};
      continue;
    }
    if (!*last) continue;
    if (reply.code < 0 || reply.code > 999) std::abort();
    for (const int expect : {0, 2, 25, 250, 334}) (void)CheckCode(reply, expect);
    const auto ext = Extensions(reply.text);
    for (const auto& mech : AuthMechanisms(ext)) {
      if (mech.find(' ') != std::string::npos) std::abort();
    }
    (void)base64::Decode(reply.text);
    reply = {};
  }
  return 0;
}
