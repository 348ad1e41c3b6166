// A real SMTP server for tests (Python's aiosmtpd run by /usr/bin/python3) on 127.0.0.1 with
// a throwaway certificate for "localhost": STARTTLS and AUTH LOGIN ("Username:", "Password:")
// are required. The test trusts the certificate by pointing SSL_CERT_FILE at CertFile().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace smtpc::testing {

struct ReceivedMail {
  std::string from;
  std::vector<std::string> to;
  std::string login;
  bool tls = false;
  std::string data;  // as the server received it, dot-stuffing undone
};

class MailServer {
 public:
  // Throws when the server does not come up.
  MailServer(const std::string& user, const std::string& password);
  ~MailServer();
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string CertFile() const { return (dir_ / "cert.pem").string(); }
  // The mails accepted so far, in order.
  [[nodiscard]] std::vector<ReceivedMail> Mails() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Makes a self-signed certificate and key for the DNS name into dir (cert.pem, key.pem).
void MakeCertificate(const std::filesystem::path& dir, const std::string& dnsName);

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace smtpc::testing
