// Translations and languages.
//
// The registry is built once at start-up from the language records of the database and the two
// tables compiled into the program ("en" and "ru"); afterwards it is read by every request without
// a lock. Lookups never fail: a missing language, text or id gives "" or 0 and one log entry.
//
//   i18n::Init(records);                                  // first call only
//   i18n::T("ru", "tag_page_title", "Linux");            // "Тег<br>Linux"
//   i18n::LanguageID("en");                               // the record's id
//
// I18n is the registry itself, an ordinary value that tests build as often as they like; the free
// functions use the one process-wide instance that Init publishes.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/logger/logger.h"
#include "internal/models/models.h"
#include "internal/services/i18n/tables.h"
#include "platform/errors/errors.h"
#include "platform/strfmt/strfmt.h"

namespace http {
class Ctx;
}

namespace i18n {

// A language code in lower case, such as "ru" or "en".
using Language = std::string;

class I18n {
 public:
  // Takes each record's URL in lower case as its code; the last record marked default wins. The
  // codes "en" and "ru" get their table from tables. A table that fails to parse is left out,
  // its message logged as a warning and kept in InitError().
  // Log entries go to logger, or to the process-wide logger when it is null.
  explicit I18n(const std::vector<models::Language>& records,
                const Tables& tables = EmbeddedTables(),
                const basekit::logger::Logger* logger = nullptr);

  // The text for key in lang, its "%s" filled with args when any are given.
  template <class... Args>
  [[nodiscard]] std::string T(std::string_view lang, std::string_view key,
                              const Args&... args) const {
    const Table* table = tableFor(lang);
    if (table == nullptr) return {};
    const auto it = table->find(key);
    std::string out = it == table->end() ? std::string() : it->second;
    // An empty text stays empty: formatting it would only print the arguments as extras.
    if constexpr (sizeof...(Args) > 0) {
      if (!out.empty()) out = strfmt::Format(out, args...);
    }
    if (out.empty()) warnMissing(lang, key);
    return out;
  }

  // The default code; empty when no record is marked default.
  [[nodiscard]] const Language& DefaultLanguage() const { return defaultLanguage_; }
  // The record id of lang; 0 (and an error in the log) when there is no record for it.
  [[nodiscard]] models::LanguageID LanguageID(std::string_view lang) const;
  // The code of the language whose record id is id, or nullopt when there is none.
  [[nodiscard]] std::optional<Language> LanguageCode(models::LanguageID id) const;
  // Every language code, in code order.
  [[nodiscard]] std::vector<Language> Languages() const;

  [[nodiscard]] const std::optional<errors::Error>& InitError() const { return initError_; }

 private:
  using Table = std::map<std::string, std::string, std::less<>>;

  // The table of lang, or nullptr (and a warning in the log) when it has none.
  const Table* tableFor(std::string_view lang) const;
  void warnMissing(std::string_view lang, std::string_view key) const;
  void log(basekit::logger::Level level, std::string_view msg) const;

  std::map<std::string, Table, std::less<>> translations_;
  std::map<std::string, models::Language, std::less<>> languages_;
  Language defaultLanguage_;
  std::optional<errors::Error> initError_;
  const basekit::logger::Logger* logger_;
};

// Builds and publishes the process-wide registry on the first call and returns the failure of a
// table that did not parse, if any. Later calls return at once without error; concurrent callers
// wait until the first has finished.
errors::Result<> Init(const std::vector<models::Language>& records);

// The process-wide registry, or nullptr before Init.
const I18n* Registry();

namespace detail {
void logNotInitialized();
}

// T of the process-wide registry; "" and an error in the log before Init.
template <class... Args>
std::string T(std::string_view lang, std::string_view key, const Args&... args) {
  const I18n* r = Registry();
  if (r == nullptr) {
    detail::logNotInitialized();
    return {};
  }
  return r->T(lang, key, args...);
}

// The route's "lang" parameter when present and non-empty, else DefaultLanguage().
Language LanguageFromContext(const http::Ctx& c);

// The default code of the process-wide registry; "" and an error in the log before Init.
Language DefaultLanguage();

// The record id of lang in the process-wide registry; 0 and an error in the log when unknown
// or before Init.
models::LanguageID LanguageID(std::string_view lang);

// LanguageCode and Languages of the process-wide registry; nothing before Init.
std::optional<Language> LanguageCode(models::LanguageID id);
std::vector<Language> Languages();

}  // namespace i18n
