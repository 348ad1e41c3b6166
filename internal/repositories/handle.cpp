/*
 * Converts the query builder's arguments to the database handle's type, keeping their order, since
 * placeholders are matched by position.
 */
#include "internal/repositories/handle.h"

namespace repositories::detail {

basekit::db::Args ToArgs(const std::vector<sqlb::Value>& values) {
  basekit::db::Args out;
  out.reserve(values.size());
  for (const sqlb::Value& v : values) {
    out.push_back(std::visit(
        [](const auto& x) -> basekit::db::Arg {
          using T = std::decay_t<decltype(x)>;
          // The builder's empty value becomes nullptr; other types pass through unchanged.
          if constexpr (std::is_same_v<T, std::monostate>) {
            return nullptr;
          } else {
            return x;
          }
        },
        v.Get()));
  }
  return out;
}

}  // namespace repositories::detail
