// The time limits of the database handle, and the errors by which a request learns which one it
// ran into. Each limit is a setting; zero or negative means none.
#pragma once

#include <chrono>
#include <string>

#include "platform/errors/errors.h"

namespace basekit::db {

struct Limits {
  // DB_CONN_WAIT_TIMEOUT: waiting for a pool connection, whether for one to come back while the
  // open limit is reached or for a new one to finish its handshake.
  std::chrono::nanoseconds connWait = std::chrono::seconds(2);
  // DB_IO_TIMEOUT: each read and each write on a connection, in whole seconds (rounded up); a
  // server that stops answering fails the statement after this long.
  std::chrono::nanoseconds io = std::chrono::seconds(10);
  // DB_STATEMENT_TIMEOUT: the server's own time for each statement (its max_statement_time),
  // a statement waiting for a lock included.
  std::chrono::nanoseconds statement = std::chrono::seconds(5);
};

// The cause of an error from a limit that tripped; found through any wraps with errors::Is.
extern const errors::Error ErrConnWaitTimeout;
extern const errors::Error ErrIOTimeout;
extern const errors::Error ErrStatementTimeout;
// A commit whose answer never came: the server may or may not have stored the transaction.
extern const errors::Error ErrCommitOutcomeUnknown;

// "2s", "1.5s", "250ms": a limit as error texts name it.
std::string ShortDuration(std::chrono::nanoseconds d);

}  // namespace basekit::db
