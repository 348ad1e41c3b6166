// The services as the change feed's reader uses them: the page cache drops what another
// instance changed, through the same removal an admin change on this instance makes, and the
// search indexes read the changed articles anew. After a gap in the feed both start afresh.
#pragma once

#include "basekit/cache/ttl_memory_cache/ttl_memory_cache.h"
#include "basekit/changefeed/changefeed.h"
#include "internal/adapters/adapter.h"
#include "internal/services/sitesearch/sitesearch.h"

namespace adapters {

template <>
class Adapter<basekit::changefeed::Consumer> final : public basekit::changefeed::Consumer {
 public:
  Adapter(basekit::cache::Cache& cache, sitesearch::Service& search)
      : cache_(cache), search_(search) {}
  void OnChange(const basekit::changefeed::Change& change) const override {
    for (const auto& key : change.cacheKeys) cache_.Delete(key);
    search_.Follow(change.articleIDs, change.tagIDs);
  }
  // Whatever was missed may be on any page and in any article.
  void OnReset() const override {
    cache_.Clear();
    search_.Resync();
  }

 private:
  basekit::cache::Cache& cache_;
  sitesearch::Service& search_;
};

}  // namespace adapters
