/*
 * Tests SendMail from the outside against servers that run in the test. Most cases give a
 * ScriptServer a lambda that plays the server's side line by line, then check the result, the
 * lines the server received and what FakeAuth was asked. Rest and Exchange hold the usual script
 * so that a case spells out only what differs. The scripts run in lockstep with the client: each
 * p.Line() stands for one command, so a change in the order of SendMail's commands has to be
 * followed here. The TLS test uses a MailServer instead and looks at the mails it took in.
 */
#include "platform/smtpc/smtpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/smtpc/testing/mail_server.h"
#include "platform/smtpc/testing/script_server.h"

namespace smtpc {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Peer;
using testing::ScriptServer;
using ::testing::StartsWith;

// Answers "Username:" and "Password:" and records what it was asked.
class FakeAuth final : public Auth {
 public:
  // Accepts any server, even without TLS, so a test that sees no sign-in knows SendMail held it
  // back. The empty initial response makes the client send a bare "AUTH LOGIN".
  errors::Result<Begin> Start(const ServerInfo& server) override {
    seen = server;
    started = true;
    return Begin{"LOGIN", ""};
  }
  errors::Result<std::optional<std::string>> Next(std::string_view challenge, bool more) override {
    // Recorded before the check of more, so the text of the final 235 reply ends up in the list as
    // well.
    challenges.emplace_back(challenge);
    if (!more) return std::nullopt;
    if (challenge == "Username:") return std::optional<std::string>("user");
    if (challenge == "Password:") return std::optional<std::string>("secret");
    return std::unexpected(errors::New("unexpected server challenge"));
  }
  ServerInfo seen;
  // Lets a test tell that Start was not called at all, which an empty seen could not show.
  bool started = false;
  std::vector<std::string> challenges;
};

// The usual exchange once the client has been greeted (sign-in when asked for, MAIL, RCPT,
// DATA, QUIT).
void Rest(Peer& p, bool login, std::string* data = nullptr) {
  if (login) {
    // With login set, the line read here may already be MAIL, as when the client fell back to HELO
    // and skipped sign-in. Then the block is passed over and the 250 below answers that MAIL.
    if (p.Line().starts_with("AUTH")) {
      p.Say("334 VXNlcm5hbWU6");  // Username:
      p.Line();
      p.Say("334 UGFzc3dvcmQ6");  // Password:
      p.Line();
      p.Say("235 2.7.0 Authentication successful");
      p.Line();  // MAIL
    }
  } else {
    p.Line();
  }
  // The client may have hung up instead of sending a command, for instance when it finds no AUTH.
  if (p.Gone()) return;
  p.Say("250 ok");
  p.Line();  // RCPT
  p.Say("250 ok");
  p.Line();  // DATA
  p.Say("354 go ahead");
  const std::string d = p.Data();
  if (data != nullptr) *data = d;
  p.Say("250 queued");
  p.Line();  // QUIT
  p.Say("221 bye");
}

// Greeting, EHLO answered with the lines of ehlo, and the rest.
void Exchange(Peer& p, const std::vector<std::string>& ehlo, bool login,
              std::string* data = nullptr) {
  p.Say("220 test ESMTP");
  p.Line();
  // The lines carry their own codes, and the last needs "250 " with a space, or the client keeps
  // waiting for more.
  for (const auto& l : ehlo) p.Say(l);
  Rest(p, login, data);
}

// The message mixes a bare LF, a CR LF and a last line without an end, and has lines that start
// with one and with two dots, so each rule of DotStuff shows in data.
TEST(SendMailTest, FullConversationWithLoginAndTransparentData) {
  std::string data;
  ScriptServer server("127.0.0.1", [&](Peer& p) {
    Exchange(p, {"250-test", "250-8BITMIME", "250 AUTH PLAIN LOGIN"}, true, &data);
  });
  FakeAuth auth;
  const auto r = SendMail(server.Address(), &auth, "me@example.org", {"ops@example.org"},
                          "Subject: s\r\n\r\nline one\n.hidden dot\n..two\r\nend");
  // The streamed part is evaluated only when the assertion fails, so r.error() is not touched on
  // success.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(auth.seen.name, "127.0.0.1");
  EXPECT_FALSE(auth.seen.tls);
  EXPECT_EQ(auth.seen.auth, (std::vector<std::string>{"PLAIN", "LOGIN"}));
  // The first two were decoded from base64; the third is the text of the 235 reply, handed over as
  // it came.
  EXPECT_EQ(auth.challenges, (std::vector<std::string>{
                                 "Username:", "Password:", "2.7.0 Authentication successful"}));
  const auto got = server.Received();
  // Stops the test before the indexing below could run past the end.
  ASSERT_GE(got.size(), 7u);
  EXPECT_EQ(got[0], "EHLO localhost");
  EXPECT_EQ(got[1], "AUTH LOGIN");
  // This line and the next are FakeAuth's answers, "user" and "secret", in base64.
  EXPECT_EQ(got[2], "dXNlcg==");
  EXPECT_EQ(got[3], "c2VjcmV0");
  EXPECT_EQ(got[4], "MAIL FROM:<me@example.org> BODY=8BITMIME");
  EXPECT_EQ(got[5], "RCPT TO:<ops@example.org>");
  EXPECT_EQ(got[6], "DATA");
  EXPECT_EQ(got.back(), "QUIT");
  // Bare LF sent as CR LF, leading dots doubled, a final line end added.
  EXPECT_EQ(data, "Subject: s\r\n\r\nline one\r\n..hidden dot\r\n...two\r\nend\r\n");
}

// Covers CR LF, LF alone, CR alone and NUL, in the sender or in the recipient. The NUL case gives
// its length, 14 characters of address plus NUL and "x" make 16, because a string built from the
// bare literal would stop at the NUL.
TEST(SendMailTest, LineBreakOrNulInAddressIsRefusedBeforeConnecting) {
  ScriptServer server("127.0.0.1", [](Peer& p) { Exchange(p, {"250 ok"}, false); });
  const struct {
    std::string from, to;
  } cases[] = {
      {"me@example.org\r\nRCPT TO:<x@evil>", "ops@example.org"},
      {"me@example.org", "ops@example.org\nDATA"},
      {"me@example.org", "ops@example.org\r"},
      {std::string("me@example.org\0x", 16), "ops@example.org"},
  };
  for (const auto& c : cases) {
    const auto r = SendMail(server.Address(), nullptr, c.from, {c.to}, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "smtp: a line must not contain CR, LF or NUL");
  }
  // Shows that the check comes before dialing, not merely before MAIL.
  EXPECT_EQ(server.Connections(), 0);
}

TEST(SendMailTest, PlainTextOnlyWithTheLocalHost) {
  const struct {
    std::string name;
    std::string ip;
    std::vector<std::string> ehlo;  // empty: EHLO is refused and HELO accepted
    bool delivered;
    std::string error;
  } cases[] = {
      {"local HELO fallback mails without signing in", "127.0.0.1", {}, true, ""},
      {"remote HELO fallback mails nothing",
       "127.0.0.2",
       {},
       false,
       "smtp: refusing an unencrypted connection to 127.0.0.2"},
      {"remote without STARTTLS sends no credentials",
       "127.0.0.2",
       {"250-x", "250 AUTH LOGIN"},
       false,
       "smtp: refusing an unencrypted connection to 127.0.0.2"},
      {"local without AUTH fails",
       "127.0.0.1",
       {"250-x", "250 8BITMIME"},
       false,
       "smtp: server doesn't support AUTH"},
  };
  for (const auto& c : cases) {
    ScriptServer server(c.ip, [&](Peer& p) {
      // Cases with EHLO lines use the common script; the others go on below, where the 502 makes
      // the client try HELO.
      if (!c.ehlo.empty()) return Exchange(p, c.ehlo, true);
      p.Say("220 test");
      p.Line();
      p.Say("502 EHLO not implemented");
      p.Line();
      p.Say("250 hello");
      Rest(p, true);
    });
    FakeAuth auth;
    const auto r = SendMail(server.Address(), &auth, "me@example.org", {"ops@example.org"}, "m");
    const auto got = server.Received();
    if (c.delivered) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_THAT(got, Contains("DATA")) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      // A refused send must stop before the envelope, so not even the sender's address goes out.
      EXPECT_THAT(got, Not(Contains(StartsWith("MAIL")))) << c.name;
    }
    EXPECT_FALSE(auth.started) << c.name;
    EXPECT_THAT(got, Not(Contains(StartsWith("AUTH")))) << c.name;
  }
}

// The three cases fail at different points of Authenticate: the authenticator rejects the
// challenge, the server refuses with 535, or the challenge cannot be decoded. All must end in the
// same "*" and QUIT.
TEST(SendMailTest, SignInFailureCancelsAndQuits) {
  const struct {
    std::string name, challenge, error;
  } cases[] = {
      {"unknown challenge", "334 V2hvIGFyZSB5b3U/", "unexpected server challenge"},
      {"refused", "535 5.7.8 Authentication credentials invalid",
       "535 5.7.8 Authentication credentials invalid"},
      {"not base64", "334 !!!!", "illegal base64 data in server challenge"},
  };
  for (const auto& c : cases) {
    ScriptServer server("127.0.0.1", [&](Peer& p) {
      p.Say("220 test");
      p.Line();
      p.Say("250-x");
      p.Say("250 AUTH LOGIN");
      p.Line();
      p.Say(c.challenge);
      // 501 is the code the client expects after "*".
      if (p.Line() == "*") p.Say("501 cancelled");
      if (p.Line() == "QUIT") p.Say("221 bye");
    });
    FakeAuth auth;
    const auto r = SendMail(server.Address(), &auth, "me@example.org", {"ops@example.org"}, "m");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    // The exact list also proves that no MAIL followed the failed sign-in.
    EXPECT_THAT(server.Received(), ElementsAre("EHLO localhost", "AUTH LOGIN", "*", "QUIT"))
        << c.name;
  }
}

// The server offers AUTH, but a null authenticator makes MAIL the next command. After the 550 the
// client just closes, so the expected list has no RCPT and no QUIT.
TEST(SendMailTest, FirstRefusalEndsTheSend) {
  ScriptServer server("127.0.0.1", [](Peer& p) {
    p.Say("220 test");
    p.Line();
    p.Say("250 AUTH LOGIN");
    p.Line();
    p.Say("550 5.1.1 sender rejected");
    p.WaitClose();
  });
  const auto r = SendMail(server.Address(), nullptr, "me@example.org", {"ops@example.org"}, "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "550 5.1.1 sender rejected");
  EXPECT_THAT(server.Received(), ElementsAre("EHLO localhost", "MAIL FROM:<me@example.org>"));
}

// The server never greets, so the very first read has to time out. The default reply limit is 20
// s, so staying under 5 s shows that the 300 ms were used, with room for a slow machine.
TEST(SendMailTest, SilentServerEndsWithinTheReplyLimit) {
  ScriptServer server("127.0.0.1", [](Peer& p) { p.WaitClose(); });
  Limits limits;
  limits.reply = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const auto r =
      SendMail(server.Address(), nullptr, "me@example.org", {"ops@example.org"}, "m", limits);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "i/o timeout");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST(SendMailTest, TrickleIsCutByTheWholeSendLimit) {
  // Each reply comes just inside the reply limit; the whole send still has an end.
  ScriptServer server("127.0.0.1", [](Peer& p) {
    p.Say("220 test");
    p.Line();
    // 15 lines at 100 ms apart take 1.5 s, well past the 700 ms total, and every one has "-", so
    // the EHLO reply never completes. The HELO tried next is held to the same end, already past,
    // and cannot prolong the send.
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(100ms);
      p.Say("250-still thinking");
    }
  });
  Limits limits;
  limits.reply = 300ms;
  limits.total = 700ms;
  const auto start = std::chrono::steady_clock::now();
  const auto r =
      SendMail(server.Address(), nullptr, "me@example.org", {"ops@example.org"}, "m", limits);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_LT(took, 5s);
}

TEST(SendMailTest, DownServerFailsAtOnce) {
  const auto r = SendMail("127.0.0.1:" + std::to_string(testing::ClosedPort()), nullptr,
                          "me@example.org", {"ops@example.org"}, "m");
  ASSERT_FALSE(r);
  // The port differs from run to run, so only the text around it is checked.
  EXPECT_THAT(r.error().Message(), StartsWith("dial tcp 127.0.0.1:"));
  EXPECT_THAT(r.error().Message(), HasSubstr("Connection refused"));
}

// "[::1]" is not local here because SendMail takes the brackets off before it asks.
TEST(SendMailTest, LocalHostNames) {
  for (const char* h : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(IsLocalHost(h)) << h;
  for (const char* h : {"127.0.0.2", "LOCALHOST", "localhost.", "[::1]", "mail.example.org", ""}) {
    EXPECT_FALSE(IsLocalHost(h)) << h;
  }
}

TEST(SendMailTLSTest, UpgradesVerifiesAndSignsIn) {
  testing::MailServer server("user", "secret");
  const std::string port = std::to_string(server.Port());
  const auto other = std::filesystem::path(::testing::TempDir()) / "qb-other-ca";
  std::filesystem::create_directories(other);
  // Made for the same name as the host used, so the third case can fail only because the server's
  // certificate is not the trusted one.
  testing::MakeCertificate(other, "localhost");

  const struct {
    std::string name, host, trust, error;  // error empty: delivered
  } cases[] = {
      {"trusted certificate for the name", "localhost", server.CertFile(), ""},
      {"name not in the certificate", "127.0.0.1", server.CertFile(),
       "tls: certificate verify failed: "},
      {"certificate not trusted", "localhost", (other / "cert.pem").string(),
       "tls: certificate verify failed: "},
  };
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    // Has to be set before SendMail, whose handshake takes its trusted certificates from there.
    testing::ScopedEnv trust("SSL_CERT_FILE", c.trust);
    FakeAuth auth;
    const auto r = SendMail(c.host + ":" + port, &auth, "user@example.org", {"ops@example.org"},
                            "Subject: tls\r\n\r\n.dot line\n");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_TRUE(auth.seen.tls);
      ++delivered;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().Message(), StartsWith(c.error)) << c.name;
      // Verification fails during the handshake, before the authenticator is asked for anything.
      EXPECT_FALSE(auth.started) << c.name;
    }
  }
  const auto mails = server.Mails();
  // Only the first case delivers, so a mail from either failed one would make the count 2 or more.
  ASSERT_EQ(mails.size(), delivered);
  EXPECT_TRUE(mails[0].tls);
  EXPECT_EQ(mails[0].login, "user");
  EXPECT_EQ(mails[0].from, "user@example.org");
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"ops@example.org"});
  // The single dot shows that the one added for the transfer was taken off again by this server,
  // while the bare LF arrived as CR LF.
  EXPECT_EQ(mails[0].data, "Subject: tls\r\n\r\n.dot line\r\n");
}

}  // namespace
}  // namespace smtpc
