#include "platform/base64/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Base64, TestVectorsOfTheStandardInBothForms) {
  struct Case {
    std::string bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two characters where the alphabets differ.
      {"\xfb\xff", "+/8=", "-_8"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "QWxhZGRpbjpvcGVuIHNlc2FtZQ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::Encode(c.bytes), c.standard);
    EXPECT_EQ(base64::EncodeURL(c.bytes), c.url);
    EXPECT_EQ(base64::Decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64::DecodeURL(c.url), c.bytes) << c.url;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(all.size() - n) + all.substr(0, n % 5);
    EXPECT_EQ(base64::Decode(base64::Encode(bytes)), bytes) << n;
    EXPECT_EQ(base64::DecodeURL(base64::EncodeURL(bytes)), bytes) << n;
  }
}

TEST(Base64, AnythingButTheOneEncodingIsRefused) {
  const char* standard[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding too long
      "Zm9v====",  // a whole group of padding
      "Z===",      // one character cannot end a byte
      "Zh==",      // unused bits set ("f" is "Zg==")
      "Zm9=",      // likewise for two bytes ("fo" is "Zm8=")
      "Zg==Zg==",  // padding inside
      "Zm=v",      // padding inside a group
      " Zm9v",     // white space
      "Zm9v\n",    //
      "-_8=",      // the URL alphabet
  };
  for (const char* text : standard) EXPECT_FALSE(base64::Decode(text)) << text;
  EXPECT_FALSE(base64::Decode("Zm9v\0AAA"s));
  const char* url[] = {"Zg==", "Zg=", "Z", "Zh", "Zm9", "+/8", "Zm 9v", "Zm9vYg=="};
  for (const char* text : url) EXPECT_FALSE(base64::DecodeURL(text)) << text;
}

// A text is accepted exactly when it is what the encoder writes for the bytes it decodes to.
TEST(Base64, EveryShortURLTextIsAcceptedOnlyInItsCanonicalForm) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_+/=.";
  int accepted = 0;
  for (const char a : alphabet) {
    for (const char b : alphabet) {
      for (const char c : alphabet) {
        for (const std::string& text : {std::string{a, b}, std::string{a, b, c}}) {
          const auto bytes = base64::DecodeURL(text);
          if (!bytes) continue;
          ++accepted;
          EXPECT_EQ(base64::EncodeURL(*bytes), text);
        }
      }
    }
  }
  // 256 one-byte strings, each written in two characters and counted once per third character;
  // 65536 two-byte strings in three.
  EXPECT_EQ(accepted, 256 * static_cast<int>(alphabet.size()) + 65536);
}

}  // namespace
