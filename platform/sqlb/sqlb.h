// An SQL statement builder for select, insert, update and delete with "?" placeholders.
//
//   auto st = sqlb::Select({"id", "url", "tag"}).From("tag").Where(sqlb::Eq{{"url", url}}).Limit(1)
//                 .ToSql();
//   // st->text: "SELECT id, url, tag FROM tag WHERE url = ? LIMIT 1", st->args: {url}
//
// An Eq condition lists its columns in alphabetical order, each as "col = ?", or "col IN
// (?,?)" when its value is a list; several Where calls are joined by " AND ". ToSql refuses a
// statement without a table, without columns (or values, or a Set clause), or with an empty IN
// list.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"

namespace sqlb {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// One bound argument: NULL, a boolean, an integer, a float, a text or a point in time.
class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Time>;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool v) : v_(v) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}                         // NOLINT
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT
  Value(const std::optional<std::string>& v) {       // NOLINT
    if (v) v_ = *v;
  }
  template <class D>
  Value(std::chrono::sys_time<D> t)  // NOLINT
      : v_(std::chrono::time_point_cast<std::chrono::microseconds>(t)) {}

  [[nodiscard]] const Storage& Get() const { return v_; }
  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// A list of values: the column is compared with IN.
using List = std::vector<Value>;

// Equality conditions by column; the map keeps the columns in alphabetical order.
using Eq = std::map<std::string, std::variant<Value, List>>;

// SQL written into the statement as it is, such as NOW().
struct Expr {
  std::string sql;
};

struct Statement {
  std::string text;
  std::vector<Value> args;
};

using Built = errors::Result<Statement>;

class SelectBuilder {
 public:
  explicit SelectBuilder(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  SelectBuilder& From(std::string table);
  SelectBuilder& Where(Eq eq);
  SelectBuilder& OrderBy(std::string order);
  SelectBuilder& Limit(std::uint64_t n);
  [[nodiscard]] Built ToSql() const;

 private:
  std::vector<std::string> columns_;
  std::string table_;
  std::vector<Eq> where_;
  std::string order_;
  std::optional<std::uint64_t> limit_;
};

class InsertBuilder {
 public:
  explicit InsertBuilder(std::string table) : table_(std::move(table)) {}
  InsertBuilder& Columns(std::vector<std::string> columns);
  // One row; call again for more rows.
  InsertBuilder& Values(std::vector<Value> row);
  InsertBuilder& Suffix(std::string suffix);
  [[nodiscard]] Built ToSql() const;

 private:
  std::string table_;
  std::vector<std::string> columns_;
  std::vector<std::vector<Value>> rows_;
  std::string suffix_;
};

class UpdateBuilder {
 public:
  explicit UpdateBuilder(std::string table) : table_(std::move(table)) {}
  UpdateBuilder& Set(std::string column, std::variant<Value, Expr> value);
  UpdateBuilder& Where(Eq eq);
  [[nodiscard]] Built ToSql() const;

 private:
  std::string table_;
  std::vector<std::pair<std::string, std::variant<Value, Expr>>> set_;
  std::vector<Eq> where_;
};

class DeleteBuilder {
 public:
  explicit DeleteBuilder(std::string table) : table_(std::move(table)) {}
  DeleteBuilder& Where(Eq eq);
  [[nodiscard]] Built ToSql() const;

 private:
  std::string table_;
  std::vector<Eq> where_;
};

SelectBuilder Select(std::vector<std::string> columns);
InsertBuilder Insert(std::string table);
UpdateBuilder Update(std::string table);
DeleteBuilder Delete(std::string table);

}  // namespace sqlb
