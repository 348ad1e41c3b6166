// The record validator made to speak Russian for the admin forms, and the errors map that the
// form pages show: field key ("TagForm.URL") to a message that starts with a capital letter.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/validator/validator.h"

namespace helpers::i18n {

using ErrorsMap = std::map<std::string, std::string>;

// Russian labels by field name; messages name other fields by their field name.
const std::map<std::string, std::string, std::less<>>& FieldLabels();

// Gives v the field labels and returns the Russian translator to use with it.
errors::Result<validator::Translator> GetDefaultTranslator(validator::Validator& v);

// The messages of errs by field key, in the validator's order (a later error of a field replaces
// an earlier one), each with its first character in upper case. Empty when errs is.
ErrorsMap FormatValidateErrors(const std::vector<validator::FieldError>& errs,
                               const validator::Translator& translator);

// text with its first character (a UTF-8 sequence) in upper case.
std::string UpperFirst(std::string_view text);

}  // namespace helpers::i18n
