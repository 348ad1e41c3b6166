// Request-independent context: an immutable, cheap-to-copy chain of typed values, each stored
// under a key type. Store calls, transactions and log calls take one first; a running database
// transaction travels in it.
//
//   struct TxKey {};
//   ctx::Context c = ctx::Background().With<TxKey>(tx);
//   if (const Tx* t = c.Value<TxKey, Tx>()) ...
//
// A value is looked up by its key type and read back as the exact type it was stored with;
// asking with another type finds nothing. Later values shadow earlier ones under the same key.
#pragma once

#include <any>
#include <memory>
#include <typeinfo>
#include <utility>

namespace ctx {

class Context {
 public:
  Context() = default;

  template <class Key, class T>
  [[nodiscard]] Context With(T value) const {
    return Context(
        std::make_shared<const Node>(Node{&typeid(Key), std::any(std::move(value)), node_}));
  }

  template <class Key, class T>
  [[nodiscard]] const T* Value() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (*n->key == typeid(Key)) return std::any_cast<T>(&n->value);
    }
    return nullptr;
  }

 private:
  struct Node {
    const std::type_info* key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The empty root context: no values, no deadline.
inline Context Background() { return Context(); }

}  // namespace ctx
