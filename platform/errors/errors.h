// Error values: a message, an optional cause kept for inspection, an identity that lets callers
// recognise a known error through any number of wraps, and an optional numeric code.
//
//   const errors::Error ErrNoRows = errors::New("sql: no rows in result set");
//   auto err = errors::Wrap("get", ErrNoRows);     // "get: sql: no rows in result set"
//   errors::Is(err, ErrNoRows);                     // true
//
//   errors::Result<Tag> Find(...);                  // a Tag or the error why there is none
//   errors::Result<> Store(...);                    // nothing, or the error
//
// Errors are immutable and cheap to copy (one shared pointer); copies share identity.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace errors {

class Error {
 public:
  // The full text: for a wrap, the message, ": " and the cause's text.
  [[nodiscard]] const std::string& Message() const { return node_->text; }
  // The wrapped error, if this error wraps one.
  [[nodiscard]] std::optional<Error> Cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
  }
  // The code given to this error itself (not looked up through the chain).
  [[nodiscard]] std::optional<int> OwnCode() const { return node_->code; }

  // True when both values are copies of the same error.
  [[nodiscard]] bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::optional<int> code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend bool Is(const Error& err, const Error& target);
  friend std::optional<int> CodeOf(const Error& err);
  friend Error New(std::string text);
  friend Error WithCode(std::string text, int code);
  friend Error Wrap(std::string_view message, Error cause);

  std::shared_ptr<const Node> node_;
};

// A new error with its own identity. Declare known errors once (as constants) and compare them
// with Is.
Error New(std::string text);

// A new error that carries a code (an HTTP status, for instance), found again with CodeOf.
Error WithCode(std::string text, int code);

// An error whose text is message, ": " and the cause's text, keeping the cause for Is and CodeOf.
Error Wrap(std::string_view message, Error cause);

// True when err or any error it wraps is target.
bool Is(const Error& err, const Error& target);

// The code of the first error in err's chain that has one.
std::optional<int> CodeOf(const Error& err);

// What an operation that can fail returns: its value, or the error.
template <class T = void>
using Result = std::expected<T, Error>;

}  // namespace errors
