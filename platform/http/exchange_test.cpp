// App::Exchange answers raw bytes as the server does on one connection.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/app.h"
#include "platform/http/ctx.h"

namespace {

// An app with one GET and one POST route, driven through Exchange without being started on a port.
class ExchangeTest : public ::testing::Test {
 protected:
  // The limits are small so that short literals can cross them: 17 body bytes against 16, and 300
  // path characters against 256.
  ExchangeTest() : app_({.body_limit = 16, .header_limit = 256}) {
    app_.Get("/a/:name", [](http::Ctx& c) -> errors::Result<> {
      // The parameter is expected in decoded form: /a/x%20y answers "hi x y".
      c.SendString(std::string("hi ") + std::string(c.Param("name")));
      return {};
    });
    app_.Post("/echo", [](http::Ctx& c) -> errors::Result<> {
      c.SendString(c.Body());
      return {};
    });
  }
  http::App app_;
};

TEST_F(ExchangeTest, AnswersLikeTheServer) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want_start;  // the whole answer starts with this
    std::string want_in;     // and holds this
  };
  // Rows that look for a body begin want_in with the blank line ending the head, so the text must
  // open the body. An empty want_in is found in any answer, so the "not found" row checks only the
  // status line.
  const Case cases[] = {
      {"route", "GET /a/x%20y HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "\r\n\r\nhi x y"},
      {"not found", "GET /b HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", ""},
      {"chunked body",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "\r\n\r\nabc"},
      {"body over the limit", "POST /echo HTTP/1.1\r\nContent-Length: 17\r\n\r\n12345678901234567",
       "HTTP/1.1 413 Request Entity Too Large\r\n", "Connection: close"},
      {"head over the limit", "GET /a/" + std::string(300, 'x') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "Connection: close"},
      {"malformed", "GET /a/x HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "Connection: close"},
      {"incomplete", "GET /a/x HTTP/1.1\r\nHost:", "", ""},
  };
  for (const auto& c : cases) {
    const std::string out = app_.Exchange(c.raw);
    EXPECT_TRUE(out.starts_with(c.want_start)) << c.name << ": " << out;
    // On failure the row's name and the whole answer are printed, as all rows share this line.
    EXPECT_NE(out.find(c.want_in), std::string::npos) << c.name << ": " << out;
  }
}

TEST_F(ExchangeTest, PipelinedRequestsUntilTheConnectionCloses) {
  // Three requests arrive in one string. The second asks to close, so the first two are answered
  // and the third is not.
  const std::string out = app_.Exchange(
      "GET /a/1 HTTP/1.1\r\n\r\nGET /a/2 HTTP/1.1\r\nConnection: close\r\n\r\nGET /a/3 "
      "HTTP/1.1\r\n\r\n");
  EXPECT_NE(out.find("hi 1"), std::string::npos) << out;
  // Having the header, the blank line and the body in one search ties Connection: close to the
  // second answer.
  EXPECT_NE(out.find("Connection: close\r\n\r\nhi 2"), std::string::npos) << out;
  EXPECT_EQ(out.find("hi 3"), std::string::npos) << out;
}

TEST(ClientIP, ForwardedForCountsOnlyFromTrustedProxies) {
  http::Settings settings;
  // The result is dereferenced unchecked, so this literal must stay a valid list.
  settings.trusted_proxies = *netaddr::ParseSet("10.0.0.0/8, 2001:db8::/32");
  http::App app(std::move(settings));
  app.Get("/ip", [](http::Ctx& c) -> errors::Result<> {
    c.SendString(std::string(c.ClientIP()));
    return {};
  });
  struct Case {
    const char* name;
    std::string peer, headers, client;
  };
  const Case cases[] = {
      {"an untrusted peer's header is ignored", "203.0.113.5", "X-Forwarded-For: 1.2.3.4\r\n",
       "203.0.113.5"},
      {"a trusted peer without the header", "10.0.0.1", "", "10.0.0.1"},
      {"the client a trusted proxy saw", "10.0.0.1", "X-Forwarded-For: 198.51.100.7\r\n",
       "198.51.100.7"},
      {"what the client wrote itself is ignored", "10.0.0.1",
       "X-Forwarded-For: 6.6.6.6, 198.51.100.7\r\n", "198.51.100.7"},
      {"a chain of trusted proxies", "10.0.0.1",
       "X-Forwarded-For: 6.6.6.6, 198.51.100.7, 10.0.0.2\r\n", "198.51.100.7"},
      {"repeated headers read as one list", "10.0.0.1",
       "X-Forwarded-For: 6.6.6.6\r\nX-Forwarded-For: 198.51.100.7 , 10.0.0.3\r\n", "198.51.100.7"},
      {"every entry trusted", "10.0.0.1", "X-Forwarded-For: 10.0.0.9, 10.0.0.2\r\n", "10.0.0.9"},
      {"an entry that is no address", "10.0.0.1", "X-Forwarded-For: 198.51.100.7, junk\r\n",
       "10.0.0.1"},
      {"past trusted ones, no address", "10.0.0.1", "X-Forwarded-For: junk, 10.0.0.4\r\n",
       "10.0.0.4"},
      {"an IPv6 client", "10.0.0.1", "X-Forwarded-For: 2001:db9::7\r\n", "2001:db9::7"},
      {"an empty header", "10.0.0.1", "X-Forwarded-For: \r\n", "10.0.0.1"},
  };
  for (const auto& tc : cases) {
    const std::string out =
        app.Exchange("GET /ip HTTP/1.1\r\nHost: h\r\n" + tc.headers + "\r\n", tc.peer);
    // Including the blank line makes the address the entire body, not just its ending.
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + tc.client)) << tc.name << ":\n" << out;
  }
  // Without trusted proxies nobody's header counts.
  http::App plain;
  plain.Get("/ip", [](http::Ctx& c) -> errors::Result<> {
    c.SendString(std::string(c.ClientIP()));
    return {};
  });
  // Uses a peer that was trusted above, so only the missing setting explains why the header is
  // ignored.
  EXPECT_TRUE(plain.Exchange("GET /ip HTTP/1.1\r\nX-Forwarded-For: 1.2.3.4\r\n\r\n", "10.0.0.1")
                  .ends_with("\r\n\r\n10.0.0.1"));
}

}  // namespace
