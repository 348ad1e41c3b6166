// What a public page says about itself to browsers, search engines and feed readers, as page
// data for "_layout": its own title, the canonical URL, the alternates of its translations
// (hreflang), Open Graph and Twitter card fields, feed links, structured data, the language
// switch and the author's credits. Absolute URLs come from the site's base URL, never from the
// request.
//
//   value::Map data = ...;
//   AddHead(data, site, {.lang = "en", .path = "/en/article/x", .versions = {...}, ...});
//
// Keys added: "headName", "canonical", "alternates" (list of {Lang, Href}, with "x-default"),
// "feeds" (list of {Title, Href}), "og" ({SiteName, Type, Title, URL, Description, Image, Locale,
// LocaleAlternates}), "structuredData" (when given), "languageSwitch" (list of {Lang, Label,
// Href, Current}) and "site" ({Author, Contact}, when either is set).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/value/value.h"

namespace handler {

// What page heads need of the site: its absolute links and its credits.
class Site {
 public:
  virtual ~Site() = default;
  // The base URL followed by path, which begins with "/".
  [[nodiscard]] virtual std::string URL(std::string_view path) const = 0;
  // A link made absolute against the base URL (http and https links stay as they are).
  [[nodiscard]] virtual std::string Absolute(std::string_view link) const = 0;
  // The author's name and contact link; empty when not set.
  [[nodiscard]] virtual std::string Author() const = 0;
  [[nodiscard]] virtual std::string Contact() const = 0;
};

// One language version of a page: its language code and its path, slug already escaped.
struct Version {
  std::string lang{};
  std::string path{};
};

struct Feed {
  std::string title{};
  std::string path{};
};

struct Head {
  std::string lang{};
  // This page's path, slug escaped ("/en/article/x").
  std::string path{};
  // Every language version of this page, this one included, for the alternates; one version (or
  // none) means the page has no translation.
  std::vector<Version> versions{};
  // Where the language switch leads in each language; a language not listed leads to its main
  // page.
  std::vector<Version> switches{};
  // The page's own name, written before the site's name in the title; empty on the main page.
  std::string name{};
  // "website" or "article".
  std::string type = "website";
  std::string description{};
  // As stored; made absolute.
  std::string image{};
  std::vector<Feed> feeds{};
  // JSON-LD, written as it is; null for none.
  value::Value structuredData{};
};

// The path of path in lang: path itself in the default language, else under "/" + lang.
std::string LinkIn(std::string_view lang, std::string_view path);

// The language codes as the switch lists them: the default language first, then the others.
std::vector<std::string> SwitchOrder();

void AddHead(value::Map& data, const Site& site, const Head& head);

}  // namespace handler
