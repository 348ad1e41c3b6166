// Page pieces shared by the admin handlers.
#pragma once

#include <string>

#include "internal/helpers/i18n/i18n.h"
#include "internal/helpers/request/request.h"
#include "internal/models/models.h"
#include "platform/errors/errors.h"
#include "platform/http/ctx.h"
#include "platform/validator/validator.h"
#include "platform/value/value.h"

namespace admin {

value::Value ArticleFormValue(const models::ArticleForm& f);
value::Value TagFormValue(const models::TagForm& f);
value::Value ErrorsValue(const helpers::i18n::ErrorsMap& errs);

// Sets errs[key] to the message of an unsafe URL unless url is safe, empty (the required rule
// speaks then) or the URL stored before the edit (stored; empty on add), which is kept as it is.
void CheckSlug(std::string_view url, std::string_view stored, const std::string& key,
               const std::string& lang, helpers::i18n::ErrorsMap& errs);

// What every admin form page starts from: its language and the problems of the posted form.
struct FormPage {
  // The request's language; admin paths carry none, so it is the default one.
  std::string lang;
  // Problems by field key ("TagForm.URL"), shown beside the fields; empty when there are none.
  helpers::i18n::ErrorsMap errs;

  // Sets errs to the problems of form under its rules, in the validator's language.
  template <class Form>
  void Check(const Form& form) {
    errs = helpers::i18n::FormatValidateErrors(request::Validate(validator, form), translator);
  }

  validator::Validator validator;
  validator::Translator translator;
};

// Fails when the validator's messages cannot be loaded.
errors::Result<FormPage> OpenFormPage(const http::Ctx& c);

}  // namespace admin
