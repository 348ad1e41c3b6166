#include "basekit/db/conn.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace basekit::db::detail {

namespace {

// Every connection, new or replacing one that died, starts its session the same way: double
// quotes name identifiers (the "user" table), overflow is an error rather than a truncation,
// grouping by a key alone is allowed, and NOW() is UTC.
constexpr const char* kSessionSetup =
    "SET SESSION sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,"
    "NO_ENGINE_SUBSTITUTION', time_zone='+00:00'";

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool IsConnectionError(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_UNKNOWN_ERROR:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
    case ER_QUERY_INTERRUPTED:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
      return true;
    default:
      return false;
  }
}

errors::Error MakeError(unsigned code, const char* state, const char* message) {
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return errors::New(message);
  return errors::New("Error " + std::to_string(code) + " (" + state + "): " + message);
}

// A limit as the client takes it: whole seconds, rounded up; 0 for none.
unsigned CeilSeconds(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(d).count());
}

// The session set-up, with the statement limit when there is one.
std::string SessionSetup(const Limits& limits) {
  std::string sql = kSessionSetup;
  if (limits.statement.count() > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ", max_statement_time=%.6f",
                  std::chrono::duration<double>(limits.statement).count());
    sql += buf;
  }
  return sql;
}

// True when a call that lost its connection had waited out the limit: what the client reports
// as a lost connection was then the limit running out.
bool RanOut(std::chrono::steady_clock::time_point since, unsigned limit_seconds) {
  using namespace std::chrono;
  return limit_seconds > 0 &&
         steady_clock::now() - since >= seconds(limit_seconds) - milliseconds(100);
}

Cell FromTime(const MYSQL_TIME& t) {
  using namespace std::chrono;
  const year_month_day ymd{year(static_cast<int>(t.year)), month(t.month), day(t.day)};
  if (!ymd.ok() || t.year == 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return std::string(buf);
  }
  return Time(sys_days(ymd) + hours(t.hour) + minutes(t.minute) + seconds(t.second) +
              microseconds(t.second_part));
}

MYSQL_TIME ToTime(Time t) {
  using namespace std::chrono;
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd(days);
  const hh_mm_ss hms(t - days);
  MYSQL_TIME out{};
  out.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  out.hour = static_cast<unsigned>(hms.hours().count());
  out.minute = static_cast<unsigned>(hms.minutes().count());
  out.second = static_cast<unsigned>(hms.seconds().count());
  out.second_part = static_cast<unsigned long>(hms.subseconds().count());
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

enum class ColKind { Signed, Unsigned, Double, Time, Bytes };

ColKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? ColKind::Unsigned : ColKind::Signed;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColKind::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColKind::Time;
    default:
      return ColKind::Bytes;
  }
}

constexpr unsigned long kInitialTextBuffer = 512;

}  // namespace

struct Conn::Handle {
  MYSQL* m = nullptr;
  ~Handle() {
    if (m != nullptr) mysql_close(m);
  }
};

struct Conn::Stmt {
  MYSQL_STMT* s = nullptr;
  std::vector<std::string> names;
  std::vector<ColKind> kinds;
  unsigned params = 0;
  // Buffers of the last run, kept for the next one. Text buffers grow as longer values come.
  std::vector<MYSQL_BIND> paramBinds, resultBinds;
  std::vector<std::int64_t> paramInts, ints;
  std::vector<double> paramDoubles, doubles;
  std::vector<MYSQL_TIME> paramTimes, times;
  std::vector<unsigned long> paramLengths, lengths;
  std::vector<char> paramBools;
  std::vector<std::string> texts;
  std::vector<my_bool> nulls, errs;
  ~Stmt() {
    if (s != nullptr) mysql_stmt_close(s);
  }
  void LoadMetadata() {
    names.clear();
    kinds.clear();
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    if (meta == nullptr) return;
    const unsigned n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) {
      names.emplace_back(fields[i].name, fields[i].name_length);
      kinds.push_back(KindOf(fields[i]));
    }
    mysql_free_result(meta);
    resultBinds.assign(n, MYSQL_BIND{});
    ints.assign(n, 0);
    doubles.assign(n, 0);
    times.assign(n, MYSQL_TIME{});
    lengths.assign(n, 0);
    nulls.assign(n, 0);
    errs.assign(n, 0);
    texts.assign(n, std::string());
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = resultBinds[i];
      b.is_null = &nulls[i];
      b.length = &lengths[i];
      b.error = &errs[i];
      switch (kinds[i]) {
        case ColKind::Signed:
        case ColKind::Unsigned:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = kinds[i] == ColKind::Unsigned;
          break;
        case ColKind::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case ColKind::Time:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
        case ColKind::Bytes:
          texts[i].resize(kInitialTextBuffer);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = texts[i].data();
          b.buffer_length = texts[i].size();
          break;
      }
    }
  }
};

Conn::Conn(std::unique_ptr<Handle> h, const Limits& limits) : h_(std::move(h)), limits_(limits) {
  created = lastUsed = std::chrono::steady_clock::now();
}

Conn::~Conn() {
  // The connection first: closing it frees the server's statements and detaches ours, which then
  // free their memory without a word to the server. A statement closed on a live connection
  // would first read any result it thinks is pending, and wait forever for one that is not.
  h_.reset();
  stmts_.clear();
}

errors::Result<std::unique_ptr<Conn>> Conn::Open(const ConnParams& p, const Limits& limits) {
  LibraryInit();
  auto h = std::make_unique<Handle>();
  h->m = mysql_init(nullptr);
  if (h->m == nullptr) return std::unexpected(errors::New("out of memory"));
  // TCP always: "localhost" would otherwise mean the unix socket and the port be ignored.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(h->m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(h->m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const std::string setup = SessionSetup(limits);
  mysql_optionsv(h->m, MYSQL_INIT_COMMAND, setup.c_str());
  const my_bool reconnect = 0;
  mysql_optionsv(h->m, MYSQL_OPT_RECONNECT, &reconnect);
  // The client's connect timeout covers the handshake as well.
  const unsigned connectTimeout = CeilSeconds(limits.connWait);
  if (connectTimeout > 0) mysql_optionsv(h->m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  const unsigned ioTimeout = CeilSeconds(limits.io);
  if (ioTimeout > 0) {
    mysql_optionsv(h->m, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_optionsv(h->m, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  }
  const auto start = std::chrono::steady_clock::now();
  if (mysql_real_connect(h->m, p.host.c_str(), p.user.c_str(), p.password.c_str(), p.dbname.c_str(),
                         p.port, nullptr, 0) == nullptr) {
    const unsigned code = mysql_errno(h->m);
    auto err = MakeError(code, mysql_sqlstate(h->m), mysql_error(h->m));
    if (IsConnectionError(code) && RanOut(start, connectTimeout)) {
      return std::unexpected(
          errors::Wrap(err.Message() + ", no connection within " + ShortDuration(limits.connWait),
                       ErrConnWaitTimeout));
    }
    return std::unexpected(err);
  }
  return std::unique_ptr<Conn>(new Conn(std::move(h), limits));
}

bool Conn::Alive() const {
  if (broken_) return false;
  const int fd = static_cast<int>(mysql_get_socket(h_->m));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  if (r == 0) return true;
  if (r < 0) return errno == EINTR;
  // Readable while idle: either the peer closed (EOF) or it sent an unrequested packet, such as
  // the notice of a shutdown. Neither connection can be trusted with a statement.
  return false;
}

errors::Error Conn::Fail(unsigned code, const char* state, const char* message) {
  errors::Error err = MakeError(code, state, message);
  if (code == ER_STATEMENT_TIMEOUT) {
    discarded_ = true;
    return errors::Wrap(err.Message(), ErrStatementTimeout);
  }
  if (IsConnectionError(code)) {
    broken_ = true;
    if (RanOut(lastUsed, CeilSeconds(limits_.io))) {
      err = errors::Wrap(err.Message() + ", no answer within " + ShortDuration(limits_.io),
                         ErrIOTimeout);
    }
    brokenBy_ = err;
  }
  return err;
}

errors::Error Conn::BadConnection() const {
  static const errors::Error plain = errors::New("driver: bad connection");
  return brokenBy_ ? errors::Wrap("driver: bad connection", *brokenBy_) : plain;
}

errors::Error Conn::FailStatement(Stmt* st) {
  auto err = Fail(mysql_stmt_errno(st->s), mysql_stmt_sqlstate(st->s), mysql_stmt_error(st->s));
  // After a server error the client library may still count on rows of this statement (an
  // INSERT ... RETURNING whose insert failed announced its columns, then sent the error): its
  // next run would wait for them forever. A reset puts it back to prepared, in step with the
  // server; a connection where that fails is not used again.
  mysql_stmt_free_result(st->s);
  if (!broken_ && mysql_stmt_reset(st->s) != 0) broken_ = true;
  pending_ = false;
  return err;
}

errors::Result<Conn::Stmt*> Conn::Prepare(std::string_view query) {
  const std::string key(query);
  if (auto it = stmts_.find(key); it != stmts_.end()) return it->second.get();
  auto st = std::make_unique<Stmt>();
  st->s = mysql_stmt_init(h_->m);
  if (st->s == nullptr) return std::unexpected(errors::New("out of memory"));
  if (mysql_stmt_prepare(st->s, query.data(), query.size()) != 0) {
    auto err = Fail(mysql_stmt_errno(st->s), mysql_stmt_sqlstate(st->s), mysql_stmt_error(st->s));
    // Preparing runs nothing, so a statement that failed here may be sent again elsewhere.
    failedBeforeSend_ = broken_;
    return std::unexpected(err);
  }
  st->params = mysql_stmt_param_count(st->s);
  st->LoadMetadata();
  Stmt* raw = st.get();
  stmts_.emplace(key, std::move(st));
  return raw;
}

errors::Result<Conn::Stmt*> Conn::Execute(std::string_view query, const Args& args) {
  failedBeforeSend_ = false;
  if (broken_) {
    failedBeforeSend_ = true;
    return std::unexpected(BadConnection());
  }
  lastUsed = std::chrono::steady_clock::now();
  auto prepared = Prepare(query);
  if (!prepared) return prepared;
  Stmt* st = *prepared;
  if (st->params != args.size()) {
    return std::unexpected(errors::New("sql: expected " + std::to_string(st->params) +
                                       " arguments, got " + std::to_string(args.size())));
  }
  const std::size_t n = args.size();
  st->paramBinds.resize(n);
  st->paramInts.resize(n);
  st->paramTimes.resize(n);
  st->paramLengths.resize(n);
  st->paramDoubles.resize(n);
  st->paramBools.resize(n);
  auto& binds = st->paramBinds;
  auto& ints = st->paramInts;
  auto& times = st->paramTimes;
  auto& lengths = st->paramLengths;
  auto& doubles = st->paramDoubles;
  auto& bools = st->paramBools;
  for (std::size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Arg::Storage& v = args[i].Get();
    switch (v.index()) {
      case 0:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case 1:
        bools[i] = std::get<bool>(v) ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools[i];
        break;
      case 2:
        ints[i] = std::get<std::int64_t>(v);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case 3:
        ints[i] = static_cast<std::int64_t>(std::get<std::uint64_t>(v));
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
        break;
      case 4:
        doubles[i] = std::get<double>(v);
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      case 5: {
        const std::string& s = std::get<std::string>(v);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        lengths[i] = s.size();
        b.length = &lengths[i];
        break;
      }
      case 6:
        times[i] = ToTime(std::get<Time>(v));
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(st->s, binds.data()) != 0) {
    return std::unexpected(
        Fail(mysql_stmt_errno(st->s), mysql_stmt_sqlstate(st->s), mysql_stmt_error(st->s)));
  }
  // Until its result is read whole (or the statement reset) the connection is in no state to be
  // handed on.
  pending_ = true;
  if (mysql_stmt_execute(st->s) != 0) return std::unexpected(FailStatement(st));
  return st;
}

errors::Result<Rows> Conn::Query(std::string_view query, const Args& args) {
  auto executed = Execute(query, args);
  if (!executed) return std::unexpected(executed.error());
  Stmt* st = *executed;
  const unsigned n = mysql_stmt_field_count(st->s);
  if (n != st->names.size()) st->LoadMetadata();
  Rows rows(st->names);
  if (n == 0) {
    pending_ = false;
    return rows;
  }

  auto fail = [&] { return std::unexpected(FailStatement(st)); };
  if (mysql_stmt_store_result(st->s) != 0) return fail();
  auto& ints = st->ints;
  auto& doubles = st->doubles;
  auto& times = st->times;
  auto& texts = st->texts;
  auto& lengths = st->lengths;
  auto& nulls = st->nulls;
  if (mysql_stmt_bind_result(st->s, st->resultBinds.data()) != 0) return fail();
  rows.Reserve(static_cast<std::size_t>(mysql_stmt_num_rows(st->s)) * n);
  bool rebind = false;
  for (;;) {
    if (rebind) {
      if (mysql_stmt_bind_result(st->s, st->resultBinds.data()) != 0) return fail();
      rebind = false;
    }
    const int r = mysql_stmt_fetch(st->s);
    if (r == MYSQL_NO_DATA) break;
    if (r == 1) return fail();
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) {
        rows.Append(std::monostate{});
        continue;
      }
      switch (st->kinds[i]) {
        case ColKind::Signed:
          rows.Append(ints[i]);
          break;
        case ColKind::Unsigned:
          rows.Append(static_cast<std::uint64_t>(ints[i]));
          break;
        case ColKind::Double:
          rows.Append(doubles[i]);
          break;
        case ColKind::Time:
          rows.Append(FromTime(times[i]));
          break;
        case ColKind::Bytes: {
          const unsigned long len = lengths[i];
          if (len <= texts[i].size()) {
            rows.Append(std::string(texts[i].data(), len));
            break;
          }
          // Longer than the buffer: fetch this column again whole, and keep a larger buffer
          // (up to 1 MiB) for the next rows and the next runs of the statement.
          std::string whole(len, '\0');
          MYSQL_BIND again;
          std::memset(&again, 0, sizeof again);
          unsigned long againLen = 0;
          again.buffer_type = MYSQL_TYPE_STRING;
          again.buffer = whole.data();
          again.buffer_length = len;
          again.length = &againLen;
          if (mysql_stmt_fetch_column(st->s, &again, i, 0) != 0) return fail();
          whole.resize(againLen);
          rows.Append(std::move(whole));
          if (len <= (1u << 20)) {
            texts[i].resize(len);
            st->resultBinds[i].buffer = texts[i].data();
            st->resultBinds[i].buffer_length = len;
            rebind = true;
          }
          break;
        }
      }
    }
  }
  mysql_stmt_free_result(st->s);
  pending_ = false;
  return rows;
}

errors::Result<Result> Conn::Exec(std::string_view query, const Args& args) {
  auto executed = Execute(query, args);
  if (!executed) return std::unexpected(executed.error());
  Stmt* st = *executed;
  Result res{mysql_stmt_affected_rows(st->s), mysql_stmt_insert_id(st->s)};
  // A statement that still answers rows (INSERT ... RETURNING run without reading them) is
  // drained, so the connection is ready for the next one.
  if (mysql_stmt_field_count(st->s) > 0) {
    if (mysql_stmt_store_result(st->s) != 0) return std::unexpected(FailStatement(st));
    res.RowsAffected = mysql_stmt_affected_rows(st->s);
    mysql_stmt_free_result(st->s);
  }
  pending_ = false;
  if (res.RowsAffected == static_cast<std::uint64_t>(-1)) res.RowsAffected = 0;
  return res;
}

errors::Result<> Conn::Simple(std::string_view sql) {
  failedBeforeSend_ = false;
  if (broken_) {
    failedBeforeSend_ = true;
    return std::unexpected(BadConnection());
  }
  lastUsed = std::chrono::steady_clock::now();
  if (mysql_real_query(h_->m, sql.data(), sql.size()) != 0) {
    return std::unexpected(Fail(mysql_errno(h_->m), mysql_sqlstate(h_->m), mysql_error(h_->m)));
  }
  do {
    if (MYSQL_RES* r = mysql_store_result(h_->m)) mysql_free_result(r);
  } while (mysql_next_result(h_->m) == 0);
  if (mysql_errno(h_->m) != 0) {
    return std::unexpected(Fail(mysql_errno(h_->m), mysql_sqlstate(h_->m), mysql_error(h_->m)));
  }
  return {};
}

errors::Result<> Conn::Ping() {
  lastUsed = std::chrono::steady_clock::now();
  if (mysql_ping(h_->m) != 0) {
    auto err = Fail(mysql_errno(h_->m), mysql_sqlstate(h_->m), mysql_error(h_->m));
    broken_ = true;
    return std::unexpected(err);
  }
  return {};
}

errors::Result<> Conn::Commit() {
  lastUsed = std::chrono::steady_clock::now();
  if (mysql_commit(h_->m) != 0) {
    const unsigned code = mysql_errno(h_->m);
    auto err = Fail(code, mysql_sqlstate(h_->m), mysql_error(h_->m));
    broken_ = true;  // never pooled after a failed commit
    // The connection went before the answer came: the commit may have been stored or not.
    if (IsConnectionError(code)) {
      return std::unexpected(errors::Wrap(err.Message(), ErrCommitOutcomeUnknown));
    }
    return std::unexpected(err);
  }
  return {};
}

errors::Result<> Conn::Rollback() {
  lastUsed = std::chrono::steady_clock::now();
  if (mysql_rollback(h_->m) != 0) {
    auto err = Fail(mysql_errno(h_->m), mysql_sqlstate(h_->m), mysql_error(h_->m));
    broken_ = true;
    return std::unexpected(err);
  }
  return {};
}

bool Conn::InTransaction() const {
  unsigned status = 0;
  if (mariadb_get_infov(h_->m, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

}  // namespace basekit::db::detail
