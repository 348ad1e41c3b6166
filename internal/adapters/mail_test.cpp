// Log mail end to end: the logger's mail sink, the mail client through its adapter and a real
// SMTP server over STARTTLS with AUTH LOGIN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapters/logger.h"
#include "platform/smtpc/testing/mail_server.h"
#include "platform/smtpc/testing/script_server.h"

namespace basekit::smtp {
namespace {

using smtpc::testing::MailServer;
using smtpc::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Sends log records through the real mail client to a local test server and checks what arrives
// there and on standard output. MailAtError wires a client into the logger, MemoryOut stands in
// for standard output by keeping each record as a line, and the server's list of mails shows what
// got through. Together the tests cover the mail's format, dots at line starts, a refused login,
// the mail limit and a server that is down.
class MemoryOut final : public logger::Writer {
 public:
  errors::Result<> Write(std::string_view r) override {
    lines.emplace_back(r);
    return {};
  }
  std::vector<std::string> lines;
};

// The default password matches the one MailTest's server expects; a test passes another to make
// the login fail.
SMTP Client(std::uint16_t port, std::string password = "s3cret") {
  return *NewSMTP(NewConfig({WithPassword(std::move(password)), WithUsername("blog@example.org"),
                             WithHost("localhost"), WithPort(port)}));
}

// The two sinks have different thresholds, so an info record reaches standard output only, while
// an error reaches both.
logger::Config MailAtError(const SMTP& client) {
  logger::ConfigOptions o;
  o.Add(logger::WithEmailLogEnabled(true))
      .Add(logger::WithEmailLogLevel("error"))
      .Add(logger::WithEmailSubject("quillbook: журнал"))
      .Add(logger::WithEmailRecipient("ops@example.org"))
      .Add(logger::WithStdoutLogEnabled(true))
      .Add(logger::WithStdoutLogLevel("info"))
      .Add(logger::WithSMTPClient(std::make_shared<adapters::Adapter<logger::SMTPClient>>(client)));
  return logger::NewConfig(o);
}

class MailTest : public ::testing::Test {
 protected:
  // Must be declared before trust, whose initialiser asks the server for its certificate file.
  // Members are destroyed in reverse order, so trust also goes first.
  MailServer server{"blog@example.org", "s3cret"};
  ScopedEnv trust{"SSL_CERT_FILE", server.CertFile()};
};

TEST_F(MailTest, ErrorRecordArrivesAsAnIndentedPlainTextMail) {
  auto out = std::make_shared<MemoryOut>();
  const logger::Logger l(MailAtError(Client(static_cast<std::uint16_t>(server.Port()))), out);
  ASSERT_FALSE(l.BuildError());

  l.Log(ctx::Background(), logger::LevelInfo, "started");
  EXPECT_THAT(server.Mails(), SizeIs(0));
  l.Log(ctx::Background(), logger::LevelError, "select: \"article\" gone");
  EXPECT_THAT(out->lines, SizeIs(2));

  const auto mails = server.Mails();
  ASSERT_THAT(mails, SizeIs(1));
  const auto& m = mails[0];
  EXPECT_TRUE(m.tls);
  EXPECT_EQ(m.login, "blog@example.org");
  EXPECT_EQ(m.from, "blog@example.org");
  EXPECT_EQ(m.to, std::vector<std::string>{"ops@example.org"});
  // The JSON record is spread over indented lines, and its line breaks arrive as CRLF.
  EXPECT_THAT(m.data, StartsWith("To: ops@example.org\r\nFrom: blog@example.org\r\n"
                                 "Subject: quillbook: журнал\r\n"
                                 "Content-Type: text/plain; charset=\"UTF-8\"\r\n\r\n"
                                 "{\r\n    \"time\": \""));
  EXPECT_THAT(m.data, HasSubstr("\",\r\n    \"level\": \"ERROR\",\r\n"
                                "    \"msg\": \"select: \\\"article\\\" gone\"\r\n}\r\n"));
}

TEST_F(MailTest, BodyLineStartingWithADotArrivesUnchanged) {
  const SMTP client = Client(static_cast<std::uint16_t>(server.Port()));
  // In SMTP a line with a single dot ends the message, so a leading dot has to be doubled in
  // transit and restored by the receiver. The body starts with just such a line.
  ASSERT_TRUE(client.Send("ops@example.org", "dots", ".\n.hidden\n..two\nlast.", true));
  const auto mails = server.Mails();
  ASSERT_THAT(mails, SizeIs(1));
  EXPECT_THAT(mails[0].data, HasSubstr("Content-Type: text/html; charset=\"UTF-8\"\r\n\r\n"
                                       ".\r\n.hidden\r\n..two\r\nlast.\r\n"));
}

TEST_F(MailTest, WrongPasswordIsTheSendsFailure) {
  const auto r = Client(static_cast<std::uint16_t>(server.Port()), "wrong")
                     .Send("ops@example.org", "s", "b", false);
  ASSERT_FALSE(r);
  // 535 is the SMTP reply to failed authentication.
  EXPECT_THAT(r.error().Message(), StartsWith("535 "));
  EXPECT_THAT(server.Mails(), SizeIs(0));
}

TEST_F(MailTest, EleventhMailInAMinuteIsNotSent) {
  auto out = std::make_shared<MemoryOut>();
  const logger::Logger l(MailAtError(Client(static_cast<std::uint16_t>(server.Port()))), out);
  for (int i = 1; i <= 11; ++i) {
    l.Log(ctx::Background(), logger::LevelError, "storm " + std::to_string(i));
  }
  EXPECT_THAT(out->lines, SizeIs(11));
  const auto mails = server.Mails();
  // Eleven records reach standard output but ten become mails; the last mail is "storm 10", so it
  // is the eleventh that was dropped.
  ASSERT_THAT(mails, SizeIs(10));
  EXPECT_THAT(mails.back().data, HasSubstr("\"storm 10\""));
}

TEST(MailDownTest, DownServerLeavesStandardOutputServed) {
  auto out = std::make_shared<MemoryOut>();
  const auto port = static_cast<std::uint16_t>(smtpc::testing::ClosedPort());
  const logger::Logger l(MailAtError(Client(port)), out);
  const auto start = std::chrono::steady_clock::now();
  l.Log(ctx::Background(), logger::LevelError, "db down");
  l.Log(ctx::Background(), logger::LevelError, "still down");
  // Logging waits neither forever nor long: two records with failed mails must take under five
  // seconds together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_THAT(out->lines, SizeIs(2));
  EXPECT_THAT(out->lines[1], HasSubstr("\"msg\":\"still down\""));
}

}  // namespace
}  // namespace basekit::smtp
