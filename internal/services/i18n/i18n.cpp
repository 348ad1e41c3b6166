/*
 * Builds the translation registry from language records and JSON tables, and answers lookups from
 * it. The constructor fills two maps keyed by lower-case code: one holds the records, the other
 * just the tables that parsed. Init builds the process-wide instance under call_once and publishes
 * its address through an atomic pointer, which the free lookup functions load; while it is null
 * they log an error and give an empty result.
 */
#include "internal/services/i18n/i18n.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/ascii/ascii.h"

namespace i18n {

namespace {

// A flat JSON object from key to text; anything else is a failure.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> parseTable(
    std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("not a JSON object");
  std::map<std::string, std::string, std::less<>> table;
  for (const auto& [key, text] : doc.items()) {
    // One value that is not text rejects the whole table, entries already copied included.
    if (!text.is_string()) return std::unexpected("the value of " + key + " is not a string");
    table.emplace(key, text.get<std::string>());
  }
  return table;
}

}  // namespace

I18n::I18n(const std::vector<models::Language>& records, const Tables& tables,
           const basekit::logger::Logger* logger)
    : logger_(logger) {
  for (const auto& record : records) {
    // Only the record's code is lowered, not the one asked for later: a record "RU" is found as
    // "ru", but a lookup of "RU" finds nothing.
    Language code = ascii::ToLower(record.URL);
    if (record.IsDefault) defaultLanguage_ = code;
    // Stored before the table is parsed, so a language whose table is absent or bad still has its
    // id. Of two records with the same code the later one stays.
    languages_.insert_or_assign(code, record);
    std::string_view json;
    if (code == "en") {
      json = tables.en;
    } else if (code == "ru") {
      json = tables.ru;
    } else {
      continue;
    }
    auto table = parseTable(json);
    if (!table) {
      const std::string msg = "i18n: parse " + code + " translations: " + table.error();
      log(basekit::logger::LevelWarn, msg);
      // A second bad table replaces the first one's error here; the log has both.
      initError_ = errors::New(msg);
      continue;
    }
    // The last use of code, so it can be moved from.
    translations_.insert_or_assign(std::move(code), std::move(*table));
  }
}

const I18n::Table* I18n::tableFor(std::string_view lang) const {
  const auto it = translations_.find(lang);
  if (it == translations_.end()) {
    log(basekit::logger::LevelWarn, strfmt::Format("i18n: language %s not initialized", lang));
    return nullptr;
  }
  return &it->second;
}

void I18n::warnMissing(std::string_view lang, std::string_view key) const {
  log(basekit::logger::LevelWarn,
      strfmt::Format("i18n: language %s translation %s is not found", lang, key));
}

models::LanguageID I18n::LanguageID(std::string_view lang) const {
  const auto it = languages_.find(lang);
  if (it == languages_.end()) {
    log(basekit::logger::LevelError,
        strfmt::Format("i18n: language ID for %s language is not found", lang));
    return 0;
  }
  return it->second.ID;
}

std::optional<Language> I18n::LanguageCode(models::LanguageID id) const {
  // The map is keyed by code, so an id needs a scan; if two records share an id, the first in code
  // order wins.
  for (const auto& [code, record] : languages_) {
    if (record.ID == id) return code;
  }
  return std::nullopt;
}

std::vector<Language> I18n::Languages() const {
  std::vector<Language> out;
  for (const auto& [code, record] : languages_) out.push_back(code);
  return out;
}

void I18n::log(basekit::logger::Level level, std::string_view msg) const {
  const basekit::logger::Logger& l = logger_ != nullptr ? *logger_ : basekit::logger::Default();
  l.Log(ctx::Background(), level, msg);
}

namespace {

// The process-wide registry: built inside call_once, then published through the pointer.
std::once_flag initOnce;
// Static storage filled in place, so the address published below stays fixed.
std::optional<I18n> registryStorage;
std::atomic<const I18n*> registry{nullptr};

}  // namespace

errors::Result<> Init(const std::vector<models::Language>& records) {
  // Local to each call: only the caller that runs the lambda can see a failure, the others return
  // success.
  std::optional<errors::Error> failure;
  std::call_once(initOnce, [&] {
    registryStorage.emplace(records);
    failure = registryStorage->InitError();
    // The release store pairs with the acquire load in Registry(): a thread that sees the pointer
    // also sees the finished maps. It is published even after a table failed, so the other
    // language keeps working.
    registry.store(&*registryStorage, std::memory_order_release);
  });
  if (failure) return std::unexpected(*failure);
  return {};
}

const I18n* Registry() { return registry.load(std::memory_order_acquire); }

namespace detail {
void logNotInitialized() {
  basekit::logger::Default().Log(ctx::Background(), basekit::logger::LevelError,
                                 "i18n not initialized");
}
}  // namespace detail

Language DefaultLanguage() {
  const I18n* r = Registry();
  if (r == nullptr) {
    detail::logNotInitialized();
    return {};
  }
  return r->DefaultLanguage();
}

models::LanguageID LanguageID(std::string_view lang) {
  const I18n* r = Registry();
  if (r == nullptr) {
    detail::logNotInitialized();
    return 0;
  }
  return r->LanguageID(lang);
}

std::optional<Language> LanguageCode(models::LanguageID id) {
  const I18n* r = Registry();
  if (r == nullptr) {
    detail::logNotInitialized();
    return std::nullopt;
  }
  return r->LanguageCode(id);
}

std::vector<Language> Languages() {
  const I18n* r = Registry();
  if (r == nullptr) {
    detail::logNotInitialized();
    return {};
  }
  return r->Languages();
}

}  // namespace i18n
