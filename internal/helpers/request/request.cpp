/*
 * Holds the rule sets of the admin forms, a check for address slugs and the reading of numeric
 * path parameters. A call to Validate picks its rule set by the type of the form, and each set is
 * a function-local static, built on first use and then shared. Validate does not call IsSafeSlug,
 * so a form without errors may still hold a URL that is no valid slug.
 */
#include "internal/helpers/request/request.h"

#include <charconv>
#include <string>

#include "platform/utf8/utf8.h"

namespace request {

using validator::Field;
using validator::Rule;

const validator::Rules<models::ArticleForm>& ArticleFormRules() {
  using F = models::ArticleForm;
  // The record and field names form the error keys, such as ArticleForm.Title. Fields not listed,
  // such as Image, may stay empty.
  static const validator::Rules<F> rules("ArticleForm",
                                         {
                                             Field("Title", &F::Title, Rule::kRequired),
                                             Field("URL", &F::URL, Rule::kRequired),
                                             Field("Text", &F::Text, Rule::kRequired),
                                             Field("PublishTime", &F::PublishTime, Rule::kRequired),
                                         });
  return rules;
}

const validator::Rules<models::TagForm>& TagFormRules() {
  using F = models::TagForm;
  static const validator::Rules<F> rules("TagForm", {
                                                        Field("Tag", &F::Tag, Rule::kRequired),
                                                        Field("URL", &F::URL, Rule::kRequired),
                                                    });
  return rules;
}

const validator::Rules<models::LoginForm>& LoginFormRules() {
  // Without fields the set reports nothing, yet LoginForm can go through the same Validate call as
  // the others.
  static const validator::Rules<models::LoginForm> rules("LoginForm", {});
  return rules;
}

const validator::Rules<models::ChangePasswordForm>& ChangePasswordFormRules() {
  using F = models::ChangePasswordForm;
  static const validator::Rules<F> rules("ChangePasswordForm",
                                         {Field("NewPassword", &F::NewPassword, Rule::kRequired)});
  return rules;
}

// One flag is enough: it is false at the start and after a separator, so a leading and a doubled
// separator both fail at once. In "a-b" it goes true, false, true; "a-" ends on false, and so does
// an empty text.
bool IsSafeSlug(std::string_view url) {
  bool separatorAllowed = false;  // a letter or digit came last
  for (std::size_t i = 0; i < url.size();) {
    const auto [cp, n] = utf8::Decode(url, i);
    i += n;
    const bool alnum = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                       (cp >= '0' && cp <= '9') ||
                       // Cyrillic letters; U+0482..U+0489 are signs and combining marks.
                       (cp >= 0x0400 && cp <= 0x04FF && !(cp >= 0x0482 && cp <= 0x0489));
    if (alnum) {
      separatorAllowed = true;
    } else if ((cp == '-' || cp == '_' || cp == '.') && separatorAllowed) {
      separatorAllowed = false;
    } else {
      return false;
    }
  }
  return separatorAllowed;
}

std::vector<validator::FieldError> Validate(const validator::Validator& v,
                                            const models::ArticleForm& form) {
  return v.Struct(ArticleFormRules(), form);
}
std::vector<validator::FieldError> Validate(const validator::Validator& v,
                                            const models::TagForm& form) {
  return v.Struct(TagFormRules(), form);
}
std::vector<validator::FieldError> Validate(const validator::Validator& v,
                                            const models::LoginForm& form) {
  return v.Struct(LoginFormRules(), form);
}
std::vector<validator::FieldError> Validate(const validator::Validator& v,
                                            const models::ChangePasswordForm& form) {
  return v.Struct(ChangePasswordFormRules(), form);
}

errors::Result<std::uint64_t> ConvertToUint64(const http::Ctx& c, std::string_view name) {
  const std::string_view text = c.Param(name);
  // Parsing as signed lets "-5" be read and then refused with its own message; it also caps ids at
  // 9223372036854775807.
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Has to precede the next test, which would call an overflow invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(
        errors::Wrap("failed to convert",
                     errors::New("parsing \"" + std::string(text) + "\": value out of range")));
  }
  // from_chars stops at the first character that does not fit, so "12abc" gives 12 without an
  // error and only the end pointer shows the rest.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::unexpected(errors::Wrap(
        "failed to convert", errors::New("parsing \"" + std::string(text) + "\": invalid syntax")));
  }
  if (n < 0) return std::unexpected(errors::New("value must be positive"));
  return static_cast<std::uint64_t>(n);
}

}  // namespace request
