#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "platform/search/query.h"
#include "platform/search/search.h"

namespace search {

namespace fs = std::filesystem;
using detail::Stemmer;

namespace {

// Bumped whenever the text rules or the terms change, so that an index kept in a directory is
// rebuilt by the next Sync rather than mixing two sets of rules.
constexpr std::string_view kRulesVersion = "1";

constexpr Xapian::valueno kFingerprintSlot = 0;
constexpr std::size_t kSnippetWords = 30;
// Documents per commit of a Sync.
constexpr std::size_t kSyncBatch = 500;
// Positions left free between fields, so that no phrase reaches across two of them.
constexpr Xapian::termpos kFieldGap = 100;

struct Weights {
  Xapian::termcount title = 6, tags = 4, keywords = 3, preview = 2, body = 1;
};
constexpr Weights kWeights;

std::string idTerm(std::uint64_t id) { return "Q" + std::to_string(id); }

errors::Error failure(std::string_view what, const Xapian::Error& e) {
  return errors::Wrap("search", errors::Wrap(what, errors::New(e.get_description())));
}

// FNV-1a over every field and the rules version: documents with equal fingerprints index alike.
std::string fingerprint(const Document& d) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&](std::string_view s) {
    for (const char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    h ^= 0xFF;  // a separator no UTF-8 text holds
    h *= 1099511628211ull;
  };
  mix(kRulesVersion);
  mix(d.title);
  mix(d.preview);
  mix(d.html);
  for (const std::string& t : d.tags) mix(t);
  mix(d.keywords);
  mix(d.data);
  return std::to_string(h);
}

// What a hit shows, kept as the document's data: title, preview, plain body, caller's data.
struct Stored {
  std::string id, title, preview, body, data;
};

void putField(std::string& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  char len[4];
  std::memcpy(len, &n, sizeof n);
  out.append(len, sizeof len);
  out.append(s);
}

std::string encode(const Stored& s) {
  std::string out;
  for (const std::string* f : {&s.id, &s.title, &s.preview, &s.body, &s.data}) putField(out, *f);
  return out;
}

Stored decode(std::string_view in) {
  Stored s;
  for (std::string* f : {&s.id, &s.title, &s.preview, &s.body, &s.data}) {
    if (in.size() < 4) break;
    std::uint32_t n = 0;
    std::memcpy(&n, in.data(), sizeof n);
    in.remove_prefix(4);
    n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(in.size()));
    f->assign(in.substr(0, n));
    in.remove_prefix(n);
  }
  return s;
}

// Adds the words of text to doc with weight w, from position pos on.
void indexText(Xapian::Document& doc, std::string_view text, Xapian::termcount w,
               Xapian::termpos& pos, Stemmer& stem) {
  Tokenizer t(text);
  while (t.Next()) {
    ++pos;
    const std::string_view word = t.word();
    if (word.size() > detail::kMaxWordBytes) continue;
    const std::string term(word);
    doc.add_posting(term, pos, w);
    if (const std::string s = stem(word); !s.empty()) doc.add_term(detail::StemTerm(s), w);
    // The parts of an identifier are words too: "reuseport" finds SO_REUSEPORT.
    if (word.find('_') != std::string_view::npos) {
      std::string_view rest = word;
      while (!rest.empty()) {
        const std::size_t cut = rest.find('_');
        const std::string_view part = rest.substr(0, cut);
        if (!part.empty()) doc.add_term(std::string(part), w);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    }
  }
  pos += kFieldGap;
}

Xapian::Document build(const Document& d, Stemmer& stem) {
  Xapian::Document doc;
  const Stored stored{std::to_string(d.id), d.title, d.preview, StripHTML(d.html), d.data};
  Xapian::termpos pos = 0;
  indexText(doc, stored.title, kWeights.title, pos, stem);
  for (const std::string& tag : d.tags) indexText(doc, tag, kWeights.tags, pos, stem);
  indexText(doc, d.keywords, kWeights.keywords, pos, stem);
  indexText(doc, stored.preview, kWeights.preview, pos, stem);
  indexText(doc, stored.body, kWeights.body, pos, stem);
  doc.add_boolean_term(idTerm(d.id));
  doc.add_value(kFingerprintSlot, fingerprint(d));
  doc.set_data(encode(stored));
  return doc;
}

constexpr std::string_view kScratchPrefix = "search-index-";

// Scratch directories of processes that are gone: a process that ends without running its
// destructors (killed, or ended by _Exit) leaves its index behind, in memory on /dev/shm.
void removeOrphans(const fs::path& base) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kScratchPrefix)) continue;
    int pid = 0;
    const char* first = name.data() + kScratchPrefix.size();
    const auto [end, err] = std::from_chars(first, name.data() + name.size(), pid);
    if (err != std::errc() || end == first || *end != '-' || pid <= 0) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    fs::remove_all(e.path(), ec);
  }
}

// A private directory for an index kept in memory: on /dev/shm when there is one, named after
// this process so that a later one can tell it is orphaned.
errors::Result<fs::path> makeScratchDir() {
  std::error_code ec;
  fs::path base = "/dev/shm";
  if (!fs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
    base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(errors::New("search: no temporary directory"));
  }
  removeOrphans(base);
  std::string tmpl =
      (base / (std::string(kScratchPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected(errors::New("search: can't make a directory in " + base.string() + ": " +
                                       std::strerror(errno)));
  }
  return fs::path(tmpl);
}

}  // namespace

// A lock that many searches share and a change takes alone. A waiting change goes first, so a
// steady stream of searches cannot hold it off (glibc's default prefers readers).
class SearchLock {
 public:
  SearchLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~SearchLock() { pthread_rwlock_destroy(&lock_); }
  SearchLock(const SearchLock&) = delete;
  SearchLock& operator=(const SearchLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// A searcher's own handle on the index, at the revision it last opened.
struct Reader {
  Xapian::Database db;
  std::uint64_t generation = 0;
  Stemmer stem;
};

// Searches read while holding the search lock shared and the writer changes the files only
// while holding it alone, so a reader never meets a revision that is being discarded.
struct Index::State {
  Options options;
  fs::path dir;
  bool scratch = false;  // dir is ours to remove

  // Serialises changes, which build their documents before taking the search lock.
  mutable std::mutex writeMu;
  Stemmer writeStem;
  SearchLock searchLock;
  Xapian::WritableDatabase writer;
  // Counts commits; a reader at an older count reopens before it searches.
  std::atomic<std::uint64_t> generation{1};

  std::mutex poolMu;
  std::vector<std::unique_ptr<Reader>> pool;

  ~State() {
    // The writer's lock and files go before the directory does.
    pool.clear();
    writer.close();
    if (scratch) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }

  // Runs change on the writer as one transaction: all of it is committed, or none.
  template <class F>
  errors::Result<> change(std::string_view what, F&& change) {
    const std::lock_guard lock(searchLock);
    try {
      writer.begin_transaction();
      try {
        change(writer);
      } catch (...) {
        writer.cancel_transaction();
        throw;
      }
      writer.commit_transaction();
    } catch (const Xapian::Error& e) {
      return std::unexpected(failure(what, e));
    }
    generation.fetch_add(1, std::memory_order_release);
    return {};
  }

  // A reader lent to one search, with the search lock held shared; both go back at the end.
  class Lease {
   public:
    Lease(State& s, std::unique_ptr<Reader> r) : state_(&s), reader_(std::move(r)) {}
    Lease(Lease&& o) noexcept : state_(o.state_), reader_(std::move(o.reader_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (!reader_) return;
      {
        const std::lock_guard lock(state_->poolMu);
        state_->pool.push_back(std::move(reader_));
      }
      state_->searchLock.unlock_shared();
    }
    Reader& operator*() const { return *reader_; }

   private:
    State* state_;
    std::unique_ptr<Reader> reader_;
  };

  // A reader at the last committed revision, taken from the pool or opened.
  errors::Result<Lease> take() {
    std::unique_ptr<Reader> r;
    {
      const std::lock_guard lock(poolMu);
      if (!pool.empty()) {
        r = std::move(pool.back());
        pool.pop_back();
      }
    }
    searchLock.lock_shared();
    const std::uint64_t now = generation.load(std::memory_order_acquire);
    try {
      if (!r) {
        r = std::make_unique<Reader>();
        r->db = Xapian::Database(dir.string());
      } else if (r->generation != now) {
        r->db.reopen();
      }
      r->generation = now;
    } catch (const Xapian::Error& e) {
      searchLock.unlock_shared();
      return std::unexpected(failure("open", e));
    }
    return Lease(*this, std::move(r));
  }
};

Index::Index(std::unique_ptr<State> state) : state_(std::move(state)) {}
Index::~Index() = default;

errors::Result<std::unique_ptr<Index>> Index::Open(const Options& options) {
  auto state = std::make_unique<State>();
  state->options = options;
  int flags = Xapian::DB_CREATE_OR_OPEN;
  if (options.dir.empty()) {
    auto dir = makeScratchDir();
    if (!dir) return std::unexpected(dir.error());
    state->dir = std::move(*dir);
    state->scratch = true;
    // Nothing to keep across a crash: skip the disk syncs.
    flags = Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_NO_SYNC;
  } else {
    state->dir = options.dir;
    std::error_code ec;
    fs::create_directories(state->dir, ec);
    if (ec) {
      return std::unexpected(
          errors::New("search: can't make " + state->dir.string() + ": " + ec.message()));
    }
  }
  try {
    state->writer = Xapian::WritableDatabase(state->dir.string(), flags);
  } catch (const Xapian::Error& e) {
    return std::unexpected(failure("open " + state->dir.string(), e));
  }
  return std::unique_ptr<Index>(new Index(std::move(state)));
}

errors::Result<> Index::Put(std::span<const Document> docs) {
  State& s = *state_;
  const std::lock_guard lock(s.writeMu);
  std::vector<Xapian::Document> built;
  built.reserve(docs.size());
  for (const Document& d : docs) built.push_back(build(d, s.writeStem));
  return s.change("put", [&](Xapian::WritableDatabase& w) {
    for (std::size_t i = 0; i < docs.size(); ++i) w.replace_document(idTerm(docs[i].id), built[i]);
  });
}

errors::Result<> Index::Remove(std::span<const std::uint64_t> ids) {
  const std::lock_guard lock(state_->writeMu);
  return state_->change("remove", [&](Xapian::WritableDatabase& w) {
    for (const std::uint64_t id : ids) w.delete_document(idTerm(id));
  });
}

errors::Result<> Index::Sync(std::span<const Document> docs) {
  std::size_t from = 0;
  return Sync([&]() -> errors::Result<std::span<const Document>> {
    const auto batch = docs.subspan(from, std::min(kSyncBatch, docs.size() - from));
    from += batch.size();
    return batch;
  });
}

errors::Result<> Index::Sync(const Batches& next) {
  State& s = *state_;
  // The documents held at the start that no batch has named yet.
  std::unordered_set<std::string> stale;
  try {
    const std::lock_guard lock(s.writeMu);
    Xapian::WritableDatabase& w = s.writer;
    for (auto t = w.allterms_begin("Q"); t != w.allterms_end("Q"); ++t) stale.insert(*t);
  } catch (const Xapian::Error& e) {
    return std::unexpected(failure("sync", e));
  }
  while (true) {
    auto batch = next();
    if (!batch) return std::unexpected(batch.error());
    if (batch->empty()) break;
    // The lock is let go between batches, so changes made meanwhile are not held up.
    const std::lock_guard lock(s.writeMu);
    std::vector<std::pair<std::string, Xapian::Document>> changed;
    try {
      // Only the writer changes the files, so what it reads here still holds when the change
      // runs.
      Xapian::WritableDatabase& w = s.writer;
      for (const Document& d : *batch) {
        std::string term = idTerm(d.id);
        stale.erase(term);
        const auto post = w.postlist_begin(term);
        if (post != w.postlist_end(term) &&
            w.get_document(*post).get_value(kFingerprintSlot) == fingerprint(d)) {
          continue;
        }
        changed.emplace_back(std::move(term), build(d, s.writeStem));
      }
    } catch (const Xapian::Error& e) {
      return std::unexpected(failure("sync", e));
    }
    if (changed.empty()) continue;
    auto r = s.change("sync", [&](Xapian::WritableDatabase& w) {
      for (const auto& [term, doc] : changed) w.replace_document(term, doc);
    });
    if (!r) return r;
  }
  if (stale.empty()) return {};
  const std::lock_guard lock(s.writeMu);
  return s.change("sync", [&](Xapian::WritableDatabase& w) {
    for (const std::string& term : stale) w.delete_document(term);
  });
}

errors::Result<Results> Index::Search(std::string_view query, std::size_t offset,
                                      std::size_t count) const {
  State& s = *state_;
  // A query refused for its length costs no lock.
  if (s.options.limits.TooLong(query)) return std::unexpected(ErrQueryTooLong);
  auto lease = s.take();
  if (!lease) return std::unexpected(lease.error());
  Reader& r = **lease;
  auto plan = detail::Parse(query, s.options.limits, r.stem);
  if (!plan) return std::unexpected(plan.error());
  Results out;
  if (plan->clauses.empty()) return out;
  count = std::min(count, s.options.limits.maxResults);
  const detail::Matcher match(*plan);
  try {
    Xapian::Enquire enquire(r.db);
    enquire.set_query(plan->ToQuery());
    // Counts up to the result cap are exact; past it they are Xapian's estimate. Checking one
    // match past the hits tells whether there are more without reading and marking it.
    const Xapian::MSet mset = enquire.get_mset(
        static_cast<Xapian::doccount>(offset), static_cast<Xapian::doccount>(count),
        static_cast<Xapian::doccount>(std::max(s.options.limits.maxResults, offset + count + 1)));
    out.estimated = mset.get_matches_estimated();
    out.more = mset.get_matches_lower_bound() > offset + mset.size();
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      Stored st = decode(it.get_document().get_data());
      Hit h;
      std::from_chars(st.id.data(), st.id.data() + st.id.size(), h.id);
      h.title = detail::MarkAll(st.title, match, r.stem);
      h.snippet = detail::Snippet(st.body, match, r.stem, kSnippetWords);
      if (h.snippet.empty()) h.snippet = detail::Snippet(st.preview, match, r.stem, kSnippetWords);
      if (h.snippet.empty()) {
        h.snippet = detail::Lead(st.preview.empty() ? st.body : st.preview, kSnippetWords);
      }
      h.data = std::move(st.data);
      out.hits.push_back(std::move(h));
    }
  } catch (const Xapian::Error& e) {
    return std::unexpected(failure("search", e));
  }
  return out;
}

std::size_t Index::Size() const {
  const std::lock_guard lock(state_->writeMu);
  return state_->writer.get_doccount();
}

const fs::path& Index::Dir() const { return state_->dir; }

const Limits& Index::limits() const { return state_->options.limits; }

}  // namespace search
