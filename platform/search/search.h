// Full-text search over a set of documents with Xapian: words folded and stemmed (Snowball's
// Russian stemmer for Cyrillic words, its English one for Latin words, whatever the document's
// language), ranked by BM25 with the title weighing most, and the title and a snippet of each
// hit with the asked words marked.
//
//   auto index = search::Index::Open({});                  // in memory
//   (*index)->Put({{.id = 7, .title = "Пулы соединений", .html = "<p>...</p>"}});
//   auto r = (*index)->Search("соединение", 0, 10);        // r->hits[0].id == 7
//
// Queries are read as text, never as a query language: words must all match, in any of their
// forms (the stem or the exact folded word); "quoted words" and words joined by phrase
// punctuation ("std::expected") must stand together in that order. Operators, field prefixes,
// wildcards, markup and SQL are only words and punctuation. A query longer than
// Limits::maxQueryChars characters or with more than Limits::maxWords words is refused with
// ErrQueryTooLong or ErrTooManyWords before any matching, which, with the result count capped,
// bounds what one search costs.
//
// One Index serves any number of threads: searches run in parallel, each on a reader of its
// own, and see every change committed before they started; changes are serialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace search {

// What is indexed of one document. Fields weigh, from most to least: title, tags, keywords,
// preview, body.
struct Document {
  std::uint64_t id = 0;
  std::string title;
  std::string preview;  // plain text
  std::string html;     // the body as HTML: tags stripped, code kept as words
  std::vector<std::string> tags;
  std::string keywords;
  // Stored as it is and handed back with every hit (what the caller needs to show one).
  std::string data;
};

struct Limits {
  // Whether text is longer than maxQueryChars characters.
  [[nodiscard]] bool TooLong(std::string_view text) const;

  std::size_t maxQueryChars = 200;  // characters (code points), not bytes
  std::size_t maxWords = 12;
  std::size_t maxResults = 100;  // a larger count asked of Search is cut to this
};

struct Options {
  // Empty: a private directory in memory (/dev/shm, else the temporary directory), removed
  // with the Index, or by the next Index opened in memory once this process is gone. Else the index
  // lives in this directory, created when missing, and keeps its documents between runs.
  std::filesystem::path dir;
  Limits limits;
};

// A piece of shown text; the asked words are pieces of their own, marked.
struct Piece {
  std::string text;
  bool marked = false;
  bool operator==(const Piece&) const = default;
};
// Text as the pieces that, joined, give it back; the caller escapes them as it writes them.
using Marked = std::vector<Piece>;

struct Hit {
  std::uint64_t id = 0;
  Marked title;
  // About thirty words of the body around its best run of asked words, with "…" where it was
  // cut; the preview's when the body holds none, else the start of the preview unmarked.
  Marked snippet;
  std::string data;
};

struct Results {
  std::vector<Hit> hits;      // best first
  std::size_t estimated = 0;  // Xapian's estimate of all matches
  bool more = false;          // matches exist past the hits asked for
};

extern const errors::Error ErrQueryTooLong;
extern const errors::Error ErrTooManyWords;

class Index {
 public:
  // Fails when the directory cannot be made or opened (another process writing it, say).
  static errors::Result<std::unique_ptr<Index>> Open(const Options& options);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Adds the documents, replacing those with the same ids, in one commit.
  errors::Result<> Put(std::span<const Document> docs);
  // Removes the documents; unknown ids are no error.
  errors::Result<> Remove(std::span<const std::uint64_t> ids);
  // Makes the index hold exactly docs: unchanged documents are left as they are, others put,
  // documents not among docs removed. Commits in batches of a few hundred documents (which
  // bounds the memory it takes); after a failure the batches before it stay committed.
  errors::Result<> Sync(std::span<const Document> docs);
  // The documents of a Sync a batch at a time, so that the caller need not hold them all: each
  // call gives the next batch, valid until the following call; an empty batch ends them.
  using Batches = std::function<errors::Result<std::span<const Document>>()>;
  // The same with the documents in batches, each batch's changes one commit. The documents held
  // when it starts and named by no batch are removed at the end, so documents put by others
  // while it runs stay; changes run between batches.
  errors::Result<> Sync(const Batches& next);

  // Hits offset.. of query, at most count (cut to Limits::maxResults). An empty query or one
  // without words finds nothing.
  [[nodiscard]] errors::Result<Results> Search(std::string_view query, std::size_t offset,
                                               std::size_t count) const;

  [[nodiscard]] std::size_t Size() const;
  // Where the index's files are (the private directory of an index in memory).
  [[nodiscard]] const std::filesystem::path& Dir() const;
  [[nodiscard]] const Limits& limits() const;

 private:
  struct State;
  explicit Index(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace search
