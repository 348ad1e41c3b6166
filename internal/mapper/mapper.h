// Stored records to view records and admin forms, and admin forms back to stored records.
//
// Optional texts: an absent stored value becomes "" in a view or form, and "" in a form becomes
// absent in the stored record. Dates are written in the page's language (views) or as YYYY-MM-DD
// (the article form).
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "internal/dto/dto.h"
#include "internal/models/models.h"
#include "platform/errors/errors.h"

namespace mapper {

std::vector<dto::ArticlePreview> ToArticlesPreview(std::string_view lang,
                                                   const std::vector<models::ArticlePreview>& list);
dto::Article ToArticle(std::string_view lang, const models::Article& article);
std::vector<dto::Article> ToArticlesList(std::string_view lang,
                                         const std::vector<models::Article>& list);
std::vector<dto::Tag> ToTagsList(const std::vector<models::Tag>& list);

// The edit form of article: its tags marked active, Tags left empty.
models::ArticleForm ToArticleForm(const std::vector<models::Tag>& tags,
                                  const models::Article& article);
// Fails with the date reader's error when PublishTime is no valid YYYY-MM-DD date. Language is
// left at zero; the tag lists are not carried.
errors::Result<models::Article> ToArticleModel(const models::ArticleForm& form);
models::Tag ToTagModel(const models::TagForm& form);

}  // namespace mapper
