/*
 * Drives separately built Logger objects through their three sinks and checks what reaches each
 * one. Tests turn options into a Config, build a Logger over an in-memory writer and mailer, log,
 * and then read the collected records and mails back, parsing the lines as JSON. They cover
 * routing by level, building that stops half way, sinks that fail, the cap on mails, records kept
 * back for a joint write, and calls from several threads. The file tests work on real files in the
 * test directory and delete leftovers first, because the sink appends.
 */
#include "basekit/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "basekit/logger/testing/memory.h"

namespace basekit::logger {
namespace {

using ::testing::HasSubstr;
using testing::MemoryMailer;
using testing::MemoryWriter;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The first newline must be the last character, so a record split over two lines is caught. The
// ordered JSON type keeps keys as written, which the key order test relies on. Parsing is told not
// to throw: a bad line comes back as a discarded value and is reported with its text.
nlohmann::ordered_json ParseLine(const std::string& line) {
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "not one line: " << line;
  auto j = nlohmann::ordered_json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j;
}

// RFC 3339 with at most nine fractional digits, the last one not zero, and "Z" or an offset.
bool IsRFC3339WithTrimmedFraction(std::string_view t) {
  // Matches shape against the front of t, where 'd' stands for any digit and other characters for
  // themselves. Only a full match consumes the text; on a mismatch t stays as it was.
  const auto digits = [&](std::string_view shape) {
    if (t.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const bool ok = shape[i] == 'd' ? (t[i] >= '0' && t[i] <= '9') : t[i] == shape[i];
      if (!ok) return false;
    }
    t.remove_prefix(shape.size());
    return true;
  };
  if (!digits("dddd-dd-ddTdd:dd:dd")) return false;
  if (!t.empty() && t[0] == '.') {
    std::size_t n = 1;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    // n counts the dot too, so n == 1 means no digits and n > 10 more than nine. ".000000001" ends
    // with n = 10 and passes, while ".50" fails on its last zero.
    if (n == 1 || n > 10 || t[n - 1] == '0') return false;
    t.remove_prefix(n);
  }
  if (t == "Z") return true;
  if (t.empty() || (t[0] != '+' && t[0] != '-')) return false;
  t.remove_prefix(1);
  // The offset must use up the rest of the text, with its colon: "+0300" fails because '0' stands
  // where ':' is due.
  return digits("dd:dd") && t.empty();
}

// Checks the checker, since a helper that accepted everything would make the record time test
// meaningless.
TEST(LoggerTest, TimeShapeCheckItself) {
  for (const char* ok : {"2026-12-20T19:45:03Z", "2026-12-20T19:45:03.000000001+03:00",
                         "2026-12-20T19:45:03.5-03:30"}) {
    EXPECT_TRUE(IsRFC3339WithTrimmedFraction(ok)) << ok;
  }
  for (const char* bad :
       {"2026-12-20T19:45:03", "2026-12-20T19:45:03.50Z", "2026-12-20T19:45:03.Z",
        "2026-12-20T19:45:03.1234567891Z", "2026-12-20 19:45:03Z", "2026-12-20T19:45:03+0300"}) {
    EXPECT_FALSE(IsRFC3339WithTrimmedFraction(bad)) << bad;
  }
}

// Holds the writer and mailer by shared pointer, so a test can still read them after the Logger
// that used them is gone.
struct Fixture {
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryMailer> mailer = std::make_shared<MemoryMailer>();

  // Standard output takes INFO and up, mail only ERROR, so one INFO and one ERROR record tell the
  // two sinks apart.
  ConfigOptions StdoutInfoMailError() const {
    ConfigOptions o;
    o.Add(WithEmailLogEnabled(true))
        .Add(WithEmailLogLevel("ERROR"))
        .Add(WithEmailSubject("quillbook log"))
        .Add(WithEmailRecipient("ops@example.org"))
        .Add(WithStdoutLogEnabled(true))
        .Add(WithStdoutLogLevel("INFO"))
        .Add(WithSMTPClient(mailer));
    return o;
  }
};

TEST(LoggerTest, InfoGoesToStandardOutputAndErrorIsAlsoMailed) {
  Fixture f;
  Logger l(NewConfig(f.StdoutInfoMailError()), f.out);
  ASSERT_FALSE(l.BuildError());

  l.Log(ctx::Background(), LevelInfo, "started");
  EXPECT_THAT(f.out->Records(), SizeIs(1));
  EXPECT_THAT(f.mailer->Mails(), SizeIs(0));

  l.Log(ctx::Background(), LevelError, "select: bad connection");
  ASSERT_THAT(f.out->Records(), SizeIs(2));
  const auto line = ParseLine(f.out->Records()[1]);
  EXPECT_EQ(line["level"], "ERROR");
  EXPECT_EQ(line["msg"], "select: bad connection");

  ASSERT_THAT(f.mailer->Mails(), SizeIs(1));
  const auto mail = f.mailer->Mails()[0];
  EXPECT_EQ(mail.to, "ops@example.org");
  EXPECT_EQ(mail.subject, "quillbook log");
  EXPECT_FALSE(mail.isHTML);
  // The mail body is the same record spread over indented lines, one member per line, unlike the
  // single line on standard output.
  EXPECT_THAT(mail.body, StartsWith("{\n    \"time\": \""));
  EXPECT_THAT(mail.body, HasSubstr(",\n    \"level\": \"ERROR\",\n    \"msg\": \"select: bad "
                                   "connection\"\n}\n"));
}

TEST(LoggerTest, StandardOutputOnlyRecordsNeverReachMailAndKeepTheirAttributes) {
  Fixture f;
  Logger l(NewConfig(f.StdoutInfoMailError()), f.out);
  ASSERT_FALSE(l.BuildError());
  const std::vector<Attr> attrs{{"status", std::int64_t{500}}, {"path", std::string("/a\"b")}};
  // ERROR is high enough for the mail sink, so an empty mailbox below shows that LogStdout
  // bypasses it rather than that the level held the record back.
  l.LogStdout(LevelError, "access", attrs);
  l.LogStdout(LevelDebug, "below the sink's level", {});
  // LogStdout only keeps the record; without this call the writer could still be empty when it is
  // read.
  l.Flush();
  ASSERT_THAT(f.out->Records(), SizeIs(1));
  const auto line = ParseLine(f.out->Records()[0]);
  EXPECT_EQ(line["msg"], "access");
  EXPECT_EQ(line["status"], 500);
  EXPECT_EQ(line["path"], "/a\"b");
  EXPECT_THAT(f.mailer->Mails(), SizeIs(0));
}

TEST(LoggerTest, StandardOutputOnlyRecordsAreWrittenTogetherInOrderAndNeverLost) {
  // One write may carry several records, so this cuts each write at its newlines. "a1" and "a2"
  // arrive in one string and come out as two messages.
  const auto lines = [](const std::vector<std::string>& writes) {
    std::vector<std::string> msgs;
    for (const auto& w : writes) {
      for (std::size_t at = 0, end; (end = w.find('\n', at)) != std::string::npos; at = end + 1) {
        msgs.push_back(ParseLine(w.substr(at, end - at + 1))["msg"]);
      }
    }
    return msgs;
  };
  Fixture f;
  {
    Logger l(NewConfig(f.StdoutInfoMailError()), f.out);
    l.LogStdout(LevelInfo, "a1", {});
    l.LogStdout(LevelInfo, "a2", {});
    // Another record writes the kept ones first, in one piece.
    l.Log(ctx::Background(), LevelInfo, "b");
    // Three records but two writes: the kept pair in one piece, then "b".
    EXPECT_THAT(f.out->Records(), SizeIs(2));
    EXPECT_EQ(lines(f.out->Records()), (std::vector<std::string>{"a1", "a2", "b"}));
    // Kept ones go out within the interval on their own.
    l.LogStdout(LevelInfo, "c", {});
    // Twenty intervals of 50 ms allow one second on a slow machine; the loop ends as soon as the
    // third write shows up.
    const auto deadline = std::chrono::steady_clock::now() + 20 * kStdoutFlushInterval;
    while (f.out->Records().size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(lines(f.out->Records()), (std::vector<std::string>{"a1", "a2", "b", "c"}));
    // Still kept when the block closes, so only the Logger's destructor can be relied on to write
    // it. The check has to come after the block.
    l.LogStdout(LevelInfo, "d", {});
  }
  // The logger's end writes what it kept.
  EXPECT_EQ(lines(f.out->Records()).back(), "d");
}

TEST(LoggerTest, LevelTextsDecideWhatStandardOutputShows) {
  // Offsets count from the named level: "WARN+1" is 4 + 1 = 5 and "error-2" is 8 - 2 = 6. Texts
  // that do not parse, "" and "verbose", leave the default INFO.
  const struct {
    std::vector<std::string> texts;  // applied in order
    Level want;
  } cases[] =
      {
          {{"warn"}, LevelWarn},
          {{""}, LevelInfo},
          {{"verbose"}, LevelInfo},
          {{"WARN+1"}, 5},
          {{"error-2"}, 6},
          {{"debug"}, LevelDebug},
          {{"error", ""}, LevelError},  // a text that does not parse keeps the earlier level
      };
  for (const auto& c : cases) {
    ConfigOptions o;
    o.Add(WithStdoutLogEnabled(true));
    for (const auto& t : c.texts) o.Add(WithStdoutLogLevel(t));
    const Config config = NewConfig(o);
    EXPECT_EQ(config.stdoutLogLevel, c.want) << c.texts.back();

    auto out = std::make_shared<MemoryWriter>();
    Logger l(config, out);
    // One record just under the threshold and one exactly on it pin the boundary: the level itself
    // is included.
    l.Log(ctx::Background(), c.want - 1, "below");
    l.Log(ctx::Background(), c.want, "at");
    ASSERT_THAT(out->Records(), SizeIs(1)) << c.texts.back();
    EXPECT_EQ(ParseLine(out->Records()[0])["msg"], "at");
  }
}

TEST(LoggerTest, MailWithoutItsPartsFailsAfterStandardOutputIsSetUp) {
  const struct {
    bool client;
    std::string recipient;
    std::string error;
  } cases[] = {
      {false, "ops@example.org", "empty SMTP client"},
      {true, "", "empty recipient"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ConfigOptions o;
    // No level is set for either sink, so both stay at INFO and the ERROR record below would
    // qualify for mail if that sink existed.
    o.Add(WithStdoutLogEnabled(true)).Add(WithEmailLogEnabled(true));
    o.Add(WithEmailRecipient(c.recipient));
    if (c.client) o.Add(WithSMTPClient(f.mailer));
    Logger l(NewConfig(o), f.out);
    ASSERT_TRUE(l.BuildError());
    EXPECT_EQ(l.BuildError()->Message(), c.error);

    // The standard output sink was built before mail failed, so it must go on working despite
    // BuildError.
    l.Log(ctx::Background(), LevelError, "still logged");
    EXPECT_THAT(f.out->Records(), SizeIs(1)) << c.error;
    EXPECT_THAT(f.mailer->Mails(), SizeIs(0)) << c.error;
  }
}

TEST(LoggerTest, AwkwardMessagesStayOneValidLine) {
  Fixture f;
  ConfigOptions o;
  o.Add(WithStdoutLogEnabled(true));
  Logger l(NewConfig(o), f.out);
  // Holds what could break a line of JSON: quotes, a raw newline and two bytes that are not UTF-8.
  // Each bad byte becomes its own U+FFFD, which is EF BF BD in the expected text. The percent
  // signs must survive because the message is not a format.
  const std::string msg = "say \"hi\"\nthen 100%d %s %v and \xff\xfe done";
  l.Log(ctx::Background(), LevelInfo, msg);
  ASSERT_THAT(f.out->Records(), SizeIs(1));
  const auto j = ParseLine(f.out->Records()[0]);
  EXPECT_EQ(j["msg"], "say \"hi\"\nthen 100%d %s %v and \xEF\xBF\xBD\xEF\xBF\xBD done");
}

TEST(LoggerTest, RecordStartsWithTimeLevelMsgThenContextAttributes) {
  Fixture f;
  ConfigOptions o;
  o.Add(WithStdoutLogEnabled(true));
  Logger l(NewConfig(o), f.out);
  // The inner call adds "request" and the outer one "user", so they must appear in that order,
  // both after the "step" passed to Log directly.
  const ctx::Context c = WithAttrs(WithAttrs(ctx::Background(), {{"request", std::string("r1")}}),
                                   {{"user", std::int64_t{7}}});
  const Attr given[] = {{"step", std::string("save")}};
  l.Log(c, LevelWarn, "m", given);
  const auto j = ParseLine(f.out->Records().at(0));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "step", "request", "user"}));
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["user"], 7);

  EXPECT_TRUE(IsRFC3339WithTrimmedFraction(j["time"].get<std::string>())) << j["time"];
}

TEST(LoggerTest, FailingSinkNeverStopsTheOthers) {
  Fixture f;
  // Both doubles report failure but still collect what they are handed, so the counts of two below
  // show that a sink is tried again after it has failed.
  f.out->Fail();
  f.mailer->Fail();
  ConfigOptions o = f.StdoutInfoMailError();
  Config config = NewConfig(o);
  const auto path = std::filesystem::path(::testing::TempDir()) / "failing_sink.log";
  std::filesystem::remove(path);
  config.fileLogEnabled = true;
  config.filepath = path;
  Logger l(config, f.out);
  ASSERT_FALSE(l.BuildError());
  l.Log(ctx::Background(), LevelError, "first");
  l.Log(ctx::Background(), LevelError, "second");
  EXPECT_THAT(f.out->Records(), SizeIs(2));
  EXPECT_THAT(f.mailer->Mails(), SizeIs(2));
  std::ifstream in(path);
  std::string a, b;
  std::getline(in, a);
  // getline drops the newline that ParseLine insists on, so it is put back for the check.
  std::getline(in, b);
  EXPECT_EQ(ParseLine(a + "\n")["msg"], "first");
  EXPECT_EQ(ParseLine(b + "\n")["msg"], "second");
}

TEST(LoggerTest, FileSinkAppendsWithMode644) {
  const auto path = std::filesystem::path(::testing::TempDir()) / "append.log";
  std::filesystem::remove(path);
  // Fixes the umask so that the mode of the newly created file does not depend on the environment;
  // the old value is restored after the loop.
  const mode_t old = ::umask(022);
  // The temporary stream closes at the end of this statement, so "kept" is in the file before the
  // sink opens it.
  std::ofstream(path) << "kept\n";
  const auto fresh = std::filesystem::path(::testing::TempDir()) / "fresh.log";
  std::filesystem::remove(fresh);
  // The first path already exists and tests appending; the second does not and tests the mode on
  // creation. Each Logger is destroyed at the end of its pass, before the files are read.
  for (const auto& p : {path, fresh}) {
    Config config;
    config.fileLogEnabled = true;
    config.fileLogLevel = LevelWarn;
    config.filepath = p;
    Logger l(config);
    ASSERT_FALSE(l.BuildError());
    l.Log(ctx::Background(), LevelInfo, "below");
    l.Log(ctx::Background(), LevelWarn, "appended");
  }
  ::umask(old);
  std::ifstream in(path);
  std::string first, second, rest;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "kept");
  EXPECT_EQ(ParseLine(second + "\n")["msg"], "appended");
  // A third line would mean that the INFO record got past the WARN level.
  EXPECT_FALSE(std::getline(in, rest));

  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask leaves only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LoggerTest, UnopenableFileFailsAndLeavesStandardOutput) {
  Fixture f;
  Config config;
  config.stdoutLogEnabled = true;
  config.fileLogEnabled = true;
  config.filepath = "/nonexistent-dir/quillbook.log";
  // The mail settings are complete, so the empty mailbox at the end cannot be put down to a
  // missing client or recipient.
  config.emailLogEnabled = true;
  config.smtpClient = f.mailer;
  config.emailRecipient = "ops@example.org";
  Logger l(config, f.out);
  ASSERT_TRUE(l.BuildError());
  EXPECT_EQ(l.BuildError()->Message(),
            "open /nonexistent-dir/quillbook.log: No such file or directory");
  l.Log(ctx::Background(), LevelError, "x");
  EXPECT_THAT(f.out->Records(), SizeIs(1));
  EXPECT_THAT(f.mailer->Mails(), SizeIs(0));  // building stopped before the mail sink
}

TEST(LoggerTest, MailStormIsCappedWhileStandardOutputGetsEveryRecord) {
  Fixture f;
  Logger l(NewConfig(f.StdoutInfoMailError()), f.out);
  // Of 25 records 10 are mailed and 15 dropped, provided the loop finishes well within the
  // one-minute window.
  for (int i = 0; i < 25; ++i) l.Log(ctx::Background(), LevelError, "db down");
  EXPECT_THAT(f.out->Records(), SizeIs(25));
  EXPECT_THAT(f.mailer->Mails(), SizeIs(kMailsPerWindow));
}

TEST(LoggerTest, MailFiguresCountSentFailedAndCappedRecords) {
  struct Case {
    const char* name;
    bool serverFails;
    int errors;
    int infos;  // below the mail sink's level: not its records at all
    MailFigures want;
  };
  const std::size_t cap = kMailsPerWindow;
  // With a cap of 10, the storm's 15 errors give 10 sent and 5 dropped. With a refusing server 11
  // errors give 10 failed and 1 dropped, so a failed attempt uses up a place in the window too.
  for (const Case& tc : {
           Case{"all sent", false, 3, 2, {3, 0, 0}},
           Case{"server refuses", true, 4, 0, {0, 4, 0}},
           Case{"storm past the cap", false, static_cast<int>(cap) + 5, 1, {cap, 0, 5}},
           Case{"failures count against the cap", true, static_cast<int>(cap) + 1, 0, {0, cap, 1}},
       }) {
    Fixture f;
    if (tc.serverFails) f.mailer->Fail();
    Logger l(NewConfig(f.StdoutInfoMailError()), f.out);
    for (int i = 0; i < tc.errors; ++i) l.Log(ctx::Background(), LevelError, "db down");
    for (int i = 0; i < tc.infos; ++i) l.Log(ctx::Background(), LevelInfo, "fine");
    const MailFigures got = l.Mail();
    EXPECT_EQ(got.sent, tc.want.sent) << tc.name;
    EXPECT_EQ(got.failed, tc.want.failed) << tc.name;
    EXPECT_EQ(got.dropped, tc.want.dropped) << tc.name;
  }
  // Without a mail sink an ERROR record is neither sent, failed nor dropped.
  Fixture f;
  Config noMail;
  noMail.stdoutLogEnabled = true;
  Logger l(noMail, f.out);
  l.Log(ctx::Background(), LevelError, "x");
  EXPECT_EQ(l.Mail().sent + l.Mail().failed + l.Mail().dropped, 0u);
}

TEST(LoggerTest, SlowMailHoldsUpOnlyItsOwnCaller) {
  // A mail server that takes its time: each Send waits until every caller is sending at once
  // (or gives up after a while). Mails sent one after the other never all meet.
  struct Meeting final : SMTPClient {
    std::mutex mu;
    std::condition_variable cv;
    // sending is the number of callers inside Send now; most is the highest it has reached.
    int sending = 0, most = 0;
    errors::Result<> Send(const std::string&, const std::string&, const std::string&,
                          bool) override {
      std::unique_lock lock(mu);
      most = std::max(most, ++sending);
      cv.notify_all();
      // Waiting releases the mutex, which lets the other callers in. The condition tests most,
      // which never falls, because sending drops again as soon as the first caller leaves. Were
      // mails sent one by one, each would wait its five seconds and most would stay at 1.
      cv.wait_for(lock, std::chrono::seconds(5), [this] { return most >= 4; });
      --sending;
      return {};
    }
  };
  Fixture f;
  auto mailer = std::make_shared<Meeting>();
  ConfigOptions o = f.StdoutInfoMailError();
  // Options apply in order, so this client replaces the fixture's mailer.
  o.Add(WithSMTPClient(mailer));
  Logger l(NewConfig(o), f.out);
  {
    // The threads join when the block closes, so most can be read afterwards without the mutex.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&l] { l.Log(ctx::Background(), LevelError, "db down"); });
    }
  }
  EXPECT_EQ(mailer->most, 4);
  EXPECT_THAT(f.out->Records(), SizeIs(4));
}

TEST(LoggerTest, ConcurrentRecordsNeverInterleave) {
  // A writer that is not thread-safe on its own: the sink must serialise it.
  struct Unguarded final : Writer {
    std::string all;
    errors::Result<> Write(std::string_view r) override {
      for (char c : r) all += c;  // one byte at a time widens any race
      return {};
    }
  };
  auto out = std::make_shared<Unguarded>();
  ConfigOptions o;
  o.Add(WithStdoutLogEnabled(true));
  Logger l(NewConfig(o), out);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop variable changes while the threads run.
      threads.emplace_back([&l, t] {
        for (int i = 0; i < 200; ++i) {
          l.Log(ctx::Background(), LevelInfo, "thread " + std::to_string(t) + " record");
        }
      });
    }
  }
  std::istringstream in(out->all);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // Bytes of two records mixed together would not parse, and a lost record would show in the
    // count of 1600.
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
  }
  EXPECT_EQ(lines, 8 * 200);
}

TEST(LoggerTest, EmptyLoggerTakesNothing) {
  const Logger l;
  EXPECT_FALSE(l.Enabled(LevelError));
  l.Log(ctx::Background(), LevelError, "nowhere");  // must not crash
}

}  // namespace
}  // namespace basekit::logger
