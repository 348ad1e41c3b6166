// The blog's search: one index per language of every active article (title, preview, text,
// tags, meta keywords), built from the database in the background at start-up and kept current
// by the admin changes this instance makes and the article ids the change feed names.
//
//   auto s = sitesearch::Service::Open(settings, languages, articles);
//   (*s)->Start();                              // builds; Search answers ErrNotReady until done
//   (*s)->Search("ru", "соединения", 1);
//   (*s)->ArticlesChanged(ctx, {id});           // after an admin save, delete or a feed row
//   (*s)->Resync();                             // changes may have been missed: read all again
//
// Results are cached in a bounded cache of their own (never the page cache), emptied by every
// change to the index, so a flood of distinct queries costs at most its bound in memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/models/models.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/errors.h"
#include "platform/fiber/blocking.h"
#include "platform/search/search.h"

namespace sitesearch {

// What the service reads of the stores.
class Articles {
 public:
  virtual ~Articles() = default;
  // The active articles of the language with ids above afterID, by id, at most limit.
  virtual errors::Result<std::vector<models::Article>> Active(const ctx::Context& c,
                                                              models::LanguageID language,
                                                              std::uint64_t afterID,
                                                              std::size_t limit) const = 0;
  // A missing article is basekit::db::ErrNoRows, possibly wrapped.
  virtual errors::Result<models::Article> GetByID(const ctx::Context& c,
                                                  std::uint64_t id) const = 0;
  virtual errors::Result<std::vector<models::Tag>> TagsOf(const ctx::Context& c,
                                                          std::uint64_t articleID) const = 0;
  // The ids of the active articles of any language linked to the tag.
  virtual errors::Result<std::vector<std::uint64_t>> ArticlesOf(const ctx::Context& c,
                                                                std::uint64_t tagID) const = 0;
};

struct Settings {
  // Empty: the indexes live in memory. Else one directory per language below it.
  std::filesystem::path dir;
  // Results pages kept; 0 keeps none.
  std::size_t cacheEntries = 1000;
  // Articles read from the database at a time while building, which bounds what a build holds.
  std::size_t buildBatch = 200;
  // Searches and changes asked from fibers run on this many threads of the service's own; 0:
  // one per processor the process may run on.
  std::size_t threads = 0;
  search::Limits limits;
};

// Hits shown on one results page.
constexpr std::size_t kPageSize = 10;

struct Hit {
  std::string url;  // the article's slug
  search::Marked title;
  search::Marked snippet;
  models::Time publishTime{};
  std::vector<models::Tag> tags;
};

struct Page {
  std::vector<Hit> hits;
  std::size_t total = 0;  // exact up to the result cap, an estimate past it
  bool more = false;      // a next page exists
};

// The index is still being built.
extern const errors::Error ErrNotReady;

class Service {
 public:
  // Opens one index per language; fails when a directory cannot be made or is in use.
  static errors::Result<std::unique_ptr<Service>> Open(
      const Settings& settings, const std::vector<models::Language>& languages,
      std::shared_ptr<const Articles> articles);
  // Stops the build if it is still running.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Builds the indexes from the database on a thread of its own, trying again with growing
  // pauses while the database fails; changes named meanwhile are applied after it.
  void Start();
  [[nodiscard]] bool Ready() const { return ready_.load(std::memory_order_acquire); }
  // Builds the indexes again from the database, on the same thread, when changes may have been
  // missed. Searches keep answering from the indexes meanwhile; changes named meanwhile are
  // applied at once and once more after it. Asked during a build, another build follows it.
  void Resync();
  // Builds finished so far: the first and each resync.
  [[nodiscard]] std::uint64_t Builds() const { return builds_.load(std::memory_order_acquire); }

  // Page number page (from 1) of the hits of query in lang. ErrNotReady before the build ends,
  // search::ErrQueryTooLong and search::ErrTooManyWords for queries past the limits.
  [[nodiscard]] errors::Result<std::shared_ptr<const Page>> Search(const std::string& lang,
                                                                   const std::string& query,
                                                                   std::size_t page) const;

  // Reads these articles anew and indexes them as they are now: an active article is put in
  // its language's index, a deactivated or deleted one removed.
  errors::Result<> ArticlesChanged(const ctx::Context& c, std::span<const std::uint64_t> ids);
  // Reindexes the articles linked to the tag (after a rename or a deletion).
  errors::Result<> TagChanged(const ctx::Context& c, std::uint64_t tagID);
  // Follows a change another instance made, as the change feed names it: the articles and the
  // articles of the tags are read anew. When that fails (the failure is logged) the indexes are
  // read again in whole with Resync, which keeps trying until the database answers: the feed
  // will not name those ids again.
  void Follow(std::span<const std::uint64_t> articleIDs, std::span<const std::uint64_t> tagIDs);

  [[nodiscard]] const search::Limits& limits() const { return settings_.limits; }
  // Pages in the results cache now.
  [[nodiscard]] std::size_t CachedPages() const;

 private:
  Service(Settings settings, std::shared_ptr<const Articles> articles);

  void run(const std::stop_token& stop);
  errors::Result<> build(const ctx::Context& c);
  errors::Result<> build(const ctx::Context& c, models::LanguageID language,
                         search::Index& index) const;
  errors::Result<> articlesChanged(const ctx::Context& c, std::span<const std::uint64_t> ids);
  errors::Result<> reindex(const ctx::Context& c, std::span<const std::uint64_t> ids);
  errors::Result<search::Document> document(const ctx::Context& c, const models::Article& a) const;
  search::Index* indexOf(models::LanguageID language) const;
  void forget() const;

  Settings settings_;
  std::shared_ptr<const Articles> articles_;
  std::map<std::string, std::unique_ptr<search::Index>> byCode_;
  std::map<models::LanguageID, search::Index*> byID_;

  // Changes run one at a time, so two saves of one article never index out of order. Before
  // the first build ends they are only remembered; during a later build they are applied and
  // remembered, since the build may write back what it read before them.
  std::mutex changeMu_;
  bool built_ = false;
  bool building_ = true;
  bool resyncAsked_ = false;
  std::condition_variable_any wake_;
  std::vector<std::uint64_t> pending_;
  std::atomic<bool> ready_ = false;
  std::atomic<std::uint64_t> builds_ = 0;

  struct Cache;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<fiber::BlockingPool> threads_;
  std::jthread builder_;
};

}  // namespace sitesearch
