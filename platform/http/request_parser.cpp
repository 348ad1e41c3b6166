#include "platform/http/request_parser.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ascii/ascii.h"

namespace http::detail {

namespace bhttp = boost::beast::http;

class RequestReader::Parser final : public bhttp::basic_parser<true> {
 public:
  Parser(Ctx& c, BodyBudget::Lease* lease, std::uint64_t body_limit)
      : c_(c), lease_(lease), body_limit_(body_limit) {}
  int version = 11;
  bool expect_continue = false;
  bool over_budget = false;  // the body budget has no room for this body

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int v,
                       boost::beast::error_code&) override {
    Access::Method(c_).assign(method.data(), method.size());
    Access::Target(c_).assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    if (f == bhttp::field::expect &&
        ascii::EqualFold(std::string_view(value.data(), value.size()), "100-continue")) {
      expect_continue = true;
    }
    if (f == bhttp::field::transfer_encoding) transfer_encoding_ = true;
    Access::AddRequestHeader(c_, std::string_view(name.data(), name.size()),
                             std::string_view(value.data(), value.size()));
  }
  // A request body framed by another coding than chunked has no length we can know.
  void on_header_impl(boost::beast::error_code& ec) override {
    if (transfer_encoding_ && !chunked()) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    // An announced body takes its whole length from the budget as soon as the head is in,
    // before any of it is read.
    if (const auto length = content_length(); length && *length <= body_limit_) {
      Take(static_cast<std::size_t>(*length), ec);
    }
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const& length,
                         boost::beast::error_code&) override {
    // Reserve what is announced only up to a point: a client may claim a large body and stall.
    if (length) {
      Access::RequestBody(c_).reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(*length, 256 * 1024)));
    }
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    Access::RequestBody(c_).append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override {
    // A chunked body takes from the budget as it comes.
    if (!Take(body.size(), ec)) return 0;
    Access::RequestBody(c_).append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  bool Take(std::size_t n, boost::beast::error_code& ec) {
    if (lease_ == nullptr || lease_->Grow(n)) return true;
    over_budget = true;
    ec = bhttp::error::body_limit;
    return false;
  }

  Ctx& c_;
  BodyBudget::Lease* lease_;
  const std::uint64_t body_limit_;  // a longer body is refused as too large, not for the budget
  bool transfer_encoding_ = false;
};

struct RequestReader::Slot {
  std::optional<Parser> parser;
};

RequestReader::RequestReader(std::size_t header_limit)
    : buf_(std::make_unique<char[]>(header_limit)),
      cap_(header_limit),
      slot_(std::make_unique<Slot>()) {}

RequestReader::~RequestReader() = default;

void RequestReader::Start(Ctx& c, const Table& table, std::string_view ip) {
  EndBody(c);
  Access::Reset(c, &table);
  Access::IP(c) = ip;
  if (table.bodies) {
    lease_.emplace(*table.bodies);
  } else {
    lease_.reset();
  }
  Parser& parser = slot_->parser.emplace(c, lease_ ? &*lease_ : nullptr, table.settings.body_limit);
  head_used_ = 0;
  parser.header_limit(static_cast<std::uint32_t>(cap_));
  parser.body_limit(table.settings.body_limit);
  parser.eager(true);
}

int RequestReader::Parse() {
  Parser& parser = *slot_->parser;
  // Empty lines before a request line are ignored, as clients may send one after a body.
  while (!parser.got_some() && begin_ < end_ && (buf_[begin_] == '\r' || buf_[begin_] == '\n')) {
    ++begin_;
  }
  if (end_ > begin_) {
    const bool in_head = !parser.is_header_done();
    if (in_head) parser.header_limit(static_cast<std::uint32_t>(cap_ - head_used_));
    boost::beast::error_code pec;
    const std::size_t used =
        parser.put(boost::asio::buffer(buf_.get() + begin_, end_ - begin_), pec);
    begin_ += used;
    if (in_head && !parser.is_header_done()) {
      head_used_ += used;
      // Asking for more while holding what the limit leaves: the head does not end in it.
      const std::size_t left = cap_ - std::min(cap_, head_used_);
      if (pec == bhttp::error::need_more && end_ - begin_ >= left) return 431;
    }
    if (parser.over_budget) return 503;
    if (pec == bhttp::error::header_limit) return 431;
    if (pec == bhttp::error::body_limit) return 413;
    if (pec && pec != bhttp::error::need_more) return 400;
    if (parser.is_done()) return kRequestDone;
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == cap_) return 431;  // a head that does not fit the buffer
  return kNeedMore;
}

std::span<char> RequestReader::Space() { return {buf_.get() + end_, cap_ - end_}; }

void RequestReader::Received(std::size_t n) { end_ += n; }

bool RequestReader::HeadDone() const { return slot_->parser->is_header_done(); }
bool RequestReader::ExpectContinue() const { return slot_->parser->expect_continue; }
int RequestReader::Version() const { return slot_->parser->version; }
bool RequestReader::KeepAlive() const { return slot_->parser->keep_alive(); }

void RequestReader::EndBody(Ctx& c) {
  if (!lease_ || lease_->Size() == 0) return;
  // The memory goes with the bytes it held: a kept connection must not hold on to a large body.
  std::string().swap(Access::RequestBody(c));
  lease_->Release();
}

void RequestReader::Clear() {
  slot_->parser.reset();
  begin_ = end_ = 0;
}

}  // namespace http::detail
