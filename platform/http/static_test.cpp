/*
 * Runs real servers on loopback ports and checks, over raw sockets, what a static directory
 * answers. The base fixture builds a temporary tree and serves it from an app whose routes partly
 * share paths with the files, so the body shows who answered. A derived fixture starts a second
 * app over the same directory with compression, a max age and a version. The file cache lasts 200
 * ms in both, so a test that changes a file must sleep longer than that before it asks again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/compression/compression.h"
#include "platform/http/app.h"
#include "platform/http/date.h"
#include "platform/http/testing/client.h"

namespace {

namespace fs = std::filesystem;
using http::Ctx;
using http::testing::Fetch;
using http::testing::Get;

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed by the
// end of the statement, and a request on the next line sees the whole text.
void Write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A static directory beside a secret file that no request may reach.
class StaticTest : public ::testing::Test {
 protected:
  // Builds the tree before the server starts, because Static opens the directory it is given.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qb-static-XXXXXX";
    root_ = mkdtemp(tmpl);
    web_ = root_ / "web";
    fs::create_directories(web_ / "docs");
    fs::create_directories(web_ / "empty");
    // Lies beside web_, not in it. NoPathLeavesTheDirectory searches the replies for this text.
    Write(root_ / "secret.txt", "TOPSECRET");
    Write(web_ / "site.css", "body{}");
    Write(web_ / "a b.txt", "spaced");
    Write(web_ / "docs" / "index.html", "<h1>docs</h1>");
    // A relative target is resolved from the directory that holds the link, so this one names
    // root_/secret.txt. The first two links leave web_ and must be refused; link-in stays inside
    // and must be served.
    fs::create_symlink("../secret.txt", web_ / "link-out");
    fs::create_symlink(root_, web_ / "dir-out");
    fs::create_symlink("site.css", web_ / "link-in");

    // Short enough for a test to wait out: the sleeps of 250 and 300 ms below depend on this
    // value.
    app_.Static("/", web_.string(), {.cache_for = std::chrono::milliseconds(200)});
    // Shares its path with a real file, so a reply of "body{}" or "route-site" tells whether the
    // file or the route answered.
    app_.Get("/site.css", Route("route-site"));
    app_.Get("/empty", Route("route-empty"));
    app_.Get("/", Route("route-main"));
    // Port 0 lets the system pick a free port, so test runs side by side do not collide.
    auto port = app_.Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }
  void TearDown() override {
    // The server stops before its directory is deleted.
    app_.Shutdown();
    fs::remove_all(root_);
  }

  // The handler owns its copy of the name, because it runs long after this call has returned.
  static http::Handler Route(std::string name) {
    return [name = std::move(name)](Ctx& c) -> errors::Result<> {
      c.SendString(name);
      return {};
    };
  }

  fs::path root_, web_;
  http::App app_;
  std::uint16_t port_ = 0;
};

TEST_F(StaticTest, FilesComeFirstAndMissesFallThroughClean) {
  struct Case {
    std::string_view method, path;
    int status;
    std::string_view body, type;
  };
  // Routes ignore letter case and files do not, so /SITE.CSS misses the file and still finds the
  // route. link-in has no extension, hence the generic type although it points at a style sheet.
  // POST gives 405 and not 404 because a GET route exists for that path.
  const Case cases[] = {
      {"GET", "/site.css", 200, "body{}", "text/css; charset=utf-8"},
      {"GET", "/SITE.CSS", 200, "route-site", "text/plain; charset=utf-8"},  // files keep case
      {"GET", "/a%20b.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {"GET", "/docs", 200, "<h1>docs</h1>", "text/html; charset=utf-8"},
      {"GET", "/docs/", 200, "<h1>docs</h1>", "text/html; charset=utf-8"},
      {"GET", "/docs/index.html", 200, "<h1>docs</h1>", "text/html; charset=utf-8"},
      {"GET", "/link-in", 200, "body{}", "application/octet-stream"},
      // a directory without index.html and the root pass on to the routes
      {"GET", "/empty", 200, "route-empty", "text/plain; charset=utf-8"},
      {"GET", "/", 200, "route-main", "text/plain; charset=utf-8"},
      {"GET", "/missing.css", 404, "Not Found", "text/plain; charset=utf-8"},
      // only GET and HEAD reach the files
      {"POST", "/site.css", 405, "Method Not Allowed", "text/plain; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + std::string(tc.path));
    // Without the compression and max-age options a file goes out as it is, whatever the client
    // accepts.
    auto r =
        Fetch(port_, Get(tc.path, tc.method, "Content-Length: 0\r\nAccept-Encoding: gzip, br\r\n"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->Header("Content-Type").value_or(""), tc.type);
    // Route replies begin with "route-" and the error texts match none of these, so this is true
    // for just the rows answered from a file.
    const bool from_file =
        tc.body == "body{}" || tc.body == "spaced" || tc.body.starts_with("<h1>");
    // Checks both ways: a file must carry the date, and a miss that fell through to a route or an
    // error must not keep one.
    EXPECT_EQ(r->Header("Last-Modified").has_value(), from_file);
    EXPECT_FALSE(r->Header("Cache-Control").has_value());
    EXPECT_FALSE(r->Header("Accept-Ranges").has_value());
    EXPECT_FALSE(r->Header("Content-Encoding").has_value());
    EXPECT_FALSE(r->Header("Vary").has_value());
  }
}

// A style sheet worth compressing and an image that is not.
class CodedStaticTest : public StaticTest {
 protected:
  void SetUp() override {
    // Must come first, since it creates web_, where the extra files go.
    StaticTest::SetUp();
    // Each rule is 18 bytes plus the digits of its number, so the 300 rules make 5400 + 790 = 6190
    // bytes of very repetitive text.
    for (int i = 0; i < 300; ++i) css_ += ".rule-" + std::to_string(i) + "{color:red}\n";
    Write(web_ / "big.css", css_);
    // 3000 equal bytes would shrink well, so when this goes out uncoded the reason is its type and
    // not a poor result.
    Write(web_ / "pic.png", std::string(3000, 'p'));
    coded_.Static("/", web_.string(),
                  {.cache_for = std::chrono::milliseconds(200),
                   .compress = true,
                   .max_age = std::chrono::hours(24 * 365),
                   .version = "7"});
    auto port = coded_.Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());
    coded_port_ = *port;
  }
  void TearDown() override {
    // Both apps serve from web_, so this one stops before the base class deletes the tree.
    coded_.Shutdown();
    StaticTest::TearDown();
  }
  // headers must be whole lines, each ending in CRLF, because Get puts them right before the blank
  // line.
  std::optional<http::testing::Response> Coded(std::string_view path,
                                               const std::string& headers = "") {
    return Fetch(coded_port_, Get(path, "GET", headers));
  }
  std::string css_;
  http::App coded_;
  std::uint16_t coded_port_ = 0;
};

TEST_F(CodedStaticTest, TextFilesGoOutCodedAsAccepted) {
  struct Case {
    std::string_view path, accept, coding, vary;
  };
  // Brotli wins over gzip even when it is listed second. Vary is expected on style sheets even
  // when they go out uncoded, since another Accept-Encoding could get another form; the image has
  // one form and so no Vary.
  const Case cases[] = {
      {"/big.css", "gzip", "gzip", "Accept-Encoding"},
      {"/big.css", "gzip, br", "br", "Accept-Encoding"},
      {"/big.css", "", "", "Accept-Encoding"},
      {"/pic.png", "gzip, br", "", ""},
      // too small to shrink: as it is, though it could vary
      {"/site.css", "gzip, br", "", "Accept-Encoding"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.path) + " " + std::string(tc.accept));
    auto r = Coded(tc.path, "Accept-Encoding: " + std::string(tc.accept) + "\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Encoding").value_or(""), tc.coding);
    EXPECT_EQ(r->Header("Vary").value_or(""), tc.vary);
    // Decoding back to the source text shows that the body really has the coding its header names.
    if (tc.coding == "gzip") {
      EXPECT_EQ(compression::Gunzip(r->body).value_or(""), css_);
    }
    if (tc.coding == "br") {
      EXPECT_EQ(compression::Unbrotli(r->body).value_or(""), css_);
    }
  }
}

TEST_F(CodedStaticTest, ACodedFormNeverOutlivesItsFile) {
  // This first request makes the server produce a gzip form of the old text, the one that must be
  // gone later.
  ASSERT_EQ(compression::Gunzip(Coded("/big.css", "Accept-Encoding: gzip\r\n")->body).value_or(""),
            css_);
  const std::string changed = css_ + ".new{color:blue}\n";
  Write(web_ / "big.css", changed);
  // Longer than the 200 ms for which a file is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(compression::Gunzip(Coded("/big.css", "Accept-Encoding: gzip\r\n")->body).value_or(""),
            changed);
  // Brotli is asked for only after the change, so this covers a form first made from the new text,
  // next to the gzip one that had to be replaced.
  EXPECT_EQ(compression::Unbrotli(Coded("/big.css", "Accept-Encoding: br\r\n")->body).value_or(""),
            changed);
}

TEST_F(CodedStaticTest, OnlyTheCurrentVersionIsCachedForLong) {
  struct Case {
    std::string_view path;
    std::string_view cache_control;
  };
  // 365 days of 86400 seconds give 31536000. The version counts wherever v stands in the query,
  // while an old, absent or empty one gets no Cache-Control but still the file.
  const Case cases[] = {
      {"/big.css?v=7", "public, max-age=31536000, immutable"},
      {"/pic.png?x=1&v=7", "public, max-age=31536000, immutable"},
      {"/big.css?v=6", ""},
      {"/big.css", ""},
      {"/big.css?v=", ""},
  };
  for (const auto& tc : cases) {
    auto r = Coded(tc.path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << tc.path;
    EXPECT_EQ(r->Header("Cache-Control").value_or(""), tc.cache_control) << tc.path;
  }
  // A revalidation of a versioned URL keeps the policy.
  auto r =
      Coded("/big.css?v=7", "If-Modified-Since: " +
                                http::FormatHTTPDate(std::chrono::floor<std::chrono::seconds>(
                                    std::chrono::system_clock::now() + std::chrono::hours(1))) +
                                "\r\n");
  // The date sent lies an hour ahead and so is later than the file just written, which makes the
  // answer 304.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 304);
  EXPECT_EQ(r->Header("Cache-Control").value_or(""), "public, max-age=31536000, immutable");
}

TEST_F(StaticTest, HeadSendsTheHeadersOnly) {
  // The last argument tells the client not to wait for a body; without it Read would wait for the
  // 6 bytes of "body{}" that Content-Length announces.
  auto r = Fetch(port_, Get("/site.css", "HEAD"), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length").value_or(""), "6");
}

TEST_F(StaticTest, IfModifiedSinceGives304UnlessTheFileIsNewer) {
  const auto mtime = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  // The entries are access and modification time. A whole second with no nanoseconds lets the file
  // time equal an HTTP date exactly, which the first case below needs.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (web_ / "site.css").c_str(), times, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past the file cache

  auto full = Fetch(port_, Get("/site.css"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Header("Last-Modified").value_or(""), http::FormatHTTPDate(mtime));

  struct Case {
    std::string since;
    int status;
  };
  // An equal or later date means the client's copy is current. One second earlier is enough for a
  // full reply, and a date that cannot be parsed is ignored.
  const Case cases[] = {
      {http::FormatHTTPDate(mtime), 304},
      {http::FormatHTTPDate(mtime + std::chrono::hours(24)), 304},
      {http::FormatHTTPDate(mtime - std::chrono::seconds(1)), 200},
      {"not a date", 200},
  };
  for (const auto& tc : cases) {
    auto r = Fetch(port_, Get("/site.css", "GET", "If-Modified-Since: " + tc.since + "\r\n"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status) << tc.since;
    EXPECT_EQ(r->body, tc.status == 304 ? "" : "body{}") << tc.since;
  }
}

TEST_F(StaticTest, ChangedFilesShowOnceTheKeptCopyExpires) {
  // Loads the file into the cache, so the later request has an old copy to get past.
  auto before = Fetch(port_, Get("/site.css"));
  ASSERT_TRUE(before.has_value());
  Write(web_ / "site.css", "body{color:red}");
  // Nothing is asserted about the time before expiry; only after it must the new text appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto after = Fetch(port_, Get("/site.css"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, "body{color:red}");
}

TEST_F(StaticTest, APrefixIsTakenOffBeforeMapping) {
  http::App app;
  // This app has no routes, so whatever the files do not answer ends as 404.
  app.Static("/assets", web_.string());
  auto port = app.Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  struct Case {
    std::string_view path;
    int status;
    std::string_view body;
  };
  // The prefix matches in any letter case but only as a whole segment: /ASSETS works and /assetsX
  // does not. Dot-dot after the prefix does not lead to the file beside the directory.
  const Case cases[] = {
      {"/assets/site.css", 200, "body{}"},     {"/ASSETS/docs/", 200, "<h1>docs</h1>"},
      {"/site.css", 404, "Not Found"},         {"/assets/../secret.txt", 404, "Not Found"},
      {"/assetsX/site.css", 404, "Not Found"},
  };
  for (const auto& tc : cases) {
    auto r = Fetch(*port, Get(tc.path));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status) << tc.path;
    EXPECT_EQ(r->body, tc.body) << tc.path;
  }
}

TEST_F(StaticTest, LargeFilesAreSentFromTheFile) {
  // 3 MiB and 7 bytes, so the size is no multiple of a block and the last piece sent is a short
  // one.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  // Marks the start of each 4096-byte block by its offset: 0 gives 'a', 4096 gives 'o' (4096 % 26
  // = 14), 8192 gives 'c'. The remainder is even each time, so a mark is never the filler 'x', and
  // a shifted block shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  Write(web_ / "big.bin", big);
  http::App app;
  // big.bin is far above this limit and site.css below it, so the requests here cover both sides
  // of it.
  app.Static("/", web_.string(), {.memory_limit = 1024});
  auto port = app.Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  http::testing::Conn c(*port);
  // twice on one connection: the file's bytes must not leave the connection out of step
  for (int i = 0; i < 2; ++i) {
    auto r = c.Do(Get("/big.bin"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(r->body == big);
  }
  // Should the server send file bytes after this head, they would be taken for the start of the
  // next response and the request for site.css would fail.
  auto head = c.Do(Get("/big.bin", "HEAD"), true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Header("Content-Length").value_or(""), std::to_string(big.size()));
  auto small = c.Do(Get("/site.css"));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, "body{}");
}

TEST_F(StaticTest, NoPathLeavesTheDirectory) {
  // Covers plain dot-dot, encoded dots, slashes and backslashes, double encoding, overlong UTF-8
  // (c0 ae decodes to '.', c0 af to '/'), a NUL byte and links that leave the directory. Two
  // entries name a file that is inside after all, by way of "." or of dir-out, and are refused as
  // well.
  const std::string_view attempts[] = {
      "/../secret.txt",
      "/docs/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/.%2e/secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e%2fsecret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/%252e%252e/secret.txt",
      "/%252e%252e%252fsecret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/%c0%af..%c0%afsecret.txt",
      "/%e0%80%ae%e0%80%ae/secret.txt",
      "/site.css%00.txt",
      "/./site.css",
      "/link-out",
      "/dir-out/secret.txt",
      "/dir-out/web/site.css",
  };
  for (const auto path : attempts) {
    auto r = Fetch(port_, Get(path));
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->body.find("TOPSECRET"), std::string::npos) << path;
    // Catches what the text search cannot: a reply that serves some other file, such as site.css.
    EXPECT_NE(r->status, 200) << path;
  }
}

}  // namespace
