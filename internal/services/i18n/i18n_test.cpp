/*
 * Tests the translations at three levels: the embedded tables against fixed key sets, I18n values
 * built on the spot, and the process-wide registry from before Init to after it. Log entries are
 * part of what is checked. Captured collects them in memory for a local registry, while the last
 * test sends the process-wide logger to a temporary file; both go through parseLines, and reading
 * either one empties it, so a comparison sees just the entries since the previous read. The last
 * test needs a process in which Init has not yet run.
 */
#include "internal/services/i18n/i18n.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace logger = basekit::logger;

// The two fields of a log record that the tests compare; other fields of the line are dropped and
// cannot affect equality.
struct Entry {
  std::string level;
  std::string msg;
  bool operator==(const Entry&) const = default;
};

// Expects one JSON object a line. A line that is not JSON, or lacks level or msg, throws and so
// fails the test instead of being skipped. An empty stream gives an empty list, which is how a
// test states that nothing was logged.
std::vector<Entry> parseLines(std::istream& in) {
  std::vector<Entry> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line);
    out.push_back({j.at("level").get<std::string>(), j.at("msg").get<std::string>()});
  }
  return out;
}

// A logger whose standard output is kept in memory.
class Captured {
 public:
  Captured() {
    logger::Config c;
    c.stdoutLogEnabled = true;
    // Set to debug so that the warnings and errors the tests wait for are not filtered out.
    c.stdoutLogLevel = logger::LevelDebug;
    // The logger writes to the same sink that take() reads.
    log_ = std::make_unique<logger::Logger>(c, sink_);
  }
  const logger::Logger* get() const { return log_.get(); }
  // Drains the sink: a second call straight after gives an empty list, so one Captured can serve a
  // whole series of cases.
  std::vector<Entry> take() {
    std::istringstream in(sink_->take());
    return parseLines(in);
  }

 private:
  struct Sink : logger::Writer {
    std::mutex mu;
    std::string text;
    errors::Result<> Write(std::string_view record) override {
      std::lock_guard lock(mu);
      text += record;
      return {};
    }
    std::string take() {
      std::lock_guard lock(mu);
      // Hands over the text and leaves an empty string under one lock, so a record written
      // meanwhile waits for the next call instead of being lost.
      return std::exchange(text, {});
    }
  };
  // Declared before log_, so it is destroyed after the logger that writes to it.
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::unique_ptr<logger::Logger> log_;
};

// Russian is the default with id 1, English has id 2; the registry test relies on these numbers
// after Init.
const std::vector<models::Language> kRecords = {{1, "ru", "Русский", true},
                                                {2, "en", "English", false}};

// The keys both tables must have. The sets are compared for equality, so a key added to a table
// has to be added here or below as well.
const std::set<std::string> kCommonKeys = {"head_title",
                                           "recent_articles",
                                           "tags",
                                           "to_main_page",
                                           "read",
                                           "main_page_title",
                                           "main_page_desc",
                                           "main_page_keywords",
                                           "article_page_title",
                                           "tag_page_title",
                                           "tag_page_desc",
                                           "tag_page_keywords",
                                           "footer_text",
                                           "footer_author",
                                           "m01",
                                           "m02",
                                           "m03",
                                           "m04",
                                           "m05",
                                           "m06",
                                           "m07",
                                           "m08",
                                           "m09",
                                           "m10",
                                           "m11",
                                           "m12",
                                           "page_not_found_err_title",
                                           "page_not_found_err_desc",
                                           "internal_err_title",
                                           "internal_err_desc",
                                           "footer_contact",
                                           "site_name",
                                           "locale",
                                           "article_kicker",
                                           "tag_kicker",
                                           "article_tags",
                                           "feed_title",
                                           "tag_feed_title"};
// Keys the Russian table has on top of the common ones. English must not have them: Lookups uses
// admin_add_tag_title as a text missing from a known language.
const std::set<std::string> kAdminKeys = {"admin_change_password_title",
                                          "admin_incorrect_old_password",
                                          "admin_add_tag_title",
                                          "admin_edit_tag_title",
                                          "err_tag_exists",
                                          "admin_add_article_title",
                                          "admin_edit_article_title",
                                          "admin_err_article_exists",
                                          "admin_err_url_chars",
                                          "admin_err_password_short",
                                          "admin_err_password_mismatch",
                                          "admin_notice_saved",
                                          "admin_notice_deleted",
                                          "admin_notice_password",
                                          "admin_err_translation",
                                          "admin_err_language",
                                          "admin_notice_uploaded",
                                          "admin_media_title",
                                          "admin_err_image_empty",
                                          "admin_err_image_size",
                                          "admin_err_image_type"};

TEST(I18nTables, EmbeddedTablesHoldEveryKeyWithRealText) {
  const auto tables = i18n::EmbeddedTables();
  const auto en = nlohmann::json::parse(tables.en);
  const auto ru = nlohmann::json::parse(tables.ru);
  std::set<std::string> enKeys, ruKeys;
  for (const auto& [k, v] : en.items()) {
    enKeys.insert(k);
    // get throws when the value is not text, so this checks the type as well as the length.
    EXPECT_FALSE(v.get<std::string>().empty()) << "en " << k;
  }
  for (const auto& [k, v] : ru.items()) {
    ruKeys.insert(k);
    EXPECT_FALSE(v.get<std::string>().empty()) << "ru " << k;
  }
  EXPECT_EQ(enKeys, kCommonKeys);
  // The Russian table must equal the union of both sets, with nothing missing and nothing extra.
  std::set<std::string> all = kCommonKeys;
  all.insert(kAdminKeys.begin(), kAdminKeys.end());
  EXPECT_EQ(ruKeys, all);

  for (const char* key : {"article_page_title", "tag_page_title"}) {
    for (const auto* t : {&en, &ru}) {
      const auto text = t->at(key).get<std::string>();
      // The placeholder must directly follow the line break, as Lookups expects "Linux" right
      // after it.
      EXPECT_NE(text.find("<br>%s"), std::string::npos) << key;
    }
  }
  // Here the placeholder may stand anywhere; for the keywords the two checks below also fix its
  // place at the end, so that "Linux" becomes the last item of the list.
  for (const char* key : {"tag_page_desc", "tag_page_keywords"}) {
    EXPECT_NE(en.at(key).get<std::string>().find("%s"), std::string::npos) << key;
    EXPECT_NE(ru.at(key).get<std::string>().find("%s"), std::string::npos) << key;
  }
  EXPECT_TRUE(ru.at("tag_page_keywords").get<std::string>().ends_with(", %s"));
  EXPECT_TRUE(en.at("tag_page_keywords").get<std::string>().ends_with(", %s"));
}

// Each case states the text and the exact log entries: a lookup that succeeds must log nothing,
// and one that fails must log a single warning.
TEST(I18n, Lookups) {
  struct Case {
    const char* lang;
    const char* key;
    std::vector<std::string> args;
    std::string want;
    std::vector<Entry> logs;
  };
  // Besides plain and filled texts, the cases cover a key missing from a known language and a
  // language with no table. "RU" belongs to the latter although "ru" exists, since lookups take
  // the code as given. For no_such_key the argument "x" must not show up in the result, because an
  // empty text is not formatted.
  const Case cases[] = {
      {"ru", "tag_page_title", {"Linux"}, "Тег<br>Linux", {}},
      {"en", "article_page_title", {"Ranges"}, "Article<br>Ranges", {}},
      {"ru", "m03", {}, "марта", {}},
      {"en", "m03", {}, "March", {}},
      {"ru", "admin_incorrect_old_password", {}, "Неверный старый пароль", {}},
      {"ru", "admin_err_article_exists", {}, "Статья с данным URL уже существует", {}},
      {"ru", "err_tag_exists", {}, "Тег с данным URL уже существует", {}},
      {"en", "page_not_found_err_title", {}, "Page not found", {}},
      // An argument is text, never a format of its own.
      {"ru", "tag_page_title", {"100%d %s"}, "Тег<br>100%d %s", {}},
      {"en",
       "admin_add_tag_title",
       {},
       "",
       {{"WARN", "i18n: language en translation admin_add_tag_title is not found"}}},
      {"en",
       "no_such_key",
       {"x"},
       "",
       {{"WARN", "i18n: language en translation no_such_key is not found"}}},
      {"de", "head_title", {}, "", {{"WARN", "i18n: language de not initialized"}}},
      {"RU", "head_title", {}, "", {{"WARN", "i18n: language RU not initialized"}}},
  };
  Captured log;
  const i18n::I18n reg(kRecords, i18n::EmbeddedTables(), log.get());
  // The log is not drained before the first case, so a warning from the constructor would fail
  // that case too.
  EXPECT_FALSE(reg.InitError());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.key);
    // The number of arguments is fixed at compile time, so the choice is made here; without
    // arguments T returns the text unformatted. Only the first element of args is passed, so a
    // case can have one at most.
    const std::string got = c.args.empty() ? reg.T(c.lang, c.key) : reg.T(c.lang, c.key, c.args[0]);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(log.take(), c.logs);
  }
}

// Each block builds a registry from other records but shares the log; a block that logs drains it
// before it ends, so the next one starts empty.
TEST(I18n, RecordsDecideCodesDefaultAndIds) {
  Captured log;
  {
    // Ids 7 and 9 differ from the positions of the records, so an id counted from their order
    // would not pass. The code "RU" must be found as "ru".
    const i18n::I18n reg({{7, "RU", "Русский", true}, {9, "en", "English", false}},
                         i18n::EmbeddedTables(), log.get());
    EXPECT_EQ(reg.T("ru", "tags"), "Теги");
    EXPECT_EQ(reg.DefaultLanguage(), "ru");
    EXPECT_EQ(reg.LanguageID("ru"), 7);
    EXPECT_EQ(reg.LanguageID("en"), 9);
    // Shows that the lookups so far logged nothing, and leaves only the entry of the "de" lookup
    // for the next take.
    EXPECT_EQ(log.take(), std::vector<Entry>{});
    EXPECT_EQ(reg.LanguageID("de"), 0);
    EXPECT_EQ(log.take(),
              (std::vector<Entry>{{"ERROR", "i18n: language ID for de language is not found"}}));
  }
  {
    const i18n::I18n reg({{1, "ru", "Русский", false}, {2, "en", "English", false}},
                         i18n::EmbeddedTables(), log.get());
    EXPECT_EQ(reg.DefaultLanguage(), "");
    // An unprefixed page then asks under the empty code.
    EXPECT_EQ(reg.T(reg.DefaultLanguage(), "head_title"), "");
    // The two blanks in the message stand around the empty code. Only T logs here; asking for the
    // default does not.
    EXPECT_EQ(log.take(), (std::vector<Entry>{{"WARN", "i18n: language  not initialized"}}));
  }
  {
    const i18n::I18n reg({{1, "ru", "Русский", true}, {2, "en", "English", true}},
                         i18n::EmbeddedTables(), log.get());
    // The later record wins, not the later code: "en" sorts before "ru" but comes second in the
    // list.
    EXPECT_EQ(reg.DefaultLanguage(), "en");
  }
  {
    // A record for a language without a table still has an id, but no texts.
    const i18n::I18n reg({{3, "de", "Deutsch", true}}, i18n::EmbeddedTables(), log.get());
    EXPECT_EQ(reg.LanguageID("de"), 3);
    EXPECT_EQ(reg.T("de", "tags"), "");
    // One entry in all: having no table is no failure for the constructor, and only the T call
    // warns.
    EXPECT_EQ(log.take(), (std::vector<Entry>{{"WARN", "i18n: language de not initialized"}}));
  }
}

TEST(I18n, TableThatDoesNotParseIsLeftOut) {
  Captured log;
  const auto good = i18n::EmbeddedTables();
  // Each bad table fails at another step of parseTable: the cut-off text in the parser, the array
  // at the object check, the number at the check for text.
  for (const std::string_view bad : {std::string_view("{\"tags\": "), std::string_view("[1]"),
                                     std::string_view("{\"tags\": 5}")}) {
    SCOPED_TRACE(bad);
    // Only Russian gets the bad table; the good English one shows that a failure leaves the other
    // language usable.
    const i18n::I18n reg(kRecords, i18n::Tables{good.en, bad}, log.get());
    // ASSERT, not EXPECT, because the error is dereferenced below; the size check before logs[0]
    // is one for the same reason.
    ASSERT_TRUE(reg.InitError());
    auto logs = log.take();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, "WARN");
    // Compared with the stored error and not with a fixed text, since part of the message comes
    // from the JSON library.
    EXPECT_EQ(logs[0].msg, reg.InitError()->Message());
    EXPECT_EQ(reg.T("en", "tags"), "Tags");
    EXPECT_EQ(reg.T("ru", "tags"), "");
    EXPECT_EQ(log.take(), (std::vector<Entry>{{"WARN", "i18n: language ru not initialized"}}));
  }
}

// The process-wide registry, in the order a process sees it.
TEST(I18nRegistry, BeforeAndAfterInit) {
  // The process id keeps test processes that run at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("i18n_registry_" + std::to_string(::getpid()) + ".log");
  logger::Config c;
  c.fileLogEnabled = true;
  c.fileLogLevel = logger::LevelDebug;
  c.filepath = path.string();
  // The free functions log to the process-wide logger and take no other, so that one is set up to
  // write to the file.
  ASSERT_TRUE(logger::Init(c));
  auto logged = [&] {
    std::ifstream in(path);
    auto entries = parseLines(in);
    // Cuts the file to nothing once its entries are parsed, so the next call returns only newer
    // ones.
    std::ofstream(path, std::ios::trunc).close();
    return entries;
  };
  // Drops anything written so far, so that the first comparison counts only entries of the
  // registry.
  logged();

  EXPECT_EQ(i18n::Registry(), nullptr);
  EXPECT_EQ(i18n::T("ru", "tags"), "");
  EXPECT_EQ(i18n::DefaultLanguage(), "");
  EXPECT_EQ(i18n::LanguageID("ru"), 0);
  const Entry notInit{"ERROR", "i18n not initialized"};
  // Three entries for four calls: Registry() returns null without logging.
  EXPECT_EQ(logged(), (std::vector<Entry>{notInit, notInit, notInit}));

  // Concurrent first calls: every caller returns with the registry already published.
  std::atomic<int> sawRegistry{0};
  {
    // The inner block ends the life of the threads: jthread joins in its destructor, so all eight
    // are done before the count is read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        EXPECT_TRUE(i18n::Init(kRecords));
        if (i18n::Registry() != nullptr) ++sawRegistry;
      });
    }
  }
  EXPECT_EQ(sawRegistry, 8);
  EXPECT_EQ(i18n::T("ru", "tags"), "Теги");
  EXPECT_EQ(i18n::DefaultLanguage(), "ru");
  EXPECT_EQ(i18n::LanguageID("en"), 2);

  // A later call with other records changes nothing.
  EXPECT_TRUE(i18n::Init({{5, "en", "English", true}}));
  // The ignored records would have given "en" and the id 5; the values of the first Init must
  // remain.
  EXPECT_EQ(i18n::DefaultLanguage(), "ru");
  EXPECT_EQ(i18n::LanguageID("en"), 2);
  EXPECT_EQ(i18n::T("ru", "tags"), "Теги");
  // Covers everything since the calls before Init: neither the repeated Init calls nor the
  // successful lookups may log.
  EXPECT_EQ(logged(), std::vector<Entry>{});
  std::filesystem::remove(path);
}

}  // namespace
