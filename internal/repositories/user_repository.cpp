/*
 * Stores user accounts and reads the list of site languages. Statements come from the query
 * builder and run through the shared helpers, which report a failed build or run by its step name.
 * The user operations share one quoted table name.
 */
#include "internal/repositories/repositories.h"
#include "internal/repositories/run.h"

namespace repositories {

namespace {
// Always the double-quoted identifier: the session reads double quotes as names.
constexpr const char* kUserTable = "\"user\"";
}  // namespace

// An unknown username comes back as an error matching ErrNoRows. The returned user includes the
// stored password value.
errors::Result<models::User> UserRepository::Get(const ctx::Context& c,
                                                 const std::string& username) const {
  return detail::Get<models::User>(
      *db_, c,
      sqlb::Select({"id", "username", "password", "created_at", "updated_at"})
          .From(kUserTable)
          .Where(sqlb::Eq{{"username", username}})
          .ToSql());
}

// The password must already be hashed: the string is stored exactly as given. The suffix makes the
// insert return the id that the helper scans.
errors::Result<std::uint64_t> UserRepository::Add(const ctx::Context& c,
                                                  const std::string& username,
                                                  const std::string& passwordHash) const {
  return detail::InsertReturningID(*db_, c,
                                   sqlb::Insert(kUserTable)
                                       .Columns({"username", "password"})
                                       .Values({username, passwordHash})
                                       .Suffix("RETURNING id")
                                       .ToSql());
}

errors::Result<> UserRepository::UpdatePassword(const ctx::Context& c, std::uint64_t id,
                                                const std::string& passwordHash) const {
  return detail::Exec(*db_, c,
                      sqlb::Update(kUserTable)
                          .Set("password", passwordHash)
                          .Set("updated_at", sqlb::Expr{"NOW()"})
                          .Where(sqlb::Eq{{"id", id}})
                          .ToSql());
}

// No ordering is requested, so callers must not rely on the order of the languages.
errors::Result<std::vector<models::Language>> LanguageRepository::GetAll(
    const ctx::Context& c) const {
  return detail::Select<models::Language>(
      *db_, c, sqlb::Select({"id", "url", "title", "is_default"}).From("language").ToSql());
}

std::shared_ptr<UserRepository> InitUserRepository(std::shared_ptr<const DB> db) {
  return std::make_shared<UserRepository>(std::move(db));
}

std::shared_ptr<LanguageRepository> InitLanguageRepository(std::shared_ptr<const DB> db) {
  return std::make_shared<LanguageRepository>(std::move(db));
}

}  // namespace repositories
