/*
 * Fills a page's data map with what the layout needs for its head and language switch. AddHead
 * builds the lists from the given Head, turns paths into absolute links through Site, then moves
 * the lists into the map. SwitchOrder sets the order of the switch entries, and LinkIn supplies
 * the link for a language that has no target of its own.
 */
#include "internal/services/handler/head.h"

#include <algorithm>

#include "internal/services/i18n/i18n.h"

namespace handler {

std::string LinkIn(std::string_view lang, std::string_view path) {
  if (lang == i18n::DefaultLanguage()) return std::string(path);
  std::string out = "/";
  out.append(lang);
  // The root path adds nothing: for a non-default "de", "/" gives "/de", not "/de/", while "/tags"
  // gives "/de/tags".
  if (path != "/") out.append(path);
  return out;
}

std::vector<std::string> SwitchOrder() {
  std::vector<std::string> codes = i18n::Languages();
  const std::string def = i18n::DefaultLanguage();
  // Stable, so the other codes keep their listed order: with "en" as default, de, en, fr becomes
  // en, de, fr.
  std::stable_partition(codes.begin(), codes.end(), [&](const std::string& c) { return c == def; });
  return codes;
}

void AddHead(value::Map& data, const Site& site, const Head& head) {
  const std::string canonical = site.URL(head.path);
  const bool translated = head.versions.size() > 1;

  value::List alternates;
  value::List localeAlternates;
  if (translated) {
    // The first version serves as x-default unless one in the default language turns up; front()
    // needs the non-empty list that translated guarantees.
    const Version* fallback = &head.versions.front();
    for (const Version& v : head.versions) {
      alternates.emplace_back(value::Map{{"Lang", v.lang}, {"Href", site.URL(v.path)}});
      if (v.lang == i18n::DefaultLanguage()) fallback = &v;
      if (v.lang != head.lang) localeAlternates.emplace_back(i18n::T(v.lang, "locale"));
    }
    alternates.emplace_back(value::Map{{"Lang", "x-default"}, {"Href", site.URL(fallback->path)}});
  }

  value::List languageSwitch;
  for (const std::string& code : SwitchOrder()) {
    // The current language starts from this page itself; an entry in head.switches replaces either
    // start value, and the last duplicate wins.
    std::string href = code == head.lang ? head.path : LinkIn(code, "/");
    for (const Version& v : head.switches) {
      if (v.lang == code) href = v.path;
    }
    std::string label = code;
    std::transform(label.begin(), label.end(), label.begin(), [](char ch) {
      return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch;
    });
    languageSwitch.emplace_back(value::Map{
        {"Lang", code}, {"Label", label}, {"Href", href}, {"Current", code == head.lang}});
  }

  value::List feeds;
  for (const Feed& f : head.feeds) {
    feeds.emplace_back(value::Map{{"Title", f.title}, {"Href", f.path}});
  }

  const std::string siteName = i18n::T(head.lang, "site_name");
  data.insert_or_assign("headName", head.name);
  data.insert_or_assign("canonical", canonical);
  data.insert_or_assign("alternates", std::move(alternates));
  data.insert_or_assign("feeds", std::move(feeds));
  data.insert_or_assign("languageSwitch", std::move(languageSwitch));
  data.insert_or_assign(
      "og", value::Map{{"SiteName", siteName},
                       {"Type", head.type},
                       {"Title", head.name.empty() ? i18n::T(head.lang, "head_title") : head.name},
                       {"URL", canonical},
                       {"Description", head.description},
                       {"Image", site.Absolute(head.image)},
                       {"Locale", i18n::T(head.lang, "locale")},
                       {"LocaleAlternates", std::move(localeAlternates)}});
  // When null, the key is not touched, so a value already in data stays.
  if (!head.structuredData.IsNull()) data.insert_or_assign("structuredData", head.structuredData);
  if (!site.Author().empty() || !site.Contact().empty()) {
    data.insert_or_assign("site",
                          value::Map{{"Author", site.Author()}, {"Contact", site.Contact()}});
  }
}

}  // namespace handler
