// What the stores need of the database handle: the four query operations. The handle of
// basekit/db offers them; DBOver adapts it (or any type with the same operations) to this
// interface, and tests hand in fakes.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "basekit/db/scan.h"
#include "basekit/db/value.h"
#include "internal/helpers/errors/errors.h"
#include "platform/ctx/ctx.h"
#include "platform/sqlb/sqlb.h"

namespace repositories {

class DB {
 public:
  virtual ~DB() = default;
  virtual std::expected<basekit::db::Result, errors::Error> ExecContext(
      const ctx::Context& c, std::string_view query, const basekit::db::Args& args) = 0;
  virtual std::expected<void, errors::Error> GetContext(const ctx::Context& c,
                                                        basekit::db::RecordDest dest,
                                                        std::string_view query,
                                                        const basekit::db::Args& args) = 0;
  virtual basekit::db::Row QueryRowContext(const ctx::Context& c, std::string_view query,
                                           const basekit::db::Args& args) = 0;
  virtual std::expected<void, errors::Error> SelectContext(const ctx::Context& c,
                                                           basekit::db::ListDest dest,
                                                           std::string_view query,
                                                           const basekit::db::Args& args) = 0;
};

// Forwards the interface to a handle of type H held by shared pointer.
template <class H>
class DBOver final : public DB {
 public:
  explicit DBOver(std::shared_ptr<H> h) : h_(std::move(h)) {}
  std::expected<basekit::db::Result, errors::Error> ExecContext(
      const ctx::Context& c, std::string_view query, const basekit::db::Args& args) override {
    return h_->ExecContext(c, query, args);
  }
  std::expected<void, errors::Error> GetContext(const ctx::Context& c, basekit::db::RecordDest dest,
                                                std::string_view query,
                                                const basekit::db::Args& args) override {
    return h_->GetContext(c, dest, query, args);
  }
  basekit::db::Row QueryRowContext(const ctx::Context& c, std::string_view query,
                                   const basekit::db::Args& args) override {
    return h_->QueryRowContext(c, query, args);
  }
  std::expected<void, errors::Error> SelectContext(const ctx::Context& c,
                                                   basekit::db::ListDest dest,
                                                   std::string_view query,
                                                   const basekit::db::Args& args) override {
    return h_->SelectContext(c, dest, query, args);
  }

 private:
  std::shared_ptr<H> h_;
};

namespace detail {
// The builder's arguments as the handle binds them.
basekit::db::Args ToArgs(const std::vector<sqlb::Value>& values);
}  // namespace detail

}  // namespace repositories
