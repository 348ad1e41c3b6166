// Templates: a hostile template parsed and rendered with hostile data (as a page, as a layout
// and including itself), and hostile text printed in HTML text, where it must come out escaped.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/html/html.h"

namespace {

// Builds a random value by recursion. Depths 0 to 3 may pick a list or a map of at most four
// children; from depth 4 on the range stops at 5, which leaves only scalars, so the nesting ends
// whatever the input says.
value::Value Data(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, depth > 3 ? 5 : 7)) {
    case 0:
      return nullptr;
    case 1:
      return in.ConsumeBool();
    case 2:
      return in.ConsumeIntegral<std::int64_t>();
    case 3:
      return in.ConsumeFloatingPoint<double>();
    case 4:
      return value::Html{in.ConsumeRandomLengthString(64)};
    case 5:
      return in.ConsumeRandomLengthString(64);
    case 6: {
      value::List list;
      const int n = in.ConsumeIntegralInRange(0, 4);
      for (int i = 0; i < n; ++i) list.push_back(Data(in, depth + 1));
      return list;
    }
    default: {
      value::Map map;
      const int n = in.ConsumeIntegralInRange(0, 4);
      // The right side is evaluated first, so the child's bytes are consumed before its key. A
      // repeated key overwrites the earlier child, so the map can end up smaller than n.
      for (int i = 0; i < n; ++i) map[in.ConsumeRandomLengthString(8)] = Data(in, depth + 1);
      return map;
    }
  }
}

html::Engine NewEngine() {
  html::Engine e;
  e.AddFunc("upper", [](const html::Args& a) -> errors::Result<value::Value> {
    const auto* s = a[0].AsString();
    if (s == nullptr) return std::unexpected(errors::New("upper: not a string"));
    std::string out = *s;
    // Changes ASCII letters only, as 'a' (97) becomes 'A' (65); the bytes of multi-byte characters
    // stay as they are.
    for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return out;
  });
  e.AddFunc("raw", [](const html::Args& a) -> errors::Result<value::Value> {
    const auto* s = a[0].AsString();
    // A value that is not a string becomes empty markup here, whereas "upper" reports an error.
    return value::Html{s != nullptr ? *s : std::string()};
  });
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string src = in.ConsumeRandomLengthString(4096);
  const std::string text = in.ConsumeRandomLengthString(256);
  value::Map page;
  page["s"] = text;
  // The same text again as a list element and inside a nested map, next to a number, so that loops
  // and field lookups meet mixed types.
  page["list"] = value::List{text, 1, value::Map{{"Title", text}}};
  page["x"] = Data(in, 0);

  html::Engine e = NewEngine();
  // This fixed template must parse: the escaping check at the end depends on it, whatever becomes
  // of the drawn source.
  if (!e.Parse("text", "<p>{{.s}}</p>")) std::abort();
  if (e.Parse("page", src)) {
    std::string out;
    (void)e.Render(out, "page", page);
    out.clear();
    (void)e.Render(out, "page", page["x"]);
    out.clear();
    // The embed mark is appended so that the drawn source has a place for the page when it serves
    // as a layout.
    if (e.Parse("layout", src + "{{embed}}")) (void)e.Render(out, "text", page, "layout");
    out.clear();
    (void)e.Render(out, "text", page, "page");
  }

  // Text printed in HTML text never opens a tag, an entity or an attribute.
  std::string out;
  if (!e.Render(out, "text", page)) std::abort();
  // Drops the 3 characters of "<p>" and the 4 of "</p>": of the 12 in "<p>a&lt;</p>", the 5 of
  // "a&lt;" remain. An ampersand is not searched for, because the escapes contain it.
  const std::string_view body = std::string_view(out).substr(3, out.size() - 7);
  if (!out.starts_with("<p>") || !out.ends_with("</p>") ||
      body.find_first_of("<>\"'") != std::string_view::npos) {
    std::abort();
  }
  return 0;
}
