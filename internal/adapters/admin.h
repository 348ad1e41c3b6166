// The services as the admin handlers use them: settings, auth, stores, transactions, cache, the
// change feed.
#pragma once

#include "basekit/cache/ttl_memory_cache/ttl_memory_cache.h"
#include "basekit/db/tx.h"
#include "internal/adapters/adapter.h"
#include "internal/repositories/repositories.h"
#include "internal/services/auth/auth.h"
#include "internal/services/config/config.h"
#include "internal/services/handler/admin/admin.h"
#include "internal/services/handler/admin/content.h"
#include "internal/services/handler/admin/media.h"

namespace adapters {

// Lets the admin handlers work against their own narrow interfaces while the real stores and
// services do the work. Each adapter keeps one reference to its service and passes arguments,
// results and errors through unchanged; the exception is SecureCookies, which derives its answer
// from the site URL. The adapters hold no state of their own, so caching, locking and validation
// are up to the services behind them. The services must outlive the adapters, since nothing here
// owns them.
template <>
class Adapter<admin::MediaStore> final : public admin::MediaStore {
 public:
  // A const reference also binds to a temporary, which would leave s_ dangling after construction,
  // so pass an object that lives on.
  explicit Adapter(const repositories::MediaRepository& s) : s_(s) {}
  errors::Result<std::vector<models::Media>> GetAll(const ctx::Context& c) const override {
    return s_.GetAll(c);
  }
  errors::Result<models::Media> GetInfoByID(const ctx::Context& c,
                                            std::uint64_t id) const override {
    return s_.GetInfoByID(c, id);
  }
  // Success carries a number here, whereas Delete below reports only success or an error.
  errors::Result<std::uint64_t> Add(const ctx::Context& c, const models::Media& m) const override {
    return s_.Add(c, m);
  }
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const override {
    return s_.Delete(c, id);
  }

 private:
  const repositories::MediaRepository& s_;
};

template <>
class Adapter<admin::ArticleSourceRepository> final : public admin::ArticleSourceRepository {
 public:
  explicit Adapter(const repositories::ArticleSourceRepository& s) : s_(s) {}
  errors::Result<models::ArticleSource> Get(const ctx::Context& c,
                                            std::uint64_t articleID) const override {
    return s_.Get(c, articleID);
  }
  // Get and Delete are keyed by the article's id, while Set receives no id beside src.
  errors::Result<> Set(const ctx::Context& c, const models::ArticleSource& src) const override {
    return s_.Set(c, src);
  }
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t articleID) const override {
    return s_.Delete(c, articleID);
  }

 private:
  const repositories::ArticleSourceRepository& s_;
};

template <>
class Adapter<admin::RedirectRepository> final : public admin::RedirectRepository {
 public:
  explicit Adapter(const repositories::RedirectRepository& s) : s_(s) {}
  // Both kind and id are needed to name a target. The string_view is handed on without a copy, so
  // its characters must stay valid for the whole call.
  errors::Result<std::vector<models::Redirect>> GetByTarget(const ctx::Context& c,
                                                            std::string_view kind,
                                                            std::uint64_t id) const override {
    return s_.GetByTarget(c, kind, id);
  }
  errors::Result<> Add(const ctx::Context& c, const models::Redirect& r) const override {
    return s_.Add(c, r);
  }
  // Picks redirects by kind, language and URL, where DeleteByTarget picks them by the target's
  // kind and id. Note that the language comes before the URL here, the reverse of
  // ArticleRepository's GetByURL.
  errors::Result<> DeleteURL(const ctx::Context& c, std::string_view kind,
                             models::LanguageID language, const std::string& url) const override {
    return s_.DeleteURL(c, kind, language, url);
  }
  errors::Result<> DeleteByTarget(const ctx::Context& c, std::string_view kind,
                                  std::uint64_t id) const override {
    return s_.DeleteByTarget(c, kind, id);
  }

 private:
  const repositories::RedirectRepository& s_;
};

template <>
class Adapter<admin::ConfigService> final : public admin::ConfigService {
 public:
  explicit Adapter(const config::Service& s) : s_(s) {}
  std::string JWTCookie() const override { return s_.JWTCookie(); }
  // Read from the same setting as the auth service's adapter in auth.h, so with one config service
  // behind both, the handlers and the token code see the same lifetime.
  std::chrono::nanoseconds JWTLifeTime() const override { return s_.JWTLifeTime(); }
  bool SecureCookies() const override { return s_.SiteURL().starts_with("https://"); }

 private:
  const config::Service& s_;
};

template <>
class Adapter<admin::AuthService> final : public admin::AuthService {
 public:
  explicit Adapter(const auth::Service& s) : s_(s) {}
  // Hashing can fail and says so through the Result; the check in IsCorrectPassword returns a bare
  // bool, so a caller cannot tell a mismatch from any other reason for false.
  errors::Result<std::string> GeneratePasswordHash(std::string_view password) const override {
    return s_.GeneratePasswordHash(password);
  }
  errors::Result<std::string> GenerateToken(const models::User& user) const override {
    return s_.GenerateToken(user);
  }
  // Takes the HTTP request context, not the ctx::Context that the stores take, and returns the map
  // by value with no error channel.
  value::Map GetClaims(const http::Ctx& c) const override { return s_.GetClaims(c); }
  // Both parameters have the same type, so swapped arguments would still compile; the plain
  // password goes first and the stored hash second.
  bool IsCorrectPassword(std::string_view password, std::string_view hash) const override {
    return s_.IsCorrectPassword(password, hash);
  }

 private:
  const auth::Service& s_;
};

template <>
class Adapter<admin::UserRepository> final : public admin::UserRepository {
 public:
  explicit Adapter(const repositories::UserRepository& s) : s_(s) {}
  errors::Result<models::User> Get(const ctx::Context& c,
                                   const std::string& username) const override {
    return s_.Get(c, username);
  }
  // The hash is forwarded as given. Nothing here hashes it, so the caller has to run the plain
  // password through AuthService's GeneratePasswordHash first.
  errors::Result<std::uint64_t> Add(const ctx::Context& c, const std::string& username,
                                    const std::string& passwordHash) const override {
    return s_.Add(c, username, passwordHash);
  }
  // Addresses the user by id, while Get looks one up by name; a caller that has only the name
  // needs Get first.
  errors::Result<> UpdatePassword(const ctx::Context& c, std::uint64_t id,
                                  const std::string& passwordHash) const override {
    return s_.UpdatePassword(c, id, passwordHash);
  }

 private:
  const repositories::UserRepository& s_;
};

template <>
class Adapter<admin::ArticleRepository> final : public admin::ArticleRepository {
 public:
  explicit Adapter(const repositories::ArticleRepository& s) : s_(s) {}
  errors::Result<std::vector<models::Article>> GetAll(const ctx::Context& c) const override {
    return s_.GetAll(c);
  }
  errors::Result<models::Article> GetByID(const ctx::Context& c, std::uint64_t id) const override {
    return s_.GetByID(c, id);
  }
  // An article is looked up by URL and language together, while the tag store's GetByURL takes the
  // URL alone.
  errors::Result<models::Article> GetByURL(const ctx::Context& c, const std::string& url,
                                           models::LanguageID language) const override {
    return s_.GetByURL(c, url, language);
  }
  errors::Result<std::uint64_t> Add(const ctx::Context& c,
                                    const models::Article& a) const override {
    return s_.Add(c, a);
  }
  // Receives no id beside the article, unlike Delete, and success carries no value, unlike Add.
  errors::Result<> Update(const ctx::Context& c, const models::Article& a) const override {
    return s_.Update(c, a);
  }
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const override {
    return s_.Delete(c, id);
  }

 private:
  const repositories::ArticleRepository& s_;
};

template <>
class Adapter<admin::TagRepository> final : public admin::TagRepository {
 public:
  explicit Adapter(const repositories::TagRepository& s) : s_(s) {}
  errors::Result<std::vector<models::Tag>> GetAll(const ctx::Context& c) const override {
    return s_.GetAll(c);
  }
  errors::Result<models::Tag> GetByID(const ctx::Context& c, std::uint64_t id) const override {
    return s_.GetByID(c, id);
  }
  errors::Result<models::Tag> GetByURL(const ctx::Context& c,
                                       const std::string& url) const override {
    return s_.GetByURL(c, url);
  }
  errors::Result<std::vector<models::Tag>> GetByArticleID(const ctx::Context& c,
                                                          std::uint64_t articleID) const override {
    return s_.GetByArticleID(c, articleID);
  }
  // The Result holds two separate answers: whether the query worked and whether the tag is used.
  // Testing the Result itself tells only the former, so check it for an error and then read the
  // bool inside.
  errors::Result<bool> IsUsed(const ctx::Context& c, std::uint64_t id) const override {
    return s_.IsUsed(c, id);
  }
  // Unlike the Add of articles and media, this one returns no number on success, so a caller that
  // needs the new tag's id must get it another way, such as GetByURL.
  errors::Result<> Add(const ctx::Context& c, const models::Tag& t) const override {
    return s_.Add(c, t);
  }
  errors::Result<> Update(const ctx::Context& c, const models::Tag& t) const override {
    return s_.Update(c, t);
  }
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t id) const override {
    return s_.Delete(c, id);
  }

 private:
  const repositories::TagRepository& s_;
};

template <>
class Adapter<admin::ArticleTagRepository> final : public admin::ArticleTagRepository {
 public:
  explicit Adapter(const repositories::ArticleTagRepository& s) : s_(s) {}
  // The whole list goes to the store in one call, and an empty list is passed on as well, not
  // filtered out here.
  errors::Result<> Add(const ctx::Context& c, std::uint64_t articleID,
                       const std::vector<std::uint64_t>& tagIDs) const override {
    return s_.Add(c, articleID, tagIDs);
  }
  errors::Result<> Delete(const ctx::Context& c, std::uint64_t articleID,
                          const std::vector<std::uint64_t>& tagIDs) const override {
    return s_.Delete(c, articleID, tagIDs);
  }
  // Needs no tag list, so a caller can clear an article's links without reading them first.
  errors::Result<> DeleteByArticleID(const ctx::Context& c,
                                     std::uint64_t articleID) const override {
    return s_.DeleteByArticleID(c, articleID);
  }

 private:
  const repositories::ArticleTagRepository& s_;
};

template <>
class Adapter<admin::TransactionManager> final : public admin::TransactionManager {
 public:
  explicit Adapter(const basekit::db::TxManager& s) : s_(s) {}
  // The work is handed on to the transaction manager, and its Result is the only thing that comes
  // back. This adapter adds no retry.
  errors::Result<> ReadCommitted(const ctx::Context& c, const admin::Work& work) const override {
    return s_.ReadCommitted(c, work);
  }

 private:
  const basekit::db::TxManager& s_;
};

template <>
class Adapter<admin::ChangeFeed> final : public admin::ChangeFeed {
 public:
  explicit Adapter(const basekit::changefeed::Writer& s) : s_(s) {}
  // The reader's adapter in changefeed.h drops the change's cacheKeys and passes its articleIDs
  // and tagIDs to the search. A key or id left out of the change is therefore not acted on there.
  errors::Result<> Append(const ctx::Context& c,
                          const basekit::changefeed::Change& change) const override {
    return s_.Append(c, change);
  }

 private:
  const basekit::changefeed::Writer& s_;
};

template <>
class Adapter<admin::CacheService> final : public admin::CacheService {
 public:
  // Takes a non-const reference because removing an entry changes the cache.
  explicit Adapter(basekit::cache::Cache& s) : s_(s) {}
  // Can be const although the cache changes: const covers the reference member, not the object it
  // refers to. Consumers hold a pointer to a const adapter, so the method has to be const.
  void Delete(std::string_view key) const override { s_.Delete(key); }

 private:
  basekit::cache::Cache& s_;
};

template <>
class Adapter<admin::TranslationRepository> final : public admin::TranslationRepository {
 public:
  explicit Adapter(const repositories::TranslationRepository& s) : s_(s) {}
  errors::Result<std::vector<models::Article>> GetTranslations(const ctx::Context& c,
                                                               std::uint64_t id) const override {
    return s_.GetTranslations(c, id);
  }
  // Link takes two article ids and Unlink just one, so undoing a link does not mean naming the
  // pair again.
  errors::Result<> Link(const ctx::Context& c, std::uint64_t a, std::uint64_t b) const override {
    return s_.Link(c, a, b);
  }
  errors::Result<> Unlink(const ctx::Context& c, std::uint64_t id) const override {
    return s_.Unlink(c, id);
  }

 private:
  const repositories::TranslationRepository& s_;
};

}  // namespace adapters
