/*
 * Covers the label table, the message map and the capitalisation, and through Check the rules of
 * the admin forms as well. Check follows the order the helpers need: it sets up the validator's
 * labels first, validates the form next and formats the errors last. The expected maps are
 * compared whole, so an extra error fails a test just as a missing one does.
 */
#include "internal/helpers/i18n/i18n.h"

#include <gtest/gtest.h>

#include "internal/helpers/request/request.h"

namespace {

using helpers::i18n::ErrorsMap;

// The errors map of one form as the admin handlers build it.
template <class Form>
ErrorsMap Check(const Form& form) {
  validator::Validator v;
  auto translator = helpers::i18n::GetDefaultTranslator(v);
  EXPECT_TRUE(translator);
  return helpers::i18n::FormatValidateErrors(request::Validate(v, form), *translator);
}

// Fills just the four required fields, so a test can clear one and see that error alone.
models::ArticleForm FullArticle() {
  models::ArticleForm f;
  f.Title = "Заголовок";
  f.URL = "post";
  f.Text = "text";
  f.PublishTime = "2024-01-02";
  return f;
}

TEST(FormRules, EmptyFormsGiveLabelledRussianMessages) {
  // URL has no Russian label, so its message keeps the field name.
  EXPECT_EQ(Check(models::ArticleForm{}),
            (ErrorsMap{{"ArticleForm.Title", "Название — обязательное поле"},
                       {"ArticleForm.URL", "URL — обязательное поле"},
                       {"ArticleForm.Text", "Текст — обязательное поле"},
                       {"ArticleForm.PublishTime", "Дата публикации — обязательное поле"}}));
  EXPECT_EQ(Check(models::TagForm{}), (ErrorsMap{{"TagForm.Tag", "Тег — обязательное поле"},
                                                 {"TagForm.URL", "URL — обязательное поле"}}));
  EXPECT_EQ(Check(models::ChangePasswordForm{}),
            (ErrorsMap{{"ChangePasswordForm.NewPassword", "Новый пароль — обязательное поле"}}));
  // LoginForm declares no rules, so even an empty one yields no errors.
  EXPECT_EQ(Check(models::LoginForm{}), ErrorsMap{});
}

TEST(FormRules, OnlyTheMissingFieldsAreReported) {
  auto article = FullArticle();
  EXPECT_EQ(Check(article), ErrorsMap{});
  article.URL.clear();
  article.Image.clear();  // optional
  EXPECT_EQ(Check(article), (ErrorsMap{{"ArticleForm.URL", "URL — обязательное поле"}}));

  models::TagForm tag;
  tag.Tag = "Linux";
  EXPECT_EQ(Check(tag), (ErrorsMap{{"TagForm.URL", "URL — обязательное поле"}}));

  // No length rule: an over-long password has to reach the hashing step and its error.
  models::ChangePasswordForm pw;
  pw.NewPassword = std::string(73, 'x');
  EXPECT_EQ(Check(pw), ErrorsMap{});
}

TEST(FormatValidateErrors, EmptyOrderAndCapitalLetter) {
  validator::Translator t("ru");
  // Adds its own template so the expected text does not depend on the built-in wording; {0} stands
  // for the label.
  t.Add(validator::Rule::kRequired, "поле {0} пусто");
  EXPECT_TRUE(helpers::i18n::FormatValidateErrors({}, t).empty());
  // The third member is the label that goes into the message. Both Tag errors share the key
  // TagForm.Tag, so the later one, второй, is the one left.
  const std::vector<validator::FieldError> errs = {
      {"TagForm", "URL", "URL", validator::Rule::kRequired},
      {"TagForm", "Tag", "тег", validator::Rule::kRequired},
      {"TagForm", "Tag", "второй", validator::Rule::kRequired},
  };
  EXPECT_EQ(helpers::i18n::FormatValidateErrors(errs, t),
            (ErrorsMap{{"TagForm.URL", "Поле URL пусто"}, {"TagForm.Tag", "Поле второй пусто"}}));
}

TEST(UpperFirst, OneCharacter) {
  struct Case {
    std::string in, want;
  };
  // ђ (0x452) takes the 0x50 offset; a lone lead byte and the three-byte dash must come back
  // unchanged.
  const Case cases[] = {
      {"название", "Название"},
      {"ёлка", "Ёлка"},
      {"ђ", "Ђ"},
      {"url", "Url"},
      {"Ж", "Ж"},
      {"", ""},
      {"1a", "1a"},
      {"étude", "Étude"},
      {"ωμέγα", "Ωμέγα"},
      {"\xd0", "\xd0"},
      {"—x", "—x"},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::i18n::UpperFirst(c.in), c.want) << c.in;
}

TEST(FieldLabels, NameTheFormFields) {
  const auto& labels = helpers::i18n::FieldLabels();
  EXPECT_EQ(labels.at("NewPassword"), "Новый пароль");
  EXPECT_EQ(labels.at("PublishTime"), "Дата публикации");
  EXPECT_FALSE(labels.contains("URL"));
}

}  // namespace
