/*
 * Stores uploaded images in the media table, bytes included. Reads come in two kinds: GetByName
 * loads the bytes as well, while the info reads and the list leave them in the database. Both
 * kinds return the same record type, so a caller has to know which one it used.
 */
#include "internal/repositories/repositories.h"
#include "internal/repositories/run.h"

namespace repositories {

namespace {
// Without data, a record comes back with Data empty while Size still holds the stored length.
const std::vector<std::string> kInfoColumns = {"id",     "name", "content_type", "width",
                                               "height", "size", "sha256",       "created_at"};

std::vector<std::string> WithData() {
  // Extends a copy, so a column added to the info list is read here too.
  std::vector<std::string> all = kInfoColumns;
  all.emplace_back("data");
  return all;
}
}  // namespace

errors::Result<models::Media> MediaRepository::GetByName(const ctx::Context& c,
                                                         const std::string& name) const {
  return detail::Get<models::Media>(
      *db_, c,
      sqlb::Select(WithData()).From("media").Where(sqlb::Eq{{"name", name}}).Limit(1).ToSql());
}

// Suits requests that can be answered from the hash or the type alone.
errors::Result<models::Media> MediaRepository::GetInfoByName(const ctx::Context& c,
                                                             const std::string& name) const {
  return detail::Get<models::Media>(
      *db_, c,
      sqlb::Select(kInfoColumns).From("media").Where(sqlb::Eq{{"name", name}}).Limit(1).ToSql());
}

errors::Result<models::Media> MediaRepository::GetInfoByID(const ctx::Context& c,
                                                           std::uint64_t id) const {
  return detail::Get<models::Media>(
      *db_, c,
      sqlb::Select(kInfoColumns).From("media").Where(sqlb::Eq{{"id", id}}).Limit(1).ToSql());
}

errors::Result<std::vector<models::Media>> MediaRepository::GetAll(const ctx::Context& c) const {
  return detail::Select<models::Media>(
      *db_, c, sqlb::Select(kInfoColumns).From("media").OrderBy("id DESC").ToSql());
}

// Size and SHA256 are stored as given and not computed from Data here, so the caller must set them
// to match. The record's ID and CreatedAt are not written.
errors::Result<std::uint64_t> MediaRepository::Add(const ctx::Context& c,
                                                   const models::Media& m) const {
  // The same bytes have the same name: the stored row stays, and its id comes back.
  return detail::InsertReturningID(
      *db_, c,
      sqlb::Insert("media")
          .Columns({"name", "content_type", "width", "height", "size", "sha256", "data"})
          .Values({m.Name, m.ContentType, m.Width, m.Height, m.Size, m.SHA256, m.Data})
          .Suffix("ON DUPLICATE KEY UPDATE id = id RETURNING id")
          .ToSql());
}

errors::Result<> MediaRepository::Delete(const ctx::Context& c, std::uint64_t id) const {
  return detail::Exec(*db_, c, sqlb::Delete("media").Where(sqlb::Eq{{"id", id}}).ToSql());
}

std::shared_ptr<MediaRepository> InitMediaRepository(std::shared_ptr<const DB> db) {
  return std::make_shared<MediaRepository>(std::move(db));
}

}  // namespace repositories
