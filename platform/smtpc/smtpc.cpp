/*
 * Drives one SMTP conversation from the greeting to QUIT. SendMail checks the addresses, splits
 * host from port, dials, and hands the connection to a Session, whose methods it calls in protocol
 * order. Most steps go through Cmd, which writes a line and lets Read collect and check the reply.
 * Ehlo stores what the server announced, and later steps consult it to choose TLS, sign-in and the
 * MAIL parameters. Every wait takes its deadline from Next, so the end fixed in the constructor
 * holds for the whole conversation.
 */
#include "platform/smtpc/smtpc.h"

#include <algorithm>
#include <map>

#include "platform/ascii/ascii.h"
#include "platform/base64/base64.h"
#include "platform/smtpc/conn.h"
#include "platform/smtpc/reply.h"

namespace smtpc {

namespace {

using detail::Conn;
using detail::Deadline;
using detail::Reply;
using Clock = std::chrono::steady_clock;

// The message with every line that starts with "." given a second one, every bare LF sent as
// CR LF, a line end added when missing, and the closing ".".
std::string DotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 32 + 8);
  // True before the first byte too, so a message that opens with "." has it doubled. For example
  // ".a\nb" becomes "..a\r\nb\r\n.\r\n".
  bool lineStart = true;
  char prev = '\0';
  for (const char c : msg) {
    if (lineStart && c == '.') out += '.';
    // An LF that already follows a CR is left alone, or "\r\n" would turn into "\r\r\n".
    if (c == '\n' && prev != '\r') out += '\r';
    out += c;
    lineStart = c == '\n';
    prev = c;
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

class Session {
 public:
  // The limit for the whole conversation starts counting here, once the connection stands.
  Session(Conn conn, std::string serverName, const Limits& limits)
      : conn_(std::move(conn)),
        serverName_(std::move(serverName)),
        limits_(limits),
        end_(Clock::now() + limits.total) {}

  // Reads one reply and checks its code: a three-digit expect must match exactly, two digits
  // the first two, one digit the first; 0 takes any.
  errors::Result<Reply> Read(int expect) {
    Reply reply;
    for (bool last = false; !last;) {
      // Each line gets a new deadline, so a long reply may outlast limits.reply; end_ is what
      // stops one that keeps trickling.
      auto line = conn_.ReadLine(Next());
      if (!line) return std::unexpected(line.error());
      auto added = detail::AddReplyLine(reply, *line);
      if (!added) return std::unexpected(added.error());
      last = *added;
    }
    if (auto ok = detail::CheckCode(reply, expect); !ok) return std::unexpected(ok.error());
    return reply;
  }

  // The line must hold no line break of its own, or the server would read two commands. SendMail
  // checks the addresses for this before they get here.
  errors::Result<Reply> Cmd(int expect, std::string_view line) {
    std::string data(line);
    data += "\r\n";
    if (auto w = conn_.WriteAll(data, Next()); !w) return std::unexpected(w.error());
    return Read(expect);
  }

  // Any EHLO failure leads to HELO, and its own error is dropped: the caller sees HELO's. After
  // HELO ext_ is empty, so Has is false for every extension.
  errors::Result<> Hello() {
    if (Ehlo()) return {};
    ext_.reset();
    if (auto h = Cmd(250, "HELO localhost"); !h) return std::unexpected(h.error());
    return {};
  }

  errors::Result<> Ehlo() {
    auto r = Cmd(250, "EHLO localhost");
    if (!r) return std::unexpected(r.error());
    auto ext = detail::Extensions(r->text);
    // Must come before the move below, which empties ext.
    auth_ = detail::AuthMechanisms(ext);
    ext_ = std::move(ext);
    return {};
  }

  [[nodiscard]] bool Has(const std::string& extension) const {
    return ext_ && ext_->contains(extension);
  }
  // True after an accepted EHLO even if it announced nothing; false after HELO.
  [[nodiscard]] bool Extended() const { return ext_.has_value(); }

  errors::Result<> StartTLS() {
    if (auto r = Cmd(220, "STARTTLS"); !r) return std::unexpected(r.error());
    if (auto t = conn_.StartTLS(serverName_, Next()); !t) return t;
    // What was announced before the handshake came in clear, so it is asked for again and
    // replaced. There is no HELO fallback here: a refusal fails the send.
    return Ehlo();
  }

  // Runs the AUTH dialogue: each turn takes the reply to the last command, gets an answer for it
  // from the authenticator and sends that in base64. With LOGIN that is "AUTH LOGIN", 334, user
  // name, 334, password, 235.
  errors::Result<> Authenticate(Auth& a) {
    auto begin = a.Start(ServerInfo{serverName_, conn_.TLS(), auth_});
    if (!begin) {
      (void)Quit();
      return std::unexpected(begin.error());
    }
    std::string command = "AUTH " + begin->mechanism;
    if (!begin->initialResponse.empty()) command += " " + base64::Encode(begin->initialResponse);
    // Takes any code, since the loop itself tells 334, 235 and refusals apart.
    auto reply = Cmd(0, command);
    for (;;) {
      errors::Result<std::optional<std::string>> answer = std::unexpected(errors::New(""));
      // A failed read or write returns without "*" or QUIT; those are kept for a dialogue that
      // still has a working connection.
      if (!reply) return std::unexpected(reply.error());
      if (reply->code == 334) {
        if (auto challenge = base64::Decode(reply->text)) {
          answer = a.Next(*challenge, true);
        } else {
          answer = std::unexpected(errors::New("illegal base64 data in server challenge"));
        }
      } else if (reply->code == 235) {
        answer = a.Next(reply->text, false);  // the last reply is not base64
      } else {
        char code[8];
        std::snprintf(code, sizeof code, "%03d ", reply->code);
        answer = std::unexpected(errors::New(code + reply->text));
      }
      // The results of "*" and QUIT are ignored so that the error that ended the sign-in is the
      // one reported.
      if (!answer) {
        (void)Cmd(501, "*");
        (void)Quit();
        return std::unexpected(answer.error());
      }
      if (!*answer) return {};
      reply = Cmd(0, base64::Encode(**answer));
    }
  }

  errors::Result<> Mail(std::string_view from) {
    std::string command = "MAIL FROM:<" + std::string(from) + ">";
    if (Has("8BITMIME")) command += " BODY=8BITMIME";
    if (Has("SMTPUTF8")) command += " SMTPUTF8";
    if (auto r = Cmd(250, command); !r) return std::unexpected(r.error());
    return {};
  }

  errors::Result<> Rcpt(std::string_view to) {
    // Two digits, so 250, 251 and 252 all count as accepted.
    if (auto r = Cmd(25, "RCPT TO:<" + std::string(to) + ">"); !r) {
      return std::unexpected(r.error());
    }
    return {};
  }

  errors::Result<> Data(std::string_view msg) {
    if (auto r = Cmd(354, "DATA"); !r) return std::unexpected(r.error());
    // One deadline covers the whole message, so limits.reply also bounds how long a large mail may
    // take to write.
    if (auto w = conn_.WriteAll(DotStuff(msg), Next()); !w) return w;
    if (auto r = Read(250); !r) return std::unexpected(r.error());
    return {};
  }

  errors::Result<> Quit() {
    if (auto r = Cmd(221, "QUIT"); !r) return std::unexpected(r.error());
    return {};
  }

  [[nodiscard]] bool TLS() const { return conn_.TLS(); }

 private:
  // The deadline of the next wait: one reply's worth, never past the whole send's.
  [[nodiscard]] Deadline Next() const { return std::min(Clock::now() + limits_.reply, end_); }

  Conn conn_;
  const std::string serverName_;
  const Limits limits_;
  const Deadline end_;
  std::optional<std::map<std::string, std::string>> ext_;  // none after HELO
  std::vector<std::string> auth_;
};

}  // namespace

// Compares the text exactly and resolves nothing: "LOCALHOST" and other loopback addresses do not
// count.
bool IsLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

errors::Result<> SendMail(std::string_view addr, Auth* auth, std::string_view from,
                          const std::vector<std::string>& to, std::string_view msg,
                          const Limits& limits) {
  const auto lineBreak = [] {
    return std::unexpected(errors::New("smtp: a line must not contain CR, LF or NUL"));
  };
  if (ascii::HasLineBreakOrNul(from)) return lineBreak();
  for (const auto& r : to) {
    if (ascii::HasLineBreakOrNul(r)) return lineBreak();
  }

  // The last colon, since an IPv6 host has its own: "[::1]:25" splits into "[::1]" and "25", and
  // the brackets come off below.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(errors::New("address " + std::string(addr) + ": missing port"));
  }
  std::string host(addr.substr(0, colon));
  // The size test comes first because ":25" leaves an empty host, which has no front or back.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port(addr.substr(colon + 1));

  auto conn = Conn::Dial(host, port, Clock::now() + std::min(limits.connect, limits.total));
  if (!conn) return std::unexpected(conn.error());
  Session s(std::move(*conn), host, limits);

  if (auto r = s.Read(220); !r) return std::unexpected(r.error());
  if (auto r = s.Hello(); !r) return r;
  if (s.Has("STARTTLS")) {
    // A failed upgrade ends the send; it never goes on in clear.
    if (auto r = s.StartTLS(); !r) return r;
  }
  // Plain text only to this machine: nothing, credentials or mail, to anyone else in clear.
  if (!s.TLS() && !IsLocalHost(host)) {
    (void)s.Quit();
    return std::unexpected(errors::New("smtp: refusing an unencrypted connection to " + host));
  }
  // After HELO there is no AUTH to use, so sign-in is skipped. Without extensions there was no
  // STARTTLS either, so only a local host gets this far in that state.
  if (auth != nullptr && s.Extended()) {
    if (!s.Has("AUTH")) return std::unexpected(errors::New("smtp: server doesn't support AUTH"));
    if (auto r = s.Authenticate(*auth); !r) return r;
  }
  if (auto r = s.Mail(from); !r) return r;
  // Every recipient must be accepted before DATA: one refusal and the mail goes to nobody.
  for (const auto& r : to) {
    if (auto rc = s.Rcpt(r); !rc) return rc;
  }
  if (auto r = s.Data(msg); !r) return r;
  return s.Quit();
}

}  // namespace smtpc
