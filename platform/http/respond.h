// Inside the framework: one request from its parsed head to the bytes of its answer, shared by
// the server's sessions and App::Exchange.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/ctx.h"
#include "platform/http/request_parser.h"
#include "platform/http/table.h"

namespace http::detail {

// A connection's working state while it has a request in hand; sessions keep it in a pool while
// they idle.
struct RequestState {
  explicit RequestState(std::size_t header_limit) : reader(header_limit) {}
  RequestReader reader;
  Ctx ctx;
  std::string head;  // the serialised response head
};

// What follows the response head: the body, then the file when one is set.
struct Response {
  std::string_view body;
  int file = -1;
  std::uint64_t file_size = 0;
};

// Runs the chain on the request st.reader has parsed into st.ctx and serialises the response
// head into st.head. Returns what to send after it; keep_alive tells whether the connection
// stays open, never when closing is set by the time the head is made. An exception that escapes
// the chain is answered 500 and closes the connection.
Response Respond(RequestState& st, bool& keep_alive, const std::atomic<bool>* closing = nullptr);

// The bytes a client sent on one connection answered as the server would (see App::Exchange).
std::string Exchange(const Table& table, std::string_view raw, std::string_view ip);

}  // namespace http::detail
