/*
 * Tests the mail client from its parts up to a full delivery. Tables cover the configuration
 * defaults, the composed message and the two steps of the LOGIN sign-in. The last test then runs
 * Send against a scripted server on the local host and inspects the lines that server received.
 */
#include "basekit/smtp/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base64/base64.h"
#include "platform/smtpc/testing/script_server.h"

namespace basekit::smtp {
namespace {

using smtpc::testing::Peer;
using smtpc::testing::ScriptServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

// Rows with an error leave host and port as fillers, since the loop moves on before reading them.
// The last row sets the host twice to show that the later option wins.
TEST(NewSMTPTest, ChecksCredentialsAndFillsDefaults) {
  const struct {
    Config config;
    std::string error;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {NewConfig({WithPassword("p"), WithHost("h")}), "empty username", "", 0},
      {NewConfig({WithUsername("u"), WithHost("h")}), "empty password", "", 0},
      {NewConfig({WithPassword("p"), WithUsername("u")}), "", "localhost", 587},
      {NewConfig({WithPassword("p"), WithUsername("u"), WithHost("mx"), WithPort(2525),
                  WithHost("mail.example.org")}),
       "", "mail.example.org", 2525},
  };
  for (const auto& c : cases) {
    const auto s = NewSMTP(c.config);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetConfig().host, c.host);
    EXPECT_EQ(s->GetConfig().port, c.port);
    EXPECT_EQ(s->GetConfig().username, "u");
    EXPECT_EQ(s->GetConfig().password, "p");
  }
}

TEST(ComposeMessageTest, HeadersThenBody) {
  EXPECT_EQ(ComposeMessage("blog@example.org", "ops@example.org", "Журнал", "{\n}\n", false),
            "To: ops@example.org\r\nFrom: blog@example.org\r\nSubject: Журнал\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\n\r\n{\n}\n\r\n");
  // An empty subject still gets its header line.
  EXPECT_THAT(
      ComposeMessage("a", "b", "", "<p>x</p>", true),
      ::testing::HasSubstr("\r\nSubject: \r\nContent-Type: text/html; charset=\"UTF-8\"\n"));
}

// One auth object serves all rows, which works because Next keeps no state between calls. The rows
// separate three outcomes: an answer, success without an answer (more is false), and an error that
// quotes the prompt after trimming and lower-casing.
TEST(LoginAuthTest, AnswersUserNameAndPasswordPrompts) {
  auth a = getAuth("blog@example.org", "s3cret");
  const struct {
    std::string challenge;
    bool more;
    std::optional<std::string> answer;  // nullopt with error empty: no answer
    std::string error;
  } cases[] = {
      {"Username:", true, "blog@example.org", ""},
      {"username", true, "blog@example.org", ""},
      {"Password:", true, "s3cret", ""},
      {" PASSWORD: ", true, "s3cret", ""},
      {"\tpassword:\r\n", true, "s3cret", ""},
      {"User Name:", true, std::nullopt, "unexpected server challenge: user name"},
      {"Password::", true, std::nullopt, "unexpected server challenge: password:"},
      {"", true, std::nullopt, "unexpected server challenge: "},
      {"2.7.0 Authentication successful", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto r = a.Next(c.challenge, c.more);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.challenge;
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.challenge;
      EXPECT_EQ(*r, c.answer) << c.challenge;
    }
  }
}

TEST(LoginAuthTest, RefusesPlainTextToAnotherHost) {
  auth a = getAuth("u", "p");
  const struct {
    std::string name;
    bool tls;
    bool ok;
  } cases[] = {
      {"localhost", false, true},
      {"127.0.0.1", false, true},
      {"::1", false, true},
      {"127.0.0.2", false, false},
      {"mail.example.org", false, false},
      {"mail.example.org", true, true},
  };
  for (const auto& c : cases) {
    const auto r = a.Start({c.name, c.tls, {"LOGIN"}});
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->mechanism, "LOGIN");
      EXPECT_EQ(r->initialResponse, "");
    } else {
      EXPECT_EQ(r.error().Message(), "unencrypted connection");
    }
  }
}

TEST(SendTest, ServerPromptWordingsDecideTheSignIn) {
  const struct {
    std::string userPrompt, passPrompt;
    std::string error;  // empty: delivered
  } cases[] = {
      {"Username:", " PASSWORD: ", ""},
      {"User Name:", "Password:", "unexpected server challenge: user name"},
  };
  for (const auto& c : cases) {
    // The script must read and reply in exactly the client's order, or one side would wait for the
    // other: greeting, EHLO, AUTH, the prompts, then the mail itself.
    ScriptServer server("127.0.0.1", [&](Peer& p) {
      p.Say("220 test");
      p.Line();
      p.Say("250-test");
      p.Say("250 AUTH LOGIN");
      p.Line();
      p.Say("334 " + base64::Encode(c.userPrompt));
      // This call consumes the client's reply to the first prompt in both cases. An unknown prompt
      // makes Next fail and the client cancels with "*"; otherwise the line is the encoded user
      // name and the script goes on.
      if (p.Line() == "*") {
        p.Say("501 cancelled");
        p.Line();
        p.Say("221 bye");
        return;
      }
      p.Say("334 " + base64::Encode(c.passPrompt));
      p.Line();
      p.Say("235 ok");
      // Replies to the sender, the recipient and the DATA command, in that order.
      for (const char* reply : {"250 ok", "250 ok", "354 go"}) {
        p.Line();
        p.Say(reply);
      }
      p.Data();
      p.Say("250 queued");
      p.Line();
      p.Say("221 bye");
    });
    const auto client = NewSMTP(
        NewConfig({WithPassword("s3cret"), WithUsername("blog@example.org"), WithHost("127.0.0.1"),
                   WithPort(static_cast<std::uint16_t>(server.Port()))}));
    ASSERT_TRUE(client);
    const auto r = client->Send("ops@example.org", "s", "body", false);
    const auto got = server.Received();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      // Entries 0 and 1 are the EHLO and AUTH lines, so the credentials are at 2 and 3.
      EXPECT_EQ(got.at(2), base64::Encode("blog@example.org"));
      EXPECT_EQ(got.at(3), base64::Encode("s3cret"));
      EXPECT_EQ(got.at(4), "MAIL FROM:<blog@example.org>");
      EXPECT_THAT(got, Contains("Content-Type: text/plain; charset=\"UTF-8\"\r\n"));
    } else {
      ASSERT_FALSE(r);
      // The caller gets the error from Next, not the server's 501 reply to the cancellation.
      EXPECT_EQ(r.error().Message(), c.error);
      // The exact list shows that the client still ends the session with QUIT and that neither
      // credential was sent.
      EXPECT_THAT(got, ElementsAre("EHLO localhost", "AUTH LOGIN", "*", "QUIT"));
      EXPECT_THAT(got, Not(Contains(base64::Encode("s3cret"))));
    }
  }
}

}  // namespace
}  // namespace basekit::smtp
