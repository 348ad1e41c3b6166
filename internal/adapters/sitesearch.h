// The stores as the search service reads them.
#pragma once

#include <utility>
#include <vector>

#include "internal/adapters/adapter.h"
#include "internal/repositories/repositories.h"
#include "internal/services/sitesearch/sitesearch.h"

namespace adapters {

// Reads articles and tags; the articles of a tag are gathered over the given languages.
template <>
class Adapter<sitesearch::Articles> final : public sitesearch::Articles {
 public:
  // The stores are only referenced and must outlive the adapter, but the language list is moved in
  // and owned. It is const, so a language added later needs a new adapter.
  Adapter(const repositories::ArticleRepository& articles, const repositories::TagRepository& tags,
          std::vector<models::Language> languages)
      : articles_(articles), tags_(tags), languages_(std::move(languages)) {}
  // afterID and limit are forwarded so that the caller can read the articles in portions.
  errors::Result<std::vector<models::Article>> Active(const ctx::Context& c,
                                                      models::LanguageID language,
                                                      std::uint64_t afterID,
                                                      std::size_t limit) const override {
    return articles_.GetActiveAfter(c, language, afterID, limit);
  }
  errors::Result<models::Article> GetByID(const ctx::Context& c, std::uint64_t id) const override {
    return articles_.GetByID(c, id);
  }
  errors::Result<std::vector<models::Tag>> TagsOf(const ctx::Context& c,
                                                  std::uint64_t articleID) const override {
    return tags_.GetByArticleID(c, articleID);
  }
  // Asks once per language and joins the ids in that order: previews 5 and 8 for the first
  // language and 6 for the second give 5, 8, 6. Nothing is sorted or deduplicated, and an empty
  // language list gives an empty success.
  errors::Result<std::vector<std::uint64_t>> ArticlesOf(const ctx::Context& c,
                                                        std::uint64_t tagID) const override {
    std::vector<std::uint64_t> ids;
    for (const models::Language& l : languages_) {
      auto previews = articles_.GetPreviewByTagID(c, tagID, l.ID);
      // One failed language discards the ids gathered so far, so a partial list never passes for a
      // full one.
      if (!previews) return std::unexpected(previews.error());
      for (const models::ArticlePreview& a : *previews) ids.push_back(a.ID);
    }
    return ids;
  }

 private:
  const repositories::ArticleRepository& articles_;
  const repositories::TagRepository& tags_;
  const std::vector<models::Language> languages_;
};

}  // namespace adapters
