/*
 * Turns failed rules into messages and builds the translator for a locale. A message is looked up
 * by rule and its placeholders are filled with the label; without one, the text is built from the
 * rule's tag.
 */
#include "platform/validator/validator.h"

#include <algorithm>
#include <cctype>

#include "platform/ascii/ascii.h"

namespace validator {

std::string_view RuleName(Rule rule) {
  switch (rule) {
    case Rule::kRequired:
      return "required";
  }
  return "unknown";
}

std::string Translator::Translate(const FieldError& e) const {
  const auto it = messages_.find(e.rule);
  if (it == messages_.end()) {
    return "validation of " + e.label + " failed on the '" + std::string(RuleName(e.rule)) +
           "' rule";
  }
  std::string out;
  const std::string& m = it->second;
  for (std::size_t i = 0; i < m.size();) {
    // Near the end compare sees a shorter tail, which doesn't match. The scan walks m and not out,
    // so a label that itself contains "{0}" is not expanded again.
    if (m.compare(i, 3, "{0}") == 0) {
      out += e.label;
      i += 3;
    } else {
      out += m[i++];
    }
  }
  return out;
}

namespace {

Translator Russian() {
  Translator t("ru");
  t.Add(Rule::kRequired, "{0} — обязательное поле");
  return t;
}

}  // namespace

errors::Result<Translator> NewTranslator(std::string_view locale) {
  const std::string code = ascii::ToLower(locale);
  if (code == "ru") return Russian();
  return std::unexpected(errors::New("validator: no translations for locale \"" + code + "\""));
}

}  // namespace validator
