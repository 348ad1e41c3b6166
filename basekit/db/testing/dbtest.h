// Test support for code that talks to the private MariaDB server of the test command.
//
// scripts/test.sh starts one server per run and exports its facts (see the README section
// "Tests and the private database"). Each fixture makes a database of its own on it, so test
// binaries never meet each other's rows when they run in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basekit/db/db.h"

namespace dbtest {

struct Server {
  std::string host;
  std::uint16_t port = 0;
  std::string user;  // the application login
  std::string password;
  std::string name;  // the application database
  std::string adminUser;
  std::string adminPassword;
  std::string script;  // scripts/db.sh, for tests that run a server of their own
};

// The server's facts from the environment, or nullopt when they are missing.
std::optional<Server> FromEnv();

// True when a missing server must fail the test rather than skip it (under scripts/test.sh or
// CI).
bool Required();

// Runs SQL (several statements allowed) as the admin login, on the database given (or none).
void AdminExec(const Server& s, const std::string& database, const std::string& sql);

// Whether a fresh database gets the migrations of db/migrations on top of db/schema.sql.
enum class Migrations { Applied, None };

// A fresh database with the schema (optionally the seed, and the migrations unless told
// otherwise) loaded, dropped when destroyed.
class TempDatabase {
 public:
  explicit TempDatabase(const Server& s, bool seed = true,
                        Migrations migrations = Migrations::Applied);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  [[nodiscard]] const std::string& Name() const { return name_; }
  // Runs SQL in this database as the admin login.
  void Exec(const std::string& sql) const;
  // Applies the pending migrations with scripts/migrate.sh, as the admin login.
  void Migrate() const;
  // A handle on this database through the admin login; extra options apply after the basics.
  std::shared_ptr<basekit::db::DB> Open(std::vector<basekit::db::Option> extra = {}) const;

 private:
  Server server_;
  std::string name_;
};

// A MariaDB server of the test's own (scripts/db.sh under the tree's git-ignored .local), for
// tests that stop, pause or restart a server: doing so to the shared one would break the tests
// running beside them. Stopped and removed when destroyed.
class OwnServer {
 public:
  // Starts it; Started() tells whether that worked.
  explicit OwnServer(const Server& shared);
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  [[nodiscard]] bool Started() const { return started_; }
  // Its facts: the application login and database, and the admin login.
  [[nodiscard]] const Server& Facts() const { return facts_; }
  bool Start();
  bool Stop();
  // Freezes the server's process (SIGSTOP): it keeps its connections and answers nothing.
  void Pause();
  void Resume();
  // A handle through the application login; options apply after the basics.
  [[nodiscard]] errors::Result<std::shared_ptr<basekit::db::DB>> Open(
      std::vector<basekit::db::Option> extra = {}) const;

 private:
  int Script(const std::string& command) const;
  std::string script_;
  std::string dir_;
  Server facts_;
  int pid_ = 0;
  bool started_ = false;
};

std::string ReadFile(const std::string& path);
// Absolute path of a file of the source tree.
std::string SourcePath(const std::string& relative);

}  // namespace dbtest

// Skips the test when there is no server, or fails it when one is required. The argument is the
// name the macro declares, so it takes no parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QB_NEED_DB(server_var)                                                \
  auto server_var##_opt = ::dbtest::FromEnv();                                \
  if (!server_var##_opt) {                                                    \
    if (::dbtest::Required()) FAIL() << "QB_TEST_DB_* variables are missing"; \
    GTEST_SKIP() << "no test database (run scripts/test.sh)";                 \
  }                                                                           \
  const ::dbtest::Server& server_var = *server_var##_opt
// NOLINTEND(bugprone-macro-parentheses)
