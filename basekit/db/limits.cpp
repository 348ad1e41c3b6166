/*
 * Defines the errors that name a tripped limit or an unanswered commit, and the formatting of
 * limits for messages.
 */
#include "basekit/db/limits.h"

#include <cstdio>

namespace basekit::db {

const errors::Error ErrConnWaitTimeout = errors::New("timed out (DB_CONN_WAIT_TIMEOUT)");
const errors::Error ErrIOTimeout = errors::New("timed out (DB_IO_TIMEOUT)");
const errors::Error ErrStatementTimeout = errors::New("timed out (DB_STATEMENT_TIMEOUT)");
const errors::Error ErrCommitOutcomeUnknown =
    errors::New("the commit's outcome is unknown: the transaction may or may not be stored");

std::string ShortDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  char buf[32];
  // %g drops trailing zeros, so 2000 ms reads "2s"; anything shorter than a second, zero included,
  // is given in milliseconds.
  if (d >= seconds(1)) {
    std::snprintf(buf, sizeof buf, "%gs", duration<double>(d).count());
  } else {
    std::snprintf(buf, sizeof buf, "%gms", duration<double, std::milli>(d).count());
  }
  return buf;
}

}  // namespace basekit::db
