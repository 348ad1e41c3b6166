// Statements: hostile values never reach the text, and every placeholder has its argument.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sqlb/sqlb.h"

namespace {

// Turns the fuzzer's bytes into one random SELECT, INSERT, UPDATE or DELETE and checks the
// statement that comes out. Column and Val draw from one shared byte stream, Conditions combines
// them into a WHERE map, and the entry point passes them to a builder and its result to Check.
// Names come only from this fixed list of letters and underscores, so an odd character in the text
// cannot stem from a column.
const char* const kColumns[] = {"id", "url", "tag", "title", "lang_id"};

std::string Column(FuzzedDataProvider& in) { return in.PickValueInArray(kColumns); }

// Once the input is used up, ConsumeIntegralInRange returns its minimum, so Val then yields
// nullptr and the counted loops elsewhere run zero rounds.
sqlb::Value Val(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return nullptr;
    case 1:
      return in.ConsumeBool();
    case 2:
      return in.ConsumeIntegral<std::int64_t>();
    case 3:
      return in.ConsumeIntegral<std::uint64_t>();
    case 4:
      return in.ConsumeFloatingPoint<double>();
    default:
      return in.ConsumeRandomLengthString(32);
  }
}

sqlb::Eq Conditions(FuzzedDataProvider& in) {
  sqlb::Eq eq;
  const int n = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < n; ++i) {
    if (in.ConsumeBool()) {
      sqlb::List list;
      const int m = in.ConsumeIntegralInRange(0, 4);
      for (int j = 0; j < m; ++j) list.push_back(Val(in));
      // A column drawn twice replaces its earlier condition, so eq can end up with fewer than n
      // entries. With m at 0 the list is empty, a case the builder has to cope with.
      eq.insert_or_assign(Column(in), list);
    } else {
      eq.insert_or_assign(Column(in), Val(in));
    }
  }
  return eq;
}

void Check(const sqlb::Built& st) {
  // An error from the builder is an accepted outcome; only statements that were built are checked.
  if (!st) return;
  // Two placeholders need exactly two arguments. A string value holding '?' that leaked into the
  // text would upset this balance.
  if (static_cast<std::size_t>(std::count(st->text.begin(), st->text.end(), '?')) !=
      st->args.size()) {
    std::abort();
  }
  // Only the builder's own words, the fixed column names and placeholders make up the text.
  for (const char c : st->text) {
    // Quotes, semicolons, dashes, dots and bytes beyond ASCII are absent from this set, so a
    // quoted literal or a negative number written into the text aborts.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ' ' || c == ',' || c == '(' || c == ')' || c == '?' ||
                    c == '=';
    if (!ok) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      std::vector<std::string> cols;
      const int n = in.ConsumeIntegralInRange(0, 3);
      for (int i = 0; i < n; ++i) cols.push_back(Column(in));
      auto b = sqlb::Select(cols).From("article");
      const int w = in.ConsumeIntegralInRange(0, 3);
      for (int i = 0; i < w; ++i) b.Where(Conditions(in));
      if (in.ConsumeBool()) b.OrderBy("id DESC");
      if (in.ConsumeBool()) b.Limit(in.ConsumeIntegral<std::uint64_t>());
      Check(b.ToSql());
      break;
    }
    case 1: {
      auto b = sqlb::Insert("tag");
      std::vector<std::string> cols;
      const int n = in.ConsumeIntegralInRange(0, 3);
      for (int i = 0; i < n; ++i) cols.push_back(Column(in));
      b.Columns(cols);
      const int rows = in.ConsumeIntegralInRange(0, 3);
      for (int r = 0; r < rows; ++r) {
        std::vector<sqlb::Value> row;
        // The row width is drawn apart from the column count, so rows may be narrower or wider
        // than the column list, such as four values for two columns.
        const int m = in.ConsumeIntegralInRange(0, 4);
        for (int i = 0; i < m; ++i) row.push_back(Val(in));
        b.Values(row);
      }
      Check(b.ToSql());
      break;
    }
    case 2: {
      auto b = sqlb::Update("article");
      const int n = in.ConsumeIntegralInRange(0, 3);
      for (int i = 0; i < n; ++i) b.Set(Column(in), Val(in));
      b.Where(Conditions(in));
      Check(b.ToSql());
      break;
    }
    default: {
      auto b = sqlb::Delete("article");
      const int w = in.ConsumeIntegralInRange(0, 3);
      for (int i = 0; i < w; ++i) b.Where(Conditions(in));
      Check(b.ToSql());
      break;
    }
  }
  return 0;
}
