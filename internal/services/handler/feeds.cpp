/*
 * Builds the Atom feeds, the sitemap and robots.txt as whole documents in memory and serves them
 * from the cache. Each request handler goes the same way: it makes its key, looks for a cached
 * document, and on a miss reads the repositories, builds the text, stores it and serves it. A
 * failed read returns before anything is stored, so an error is not remembered. The helpers above
 * the handlers turn articles into escaped XML and site paths. The handlers share the cache and the
 * repositories but hold no lock, so two requests that miss together each build and serve their own
 * document.
 */
#include "internal/services/handler/feeds.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "basekit/db/scan.h"
#include "internal/helpers/errors/errors.h"
#include "internal/services/i18n/i18n.h"
#include "platform/http/document.h"
#include "platform/http/status.h"
#include "platform/strfmt/strfmt.h"
#include "platform/weburl/weburl.h"

namespace handler {

namespace {

constexpr std::string_view kAtomType = "application/atom+xml; charset=utf-8";
constexpr std::string_view kXMLType = "application/xml; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

using Document = std::shared_ptr<const http::Document>;

// Null means "build it": the key is absent, or its entry holds another type. The pointer form of
// any_cast gives null on a mismatch instead of throwing, so whatever is stored under these keys
// has to be exactly a Document for a later request to find it.
Document cachedDocument(const CacheService& cache, std::string_view key) {
  CacheService::Entry e = cache.Get(key);
  if (!e.found) return nullptr;
  const auto* p = std::any_cast<Document>(&e.value);
  return p != nullptr ? *p : nullptr;
}

std::chrono::sys_seconds now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// text escaped for XML character data and attribute values; the characters XML 1.0 forbids
// (controls other than tab, line feed and carriage return) are left out.
std::string xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character are
        // 0x80 and up, so they would compare as negative, fall below 0x20 and be dropped from all
        // non-ASCII text.
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') break;
        out += ch;
    }
  }
  return out;
}

// RFC 3339 in UTC, to the second.
std::string rfc3339(models::Time t) {
  // Rounds down rather than towards zero, so the time of day stays non-negative before 1970 too:
  // one second before the epoch gives day -1 and 86399 seconds, printed as 1969-12-31T23:59:59Z.
  const auto s = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(s);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{s - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// The later of the two times: an article last edited on the 3rd and published on the 5th counts as
// updated on the 5th, so an entry's updated time is not before its published one.
models::Time updatedOf(const models::FeedArticle& a) {
  return a.ModifiedAt ? std::max(a.PublishTime, *a.ModifiedAt) : a.PublishTime;
}

std::string articlePath(std::string_view lang, std::string_view url) {
  return LinkIn(lang, "/article/" + weburl::EscapeSegment(url));
}

std::string tagPath(std::string_view lang, std::string_view url) {
  return LinkIn(lang, "/tag/" + weburl::EscapeSegment(url));
}

// The feed's author: SITE_AUTHOR with SITE_CONTACT, else the site's name.
std::string author(const Site& site, const std::string& lang) {
  std::string out = "<author><name>";
  out += xml(site.Author().empty() ? i18n::T(lang, "site_name") : site.Author());
  out += "</name>";
  const std::string contact = site.Contact();
  // An Atom email element takes the bare address, so the 7 characters of "mailto:" are cut off.
  // Any other contact goes out as a uri, and an empty one adds no element.
  if (contact.starts_with("mailto:")) {
    out += "<email>" + xml(contact.substr(7)) + "</email>";
  } else if (!contact.empty()) {
    out += "<uri>" + xml(contact) + "</uri>";
  }
  out += "</author>";
  return out;
}

std::string atom(const Site& site, const std::string& lang, const std::string& title,
                 const std::string& selfPath, const std::string& pagePath,
                 const std::vector<models::FeedArticle>& entries) {
  models::Time updated{};
  // Takes the maximum over all entries, so the result does not depend on their order.
  for (const auto& a : entries) updated = std::max(updated, updatedOf(a));
  // Atom requires an updated time, and without entries the maximum would still be the 1970 epoch;
  // the build time stands in for it.
  if (entries.empty()) updated = models::Time(now());
  const std::string self = site.URL(selfPath);
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:lang=\"" + xml(lang) + "\">\n";
  out += "<id>" + xml(self) + "</id>\n";
  out += "<title>" + xml(title) + "</title>\n";
  out += "<updated>" + rfc3339(updated) + "</updated>\n";
  out += "<link rel=\"self\" type=\"application/atom+xml\" href=\"" + xml(self) + "\"/>\n";
  out += "<link rel=\"alternate\" type=\"text/html\" href=\"" + xml(site.URL(pagePath)) + "\"/>\n";
  out += author(site, lang) + "\n";
  // Part of each entry's id, so a change of the site's base address changes every id.
  const std::string base = site.URL("");
  for (const auto& a : entries) {
    out += "<entry>\n";
    out += "<id>" + EntryID(base, a.ID) + "</id>\n";
    out += "<title>" + xml(a.Title) + "</title>\n";
    out += "<link rel=\"alternate\" type=\"text/html\" href=\"" +
           xml(site.URL(articlePath(lang, a.URL))) + "\"/>\n";
    out += "<published>" + rfc3339(a.PublishTime) + "</published>\n";
    out += "<updated>" + rfc3339(updatedOf(a)) + "</updated>\n";
    if (a.PreviewText && !a.PreviewText->empty()) {
      out += "<summary>" + xml(*a.PreviewText) + "</summary>\n";
    }
    // The article's HTML is escaped as a whole; with type "html" a feed reader unescapes it once
    // and gets the markup back. Unescaped, its tags would become part of the feed's own XML.
    out += "<content type=\"html\">" + xml(a.Text) + "</content>\n";
    out += "</entry>\n";
  }
  out += "</feed>\n";
  return out;
}

// With "no-cache" a client may keep its copy but has to ask again before each reuse, so a rebuilt
// document reaches it on its next request.
errors::Result<> serve(http::Ctx& c, const Document& doc, bool compress) {
  return http::Serve(c, doc, {.compress = compress, .cache_control = "no-cache"});
}

}  // namespace

std::string FeedKey(std::string_view lang) {
  std::string key = "feed";
  key.append(lang);
  return key;
}

// The parts are joined without a separator: language "en" and tag URL "go" give "feed-tagengo".
// Code that drops a tag's feed needs the same key, with the URL the feed was requested under.
std::string TagFeedKey(std::string_view lang, std::string_view url) {
  std::string key = "feed-tag";
  key.append(lang).append(url);
  return key;
}

// A version 5 UUID: the SHA-1 of the namespace and a name made of base and the article's id. The
// article's URL takes no part, so a renamed article keeps its id. Changing the name's format would
// make feed readers take old entries for new ones.
std::string EntryID(std::string_view base, std::uint64_t articleID) {
  // The URL namespace of RFC 4122, appendix C.
  static constexpr unsigned char kURLNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad,
                                                      0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                                      0x4f, 0xd4, 0x30, 0xc8};
  // The length is given explicitly because the table contains a zero byte, at which a plain C
  // string would end.
  std::string name(reinterpret_cast<const char*>(kURLNamespace), sizeof kURLNamespace);
  name.append(base).append("/article-id/").append(std::to_string(articleID));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), md, &len, EVP_sha1(), nullptr);
  // The high four bits become the version, 5, and the top two bits of byte 8 the variant: 0xab
  // turns into 0x5b here, and 0xff into 0xbf there.
  md[6] = static_cast<unsigned char>((md[6] & 0x0f) | 0x50);
  md[8] = static_cast<unsigned char>((md[8] & 0x3f) | 0x80);
  // SHA-1 yields 20 bytes; a UUID uses the first 16.
  const std::string_view uuid(reinterpret_cast<const char*>(md), 16);
  std::string out = "urn:uuid:";
  // 8-4-4-4-12 hex digits.
  std::size_t at = 0;
  // Sizes in bytes, two hex digits each; they add up to the 16 bytes of the UUID.
  for (const std::size_t group : {4, 2, 2, 2, 6}) {
    if (at != 0) out += '-';
    strfmt::AppendHex(out, uuid.substr(at, group));
    at += group;
  }
  return out;
}

Feeds::Feeds(std::shared_ptr<const CacheService> cache, std::shared_ptr<const FeedRepository> feeds,
             std::shared_ptr<const TagRepository> tags, std::shared_ptr<const Site> site,
             Options options)
    : cache_(std::move(cache)),
      feeds_(std::move(feeds)),
      tags_(std::move(tags)),
      site_(std::move(site)),
      options_(std::move(options)) {}

http::Handler Feeds::LanguageFeed() const {
  // The handler captures a copy of the object, so it stays valid after the Feeds it came from is
  // gone; the copies share the same services.
  return [self = *this](http::Ctx& c) -> errors::Result<> {
    const i18n::Language lang = i18n::LanguageFromContext(c);
    const std::string key = FeedKey(lang);
    Document doc = cachedDocument(*self.cache_, key);
    if (!doc) {
      auto entries = self.feeds_->Latest(c.Context(), i18n::LanguageID(lang), kFeedEntries);
      if (!entries) return helpers::LoggedFailure(c, std::move(entries.error()));
      doc = std::make_shared<const http::Document>(
          std::string(kAtomType),
          atom(*self.site_, lang, i18n::T(lang, "feed_title"), LinkIn(lang, "/atom.xml"),
               LinkIn(lang, "/"), *entries),
          now());
      self.cache_->Set(key, doc, std::nullopt);
    }
    return serve(c, doc, self.options_.compress);
  };
}

http::Handler Feeds::TagFeed() const {
  return [self = *this](http::Ctx& c) -> errors::Result<> {
    const i18n::Language lang = i18n::LanguageFromContext(c);
    const std::string url(c.Param("tag"));
    const std::string key = TagFeedKey(lang, url);
    Document doc = cachedDocument(*self.cache_, key);
    if (!doc) {
      // Runs only on a miss, so a cached feed is served without checking that its tag still
      // exists. An unknown tag ends in 404 and stores nothing, so made-up URLs do not fill the
      // cache.
      auto tag = self.tags_->GetByURL(c.Context(), url);
      if (!tag) {
        if (errors::Is(tag.error(), basekit::db::ErrNoRows)) {
          return std::unexpected(http::NewError(404));
        }
        return helpers::LoggedFailure(c, std::move(tag.error()));
      }
      auto entries =
          self.feeds_->LatestByTag(c.Context(), tag->ID, i18n::LanguageID(lang), kFeedEntries);
      if (!entries) return helpers::LoggedFailure(c, std::move(entries.error()));
      const std::string page = tagPath(lang, tag->URL);
      doc = std::make_shared<const http::Document>(
          std::string(kAtomType),
          atom(*self.site_, lang, i18n::T(lang, "tag_feed_title", tag->Tag), page + "/atom.xml",
               page, *entries),
          now());
      self.cache_->Set(key, doc, std::nullopt);
    }
    return serve(c, doc, self.options_.compress);
  };
}

http::Handler Feeds::Sitemap() const {
  return [self = *this](http::Ctx& c) -> errors::Result<> {
    // One key without a language, since a single sitemap covers every language.
    constexpr std::string_view key = "sitemap";
    Document doc = cachedDocument(*self.cache_, key);
    if (!doc) {
      auto articles = self.feeds_->AllActive(c.Context());
      if (!articles) return helpers::LoggedFailure(c, std::move(articles.error()));
      auto used = self.feeds_->UsedTags(c.Context());
      if (!used) return helpers::LoggedFailure(c, std::move(used.error()));
      auto links = self.feeds_->TranslationLinks(c.Context());
      if (!links) return helpers::LoggedFailure(c, std::move(links.error()));
      const Site& site = *self.site_;

      // url -> its language versions (lang, absolute url), the url itself included.
      using Versions = std::vector<std::pair<std::string, std::string>>;
      std::string out =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset "
          "xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" "
          "xmlns:xhtml=\"http://www.w3.org/1999/xhtml\">\n";
      // Appends one url element. An empty lastmod is left out, and alternates are written only
      // when there are at least two versions; versions has to include loc itself.
      const auto entry = [&](const std::string& loc, const std::string& lastmod,
                             const Versions& versions) {
        out += "<url><loc>" + xml(loc) + "</loc>";
        if (!lastmod.empty()) out += "<lastmod>" + lastmod + "</lastmod>";
        if (versions.size() > 1) {
          for (const auto& [lang, href] : versions) {
            out += "<xhtml:link rel=\"alternate\" hreflang=\"" + xml(lang) + "\" href=\"" +
                   xml(href) + "\"/>";
          }
        }
        out += "</url>\n";
      };

      Versions homes;
      for (const std::string& code : SwitchOrder())
        homes.emplace_back(code, site.URL(LinkIn(code, "/")));
      for (const auto& [lang, href] : homes) entry(href, "", homes);

      // Points into articles, which must not be changed while the map is in use.
      std::map<std::uint64_t, const models::FeedArticle*> byID;
      for (const auto& a : *articles) byID[a.ID] = &a;
      std::map<std::uint64_t, std::vector<std::uint64_t>> partners;
      for (const auto& l : *links) {
        // Skips links to an article that is not among the active ones. The lookup of partners
        // further down relies on this: an id missing from byID would give a null pointer there.
        if (byID.contains(l.ArticleID) && byID.contains(l.TranslationID)) {
          // Records the link both ways, so a link between 3 and 8 gives 3 the partner 8 and 8 the
          // partner 3. Each pair is expected once; a repeated one would list the partner twice.
          partners[l.ArticleID].push_back(l.TranslationID);
          partners[l.TranslationID].push_back(l.ArticleID);
        }
      }
      const auto located =
          [&](const models::FeedArticle& a) -> std::pair<std::string, std::string> {
        const auto code = i18n::LanguageCode(a.Language);
        // An empty language marks an article whose language id has no code; the callers test for
        // it and leave the article out.
        if (!code) return {};
        return {*code, site.URL(articlePath(*code, a.URL))};
      };
      for (const auto& a : *articles) {
        const auto [lang, loc] = located(a);
        if (lang.empty()) continue;
        Versions versions{{lang, loc}};
        for (const std::uint64_t p : partners[a.ID]) {
          auto v = located(*byID[p]);
          // A partner in the article's own language is not listed, as it would give that language
          // a second address.
          if (!v.first.empty() && v.first != lang) versions.push_back(std::move(v));
        }
        entry(loc, rfc3339(updatedOf(a)), versions);
      }

      // Collected in a pass of its own, because each entry of a tag lists all its languages: a tag
      // used in two gets two entries, both naming both pages.
      std::map<std::string, Versions> tagVersions;
      for (const auto& t : *used) {
        const auto code = i18n::LanguageCode(t.Language);
        if (code) tagVersions[t.URL].emplace_back(*code, site.URL(tagPath(*code, t.URL)));
      }
      for (const auto& t : *used) {
        const auto code = i18n::LanguageCode(t.Language);
        if (!code) continue;
        entry(site.URL(tagPath(*code, t.URL)), rfc3339(t.Updated), tagVersions[t.URL]);
      }
      out += "</urlset>\n";
      doc = std::make_shared<const http::Document>(std::string(kXMLType), std::move(out), now());
      self.cache_->Set(key, doc, std::nullopt);
    }
    return serve(c, doc, self.options_.compress);
  };
}

http::Handler Feeds::Robots() const {
  return [self = *this](http::Ctx& c) -> errors::Result<> {
    constexpr std::string_view key = "robots";
    Document doc = cachedDocument(*self.cache_, key);
    if (!doc) {
      std::string out = "User-agent: *\n";
      // One line per configured prefix, all inside the single group for every crawler; "/private"
      // becomes "Disallow: /private".
      for (const std::string& prefix : self.options_.disallow) out += "Disallow: " + prefix + "\n";
      out += "\nSitemap: " + self.site_->URL("/sitemap.xml") + "\n";
      doc = std::make_shared<const http::Document>(std::string(kTextType), std::move(out), now());
      self.cache_->Set(key, doc, std::nullopt);
    }
    return serve(c, doc, self.options_.compress);
  };
}

}  // namespace handler
