// Values that cross the database boundary: statement arguments going in, stored result rows
// coming out.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace basekit::db {

// A point in time in UTC; DATETIME columns are read and written as its calendar fields.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// One statement argument, bound to the next "?" of the statement. Absent optional strings and
// nullptr bind as NULL.
class Arg {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Time>;

  Arg(std::nullptr_t) {}  // NOLINT: implicit by design, so that argument lists read naturally
  Arg(bool v) : v_(v) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) Arg(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  Arg(double v) : v_(v) {}                         // NOLINT
  Arg(std::string v) : v_(std::move(v)) {}         // NOLINT
  Arg(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Arg(const char* v) : v_(std::string(v)) {}       // NOLINT
  Arg(const std::optional<std::string>& v) {       // NOLINT
    if (v) v_ = *v;
  }
  template <class D>
  Arg(std::chrono::sys_time<D> t)  // NOLINT
      : v_(std::chrono::time_point_cast<std::chrono::microseconds>(t)) {}

  [[nodiscard]] const Storage& Get() const { return v_; }
  bool operator==(const Arg&) const = default;

 private:
  Storage v_;
};

using Args = std::vector<Arg>;

// One stored result value. Integers keep the signedness of their column; DECIMAL and every
// text or binary column arrive as bytes; a DATETIME that names no real instant (the zero date)
// arrives as its text.
using Cell = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, Time>;

// A result stored whole: column names and the cells of every row, row after row.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  [[nodiscard]] const std::vector<std::string>& Columns() const { return columns_; }
  [[nodiscard]] std::size_t Size() const {
    return columns_.empty() ? 0 : cells_.size() / columns_.size();
  }
  [[nodiscard]] const Cell& At(std::size_t row, std::size_t column) const {
    return cells_[row * columns_.size() + column];
  }
  [[nodiscard]] Cell& At(std::size_t row, std::size_t column) {
    return cells_[row * columns_.size() + column];
  }
  template <class T>
  void Append(T&& v) {
    cells_.emplace_back(std::forward<T>(v));
  }
  void Reserve(std::size_t cells) { cells_.reserve(cells); }

 private:
  std::vector<std::string> columns_;
  std::vector<Cell> cells_;
};

// What a statement without result rows reports.
struct Result {
  std::uint64_t RowsAffected = 0;
  std::uint64_t LastInsertId = 0;
};

}  // namespace basekit::db
