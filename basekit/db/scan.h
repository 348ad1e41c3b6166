// Filling records and scan targets from stored rows.
//
// A record declares its columns with a static Columns() table of (column name, member) pairs;
// each result column fills the member that declares its name. The client refuses, with a
// conversion error: a NULL into a member that is not std::optional, a zero or unreadable date,
// a boolean other than 0 or 1, a number out of the member's range, and a result column that
// no member declares.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "basekit/db/value.h"
#include "platform/errors/errors.h"

namespace basekit::db {

// The client's error when a single-record query finds no row.
extern const errors::Error ErrNoRows;

template <class T>
concept Record = requires {
  T::Columns();
};

namespace detail {

errors::Error ScanError(std::size_t index, std::string_view column, std::string_view reason);
std::string CellText(const Cell& c);

// Converts one cell into *out, or returns the reason it cannot.
// Moves the text out of the cell.
std::optional<std::string> Convert(Cell& c, std::string& out);
std::optional<std::string> Convert(const Cell& c, bool& out);
std::optional<std::string> Convert(const Cell& c, double& out);
std::optional<std::string> Convert(const Cell& c, Time& out);
std::optional<std::string> ConvertSigned(const Cell& c, std::int64_t min, std::int64_t max,
                                         std::int64_t& out);
std::optional<std::string> ConvertUnsigned(const Cell& c, std::uint64_t max, std::uint64_t& out);

template <std::integral T>
requires(!std::same_as<T, bool>) std::optional<std::string> Convert(const Cell& c, T& out) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v = 0;
    auto err = ConvertSigned(c, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v);
    if (!err) out = static_cast<T>(v);
    return err;
  } else {
    std::uint64_t v = 0;
    auto err = ConvertUnsigned(c, std::numeric_limits<T>::max(), v);
    if (!err) out = static_cast<T>(v);
    return err;
  }
}

template <class T>
std::optional<std::string> Convert(Cell& c, std::optional<T>& out) {
  if (std::holds_alternative<std::monostate>(c)) {
    out.reset();
    return std::nullopt;
  }
  T v{};
  auto err = Convert(c, v);
  if (!err) out = std::move(v);
  return err;
}

template <class T>
errors::Result<> ScanCell(Rows& rows, std::size_t row, std::size_t column, T& out) {
  if (auto reason = Convert(rows.At(row, column), out)) {
    return std::unexpected(ScanError(column, rows.Columns()[column], *reason));
  }
  return {};
}

// For each result column, the index of the member of T that declares it.
template <Record T>
errors::Result<std::vector<std::size_t>> MapColumns(const Rows& rows) {
  constexpr auto table = T::Columns();
  constexpr std::size_t n = std::tuple_size_v<decltype(table)>;
  std::vector<std::size_t> map;
  map.reserve(rows.Columns().size());
  for (const std::string& name : rows.Columns()) {
    std::size_t found = n;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((found == n && std::get<I>(table).first == name ? (found = I, 0) : 0), ...);
    }
    (std::make_index_sequence<n>{});
    if (found == n) {
      return std::unexpected(errors::New("missing destination name " + name + " in record"));
    }
    map.push_back(found);
  }
  return map;
}

template <Record T>
errors::Result<> FillRow(Rows& rows, std::size_t row, const std::vector<std::size_t>& map, T& out) {
  constexpr auto table = T::Columns();
  constexpr std::size_t n = std::tuple_size_v<decltype(table)>;
  for (std::size_t col = 0; col < map.size(); ++col) {
    errors::Result<> r;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((map[col] == I ? (r = ScanCell(rows, row, col, out.*(std::get<I>(table).second)), 0) : 0),
       ...);
    }
    (std::make_index_sequence<n>{});
    if (!r) return r;
  }
  return {};
}

}  // namespace detail

// Fills out from the first row of rows; no row is ErrNoRows.
template <Record T>
errors::Result<> ScanOne(Rows& rows, T& out) {
  auto map = detail::MapColumns<T>(rows);
  if (!map) return std::unexpected(map.error());
  if (rows.Size() == 0) return std::unexpected(ErrNoRows);
  return detail::FillRow(rows, 0, *map, out);
}

// Appends one record per row to out.
template <Record T>
errors::Result<> ScanAll(Rows& rows, std::vector<T>& out) {
  auto map = detail::MapColumns<T>(rows);
  if (!map) return std::unexpected(map.error());
  out.reserve(out.size() + rows.Size());
  for (std::size_t r = 0; r < rows.Size(); ++r) {
    T rec{};
    if (auto ok = detail::FillRow(rows, r, *map, rec); !ok) return ok;
    out.push_back(std::move(rec));
  }
  return {};
}

// A destination list of records of any kind, for the query handle's SelectContext.
class ListDest {
 public:
  template <Record T>
  ListDest(std::vector<T>& out)  // NOLINT: implicit, so callers pass their vector
      : target_(&out),
        fill_([](void* t, Rows& rows) { return ScanAll(rows, *static_cast<std::vector<T>*>(t)); }) {
  }
  // Moves the texts out of rows.
  errors::Result<> Fill(Rows& rows) const { return fill_(target_, rows); }

 private:
  void* target_;
  errors::Result<> (*fill_)(void*, Rows&);
};

// A destination record of any kind, for the query handle's GetContext.
class RecordDest {
 public:
  template <Record T>
  RecordDest(T& out)  // NOLINT: implicit, so callers pass their record
      : target_(&out),
        fill_([](void* t, Rows& rows) { return ScanOne(rows, *static_cast<T*>(t)); }) {}
  // Moves the texts out of rows.
  errors::Result<> Fill(Rows& rows) const { return fill_(target_, rows); }

 private:
  void* target_;
  errors::Result<> (*fill_)(void*, Rows&);
};

// The single-row handle of QueryRowContext: the statement's error, or the no-rows error, is
// held back until Scan.
class Row {
 public:
  explicit Row(errors::Result<Rows> result) : result_(std::move(result)) {}

  // Scans the columns of the first row, in order, into the targets; their number must match.
  template <class... T>
  errors::Result<> Scan(T&... targets) {
    if (!result_) return std::unexpected(result_.error());
    Rows& rows = *result_;
    if (rows.Columns().size() != sizeof...(T)) {
      return std::unexpected(errors::New("sql: expected " + std::to_string(rows.Columns().size()) +
                                         " destination arguments in Scan, not " +
                                         std::to_string(sizeof...(T))));
    }
    if (rows.Size() == 0) return std::unexpected(ErrNoRows);
    errors::Result<> r;
    std::size_t col = 0;
    ((r ? (r = detail::ScanCell(rows, 0, col++, targets), 0) : 0), ...);
    return r;
  }

  [[nodiscard]] const errors::Result<Rows>& Result() const { return result_; }

 private:
  errors::Result<Rows> result_;
};

}  // namespace basekit::db
