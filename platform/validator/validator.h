// A small record validator: rules declared per field of a record type, checked in declaration
// order, and translators that turn each failed rule into a message naming the field.
//
//   const validator::Rules<TagForm> rules("TagForm", {
//       validator::Field("Tag", &TagForm::Tag, validator::Rule::kRequired),
//       validator::Field("URL", &TagForm::URL, validator::Rule::kRequired),
//   });
//   validator::Validator v;
//   v.SetFieldNameFunc([](std::string_view f) { return f == "Tag" ? "Тег" : std::string(f); });
//   auto problems = v.Struct(rules, form);          // empty when the form passes
//   auto ru = validator::NewTranslator("ru");
//   ru->Translate(problems[0]);                     // "Тег — обязательное поле"
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace validator {

enum class Rule {
  // Text and lists: not empty. Booleans: true.
  kRequired,
};

// Every rule, so that message sets can be checked for completeness.
inline constexpr std::array kAllRules = {Rule::kRequired};

// The rule's tag, such as "required".
std::string_view RuleName(Rule rule);

// One failed rule of one field.
struct FieldError {
  std::string record;  // the record's name, such as "TagForm"
  std::string field;   // the field's name, such as "URL"
  std::string label;   // how messages name the field (see Validator::SetFieldNameFunc)
  Rule rule;
};

template <class T>
struct FieldRule {
  std::string field;
  Rule rule;
  std::function<bool(const T&)> holds;
};

namespace detail {
template <class M>
bool Present(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return v;
  } else if constexpr (requires { v.empty(); }) {
    return !v.empty();
  } else {
    return v != M{};
  }
}
}  // namespace detail

// The rule checks for one field of T, read through member.
template <class T, class M>
FieldRule<T> Field(std::string_view field, M T::*member, Rule rule) {
  std::function<bool(const T&)> holds;
  switch (rule) {
    case Rule::kRequired:
      holds = [member](const T& r) { return detail::Present(r.*member); };
      break;
  }
  return {std::string(field), rule, std::move(holds)};
}

// The declared rules of a record type, in declaration order.
template <class T>
class Rules {
 public:
  Rules(std::string record, std::vector<FieldRule<T>> fields)
      : record_(std::move(record)), fields_(std::move(fields)) {}

  [[nodiscard]] const std::string& Record() const { return record_; }
  [[nodiscard]] const std::vector<FieldRule<T>>& Fields() const { return fields_; }

 private:
  std::string record_;
  std::vector<FieldRule<T>> fields_;
};

class Validator {
 public:
  // How messages name a field; by default its own name.
  void SetFieldNameFunc(std::function<std::string(std::string_view field)> f) {
    field_name_ = std::move(f);
  }

  // The rules that record breaks, in declaration order; empty when it passes.
  template <class T>
  [[nodiscard]] std::vector<FieldError> Struct(const Rules<T>& rules, const T& record) const {
    std::vector<FieldError> out;
    for (const auto& f : rules.Fields()) {
      if (!f.holds(record)) {
        out.push_back({rules.Record(), f.field, Label(f.field), f.rule});
      }
    }
    return out;
  }

 private:
  [[nodiscard]] std::string Label(std::string_view field) const {
    return field_name_ ? field_name_(field) : std::string(field);
  }

  std::function<std::string(std::string_view)> field_name_;
};

// Messages of one locale. A message names the field with "{0}".
class Translator {
 public:
  explicit Translator(std::string locale) : locale_(std::move(locale)) {}

  [[nodiscard]] const std::string& Locale() const { return locale_; }
  void Add(Rule rule, std::string message) { messages_[rule] = std::move(message); }
  [[nodiscard]] bool Has(Rule rule) const { return messages_.contains(rule); }

  // The message for e, with the field's label in place of "{0}". A rule without a message gives
  // a plain English text, so a gap never hides the problem.
  [[nodiscard]] std::string Translate(const FieldError& e) const;

 private:
  std::string locale_;
  std::map<Rule, std::string> messages_;
};

// The translator of locale (letter case ignored) with the full message set of every rule.
// Locales: "ru".
errors::Result<Translator> NewTranslator(std::string_view locale);

}  // namespace validator
