/*
 * Runs a Python SMTP server as a child process and hands its port and received mails to a test.
 * Each server owns a fresh temporary directory that holds its certificate, key, mails and log. The
 * constructor waits until the child prints its port on a pipe, so a constructed server can be used
 * at once. Mails() reads the JSON files in the mail directory, and the destructor ends the child
 * before it removes the directory. ScopedEnv works independently and puts an environment variable
 * back when it goes out of scope.
 */
#include "platform/smtpc/testing/mail_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

extern char** environ;

namespace smtpc::testing {

namespace {

std::filesystem::path FreshDir() {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string, which
  // is then the path itself.
  std::string pattern = (std::filesystem::temp_directory_path() / "qb-mail-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

void MakeCertificate(const std::filesystem::path& dir, const std::string& dnsName) {
  // -nodes leaves the key unencrypted, so it loads without a passphrase. The name is also given as
  // subjectAltName because TLS clients match host names against that rather than the CN.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + dnsName +
                          " -addext subjectAltName=DNS:" + dnsName + " -keyout '" +
                          (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                          "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

MailServer::MailServer(const std::string& user, const std::string& password) : dir_(FreshDir()) {
  MakeCertificate(dir_, "localhost");
  std::filesystem::create_directory(dir_ / "mail");
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child. Only the copy that dup2 puts on its stdout
  // survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string log = (dir_ / "server.log").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string script = std::string(QB_SMTPC_TESTING_DIR) + "/mail_server.py";
  const std::string cert = CertFile(), key = (dir_ / "key.pem").string(),
                    mail = (dir_ / "mail").string();
  const char* argv[] = {"/usr/bin/python3", script.c_str(),   cert.c_str(), key.c_str(),
                        user.c_str(),       password.c_str(), mail.c_str(), nullptr};
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  // The parent's write end has to be closed before the read loop. While it stayed open, a child
  // that died early would not produce end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start /usr/bin/python3");
  }
  std::string got;
  // The line may arrive in pieces, so reading goes on until a newline. The 15 s limit applies to
  // each poll, and a timeout, end of file or error leaves the prefix test below to decide.
  while (got.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 15000) <= 0) break;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A constructor that throws gets no destructor call, so the child is killed and reaped here.
  // After that its log is complete and can go into the message.
  if (!got.starts_with("PORT ")) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::ifstream errors(log);
    const std::string why((std::istreambuf_iterator<char>(errors)), {});
    throw std::runtime_error("mail server did not start: " + got + why);
  }
  // stoi stops at the newline: "PORT 40123\n" gives 40123.
  port_ = std::stoi(got.substr(5));
}

MailServer::~MailServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<ReceivedMail> MailServer::Mails() const {
  std::vector<ReceivedMail> mails;
  // Files are numbered from 1 and the first gap ends the list: with 1.json and 2.json present,
  // opening 3.json fails and two mails are returned.
  for (int i = 1;; ++i) {
    std::ifstream in(dir_ / "mail" / (std::to_string(i) + ".json"));
    if (!in) return mails;
    const auto j = nlohmann::json::parse(in);
    mails.push_back(
        {j["from"], j["to"], j["login"].is_null() ? "" : j["login"], j["tls"], j["data"]});
  }
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied because setenv may invalidate the pointer from getenv. An empty
  // optional means the variable was unset, which differs from set but empty.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace smtpc::testing
