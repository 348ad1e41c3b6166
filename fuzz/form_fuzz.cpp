// Form bodies: url-encoded and multipart bodies under hostile content types and small caps, bound
// into a record.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http/form.h"

namespace {

// Names the form fields and the members they fill: one string, one flag and one repeatable field,
// so binding meets each of these kinds. The fuzz entry draws a content type, limits and a body,
// parses them into a form and binds that form into this record.
struct Record {
  std::string Title;
  bool Draft = false;
  std::vector<std::string> Tags;
  static constexpr auto FormFields() {
    return std::tuple{std::pair{std::string_view("title"), &Record::Title},
                      std::pair{std::string_view("draft"), &Record::Draft},
                      std::pair{std::string_view("tag"), &Record::Tags}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string type;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      type = "application/x-www-form-urlencoded";
      break;
    case 1:
      // The boundary is drawn too, so it can be empty or hold characters that a real client would
      // not send.
      type = "multipart/form-data; boundary=" + in.ConsumeRandomLengthString(80);
      break;
    default:
      type = in.ConsumeRandomLengthString(160);
      break;
  }
  // Zero is a possible cap.
  const http::FormLimits limits{.fields = in.ConsumeIntegralInRange<std::size_t>(0, 64),
                                .parts = in.ConsumeIntegralInRange<std::size_t>(0, 64)};
  // Drawn last, since it takes every byte that is left.
  const std::string body = in.ConsumeRemainingBytesAsString();
  auto form = http::ParseForm(type, body, limits);
  if (!form) return 0;
  if (form->Size() > limits.fields) std::abort();
  Record r;
  if (http::Bind(*form, r)) {
    for (const auto& t : r.Tags) {
      // Once binding succeeds, the list may hold no empty string.
      if (t.empty()) std::abort();
    }
  }
  (void)http::QueryUnescape(body);
  return 0;
}
