// Adapters from concrete services to the interfaces of content.h. Each forwards to an object of
// any type with the same operations (the stores, the transaction manager, the page cache), which
// it refers to and must not outlive.
#pragma once

#include "internal/services/handler/admin/content.h"

namespace admin {

// Lets the admin handlers work with concrete stores through virtual interfaces, without the stores
// inheriting from them. A call on the interface goes to the adapter, which passes the same
// arguments to the object it refers to and returns that object's result unchanged, errors
// included. The adapters hold no state besides that reference, so the object behind it must stay
// alive as long as the adapter is used. The fit is checked at compile time: a type that lacks an
// operation fails to build once an adapter for it is created.
template <class R>
class ArticlesOver final : public ArticleRepository {
 public:
  explicit ArticlesOver(const R& r) : r_(r) {}
  Result<std::vector<models::Article>> GetAll(const ctx::Context& c) const override {
    return r_.GetAll(c);
  }
  Result<models::Article> GetByID(const ctx::Context& c, std::uint64_t id) const override {
    return r_.GetByID(c, id);
  }
  Result<models::Article> GetByURL(const ctx::Context& c, const std::string& url,
                                   models::LanguageID language) const override {
    return r_.GetByURL(c, url, language);
  }
  Result<std::uint64_t> Add(const ctx::Context& c, const models::Article& a) const override {
    return r_.Add(c, a);
  }
  Result<void> Update(const ctx::Context& c, const models::Article& a) const override {
    return r_.Update(c, a);
  }
  Result<void> Delete(const ctx::Context& c, std::uint64_t id) const override {
    return r_.Delete(c, id);
  }

 private:
  // A const reference, so the operations of R must be const. It copies nothing and extends no
  // lifetime: an adapter made over a temporary would dangle.
  const R& r_;
};

// Follows the same pattern for tags. IsUsed gives a yes or no inside a Result, so a failed lookup
// stays distinct from "not used".
template <class R>
class TagsOver final : public TagRepository {
 public:
  explicit TagsOver(const R& r) : r_(r) {}
  Result<std::vector<models::Tag>> GetAll(const ctx::Context& c) const override {
    return r_.GetAll(c);
  }
  Result<models::Tag> GetByID(const ctx::Context& c, std::uint64_t id) const override {
    return r_.GetByID(c, id);
  }
  Result<models::Tag> GetByURL(const ctx::Context& c, const std::string& url) const override {
    return r_.GetByURL(c, url);
  }
  Result<std::vector<models::Tag>> GetByArticleID(const ctx::Context& c,
                                                  std::uint64_t articleID) const override {
    return r_.GetByArticleID(c, articleID);
  }
  Result<bool> IsUsed(const ctx::Context& c, std::uint64_t id) const override {
    return r_.IsUsed(c, id);
  }
  Result<void> Add(const ctx::Context& c, const models::Tag& t) const override {
    return r_.Add(c, t);
  }
  Result<void> Update(const ctx::Context& c, const models::Tag& t) const override {
    return r_.Update(c, t);
  }
  Result<void> Delete(const ctx::Context& c, std::uint64_t id) const override {
    return r_.Delete(c, id);
  }

 private:
  const R& r_;
};

template <class R>
class LinksOver final : public ArticleTagRepository {
 public:
  explicit LinksOver(const R& r) : r_(r) {}
  // tagIDs goes on as it came, an empty list included; what that means is up to R.
  Result<void> Add(const ctx::Context& c, std::uint64_t articleID,
                   const std::vector<std::uint64_t>& tagIDs) const override {
    return r_.Add(c, articleID, tagIDs);
  }
  Result<void> Delete(const ctx::Context& c, std::uint64_t articleID,
                      const std::vector<std::uint64_t>& tagIDs) const override {
    return r_.Delete(c, articleID, tagIDs);
  }
  Result<void> DeleteByArticleID(const ctx::Context& c, std::uint64_t articleID) const override {
    return r_.DeleteByArticleID(c, articleID);
  }

 private:
  const R& r_;
};

template <class T>
class TransactionsOver final : public TransactionManager {
 public:
  explicit TransactionsOver(const T& t) : t_(t) {}
  // The work is handed over rather than run here, so t_ decides when it runs and which context it
  // gets; the work must use that context for its store calls to belong to the transaction.
  Result<void> ReadCommitted(const ctx::Context& c, const Work& work) const override {
    return t_.ReadCommitted(c, work);
  }

 private:
  const T& t_;
};

// The cache guards itself, so deleting through a const adapter is safe.
template <class C>
class CacheOver final : public CacheService {
 public:
  explicit CacheOver(C& cache) : c_(cache) {}
  void Delete(std::string_view key) const override { c_.Delete(key); }

 private:
  // Not const, unlike the references above: the const Delete may still call a C::Delete that is
  // not const, because constness does not pass through a reference member.
  C& c_;
};

}  // namespace admin
