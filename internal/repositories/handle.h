// What the stores need of the database handle: the four query operations. The handle of
// basekit/db offers them (the service provider adapts it); tests hand in fakes. The handle
// guards itself, so every operation is const.
#pragma once

#include <string_view>
#include <vector>

#include "basekit/db/scan.h"
#include "basekit/db/value.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/errors.h"
#include "platform/sqlb/sqlb.h"

namespace repositories {

class DB {
 public:
  virtual ~DB() = default;
  virtual errors::Result<basekit::db::Result> ExecContext(const ctx::Context& c,
                                                          std::string_view query,
                                                          const basekit::db::Args& args) const = 0;
  virtual errors::Result<> GetContext(const ctx::Context& c, basekit::db::RecordDest dest,
                                      std::string_view query,
                                      const basekit::db::Args& args) const = 0;
  virtual basekit::db::Row QueryRowContext(const ctx::Context& c, std::string_view query,
                                           const basekit::db::Args& args) const = 0;
  virtual errors::Result<> SelectContext(const ctx::Context& c, basekit::db::ListDest dest,
                                         std::string_view query,
                                         const basekit::db::Args& args) const = 0;
};

namespace detail {
// The builder's arguments as the handle binds them.
basekit::db::Args ToArgs(const std::vector<sqlb::Value>& values);
}  // namespace detail

}  // namespace repositories
