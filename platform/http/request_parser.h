// Inside the framework: requests read off one connection's bytes (the adapter over Beast's
// parser, which stays inside request_parser.cpp).
//
// A RequestReader holds the bytes received and not yet parsed, at most the header limit at once,
// and parses one request at a time into a Ctx: method, target, headers (a repeated field joined
// to the first) and the whole body. The header limit holds for the request line and headers as
// a whole, however they arrive; the body limit for the body, with either framing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/http/admission.h"
#include "platform/http/ctx.h"
#include "platform/http/table.h"

namespace http::detail {

// Results of RequestReader::Parse besides an HTTP status.
inline constexpr int kRequestDone = -2;
inline constexpr int kNeedMore = 0;

class RequestReader {
 public:
  explicit RequestReader(std::size_t header_limit);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Begins the next request: resets c for table and the peer address ip, and parses into it.
  void Start(Ctx& c, const Table& table, std::string_view ip);
  // Parses what is buffered: kRequestDone once the request is complete, kNeedMore when more
  // bytes are needed, else the status to answer before closing (400, 413, 431, and 503 for a
  // body the server's body budget has no room for).
  int Parse();
  // Frees the body of the request just answered and gives its bytes back to the budget.
  void EndBody(Ctx& c);

  // Where the next bytes received go; Received(n) once n bytes are there.
  std::span<char> Space();
  void Received(std::size_t n);

  // About the request being parsed.
  [[nodiscard]] bool HeadDone() const;
  [[nodiscard]] bool ExpectContinue() const;
  [[nodiscard]] int Version() const;  // 10 or 11
  [[nodiscard]] bool KeepAlive() const;

  // Bytes received past the last parsed request (a pipelined request).
  [[nodiscard]] bool Pending() const { return end_ > begin_; }
  [[nodiscard]] std::size_t Capacity() const { return cap_; }
  // Drops the parser and any buffered bytes.
  void Clear();

 private:
  class Parser;
  struct Slot;  // room for one Parser, made once and reused by every request
  std::unique_ptr<char[]> buf_;
  const std::size_t cap_;
  std::size_t begin_ = 0, end_ = 0;  // unparsed bytes
  // Head bytes the parser has taken so far. It takes whole fields as they come and checks its
  // limit against what it is given, so the limit left for the rest is set before each call.
  std::size_t head_used_ = 0;
  std::unique_ptr<Slot> slot_;
  std::optional<BodyBudget::Lease> lease_;  // of the request being read
};

}  // namespace http::detail
