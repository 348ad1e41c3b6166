// The services as the change feed's reader uses them: the page cache drops what another
// instance changed, through the same removal an admin change on this instance makes.
#pragma once

#include "basekit/cache/ttl_memory_cache/ttl_memory_cache.h"
#include "basekit/changefeed/changefeed.h"
#include "internal/adapters/adapter.h"

namespace adapters {

template <>
class Adapter<basekit::changefeed::Consumer> final : public basekit::changefeed::Consumer {
 public:
  explicit Adapter(basekit::cache::Cache& s) : s_(s) {}
  void OnChange(const basekit::changefeed::Change& change) const override {
    for (const auto& key : change.cacheKeys) s_.Delete(key);
  }
  // Whatever was missed may be on any page.
  void OnReset() const override { s_.Clear(); }

 private:
  basekit::cache::Cache& s_;
};

}  // namespace adapters
