/*
 * Keeps one index per language in step with the article store and answers searches through a cache
 * of result pages. A background thread builds the indexes, then sleeps until a resync is asked.
 * Changes reindex single articles under changeMu_, which also guards the flags that tell a change
 * whether to apply itself now, wait for the end of the build, or both. Searches do not take that
 * mutex: they check the ready flag, then the cache, then query the index on the service's own
 * threads. A finished build or reindexing empties the cache, whose generation number keeps out
 * pages computed earlier.
 */
#include "internal/services/sitesearch/sitesearch.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <list>
#include <optional>
#include <unordered_map>

#include "basekit/db/scan.h"
#include "basekit/logger/logger.h"
#include "platform/ascii/ascii.h"
#include "platform/fiber/blocking.h"

namespace sitesearch {

const errors::Error ErrNotReady = errors::New("search: the index is being built");

namespace {

using Clock = std::chrono::steady_clock;

// What a hit shows besides its text, kept with the document: the slug, the publish time in
// microseconds, then each tag's id, name and slug, every field as its decimal length, ":" and its
// bytes. Read back for every hit shown, so reading it must cost next to nothing.
void putField(std::string& out, std::string_view field) {
  // The length counts bytes, not letters, and lets a field hold any byte: the tag name "C++ 20:3"
  // is written as "8:C++ 20:3" and its own colon ends nothing.
  out.append(std::to_string(field.size())).append(1, ':').append(field);
}

// The next field of in, which it leaves behind; nothing when in holds no whole field.
std::optional<std::string_view> takeField(std::string_view& in) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), n);
  const std::size_t head = static_cast<std::size_t>(end - in.data());
  // For "3:a-1" n is 3 and head is 1, and 5 - 1 - 1 = 3 bytes are left, so the field is "a-1". The
  // end is tested before *end is read, and n is compared with what is left rather than added to
  // head, so a huge length cannot overflow.
  if (ec != std::errc() || head == in.size() || *end != ':' || n > in.size() - head - 1) {
    return std::nullopt;
  }
  const std::string_view field = in.substr(head + 1, n);
  in.remove_prefix(head + 1 + n);
  return field;
}

template <class N>
bool number(std::optional<std::string_view> field, N& out) {
  if (!field) return false;
  const auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), out);
  // The whole field must be digits: "12x" parses as 12 but stops before the end, so it is refused.
  return ec == std::errc() && end == field->data() + field->size();
}

std::string encodeData(const models::Article& a, const std::vector<models::Tag>& tags) {
  std::string out;
  putField(out, a.URL);
  putField(out, std::to_string(a.PublishTime.time_since_epoch().count()));
  for (const models::Tag& t : tags) {
    putField(out, std::to_string(t.ID));
    putField(out, t.Tag);
    putField(out, t.URL);
  }
  return out;
}

// Data that does not read back (none of this program's writing) shows as far as it reads.
Hit decodeHit(search::Hit h) {
  Hit out;
  out.title = std::move(h.title);
  out.snippet = std::move(h.snippet);
  // The fields taken below are views into h.data, which lives until the return; that is why they
  // are copied into out.
  std::string_view in = h.data;
  const auto url = takeField(in);
  if (!url) return out;
  out.url = *url;
  std::int64_t micros = 0;
  if (!number(takeField(in), micros)) return out;
  out.publishTime = models::Time(std::chrono::microseconds(micros));
  while (!in.empty()) {
    models::Tag t;
    if (!number(takeField(in), t.ID)) break;
    // Name and slug are taken in statements of their own because each call moves in forward; a tag
    // cut short is dropped whole.
    const auto name = takeField(in);
    const auto slug = takeField(in);
    if (!name || !slug) break;
    t.Tag = *name;
    t.URL = *slug;
    out.tags.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Results pages by language, page and query, least recently used first out. A page computed
// before a change is not stored after it.
struct Service::Cache {
  explicit Cache(std::size_t cap) : capacity(cap) {}

  std::shared_ptr<const Page> Get(const std::string& key) {
    const std::lock_guard lock(mu);
    const auto it = index.find(key);
    if (it == index.end()) return nullptr;
    // splice moves the node without invalidating iterators, so the one kept in index stays right.
    // The page is shared, so a caller may go on using it after it is dropped from the cache.
    order.splice(order.begin(), order, it->second);
    return it->second->second;
  }

  void Put(const std::string& key, std::shared_ptr<const Page> page, std::uint64_t asOf) {
    const std::lock_guard lock(mu);
    // Two searches may compute the same page at once; the first to arrive is kept. A generation
    // that has moved on means the indexes changed after the search began, so its page is dropped.
    if (capacity == 0 || asOf != generation || index.contains(key)) return;
    order.emplace_front(key, std::move(page));
    index.emplace(key, order.begin());
    if (order.size() > capacity) {
      // One page came in, so one going out restores the bound. The index entry goes first, since
      // its key is read from the list node.
      index.erase(order.back().first);
      order.pop_back();
    }
  }

  std::uint64_t Generation() {
    const std::lock_guard lock(mu);
    return generation;
  }

  void Clear() {
    const std::lock_guard lock(mu);
    // Raising the number under the same lock as the emptying means a search still running cannot
    // put its old page back.
    ++generation;
    index.clear();
    order.clear();
  }

  std::size_t Size() {
    const std::lock_guard lock(mu);
    return order.size();
  }

  const std::size_t capacity;
  std::mutex mu;
  std::uint64_t generation = 0;
  // Most recently used at the front; index holds an iterator to each node, so both change together
  // under mu.
  std::list<std::pair<std::string, std::shared_ptr<const Page>>> order;
  std::unordered_map<std::string, decltype(order)::iterator> index;
};

Service::Service(Settings settings, std::shared_ptr<const Articles> articles)
    : settings_(std::move(settings)),
      articles_(std::move(articles)),
      cache_(std::make_unique<Cache>(settings_.cacheEntries)),
      threads_(std::make_unique<fiber::BlockingPool>(
          settings_.threads != 0 ? settings_.threads : fiber::Processors())) {}

// Defined here, where Cache is a complete type. builder_ is the last member, so it is destroyed
// first: its jthread asks for a stop and joins before the indexes and mutexes it uses go away.
Service::~Service() = default;

errors::Result<std::unique_ptr<Service>> Service::Open(
    const Settings& settings, const std::vector<models::Language>& languages,
    std::shared_ptr<const Articles> articles) {
  std::unique_ptr<Service> s(new Service(settings, std::move(articles)));
  for (const models::Language& l : languages) {
    // The lower-case code is both the directory name and the key Search looks up: a language
    // stored as "EN" is found as "en".
    const std::string code = ascii::ToLower(l.URL);
    search::Options o;
    o.limits = settings.limits;
    if (!settings.dir.empty()) o.dir = settings.dir / code;
    auto index = search::Index::Open(o);
    if (!index) return std::unexpected(index.error());
    // The plain pointer is taken before the move; it stays valid because moving a unique_ptr
    // leaves the index where it is.
    s->byID_[l.ID] = index->get();
    s->byCode_[code] = std::move(*index);
  }
  return s;
}

void Service::Start() {
  builder_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

void Service::Resync() {
  {
    const std::lock_guard lock(changeMu_);
    // A flag, not a count: several requests before the next build starts are met by one build.
    resyncAsked_ = true;
  }
  wake_.notify_all();
}

// Each turn of the outer loop is one build with its retries, then the remembered changes, then a
// sleep until the next resync. changeMu_ is free while the build reads and is taken only to finish
// it.
void Service::run(const std::stop_token& stop) {
  const ctx::Context c = ctx::Background();
  while (true) {
    const auto started = Clock::now();
    auto pause = std::chrono::seconds(1);
    while (true) {
      auto built = build(c);
      if (built) break;
      basekit::logger::Errorf(c, "search index: can't build it, trying again in %ds: %s",
                              static_cast<int>(pause.count()), built.error().Message());
      // A sleep that a stop cuts short: the condition is never true, so only the timeout or the
      // stop ends it. The pauses run 1, 2, 4, 8, 16 and then 30 seconds.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, pause, [] { return false; });
      if (stop.stop_requested()) return;
      pause = std::min(pause * 2, std::chrono::seconds(30));
    }
    std::unique_lock lock(changeMu_);
    // The build may have written rows it read before these changes, so the articles are read
    // again. This comes before ready_ is set, so the first searches already see them.
    if (auto r = reindex(c, pending_); !r) {
      basekit::logger::Error(c, "search index: " + r.error().Message());
    }
    pending_.clear();
    const bool first = !built_;
    built_ = true;
    building_ = false;
    ready_.store(true, std::memory_order_release);
    builds_.fetch_add(1, std::memory_order_release);
    std::size_t docs = 0;
    for (const auto& [code, index] : byCode_) docs += index->Size();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    basekit::logger::Info(
        c, std::string(first ? "search index ready: " : "search index read again: ") +
               std::to_string(docs) + " articles in " + std::to_string(ms) + " ms");
    // Waiting releases changeMu_, which lets changes through. A resync asked during the build has
    // already set the flag, so the wait returns at once and another build follows.
    wake_.wait(lock, stop, [this] { return resyncAsked_; });
    if (stop.stop_requested()) return;
    // Both flags change under the lock and before the build reads anything: a later request sets
    // resyncAsked_ anew, and a later change finds building_ true and is remembered.
    resyncAsked_ = false;
    building_ = true;
  }
}

errors::Result<search::Document> Service::document(const ctx::Context& c,
                                                   const models::Article& a) const {
  auto tags = articles_->TagsOf(c, a.ID);
  if (!tags) return std::unexpected(tags.error());
  search::Document d;
  d.id = a.ID;
  d.title = a.Title;
  d.preview = a.PreviewText.value_or("");
  d.html = a.Text;
  for (const models::Tag& t : *tags) d.tags.push_back(t.Tag);
  d.keywords = a.MetaKeywords.value_or("");
  // d.tags holds only the names, for searching; the ids and slugs a hit shows travel in data.
  d.data = encodeData(a, *tags);
  return d;
}

search::Index* Service::indexOf(models::LanguageID language) const {
  const auto it = byID_.find(language);
  return it == byID_.end() ? nullptr : it->second;
}

errors::Result<> Service::build(const ctx::Context& c) {
  // The languages' indexes share nothing: each is built on a thread of its own.
  std::vector<errors::Result<>> built(byID_.size());
  {
    std::vector<std::jthread> builders;
    auto out = built.begin();
    for (const auto& [language, index] : byID_) {
      builders.emplace_back(
          [this, &c, &r = *out++, language, index] { r = build(c, language, *index); });
    }
  }
  // The block above has ended, which joined the builders, so the results are complete; the first
  // failure stands for the whole build.
  for (const auto& r : built) {
    if (!r) return r;
  }
  forget();
  return {};
}

errors::Result<> Service::build(const ctx::Context& c, models::LanguageID language,
                                search::Index& index) const {
  std::uint64_t after = 0;
  std::vector<search::Document> batch;
  auto next = [&]() -> errors::Result<std::span<const search::Document>> {
    batch.clear();
    // Reads go on from the highest id seen: with a batch of 2 and ids 10, 11, 12 the first read
    // gives 10 and 11, the next asks above 11. A batch size of 0 would read nothing, hence at
    // least 1.
    auto articles =
        articles_->Active(c, language, after, std::max<std::size_t>(settings_.buildBatch, 1));
    if (!articles) return std::unexpected(errors::Wrap("read articles", articles.error()));
    for (const models::Article& a : *articles) {
      auto d = document(c, a);
      if (!d) return std::unexpected(errors::Wrap("read tags", d.error()));
      batch.push_back(std::move(*d));
      after = std::max(after, a.ID);
    }
    return std::span<const search::Document>(batch);
  };
  return index.Sync(next);
}

// Changes hold changeMu_ across statements, which park a fiber: on a fiber they run on the
// service's threads, so that no I/O thread ever blocks on the mutex.
errors::Result<> Service::ArticlesChanged(const ctx::Context& c,
                                          std::span<const std::uint64_t> ids) {
  return fiber::Offload(*threads_, [&] { return articlesChanged(c, ids); });
}

errors::Result<> Service::TagChanged(const ctx::Context& c, std::uint64_t tagID) {
  return fiber::Offload(*threads_, [&]() -> errors::Result<> {
    auto ids = articles_->ArticlesOf(c, tagID);
    if (!ids) return std::unexpected(errors::Wrap("search: articles of tag", ids.error()));
    // Calls the inner method, not ArticlesChanged: this already runs where the work belongs and
    // needs no second hand-over.
    return articlesChanged(c, *ids);
  });
}

errors::Result<> Service::articlesChanged(const ctx::Context& c,
                                          std::span<const std::uint64_t> ids) {
  const std::lock_guard lock(changeMu_);
  // Before the first build ends the ids are only remembered; during a resync they are remembered
  // and applied at once; between builds they are just applied.
  if (building_) pending_.insert(pending_.end(), ids.begin(), ids.end());
  if (!built_) return {};
  return reindex(c, ids);
}

void Service::Follow(std::span<const std::uint64_t> articleIDs,
                     std::span<const std::uint64_t> tagIDs) {
  const ctx::Context c = ctx::Background();
  auto r = ArticlesChanged(c, articleIDs);
  for (const std::uint64_t tag : tagIDs) {
    // After the first failure the remaining tags are skipped, since the resync reads their
    // articles anyway.
    if (r) r = TagChanged(c, tag);
  }
  if (r) return;
  basekit::logger::Error(c, "search index: can't follow a change, reading every article again: " +
                                r.error().Message());
  Resync();
}

errors::Result<> Service::reindex(const ctx::Context& c, std::span<const std::uint64_t> ids) {
  if (ids.empty()) return {};
  std::optional<errors::Error> failure;
  for (const std::uint64_t id : ids) {
    auto a = articles_->GetByID(c, id);
    // A missing row is no failure: it means the article was deleted, and the loop below removes
    // it. After a real failure the other ids are still tried, and the last failure is returned.
    if (!a && !errors::Is(a.error(), basekit::db::ErrNoRows)) {
      failure = errors::Wrap("search: read article " + std::to_string(id), a.error());
      continue;
    }
    // The article may have moved to no language we index, or be gone: remove it everywhere.
    for (const auto& [code, index] : byCode_) {
      // The index the article belongs to is passed over, as Put below replaces its document there.
      if (a && a->IsActive && index.get() == indexOf(a->Language)) continue;
      if (auto r = index->Remove(std::span(&id, 1)); !r) failure = r.error();
    }
    if (!a || !a->IsActive) continue;
    search::Index* index = indexOf(a->Language);
    if (index == nullptr) continue;
    auto d = document(c, *a);
    if (!d) {
      failure = errors::Wrap("search: read tags of " + std::to_string(id), d.error());
      continue;
    }
    if (auto r = index->Put(std::span(&*d, 1)); !r) failure = r.error();
  }
  // Runs even after a failure, because other ids may have been written.
  forget();
  if (failure) return std::unexpected(*failure);
  return {};
}

void Service::forget() const { cache_->Clear(); }

std::size_t Service::CachedPages() const { return cache_->Size(); }

errors::Result<std::shared_ptr<const Page>> Service::Search(const std::string& lang,
                                                            const std::string& query,
                                                            std::size_t page) const {
  if (!Ready()) return std::unexpected(ErrNotReady);
  const auto it = byCode_.find(lang);
  // An unknown language or page 0 gives an empty page rather than an error, and is not cached.
  if (it == byCode_.end() || page == 0) return std::make_shared<const Page>();
  std::string key = lang;
  // The query comes last, so whatever bytes it holds cannot be taken for the page number.
  key.append("\x1f").append(std::to_string(page)).append("\x1f").append(query);
  if (auto hit = cache_->Get(key)) return hit;
  // Must be read before the search: taken afterwards, it could mark a page from the old index as
  // current.
  const std::uint64_t asOf = cache_->Generation();
  // Milliseconds of a processor, and a wait while a change commits: never on an I/O thread.
  auto r = fiber::Offload(
      *threads_, [&] { return it->second->Search(query, (page - 1) * kPageSize, kPageSize); });
  if (!r) return std::unexpected(r.error());
  auto out = std::make_shared<Page>();
  out->total = r->estimated;
  out->more = r->more;
  for (search::Hit& h : r->hits) out->hits.push_back(decodeHit(std::move(h)));
  std::shared_ptr<const Page> shared = std::move(out);
  cache_->Put(key, shared, asOf);
  return shared;
}

}  // namespace sitesearch
