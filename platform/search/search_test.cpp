#include "platform/search/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

search::Document Doc(std::uint64_t id, std::string title, std::string html,
                     std::string preview = "", std::vector<std::string> tags = {},
                     std::string keywords = "", std::string data = "") {
  search::Document d;
  d.id = id;
  d.title = std::move(title);
  d.html = std::move(html);
  d.preview = std::move(preview);
  d.tags = std::move(tags);
  d.keywords = std::move(keywords);
  d.data = std::move(data);
  return d;
}

search::Options InDir(const std::filesystem::path& dir) {
  search::Options o;
  o.dir = dir;
  return o;
}

// A small blog in two languages; each article is there for the cases that name its id.
std::vector<search::Document> Corpus() {
  return {
      Doc(1, "Статья о пулах соединений",
          "<p>Пул держит открытые соединения с базой и отдаёт их запросам.</p>",
          "Как не терять соединения под нагрузкой.", {"Базы данных"}, "пул, MariaDB", "one"),
      Doc(2, "Ёлки и ежи", "<p>В лесу стоят ёлки, под ними живут ежи. Замо\u0301к на двери.</p>",
          "Зимняя заметка.", {"Природа"}),
      Doc(3, "Error handling with std::expected",
          "<p>Return <code>std::expected&lt;T, E&gt;</code> instead of throwing. "
          "We handled every error and returned early.</p>",
          "Errors as values in C++23.", {"C++"}),
      Doc(4, "Sockets that share a port",
          "<pre><code>setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &amp;one, sizeof one);"
          "</code></pre><p>Several listeners accept connections on one port.</p>",
          "Load balancing in the kernel.", {"Linux", "Networking"}),
      Doc(5, "Йога для программиста", "<p>Простые упражнения каждый день.</p>",
          "Спина скажет спасибо.", {"Здоровье"}),
      Doc(6, "Иога: опечатка", "<p>Слово без краткой буквы.</p>", "Заметка без й."),
      Doc(7, "Running a café blog",
          "<p>The server runs quietly. Pooling connections keeps it fast.</p>",
          "Notes from a small server."),
      Doc(8, "Connection pools explained", "<p>A short tour.</p>", "Why a pool helps."),
      Doc(9, "Timeouts everywhere",
          "<p>Each connection gets a deadline; without one a stuck peer holds a thread. "
          "The connection pool must bound its waits too.</p>",
          "Every wait needs a bound."),
  };
}

// Marked text with the marked pieces in brackets.
std::string Show(const search::Marked& m) {
  std::string out;
  for (const auto& p : m) out += p.marked ? "[" + p.text + "]" : p.text;
  return out;
}

std::vector<std::uint64_t> Ids(const search::Results& r) {
  std::vector<std::uint64_t> ids;
  for (const auto& h : r.hits) ids.push_back(h.id);
  return ids;
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = search::Index::Open({});
    ASSERT_TRUE(index) << index.error().Message();
    index_ = std::move(*index);
    const auto docs = Corpus();
    ASSERT_TRUE(index_->Put(docs));
  }

  std::vector<std::uint64_t> Find(std::string_view q) {
    auto r = index_->Search(q, 0, 20);
    EXPECT_TRUE(r) << q << ": " << r.error().Message();
    return r ? Ids(*r) : std::vector<std::uint64_t>{};
  }

  std::unique_ptr<search::Index> index_;
};

TEST_F(SearchTest, WordFormsCaseAndFoldingFindTheirArticle) {
  struct Case {
    const char* query;
    std::uint64_t found;
  };
  const Case cases[] = {
      // Russian word forms, ё written as е and the other way round
      {"статья", 1},
      {"статьи", 1},
      {"статьёй", 1},
      {"соединение", 1},
      {"пулом", 1},
      {"елки", 2},
      {"ёжи", 2},
      {"ежом", 2},
      {"замок", 2},
      // English plurals and tenses
      {"connections", 4},
      {"connection", 8},
      {"pooled", 7},
      {"handle", 3},
      {"returns", 3},
      {"errors", 3},
      {"listener", 4},
      // letter case and Latin diacritics
      {"CONNECTION POOLS", 8},
      {"MariaDB", 1},
      {"mariadb", 1},
      {"cafe", 7},
      {"CAFÉ", 7},
      // code identifiers, whole or in parts
      {"std::expected", 3},
      {"SO_REUSEPORT", 4},
      {"so_reuseport", 4},
      {"reuseport", 4},
      {"C++", 3},
      // tags and keywords are searched too
      {"networking", 4},
      {"природа", 2},
      // a phrase in quotes
      {"\"connection pool\"", 9},
      {"«открытые соединения»", 1},
      // й is not и
      {"йога", 5},
      {"иога", 6},
  };
  for (const auto& c : cases) EXPECT_THAT(Find(c.query), Contains(c.found)) << c.query;
}

TEST_F(SearchTest, NarrowsWhereItShould) {
  struct Case {
    const char* query;
    std::vector<std::uint64_t> all;  // exactly these, in any order
  };
  const Case cases[] = {
      // every word must match
      {"connection deadline", {9}},
      // a phrase keeps its order and its exact words
      {"\"pool connection\"", {}},
      {"\"connection pools\"", {8}},
      // й and и stay apart both ways
      {"йога", {5}},
      {"иога", {6}},
      // the qualified name is a phrase, not two loose words
      {"expected::std", {}},
      {"", {}},
      {"   ,;!  ", {}},
  };
  for (const auto& c : cases) {
    auto got = Find(c.query);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.all) << c.query;
  }
}

TEST_F(SearchTest, TitleMatchRanksAboveBodyMatch) {
  // 8 has "connection" in its title only, 9 twice in its body only, 4 once in its body.
  const auto ids = Find("connection");
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids.front(), 8u);
  // 8 has "pools" in its title; 7 and 9 have forms of "pool" in their bodies.
  EXPECT_EQ(Find("pool").front(), 8u);
}

TEST_F(SearchTest, HitsCarryDataAndMarkedSnippets) {
  auto r = index_->Search("std::expected", 0, 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hits.size(), 1u);
  const auto& h = r->hits[0];
  EXPECT_EQ(Show(h.title), "Error handling with [std]::[expected]");
  // The body's markup is gone, its text (with the "<" it wrote as a reference) stays.
  EXPECT_EQ(Show(h.snippet),
            "Return [std]::[expected]<T, E> instead of throwing. We handled every error and "
            "returned early.");

  r = index_->Search("соединения", 0, 10);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->hits.empty());
  EXPECT_EQ(r->hits[0].data, "one");
  // Every form of the word is marked, as it is written.
  EXPECT_THAT(Show(r->hits[0].title), HasSubstr("[соединений]"));
  EXPECT_THAT(Show(r->hits[0].snippet), HasSubstr("[соединения]"));
}

TEST_F(SearchTest, SnippetFallsBackToThePreviewAndCutsLongBodies) {
  // "Природа" is only a tag of 2: no word of its text is marked, the preview is shown.
  auto r = index_->Search("природа", 0, 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(Show(r->hits[0].snippet), "Зимняя заметка.");

  std::string body = "<p>";
  for (int i = 0; i < 200; ++i) body += "filler word ";
  body += "needle here ";
  for (int i = 0; i < 200; ++i) body += "more filler ";
  body += "</p>";
  ASSERT_TRUE(index_->Put(std::vector<search::Document>{Doc(50, "Long", body)}));
  r = index_->Search("needle", 0, 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hits.size(), 1u);
  const std::string s = Show(r->hits[0].snippet);
  EXPECT_THAT(s, HasSubstr("[needle] here"));
  EXPECT_TRUE(s.starts_with("…")) << s;
  EXPECT_TRUE(s.ends_with("…")) << s;
  EXPECT_LT(s.size(), 400u);
}

TEST_F(SearchTest, HostileQueriesAreSearchedAsText) {
  ASSERT_TRUE(index_->Put(std::vector<search::Document>{
      Doc(60, "Why <script> tags matter",
          "<p>Never trust &lt;script&gt;alert(1)&lt;/script&gt; in input; "
          "nor ' OR 1=1 -- in SQL.</p>")}));
  const char* queries[] = {
      "title:connection",
      "connection AND NOT pool",
      "conn*",
      "\"unbalanced",
      "(a OR b",
      "NEAR/3 connection",
      "+pool -error",
      "' OR 1=1 --",
      "'; DROP TABLE article; --",
      "<script>alert(1)</script>",
      "\\\"\"\"\"",
      "\xff\xfe broken utf-8",
  };
  for (const char* q : queries) {
    const auto r = index_->Search(q, 0, 10);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().Message());
  }
  // Operators are words: "title:connection" is the phrase "title connection", no field.
  EXPECT_TRUE(Find("title:connection").empty());
  // "NOT" excludes nothing: it is a word every hit must hold.
  EXPECT_TRUE(Find("connection NOT").empty());
  // Markup asked for finds the text that shows it, with its words marked.
  auto r = index_->Search("<script>alert(1)</script>", 0, 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(Ids(*r), std::vector<std::uint64_t>{60});
  EXPECT_EQ(Show(r->hits[0].title), "Why <[script]> tags matter");
  EXPECT_THAT(Show(r->hits[0].snippet), HasSubstr("<[script]>[alert]([1])</[script]>"));
  EXPECT_THAT(Find("' OR 1=1 --"), Contains(60u));
}

TEST_F(SearchTest, LimitsRefuseBeforeMatching) {
  const search::Limits limits;
  // The length is counted in characters: a Cyrillic letter is two bytes.
  std::string longest;
  for (std::size_t i = 0; i < limits.maxQueryChars; ++i) longest += "ж";
  EXPECT_TRUE(index_->Search(longest, 0, 10));
  auto r = index_->Search(longest + "a", 0, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), search::ErrQueryTooLong));
  r = index_->Search(std::string(limits.maxQueryChars * 5, '\xff'), 0, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), search::ErrQueryTooLong));

  std::string words;
  for (std::size_t i = 0; i < limits.maxWords; ++i) words += "w ";
  EXPECT_TRUE(index_->Search(words, 0, 10));
  r = index_->Search(words + "\"w\"", 0, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), search::ErrTooManyWords));

  // Counts beyond the cap are cut; offsets page through.
  r = index_->Search("connection", 0, 100000);
  ASSERT_TRUE(r);
  const auto all = Ids(*r);
  r = index_->Search("connection", 1, 1);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].id, all[1]);
}

TEST(SearchPagingTest, TellsWhetherMatchesFollowTheHitsAsked) {
  auto index = search::Index::Open({});
  ASSERT_TRUE(index) << index.error().Message();
  // 130 of 260 articles hold both words, with differing weights: the count of matches is no
  // term's frequency and is known only as far as the matcher goes.
  std::vector<search::Document> docs;
  for (std::uint64_t id = 1; id <= 260; ++id) {
    std::string body = "<p>A queue";
    for (std::uint64_t i = 0; i < id % 7; ++i) body += " of queue";
    if (id % 2 == 0) body += " of jobs";
    docs.push_back(Doc(id, "Note " + std::to_string(id), body + ".</p>"));
  }
  ASSERT_TRUE((*index)->Put(docs));
  const search::Limits limits;
  ASSERT_LT(limits.maxResults, 130u);
  struct Case {
    std::size_t offset, count, hits;
    bool more;
  };
  const Case cases[] = {
      {0, 10, 10, true},   {120, 10, 10, false}, {119, 10, 10, true}, {125, 10, 5, false},
      {130, 10, 0, false}, {0, 1000, 100, true}, {100, 10, 10, true}, {0, 129, 100, true},
  };
  for (const Case& c : cases) {
    auto r = (*index)->Search("queue jobs", c.offset, c.count);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->hits.size(), c.hits) << c.offset << "+" << c.count;
    EXPECT_EQ(r->more, c.more) << c.offset << "+" << c.count;
  }
}

TEST_F(SearchTest, PutReplacesRemoveDeletesSyncMakesExact) {
  ASSERT_TRUE(index_->Put(
      std::vector<search::Document>{Doc(8, "Thread pools explained", "<p>Workers.</p>")}));
  EXPECT_THAT(Find("connection"), Not(Contains(8u)));
  EXPECT_THAT(Find("workers"), Contains(8u));
  EXPECT_EQ(index_->Size(), Corpus().size());

  ASSERT_TRUE(index_->Remove(std::vector<std::uint64_t>{8, 12345}));
  EXPECT_TRUE(Find("workers").empty());

  auto docs = Corpus();
  docs.erase(docs.begin());     // 1 goes
  docs[0].title = "Ели и ежи";  // 2 changes
  ASSERT_TRUE(index_->Sync(docs));
  EXPECT_EQ(index_->Size(), docs.size());
  EXPECT_TRUE(Find("статья").empty());
  EXPECT_THAT(Find("ели"), Contains(2u));
  EXPECT_THAT(Find("connection"), Contains(8u));  // back from the list
}

TEST_F(SearchTest, SyncInBatchesKeepsWhatOthersPutMeanwhileAndRemovesNothingAfterAFailure) {
  auto docs = Corpus();
  docs.erase(docs.begin());  // 1 goes
  docs[0].title = "Ели и ежи";
  std::size_t from = 0;
  int calls = 0;
  auto batches = [&]() -> errors::Result<std::span<const search::Document>> {
    // Between two batches another change comes in, for an id the batches do not name.
    if (++calls == 2) {
      EXPECT_TRUE(index_->Put(std::vector{Doc(50, "Очереди сообщений", "<p>Брокер.</p>")}));
    }
    const auto batch = std::span(docs).subspan(from, std::min<std::size_t>(3, docs.size() - from));
    from += batch.size();
    return batch;
  };
  ASSERT_TRUE(index_->Sync(batches));
  EXPECT_GT(calls, 3);
  EXPECT_TRUE(Find("статья").empty());
  EXPECT_THAT(Find("ели"), Contains(2u));
  EXPECT_THAT(Find("очередь"), Contains(50u));
  EXPECT_EQ(index_->Size(), docs.size() + 1);

  // A failing batch: the batch before it is committed, and nothing is removed.
  calls = 0;
  auto failing = [&]() -> errors::Result<std::span<const search::Document>> {
    if (++calls == 2) return std::unexpected(errors::New("database is down"));
    static const std::vector<search::Document> first{Doc(60, "Журнал изменений", "<p>x</p>")};
    return std::span<const search::Document>(first);
  };
  auto r = index_->Sync(failing);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("database is down"));
  EXPECT_THAT(Find("журнал"), Contains(60u));
  EXPECT_THAT(Find("очередь"), Contains(50u));
  EXPECT_EQ(index_->Size(), docs.size() + 2);
}

TEST(SearchDirTest, KeepsDocumentsBetweenRunsAndSyncLeavesUnchangedOnes) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("search-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    auto index = search::Index::Open(InDir(dir));
    ASSERT_TRUE(index) << index.error().Message();
    ASSERT_TRUE((*index)->Put(Corpus()));
    // A second writer on the same directory is refused with a clear error.
    auto second = search::Index::Open(InDir(dir));
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().Message(), HasSubstr(dir.string()));
  }
  {
    auto index = search::Index::Open(InDir(dir));
    ASSERT_TRUE(index) << index.error().Message();
    EXPECT_EQ((*index)->Size(), Corpus().size());
    auto r = (*index)->Search("статьи", 0, 10);
    ASSERT_TRUE(r);
    EXPECT_THAT(Ids(*r), Contains(1u));
    ASSERT_TRUE((*index)->Sync(Corpus()));
    EXPECT_EQ((*index)->Size(), Corpus().size());
  }
  std::filesystem::remove_all(dir);
}

// Scratch directories of the process pid (other tests run beside this one).
std::size_t ScratchDirs(pid_t pid) {
  const std::string prefix = "search-index-" + std::to_string(pid) + "-";
  std::size_t n = 0;
  for (const auto& base :
       {std::filesystem::path("/dev/shm"), std::filesystem::temp_directory_path()}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
      n += e.path().filename().string().starts_with(prefix);
    }
  }
  return n;
}

TEST(SearchMemoryTest, ScratchDirectoryGoesWithTheIndexOrWithTheNextOneAfterACrash) {
  const pid_t self = ::getpid();
  {
    auto index = search::Index::Open({});
    ASSERT_TRUE(index);
    EXPECT_EQ(ScratchDirs(self), 1u);
  }
  EXPECT_EQ(ScratchDirs(self), 0u);

  // A child that ends without destructors leaves its directory; the next Open removes it, and
  // leaves alone the one of a process that still runs (this one's).
  auto mine = search::Index::Open({});
  ASSERT_TRUE(mine);
  const pid_t child = ::fork();
  if (child == 0) {
    auto index = search::Index::Open({});
    std::_Exit(index ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ScratchDirs(child), 1u);
  auto next = search::Index::Open({});
  ASSERT_TRUE(next);
  EXPECT_EQ(ScratchDirs(child), 0u);
  EXPECT_EQ(ScratchDirs(self), 2u);
  EXPECT_TRUE(std::filesystem::is_directory((*mine)->Dir()));
}

TEST_F(SearchTest, SearchesInParallelWhileDocumentsChange) {
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::atomic<int> searches = 0;
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto r = index_->Search("connection", 0, 100);
        // 4 is never touched by the writer below, so every search must find it.
        const auto ids = r ? Ids(*r) : std::vector<std::uint64_t>{};
        if (std::find(ids.begin(), ids.end(), 4u) == ids.end()) ++failures;
        ++searches;
      }
    });
  }
  for (std::uint64_t i = 100; i < 160; ++i) {
    ASSERT_TRUE(index_->Put(
        std::vector<search::Document>{Doc(i, "Connection number " + std::to_string(i), "")}));
    if (i % 3 == 0) {
      ASSERT_TRUE(index_->Remove(std::vector<std::uint64_t>{i - 1}));
    }
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(searches, 0);
  // What was committed is what every later search sees.
  const auto r = index_->Search("number", 0, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hits.size(), 40u);
  EXPECT_THAT(Ids(*r), Contains(159u));
  EXPECT_THAT(Ids(*r), Not(Contains(158u)));
}

}  // namespace
