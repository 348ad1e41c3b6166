// One client connection to the server (internal to the database handle): session set-up,
// prepared statements cached by text, results stored whole.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "basekit/db/dsn.h"
#include "basekit/db/limits.h"
#include "basekit/db/value.h"
#include "platform/errors/errors.h"

namespace basekit::db::detail {

class Conn {
 public:
  // Connects with the limits applied: the handshake within limits.connWait, every read and write
  // within limits.io, each statement's run on the server within limits.statement.
  static errors::Result<std::unique_ptr<Conn>> Open(const ConnParams& params, const Limits& limits);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False when the server has closed its end (or sent something nobody asked for); checked
  // without blocking and without a round trip.
  [[nodiscard]] bool Alive() const;

  // Runs a prepared statement, storing any result whole.
  errors::Result<Rows> Query(std::string_view query, const Args& args);
  errors::Result<Result> Exec(std::string_view query, const Args& args);
  // Runs a statement through the text protocol, discarding any result.
  errors::Result<> Simple(std::string_view sql);
  errors::Result<> Ping();
  errors::Result<> Commit();
  errors::Result<> Rollback();

  [[nodiscard]] bool InTransaction() const;
  // A connection-level failure happened, or a statement's result was left unread (an exception
  // between its run and its end): the connection must not be used again.
  [[nodiscard]] bool Broken() const { return broken_ || pending_; }
  void MarkBroken() { broken_ = true; }
  // What a broken connection answers every further call: "driver: bad connection", with the
  // failure that broke it (a limit that ran out, say) as its cause when there was one.
  [[nodiscard]] errors::Error BadConnection() const;
  // A statement ran into its time limit: the connection still works but is closed rather than
  // pooled, as every connection that timed out is.
  [[nodiscard]] bool Discarded() const { return discarded_; }
  // The last failure happened before the statement reached the server, so running it on
  // another connection cannot run it twice.
  [[nodiscard]] bool FailedBeforeSend() const { return failedBeforeSend_; }

  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point lastUsed;

 private:
  struct Stmt;
  struct Handle;
  Conn(std::unique_ptr<Handle> h, const Limits& limits);

  errors::Result<Stmt*> Prepare(std::string_view query);
  errors::Result<Stmt*> Execute(std::string_view query, const Args& args);
  errors::Error Fail(unsigned code, const char* state, const char* message);
  // The error of a statement that reached the server, after putting the statement back in step.
  errors::Error FailStatement(Stmt* st);

  std::unique_ptr<Handle> h_;
  const Limits limits_;
  std::unordered_map<std::string, std::unique_ptr<Stmt>> stmts_;
  bool broken_ = false;
  std::optional<errors::Error> brokenBy_;
  bool discarded_ = false;
  bool pending_ = false;  // a statement ran and its result is not read yet
  bool failedBeforeSend_ = false;
};

}  // namespace basekit::db::detail
