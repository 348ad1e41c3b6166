/*
 * Builds errors as immutable shared nodes, each of which may point to its cause. New, WithCode and
 * Wrap create the nodes; Is and CodeOf walk from the outermost error towards the root cause.
 */
#include "platform/errors/errors.h"

namespace errors {

Error New(std::string text) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), {}, {}}));
}

Error WithCode(std::string text, int code) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), {}, code}));
}

Error Wrap(std::string_view message, Error cause) {
  std::string text;
  text.reserve(message.size() + 2 + cause.Message().size());
  text.append(message).append(": ").append(cause.Message());
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(text), std::move(cause.node_), {}}));
}

bool Is(const Error& err, const Error& target) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    // Compares node addresses, not texts: two errors made separately with the same text don't
    // match.
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::optional<int> CodeOf(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code) return n->code;
  }
  return std::nullopt;
}

}  // namespace errors
