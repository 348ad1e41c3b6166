// The database handle as the stores use it.
#pragma once

#include "basekit/db/db.h"
#include "internal/adapters/adapter.h"
#include "internal/repositories/handle.h"

namespace adapters {

// Puts the database handle behind the interface the stores use, so they depend only on the four
// calls listed here. Query text and arguments travel separately and unchanged, and the handle is
// referenced, not owned, so it must outlive the adapter.
template <>
class Adapter<repositories::DB> final : public repositories::DB {
 public:
  explicit Adapter(basekit::db::DB& s) : s_(s) {}
  errors::Result<basekit::db::Result> ExecContext(const ctx::Context& c, std::string_view query,
                                                  const basekit::db::Args& args) const override {
    return s_.ExecContext(c, query, args);
  }
  errors::Result<> GetContext(const ctx::Context& c, basekit::db::RecordDest dest,
                              std::string_view query,
                              const basekit::db::Args& args) const override {
    return s_.GetContext(c, dest, query, args);
  }
  // Returns a Row with no errors::Result around it, so unlike the other three calls its signature
  // gives the caller no error to test before using the row.
  basekit::db::Row QueryRowContext(const ctx::Context& c, std::string_view query,
                                   const basekit::db::Args& args) const override {
    return s_.QueryRowContext(c, query, args);
  }
  errors::Result<> SelectContext(const ctx::Context& c, basekit::db::ListDest dest,
                                 std::string_view query,
                                 const basekit::db::Args& args) const override {
    return s_.SelectContext(c, dest, query, args);
  }

 private:
  basekit::db::DB& s_;
};

}  // namespace adapters
