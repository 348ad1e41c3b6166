/*
 * Reads which schema migrations a database has recorded as applied. A count in information_schema
 * first tells whether the record table exists, and the migrations are selected only if it does.
 */
#include "internal/repositories/repositories.h"
#include "internal/repositories/run.h"

namespace repositories {

namespace {
// DATABASE() limits the count to the connection's current schema, so a table of the same name
// elsewhere on the server is not counted.
constexpr std::string_view kRecordExists =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
    "table_name = 'schema_migration'";
// A row without applied_at is a migration that failed part way: not applied.
constexpr std::string_view kApplied =
    "SELECT name FROM schema_migration WHERE applied_at IS NOT NULL ORDER BY version";
}  // namespace

errors::Result<std::vector<models::Migration>> MigrationRepository::GetApplied(
    const ctx::Context& c) const {
  std::int64_t tables = 0;
  if (auto r = db_->QueryRowContext(c, kRecordExists, {}).Scan(tables); !r) {
    return std::unexpected(errors::Wrap("query row", r.error()));
  }
  // Selecting from a missing table would be an error, so a database without the record returns
  // here with an empty list.
  if (tables == 0) return std::vector<models::Migration>{};
  return detail::Select<models::Migration>(*db_, c, kApplied, {});
}

std::shared_ptr<MigrationRepository> InitMigrationRepository(std::shared_ptr<const DB> db) {
  return std::make_shared<MigrationRepository>(std::move(db));
}

}  // namespace repositories
