/*
 * Tests the choice of coding, the tag comparison and the content type check as plain functions,
 * then the whole answer through a running server. ServeTest puts one document behind two routes,
 * /plain without compression and /coded with it, so differences between answers come from the
 * options and the request headers. The last tests call Codings directly, from several threads and
 * with bodies that cannot shrink.
 */
#include "platform/http/document.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/compression/compression.h"
#include "platform/http/app.h"
#include "platform/http/date.h"
#include "platform/http/testing/client.h"

namespace {

using http::Coding;
using http::testing::Fetch;
using http::testing::Get;

TEST(NegotiateCoding, FollowsTheClientsPreferences) {
  struct Case {
    std::string_view header;
    bool gzip, brotli;
    Coding want;
  };
  // In "br, *;q=0" the named coding keeps its own weight of 1, and the wildcard refuses only gzip.
  // The upper-case row also has blanks around the name and the parameter.
  const Case cases[] = {
      {"", true, true, Coding::kIdentity},
      {"gzip", true, true, Coding::kGzip},
      {"gzip, deflate, br", true, true, Coding::kBrotli},
      {"br;q=0.5, gzip", true, true, Coding::kGzip},
      {"br;q=0.8, gzip;q=0.8", true, true, Coding::kBrotli},
      {"gzip;q=0, br;q=0", true, true, Coding::kIdentity},
      {"*", true, true, Coding::kBrotli},
      {"*;q=0, gzip", true, true, Coding::kGzip},
      {"br, *;q=0", true, true, Coding::kBrotli},
      {"br", true, false, Coding::kIdentity},
      {"gzip, br", true, false, Coding::kGzip},
      {" GZIP ; Q=1 ", true, true, Coding::kGzip},
      {"x-gzip", true, true, Coding::kGzip},
      {"identity", true, true, Coding::kIdentity},
      {"deflate", true, true, Coding::kIdentity},
      // malformed q-values count as not sent
      {"br;q=abc, gzip;q=0.1", true, true, Coding::kGzip},
      {"br;q=1.5", true, true, Coding::kIdentity},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(http::NegotiateCoding(tc.header, tc.gzip, tc.brotli), tc.want)
        << "'" << tc.header << "' gzip=" << tc.gzip << " br=" << tc.brotli;
  }
}

TEST(NoneMatchHits, WeakComparisonOverAList) {
  struct Case {
    std::string_view header, etag;
    bool hit;
  };
  // The "abc-gz" row shows that a coded form's tag does not validate the plain form. Quotes are
  // part of the tag, so a bare abc misses.
  const Case cases[] = {
      {R"("abc")", R"("abc")", true},
      {R"(W/"abc")", R"("abc")", true},
      {R"("x", "abc")", R"("abc")", true},
      {R"("x","y")", R"("abc")", false},
      {"*", R"("abc")", true},
      {R"("abc-gz")", R"("abc")", false},
      {R"(abc)", R"("abc")", false},
      {"", R"("abc")", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(http::NoneMatchHits(tc.header, tc.etag), tc.hit) << tc.header;
  }
}

TEST(Compressible, TextYesImagesNo) {
  // The parameter after the semicolon must not get in the way of the match.
  EXPECT_TRUE(http::Compressible("text/html; charset=utf-8"));
  EXPECT_TRUE(http::Compressible("application/atom+xml; charset=utf-8"));
  EXPECT_TRUE(http::Compressible("image/svg+xml"));
  EXPECT_TRUE(http::Compressible("application/json"));
  EXPECT_FALSE(http::Compressible("image/png"));
  EXPECT_FALSE(http::Compressible("font/woff2"));
  EXPECT_FALSE(http::Compressible(""));
}

// Five hundred nearly equal lines compress well, which the size check on coded answers relies on.
// The Cyrillic text puts multi-byte characters through the coders.
std::string Page() {
  std::string s = "<!DOCTYPE html><title>Страница</title>";
  for (int i = 0; i < 500; ++i) s += "<p>абзац " + std::to_string(i) + "</p>\n";
  return s;
}

// A fixed whole second, so that Last-Modified is predictable and one second less is clearly
// earlier.
const auto kMade = std::chrono::sys_seconds(std::chrono::seconds(1750000000));

// One document behind two routes: compressed and as it is.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = std::make_shared<const http::Document>("text/html; charset=utf-8", Page(), kMade);
    // The handlers capture this local copy, so each holds its own share of the document rather
    // than a pointer to the fixture.
    auto doc = doc_;
    app_.Get("/plain", [doc](http::Ctx& c) { return http::Serve(c, doc, {}); });
    app_.Get("/coded", [doc](http::Ctx& c) {
      return http::Serve(c, doc, {.compress = true, .cache_control = "no-cache"});
    });
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    auto port = app_.Start("127.0.0.1:0");
    // Must be fatal: port is dereferenced on the next line.
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }
  void TearDown() override { app_.Shutdown(); }

  // headers holds complete lines, each ending in CRLF. The last argument to Fetch marks a HEAD,
  // whose answer may state a length but carries no body.
  http::testing::Response Do(std::string_view path, const std::string& headers = "",
                             std::string_view method = "GET") {
    auto r = Fetch(port_, Get(path, method, headers), method == "HEAD");
    EXPECT_TRUE(r.has_value());
    // A failed fetch gives an empty response, so the caller's checks can still run.
    return r.value_or(http::testing::Response{});
  }

  std::shared_ptr<const http::Document> doc_;
  http::App app_;
  std::uint16_t port_ = 0;
};

TEST_F(ServeTest, WithoutCompressionTheBodyGoesOutAsItIs) {
  // The client offers both codings, to show that the route's options and not the request switch
  // compression on.
  const auto r = Do("/plain", "Accept-Encoding: gzip, br\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Page());
  EXPECT_FALSE(r.Header("Content-Encoding"));
  EXPECT_FALSE(r.Header("Vary"));
  EXPECT_FALSE(r.Header("Cache-Control"));
  // value_or turns a missing header into an empty string, which then fails the comparison.
  EXPECT_EQ(r.Header("ETag").value_or(""), doc_->ETag());
  EXPECT_EQ(r.Header("Last-Modified").value_or(""), http::FormatHTTPDate(kMade));
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
}

TEST_F(ServeTest, EachCodingDecodesToTheSameBytesUnderATagOfItsOwn) {
  struct Case {
    std::string_view accept, coding;
  };
  // The checks after the loop pick tags by position, so the order of these rows matters: plain,
  // gzip, brotli, gzip again.
  const Case cases[] = {{"", ""}, {"gzip", "gzip"}, {"gzip, br", "br"}, {"br;q=0, gzip", "gzip"}};
  std::vector<std::string> tags;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.accept);
    const auto r = Do("/coded", "Accept-Encoding: " + std::string(tc.accept) + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Vary").value_or(""), "Accept-Encoding");
    EXPECT_EQ(r.Header("Cache-Control").value_or(""), "no-cache");
    EXPECT_EQ(r.Header("Content-Encoding").value_or(""), tc.coding);
    std::string body = r.body;
    // The fallback text differs from the page, so a body that cannot be decoded fails the
    // comparison below.
    if (tc.coding == "gzip") body = compression::Gunzip(r.body).value_or("bad gzip");
    if (tc.coding == "br") body = compression::Unbrotli(r.body).value_or("bad brotli");
    EXPECT_EQ(body, Page());
    if (!tc.coding.empty()) {
      EXPECT_LT(r.body.size(), Page().size() / 2);
    }
    tags.push_back(r.Header("ETag").value_or(""));
  }
  EXPECT_EQ(tags[0], doc_->ETag());
  EXPECT_NE(tags[1], tags[0]);
  EXPECT_NE(tags[2], tags[0]);
  EXPECT_NE(tags[2], tags[1]);
  // Both are gzip answers, so the tag follows the form sent and not the wording of
  // Accept-Encoding.
  EXPECT_EQ(tags[3], tags[1]);
}

TEST_F(ServeTest, ValidatorsOfTheFormToBeSentGive304) {
  // The header value already includes its quotes, so the rows below can paste it into
  // If-None-Match as it is.
  const std::string gz_tag = Do("/coded", "Accept-Encoding: gzip\r\n").Header("ETag").value_or("");
  const std::string since = "If-Modified-Since: " + http::FormatHTTPDate(kMade) + "\r\n";
  const std::string before =
      "If-Modified-Since: " + http::FormatHTTPDate(kMade - std::chrono::seconds(1)) + "\r\n";
  struct Case {
    std::string name, path, headers;
    int status;
  };
  // A gzip tag sent with a request for brotli gives 200, because the tag of the form now chosen
  // ends in "-br". In the last row the date alone would give 304, but the tag that misses takes
  // precedence.
  const Case cases[] = {
      {"same tag, same coding", "/coded",
       "Accept-Encoding: gzip\r\nIf-None-Match: " + gz_tag + "\r\n", 304},
      {"weak form of the tag", "/coded",
       "Accept-Encoding: gzip\r\nIf-None-Match: W/" + gz_tag + "\r\n", 304},
      {"gzip tag, brotli asked", "/coded",
       "Accept-Encoding: br\r\nIf-None-Match: " + gz_tag + "\r\n", 200},
      {"identity tag", "/plain", "If-None-Match: " + doc_->ETag() + "\r\n", 304},
      {"another tag", "/plain", "If-None-Match: \"other\"\r\n", 200},
      {"not modified since", "/plain", since, 304},
      {"modified since", "/plain", before, 200},
      // If-None-Match decides when both are sent
      {"tag misses, date hits", "/plain", "If-None-Match: \"other\"\r\n" + since, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto r = Do(tc.path, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    // Checks both directions: a 304 has no body, and a 200 must have one.
    EXPECT_EQ(r.body.empty(), tc.status == 304);
    EXPECT_TRUE(r.Header("ETag"));
    EXPECT_TRUE(r.Header("Last-Modified"));
  }
}

TEST_F(ServeTest, HeadSendsTheLengthOfTheCodedForm) {
  const auto get = Do("/coded", "Accept-Encoding: br\r\n");
  const auto head = Do("/coded", "Accept-Encoding: br\r\n", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The length must be that of the brotli bytes the GET received, not of the plain page.
  EXPECT_EQ(head.Header("Content-Length").value_or(""), std::to_string(get.body.size()));
  EXPECT_EQ(head.Header("ETag"), get.Header("ETag"));
}

TEST(Codings, EachFormIsMadeOnceAndSharedByEveryCaller) {
  const std::string body = Page();
  const http::Codings codings;
  // Sized before the threads start, so each writes its own slot without a lock and the storage
  // does not move.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { seen[i] = codings.Get(Coding::kBrotli, body); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  // Equal pointers prove that the callers share one string, which equal bytes would not.
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(codings.Get(Coding::kIdentity, body), nullptr);
}

TEST(Codings, ABodyThatDoesNotShrinkGoesOutAsItIs) {
  const http::Codings codings;
  // A gzip header and trailer alone take 18 bytes, so one byte cannot shrink.
  EXPECT_EQ(codings.Get(Coding::kGzip, "a"), nullptr);
  // No output can be smaller than an empty body, so this form is absent whatever the coder
  // returns.
  EXPECT_EQ(codings.Get(Coding::kBrotli, ""), nullptr);
}

}  // namespace
