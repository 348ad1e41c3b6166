// Keeps the search index in step with the author: middleware on the admin routes that change
// articles and tags, which reads the touched articles anew once the change has been made (and
// committed). It runs after every POST whatever its outcome: indexing an unchanged article
// again costs little and cannot be wrong.
#pragma once

#include "internal/repositories/repositories.h"
#include "internal/services/sitesearch/sitesearch.h"
#include "platform/http/app.h"

namespace server {

// For "/article/edit/:id" and "/article/delete/:id".
http::Handler FollowArticle(sitesearch::Service& search);
// For "/article/add": the new article is found by the posted slug in its language (the posted
// "language" code when the form has one, else the default language).
http::Handler FollowAddedArticle(sitesearch::Service& search,
                                 const repositories::ArticleRepository& articles);
// For "/tag/edit/:id" and "/tag/delete/:id": the tag's articles, whose tag names changed.
http::Handler FollowTag(sitesearch::Service& search);

}  // namespace server
