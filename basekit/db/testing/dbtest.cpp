/*
 * Gives tests a database to work on, either in a shared server described by environment variables
 * or in a server of their own. TempDatabase creates a uniquely named database through AdminExec,
 * loads schema, seed and migrations in that order, and drops it when destroyed. OwnServer has a
 * script start a server in a fresh directory, reads its address, accounts and process id from the
 * env file there, and can then pause, stop and restart it. Both hand out a client handle through
 * Open.
 */
#include "basekit/db/testing/dbtest.h"

#include <fcntl.h>
#include <mysql.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace dbtest {

namespace {
// Unset and empty variables look the same to the callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Backticks quote an identifier under ANSI_QUOTES as well. ident must not contain one; the names
// TempDatabase makes hold only letters, digits and underscores.
std::string Quote(const std::string& ident) { return "`" + ident + "`"; }
}  // namespace

std::optional<Server> FromEnv() {
  Server s;
  s.host = Env("QB_TEST_DB_HOST");
  const std::string port = Env("QB_TEST_DB_PORT");
  s.user = Env("QB_TEST_DB_USER");
  s.password = Env("QB_TEST_DB_PASSWORD");
  s.name = Env("QB_TEST_DB_NAME");
  s.adminUser = Env("QB_TEST_DB_ADMIN_USER");
  s.adminPassword = Env("QB_TEST_DB_ADMIN_PASSWORD");
  s.script = Env("QB_TEST_DB_SCRIPT");
  // Only these four are required. The rest may stay empty; an empty script makes OwnServer start
  // nothing.
  if (s.host.empty() || port.empty() || s.adminUser.empty() || s.adminPassword.empty()) {
    return std::nullopt;
  }
  // A port that is not a number throws here instead of giving nullopt.
  s.port = static_cast<std::uint16_t>(std::stoi(port));
  return s;
}

// Any non-empty value counts, even "0".
bool Required() { return !Env("QB_TEST_DB_REQUIRED").empty() || !Env("CI").empty(); }

// Runs sql, which may hold many statements, on a connection of its own, and throws on the first
// error. An empty database connects without a default one, as needed to create or drop it.
void AdminExec(const Server& s, const std::string& database, const std::string& sql) {
  MYSQL* m = mysql_init(nullptr);
  // Without this the client library would use the Unix socket for "localhost" and ignore the port.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Under ANSI_QUOTES double quotes enclose identifiers, so string literals in the SQL files need
  // single quotes.
  mysql_optionsv(m, MYSQL_INIT_COMMAND,
                 "SET SESSION sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES', time_zone='+00:00'");
  if (mysql_real_connect(m, s.host.c_str(), s.adminUser.c_str(), s.adminPassword.c_str(),
                         database.empty() ? nullptr : database.c_str(), s.port, nullptr,
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    // The message belongs to the handle, so it is copied before the close.
    const std::string err = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("admin connect: " + err);
  }
  std::string err;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    err = mysql_error(m);
  } else {
    int status = 0;
    // With multiple statements, the error of a later one shows up only when its result is asked
    // for, so all results are fetched and dropped. mysql_next_result gives 0 for another result,
    // -1 for the end and a positive number for an error.
    do {
      if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
      status = mysql_next_result(m);
    } while (status == 0);
    if (status > 0) err = mysql_error(m);
  }
  mysql_close(m);
  if (!err.empty()) throw std::runtime_error("admin exec: " + err);
}

// Each early return leaves a state the destructor can handle: dir_ is set only once the directory
// exists, and without it nothing is stopped or removed.
OwnServer::OwnServer(const Server& shared) : script_(shared.script) {
  if (script_.empty()) return;
  std::string dir = SourcePath(".local");
  ::mkdir(dir.c_str(), 0700);
  dir += "/own-db.XXXXXX";
  // mkdtemp writes the final name over the X's in dir, so dir_ is copied from it afterwards; Start
  // needs dir_.
  if (::mkdtemp(dir.data()) == nullptr) return;
  dir_ = dir;
  started_ = Start();
  if (!started_) return;
  // The added newline lets the first line match "\nKEY=" like the others, so a key is found only
  // at the start of a line.
  const std::string env = "\n" + ReadFile(dir_ + "/env");
  auto field = [&](const std::string& key) {
    // For "\nDB_PORT=3307\n", p is 1 and e is 13, so the value starts at 1 + 7 + 1 = 9 and has 13
    // - 1 - 7 - 1 = 4 characters.
    const auto p = env.find("\n" + key + "=") + 1;
    const auto e = env.find('\n', p);
    std::string v = env.substr(p + key.size() + 1, e - p - key.size() - 1);
    // Drops the shell quotes around a value.
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"')) v = v.substr(1, v.size() - 2);
    return v;
  };
  facts_.host = field("DB_HOST");
  facts_.port = static_cast<std::uint16_t>(std::stoi(field("DB_PORT")));
  facts_.user = field("DB_USER");
  facts_.password = field("DB_PASSWORD");
  facts_.name = field("DB_NAME");
  facts_.adminUser = field("DB_ADMIN_USER");
  facts_.adminPassword = field("DB_ADMIN_PASSWORD");
  facts_.script = script_;
  pid_ = std::stoi(field("DB_PID"));
}

// A paused process cannot act on a request to stop, so Resume comes first. The directory goes
// last, once the server has been told to stop, and also when the start had failed.
OwnServer::~OwnServer() {
  if (dir_.empty()) return;
  Resume();
  Stop();
  std::system(("rm -rf '" + dir_ + "'").c_str());
}

// Returns the raw status of std::system: 0 means the script succeeded, and other values are not
// plain exit codes.
int OwnServer::Script(const std::string& command) const {
  return std::system((script_ + " " + command + " '" + dir_ + "' >/dev/null 2>&1").c_str());
}

// Also restarts the server after Stop. Only pid_ is read again; facts_ keeps the values from
// construction.
bool OwnServer::Start() {
  if (Script("start") != 0) return false;
  // A restarted server has a new process.
  const std::string env = "\n" + ReadFile(dir_ + "/env");
  const auto p = env.find("\nDB_PID=");
  if (p != std::string::npos) pid_ = std::stoi(env.substr(p + 8));
  return true;
}

bool OwnServer::Stop() { return Script("stop") == 0; }

void OwnServer::Pause() {
  // kill() with 0 or a negative number signals whole process groups, the test's own among them.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // The signal stops each thread as it next runs: wait until every one is stopped, so that
  // nothing sent from here on is answered.
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  // Gives up silently after 1000 rounds with a pause of 1 ms each, so a caller gets no sign that a
  // thread was still running.
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (const auto& t : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat(t.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The line reads "pid (name) state ...", and the name may itself contain spaces or
      // parentheses, so the last ')' is the one to trust: in "12 (a)b) T 1" the state is two
      // characters after it.
      const auto close = text.rfind(')');
      // A thread that ended since the listing leaves nothing to read and does not count as
      // running.
      if (close == std::string::npos || close + 2 >= text.size()) continue;
      const char state = text[close + 2];
      if (state != 'T' && state != 't') all = false;
    }
    if (all) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void OwnServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Connects as the ordinary user and returns a failure to the caller, where TempDatabase::Open
// connects as the administrator and throws.
errors::Result<std::shared_ptr<basekit::db::DB>> OwnServer::Open(
    std::vector<basekit::db::Option> extra) const {
  using namespace basekit::db;
  std::vector<Option> opts = {WithHost(facts_.host), WithPort(facts_.port),
                              WithUsername(facts_.user), WithPassword(facts_.password),
                              WithDatabase(facts_.name)};
  for (auto& o : extra) opts.push_back(std::move(o));
  return NewDB(NewConfig(opts));
}

// An empty file gives an empty string; only one that cannot be opened throws.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string SourcePath(const std::string& relative) {
  return std::string(QB_SOURCE_DIR) + "/" + relative;
}

TempDatabase::TempDatabase(const Server& s, bool seed, Migrations migrations) : server_(s) {
  static std::atomic<int> counter{0};
  // The process id keeps test programs running side by side apart, the counter the databases
  // within one: qbt_4711_0, then qbt_4711_1.
  name_ = "qbt_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  // The drop clears a leftover from an earlier process that had the same id.
  AdminExec(s, "",
            "DROP DATABASE IF EXISTS " + Quote(name_) + "; CREATE DATABASE " + Quote(name_) +
                " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  AdminExec(s, name_, ReadFile(SourcePath("db/schema.sql")));
  if (seed) AdminExec(s, name_, ReadFile(SourcePath("db/seed.sql")));
  if (migrations == Migrations::Applied) Migrate();
}

TempDatabase::~TempDatabase() {
  // An exception leaving a destructor would end the whole test program.
  try {
    AdminExec(server_, "", "DROP DATABASE IF EXISTS " + Quote(name_));
  } catch (const std::exception&) {
    // The server may be gone at the end of a restart test; the run's server is thrown away.
  }
}

// Takes several statements separated by semicolons and throws on the first that fails.
void TempDatabase::Exec(const std::string& sql) const { AdminExec(server_, name_, sql); }

void TempDatabase::Migrate() const {
  const std::string script = SourcePath("scripts/migrate.sh");
  const std::string port = std::to_string(server_.port);
  std::vector<std::string> args = {"bash",
                                   script,
                                   "--quiet",
                                   "--no-defaults",
                                   "--protocol=TCP",
                                   "-h",
                                   server_.host,
                                   "-P",
                                   port,
                                   "-u",
                                   server_.adminUser,
                                   name_};
  // argv and envp point into the strings of args and env, so those lists must be complete before
  // the pointers are taken and must live until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The password reaches the client through its environment, never the command line.
  std::vector<std::string> env = {"MYSQL_PWD=" + server_.adminPassword};
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited value is left out so that the script sees one password only.
    if (std::string_view(*e).starts_with("MYSQL_PWD=")) continue;
    env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // What it applied is no news to a test; its failures still reach standard error.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns its error number rather than setting errno.
  const int spawned = posix_spawnp(&pid, "bash", &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) throw std::runtime_error("migrate: cannot start bash");
  int status = 0;
  // A signal can interrupt the wait. Without the retry, status would still be 0 and read as a
  // success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A script killed by a signal counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("migrate: scripts/migrate.sh failed on " + name_);
  }
}

// The database is dropped with this object, so it must outlive the use of the handle.
std::shared_ptr<basekit::db::DB> TempDatabase::Open(std::vector<basekit::db::Option> extra) const {
  using namespace basekit::db;
  std::vector<Option> opts = {WithHost(server_.host), WithPort(server_.port),
                              WithUsername(server_.adminUser), WithPassword(server_.adminPassword),
                              WithDatabase(name_)};
  for (auto& o : extra) opts.push_back(std::move(o));
  auto db = NewDB(NewConfig(opts));
  if (!db) throw std::runtime_error("open test database: " + db.error().Message());
  return *db;
}

}  // namespace dbtest
