// Decodes the costliest form bodies that fit under the body limit and prints each decoding time
// against the time to percent-decode the same bytes as one value (the work no decoder avoids):
// a url-encoded body of distinct short keys, and a multipart body of many small parts. Each is
// decoded under the default caps (refused once past them) and with no caps (decoded whole).
//
//   form_bench [fraction]   fraction of the 4 MiB limit to fill (default 1)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/form.h"

namespace {

constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
constexpr std::string_view kURLEncoded = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipart = "multipart/form-data; boundary=b";
constexpr std::string_view kDigits =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The key number n in base 62, shortest keys first: the most distinct keys per byte.
std::string Key(std::size_t n) {
  std::size_t len = 1;
  for (std::size_t block = kDigits.size(); n >= block; block *= kDigits.size()) {
    n -= block;
    ++len;
  }
  std::string key(len, '0');
  for (std::size_t i = len; i-- > 0; n /= kDigits.size()) key[i] = kDigits[n % kDigits.size()];
  return key;
}

std::string URLEncodedBody(std::size_t size, std::size_t& fields) {
  std::string body;
  fields = 0;
  for (;;) {
    const std::string key = Key(fields);
    if (body.size() + key.size() + 1 > size) return body;
    if (!body.empty()) body += '&';
    body += key;
    ++fields;
  }
}

std::string MultipartBody(std::size_t size, std::size_t& parts) {
  std::string body;
  parts = 0;
  for (;;) {
    const std::string part =
        "--b\r\nContent-Disposition: form-data; name=\"" + Key(parts) + "\"\r\n\r\nv\r\n";
    if (body.size() + part.size() + 5 > size) break;
    body += part;
    ++parts;
  }
  return body + "--b--";
}

template <class F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(const char* name, std::size_t items, std::string_view type, std::string_view body,
            const http::FormLimits& limits) {
  std::size_t decoded = 0;
  bool ok = false;
  const double parse = Seconds([&] {
    auto form = http::ParseForm(type, body, limits);
    ok = form.has_value();
    decoded = ok ? form->Size() : 0;
  });
  std::size_t unescaped = 0;
  const double reference = Seconds([&] { unescaped = http::QueryUnescape(body).size(); });
  std::printf(
      "%-22s %8zu bytes %7zu items: decode %.6f s (%s, %zu keys), unescape %.6f s (%zu), "
      "ratio %.1f\n",
      name, body.size(), items, parse, ok ? "accepted" : "refused", decoded, reference, unescaped,
      parse / reference);
}

}  // namespace

int main(int argc, char** argv) {
  const double fraction = argc > 1 ? std::strtod(argv[1], nullptr) : 1.0;
  if (!(fraction > 0 && fraction <= 1)) {
    std::fprintf(stderr, "usage: %s [fraction of the body limit, 0 < f <= 1]\n", argv[0]);
    return 2;
  }
  const auto size = static_cast<std::size_t>(fraction * kBodyLimit);
  std::size_t fields = 0;
  const std::string urlencoded = URLEncodedBody(size, fields);
  std::size_t parts = 0;
  const std::string multipart = MultipartBody(size, parts);
  const http::FormLimits capped;
  const http::FormLimits uncapped{.fields = SIZE_MAX, .parts = SIZE_MAX};
  Report("urlencoded, caps", fields, kURLEncoded, urlencoded, capped);
  Report("urlencoded, no caps", fields, kURLEncoded, urlencoded, uncapped);
  Report("multipart, caps", parts, kMultipart, multipart, capped);
  Report("multipart, no caps", parts, kMultipart, multipart, uncapped);
}
