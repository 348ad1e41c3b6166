/*
 * Drives both parsers through tables of input and expected output, and the escaping through direct
 * comparisons. In the tables an empty expected string stands for a refusal, which works because a
 * successful parse yields at least a scheme or a "mailto:" prefix.
 */
#include "platform/weburl/weburl.h"

#include <gtest/gtest.h>

namespace weburl {
namespace {

TEST(ParseOrigin, NormalisesARootURLAndRefusesTheRest) {
  struct Case {
    std::string_view in, want;  // want empty: refused
  };
  // The accepted rows show case folding, the dropped trailing slash and a port after a bracketed
  // host. Ports 0 and 65536 lie just outside the range at either end, and a bare colon gives an
  // empty port.
  const Case cases[] = {
      {"https://blog.example", "https://blog.example"},
      {"https://Blog.EXAMPLE/", "https://blog.example"},
      {"HTTP://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://xn--80ak6aa92e.xn--p1ai", "https://xn--80ak6aa92e.xn--p1ai"},
      {"blog.example", ""},
      {"ftp://blog.example", ""},
      {"javascript://blog.example", ""},
      {"https://", ""},
      {"https:///path", ""},
      {"https://blog.example/blog", ""},
      {"https://blog.example/?x=1", ""},
      {"https://blog.example#top", ""},
      {"https://user:pw@blog.example", ""},
      {"https://blog.example:0", ""},
      {"https://blog.example:65536", ""},
      {"https://blog.example:", ""},
      {"https://blog..example", ""},
      {"https://blog.example\"><script>", ""},
      {"https://bl og.example", ""},
      {"", ""},
  };
  for (const auto& tc : cases) {
    const auto got = ParseOrigin(tc.in);
    if (tc.want.empty()) {
      EXPECT_FALSE(got) << tc.in << " gave " << got.value_or("");
    } else {
      // The argument of value_or is evaluated even when got holds a value, so the conditional
      // keeps error() from being called then. On a refusal the message shows up in the failed
      // comparison.
      EXPECT_EQ(got.value_or("refused: " + (got ? "" : got.error().Message())), tc.want);
    }
  }
}

TEST(ParseContact, MailAddressesBecomeMailtoLinks) {
  struct Case {
    std::string_view in, want;
  };
  // A mail address gives the same link with or without its prefix, while web URLs come back
  // unchanged. The quote is refused both before the "@" and in a URL's path.
  const Case cases[] = {
      {"author@blog.example", "mailto:author@blog.example"},
      {"mailto:author@blog.example", "mailto:author@blog.example"},
      {"first.last+blog@mail.example", "mailto:first.last+blog@mail.example"},
      {"https://blog.example/about", "https://blog.example/about"},
      {"http://blog.example", "http://blog.example"},
      {"author", ""},
      {"@blog.example", ""},
      {"a@b@blog.example", ""},
      {"author@localhost", ""},
      {"a\"b@blog.example", ""},
      {"javascript:alert(1)", ""},
      {"https://blog.example/\"onmouseover=x", ""},
      {"", ""},
  };
  for (const auto& tc : cases) {
    const auto got = ParseContact(tc.in);
    if (tc.want.empty()) {
      EXPECT_FALSE(got) << tc.in;
    } else {
      EXPECT_EQ(got.value_or("refused"), tc.want) << tc.in;
    }
  }
}

TEST(EscapeSegment, KeepsUnreservedAndEncodesEveryOtherByte) {
  EXPECT_EQ(EscapeSegment("systemd-timers_v2.0~x"), "systemd-timers_v2.0~x");
  // Escaping works on bytes, so six letters of two bytes each give twelve escapes.
  EXPECT_EQ(EscapeSegment("таймер"), "%D1%82%D0%B0%D0%B9%D0%BC%D0%B5%D1%80");
  // The percent sign is encoded too, so text that is already escaped would be escaped a second
  // time.
  EXPECT_EQ(EscapeSegment("a b/c?d#e%f\"<"), "a%20b%2Fc%3Fd%23e%25f%22%3C");
  EXPECT_EQ(EscapeSegment(""), "");
}

}  // namespace
}  // namespace weburl
