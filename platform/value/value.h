// Dynamic values for template data: null, bool, integer, float, string, trusted HTML, point in
// time, list and map. Lists and maps are shared and immutable once built, so copying a value that
// holds one copies a pointer. Page data is a Map; view records turn themselves into a Map by
// field name so that templates can write .Title.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace value {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// Markup that the program vouches for; templates write it without escaping.
struct Html {
  std::string text;
  bool operator==(const Html&) const = default;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Html, Time,
                               std::shared_ptr<const List>, std::shared_ptr<const Map>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Html h) : v_(std::move(h)) {}
  Value(Time t) : v_(t) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(std::shared_ptr<const List> l) : v_(std::move(l)) {}
  Value(std::shared_ptr<const Map> m) : v_(std::move(m)) {}

  [[nodiscard]] bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  [[nodiscard]] const bool* AsBool() const { return std::get_if<bool>(&v_); }
  [[nodiscard]] const std::int64_t* AsInt() const { return std::get_if<std::int64_t>(&v_); }
  [[nodiscard]] const double* AsFloat() const { return std::get_if<double>(&v_); }
  [[nodiscard]] const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Html* AsHtml() const { return std::get_if<Html>(&v_); }
  [[nodiscard]] const Time* AsTime() const { return std::get_if<Time>(&v_); }
  [[nodiscard]] const List* AsList() const {
    auto* p = std::get_if<std::shared_ptr<const List>>(&v_);
    return p && *p ? p->get() : nullptr;
  }
  [[nodiscard]] const Map* AsMap() const {
    auto* p = std::get_if<std::shared_ptr<const Map>>(&v_);
    return p && *p ? p->get() : nullptr;
  }
  // The member of a map value, or nullptr (also for values that are no map).
  [[nodiscard]] const Value* Find(std::string_view key) const {
    const Map* m = AsMap();
    if (m == nullptr) return nullptr;
    auto it = m->find(key);
    return it == m->end() ? nullptr : &it->second;
  }

  [[nodiscard]] const Storage& Raw() const { return v_; }

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

}  // namespace value
