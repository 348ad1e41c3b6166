// Request helpers of the admin handlers: the validation rules of the admin forms and the numeric
// id of the edit and delete routes.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "internal/models/models.h"
#include "platform/errors/errors.h"
#include "platform/http/ctx.h"
#include "platform/validator/validator.h"

namespace request {

// The rules of each admin form. A post needs a title, an address, a text and a date; a tag a
// name and an address (else every page that lists it links to a dead /tag/); a new password
// must not be empty. Signing in declares none: a bad attempt is simply a failed one.
const validator::Rules<models::ArticleForm>& ArticleFormRules();
const validator::Rules<models::TagForm>& TagFormRules();
const validator::Rules<models::LoginForm>& LoginFormRules();
const validator::Rules<models::ChangePasswordForm>& ChangePasswordFormRules();

// The problems of a form under its rules, in declaration order.
std::vector<validator::FieldError> Validate(const validator::Validator& v,
                                            const models::ArticleForm& form);
std::vector<validator::FieldError> Validate(const validator::Validator& v,
                                            const models::TagForm& form);
std::vector<validator::FieldError> Validate(const validator::Validator& v,
                                            const models::LoginForm& form);
std::vector<validator::FieldError> Validate(const validator::Validator& v,
                                            const models::ChangePasswordForm& form);

// Whether url may name an article or a tag: letters (Latin or Cyrillic, either case) and digits,
// in runs joined by one "-", "_" or "." each. Anything else (a space, "/", "?", "#", "%", a
// control character, a separator first, last or doubled) would make an address no link reaches
// as written.
bool IsSafeSlug(std::string_view url);

// The path parameter name as an unsigned id. Fails with "failed to convert: ..." when it is not
// a decimal integer and with "value must be positive" when it is negative; 0 is accepted.
errors::Result<std::uint64_t> ConvertToUint64(const http::Ctx& c, std::string_view name);

}  // namespace request
