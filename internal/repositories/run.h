// The steps every store operation shares (internal to the stores): build, run, wrap the failure
// with the step's name.
#pragma once

#include <string_view>
#include <vector>

#include "internal/repositories/handle.h"

namespace repositories::detail {

// Takes finished text and bound arguments, so a constant query can skip the builder. Rows gather
// in a local vector that is returned only on success, so a failed read hands back no partial list.
// If nothing is appended, the result is an empty vector and not an error.
template <class T>
errors::Result<std::vector<T>> Select(const DB& db, const ctx::Context& c, std::string_view text,
                                      const basekit::db::Args& args) {
  std::vector<T> out;
  if (auto r = db.SelectContext(c, out, text, args); !r) {
    return std::unexpected(errors::Wrap("select", r.error()));
  }
  return out;
}

// A build failure returns before the database is touched. Otherwise the overload above runs the
// query and adds the "select" prefix, so each failure is wrapped once.
template <class T>
errors::Result<std::vector<T>> Select(const DB& db, const ctx::Context& c,
                                      const sqlb::Built& built) {
  if (!built) return std::unexpected(errors::Wrap("build query", built.error()));
  return Select<T>(db, c, built->text, ToArgs(built->args));
}

template <class T>
errors::Result<T> Get(const DB& db, const ctx::Context& c, const sqlb::Built& built) {
  if (!built) return std::unexpected(errors::Wrap("build query", built.error()));
  // A failed read, a missing row included, returns the wrapped error and never this blank value.
  T out{};
  if (auto r = db.GetContext(c, out, built->text, ToArgs(built->args)); !r) {
    return std::unexpected(errors::Wrap("get", r.error()));
  }
  return out;
}

// Drops the execution result, so a caller can't tell an update that matched no row from one that
// changed something.
inline errors::Result<> Exec(const DB& db, const ctx::Context& c, const sqlb::Built& built) {
  if (!built) return std::unexpected(errors::Wrap("build query", built.error()));
  if (auto r = db.ExecContext(c, built->text, ToArgs(built->args)); !r) {
    return std::unexpected(errors::Wrap("exec", r.error()));
  }
  return {};
}

// Runs an insert that returns the new row's id.
inline errors::Result<std::uint64_t> InsertReturningID(const DB& db, const ctx::Context& c,
                                                       const sqlb::Built& built) {
  if (!built) return std::unexpected(errors::Wrap("build query", built.error()));
  std::uint64_t id = 0;
  // The statement must return one id column, for example through RETURNING id. A failed query also
  // surfaces here, through Scan.
  if (auto r = db.QueryRowContext(c, built->text, ToArgs(built->args)).Scan(id); !r) {
    return std::unexpected(errors::Wrap("query row", r.error()));
  }
  return id;
}

}  // namespace repositories::detail
