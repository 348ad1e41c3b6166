// View records: what templates see of stored articles and tags. Every field but the id is text,
// the publish date already written out in the page's language (and as YYYY-MM-DD for machines,
// in PublishDate) and absent optional texts empty.
// ToValue turns a record into a template value map keyed by field name, so a template writes
// .Title or .PublishTime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace dto {

struct Tag {
  std::uint64_t ID = 0;
  std::string URL;
  std::string Tag;

  [[nodiscard]] value::Value ToValue() const;
  bool operator==(const dto::Tag&) const = default;
};

struct ArticlePreview {
  std::uint64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string PublishTime;
  std::string PreviewText;
  std::string Image;
  std::string PublishDate;

  [[nodiscard]] value::Value ToValue() const;
  bool operator==(const ArticlePreview&) const = default;
};

struct Article {
  std::uint64_t ID = 0;
  std::string URL;
  std::string Title;
  std::string PublishTime;
  std::string Text;
  std::string Image;
  std::string MetaKeywords;
  std::string MetaDescription;
  std::string PublishDate;

  [[nodiscard]] value::Value ToValue() const;
  bool operator==(const Article&) const = default;
};

// A list value with one map per record, in order.
template <class Record>
value::Value ToValue(const std::vector<Record>& records) {
  value::List list;
  list.reserve(records.size());
  for (const auto& r : records) list.push_back(r.ToValue());
  return value::Value(std::move(list));
}

}  // namespace dto
