// Inside the framework: the bytes of a response head.
#pragma once

#include <cstddef>
#include <string>

#include "platform/http/ctx.h"

namespace http::detail {

// Writes into out the status line and headers of c's response: its own headers, except those
// the server decides (Content-Length, Connection, Transfer-Encoding, Date) and any whose name
// or value could split the head (CR, LF, NUL); then Content-Length for body_size where a body
// may follow, Date, and Connection as keep_alive and the HTTP version (10 or 11) need it.
void SerializeHead(const Ctx& c, std::size_t body_size, bool keep_alive, int version,
                   std::string& out);

// A whole plain-text answer of status with its reason as the body (nosniff, so no browser reads
// it as anything else), closing the connection: what the server answers for the requests it
// refuses before any handler runs.
std::string PlainResponse(int status);

}  // namespace http::detail
