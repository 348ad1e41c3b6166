// Form bodies: application/x-www-form-urlencoded and multipart/form-data decoded into key/values,
// and the binder that copies them into a record by the record's form keys.
//
// A record declares its keys once, without including this header:
//
//   struct LoginForm {
//     std::string Username;
//     bool Remember = false;
//     std::vector<std::string> Tags;
//     static constexpr auto FormFields() {
//       return std::tuple{std::pair{std::string_view("username"), &LoginForm::Username},
//                         std::pair{std::string_view("remember"), &LoginForm::Remember},
//                         std::pair{std::string_view("tags"), &LoginForm::Tags}};
//     }
//   };
//
// Binding rules: a key the record does not declare is ignored; a key that was not sent leaves its
// field as it was; a key sent with an empty value empties its field. A std::string field takes
// the last value sent, a bool field reads "on" (and the usual true/false words) and a
// std::vector<std::string> field takes every non-empty value in order.
//
// Decoding is linear in the body: keys are found through a hash index under a per-process
// random key, so no choice of keys makes one lookup walk many others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace http {

// A file part of a multipart body. Its name and type are what the client claims: hints only.
struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string data;
};

class Form {
 public:
  void Add(std::string key, std::string value);
  void AddFile(FormFile file) { files_.push_back(std::move(file)); }
  // The first file sent under field, or nullptr. Files are no values: Values never sees them.
  [[nodiscard]] const FormFile* File(std::string_view field) const;
  // Every value sent under key, in order, or nullptr when the key was not sent.
  [[nodiscard]] const std::vector<std::string>* Values(std::string_view key) const;
  // The first value of key, or "" when the key was not sent.
  [[nodiscard]] std::string_view Value(std::string_view key) const;
  // The number of distinct keys.
  [[nodiscard]] std::size_t Size() const { return fields_.size(); }
  // Test hook: the key comparisons Add has made so far (each index slot looked at counts one).
  [[nodiscard]] std::size_t KeyComparisons() const { return comparisons_; }

 private:
  struct Field {
    std::string key;
    std::uint64_t hash;
    std::vector<std::string> values;
  };
  // The index slot that holds key, or the empty slot where it belongs; adds the slots it looked
  // at to probes.
  std::size_t Slot(std::string_view key, std::uint64_t hash, std::size_t& probes) const;
  void Grow();

  std::vector<Field> fields_;
  std::vector<FormFile> files_;
  std::vector<std::uint32_t> slots_;  // open addressing: 0 is empty, else index + 1 in fields_
  std::size_t comparisons_ = 0;
};

// Caps on what one body may hold; a body past one is the 422 status error and yields nothing.
struct FormLimits {
  std::size_t fields = 10000;  // values, url-encoded or multipart
  std::size_t parts = 10000;   // multipart parts, files and nameless parts included
};

// Decodes a request body by its Content-Type. Another media type and a body past limits are the
// 422 status error; a malformed multipart body is the 400 status error.
errors::Result<Form> ParseForm(std::string_view content_type, std::string_view body,
                               const FormLimits& limits = {});

// Percent-decoding of one urlencoded component: "+" is a space, and an escape that is not two hex
// digits is kept as written.
std::string QueryUnescape(std::string_view s);

namespace detail {
errors::Result<bool> ParseFormBool(std::string_view key, std::string_view text);

template <class T>
errors::Result<> BindField(const std::vector<std::string>& values, std::string_view key, T& field) {
  if constexpr (std::is_same_v<T, std::string>) {
    field = values.empty() ? std::string() : values.back();
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = ParseFormBool(key, values.empty() ? std::string_view() : values.back());
    if (!b) return std::unexpected(b.error());
    field = *b;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    field.clear();
    for (const auto& v : values) {
      if (!v.empty()) field.push_back(v);
    }
  } else {
    static_assert(sizeof(T) == 0, "form fields are std::string, bool or std::vector<std::string>");
  }
  return {};
}
}  // namespace detail

// Copies the form's values into record by record's FormFields() table.
template <class T>
errors::Result<> Bind(const Form& form, T& record) {
  errors::Result<> result;
  std::apply(
      [&](const auto&... field) {
        (([&] {
           if (!result) return;
           const auto* values = form.Values(field.first);
           if (values == nullptr) return;
           result = detail::BindField(*values, field.first, record.*(field.second));
         }()),
         ...);
      },
      T::FormFields());
  return result;
}

}  // namespace http
