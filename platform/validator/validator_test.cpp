/*
 * Runs one set of declared rules over records with different fields filled, then follows the
 * failures into labels and messages. The rules are shared and constant, while each test builds its
 * own validator or translator, so a naming function set in one test doesn't reach another.
 */
#include "platform/validator/validator.h"

#include <gtest/gtest.h>

namespace {

struct Form {
  std::string Title;
  std::string Note;
  bool Agreed = false;
  std::vector<std::string> Tags;
  int Count = 0;
};

// Note has no rule here, so an empty Note passes. The four ruled fields cover text, a boolean, a
// list and a number, which take different branches of the presence check.
const validator::Rules<Form> kRules(
    "Form", {
                validator::Field("Title", &Form::Title, validator::Rule::kRequired),
                validator::Field("Agreed", &Form::Agreed, validator::Rule::kRequired),
                validator::Field("Tags", &Form::Tags, validator::Rule::kRequired),
                validator::Field("Count", &Form::Count, validator::Rule::kRequired),
            });

// Flattens errors to "record.field" strings, so one comparison checks both which fields failed and
// their order.
std::vector<std::string> Fields(const std::vector<validator::FieldError>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.record + "." + e.field);
  return out;
}

TEST(Struct, RequiredPerFieldTypeInDeclarationOrder) {
  struct Case {
    const char* name;
    Form form;
    std::vector<std::string> want;
  };
  // Presence looks only at emptiness or the default value: a single space is text, a list holding
  // one empty string has an element, and -1 differs from 0, so all three pass.
  const Case cases[] = {
      {"all empty", {}, {"Form.Title", "Form.Agreed", "Form.Tags", "Form.Count"}},
      {"all set", {"t", "", true, {"1"}, 3}, {}},
      {"white space is text", {" ", "", true, {""}, -1}, {}},
      {"only the list empty", {"t", "n", true, {}, 1}, {"Form.Tags"}},
      {"only false", {"t", "n", false, {"1"}, 1}, {"Form.Agreed"}},
  };
  const validator::Validator v;
  for (const auto& c : cases) EXPECT_EQ(Fields(v.Struct(kRules, c.form)), c.want) << c.name;
}

TEST(Struct, NamesTheFieldThroughTheFieldNameFunc) {
  validator::Validator v;
  // The braces make a default Form, whose empty Title fails first; with no naming function set,
  // the label is the field's own name.
  EXPECT_EQ(v.Struct(kRules, {}).at(0).label, "Title");
  v.SetFieldNameFunc([](std::string_view f) { return f == "Title" ? "Название" : std::string(f); });
  const auto errs = v.Struct(kRules, {});
  EXPECT_EQ(errs.at(0).label, "Название");
  EXPECT_EQ(errs.at(1).label, "Agreed");
  // The naming function changes only the label; field keeps the declared name.
  EXPECT_EQ(errs.at(0).field, "Title");
}

TEST(Translator, RussianCoversEveryRuleAndNamesTheLabel) {
  const auto ru = validator::NewTranslator("RU");
  ASSERT_TRUE(ru);
  EXPECT_EQ(ru->Locale(), "ru");
  for (const auto rule : validator::kAllRules) {
    EXPECT_TRUE(ru->Has(rule)) << validator::RuleName(rule);
    const std::string m = ru->Translate({"Form", "Title", "Название", rule});
    // Position 0 is expected because the Russian message starts with the placeholder.
    EXPECT_EQ(m.find("Название"), 0u) << m;
    EXPECT_EQ(m.find("Title"), std::string::npos) << m;
  }
  EXPECT_EQ(ru->Translate({"Form", "Title", "Название", validator::Rule::kRequired}),
            "Название — обязательное поле");
}

TEST(Translator, UnknownLocaleAndMissingMessage) {
  EXPECT_FALSE(validator::NewTranslator("de"));
  const validator::Translator empty("xx");
  EXPECT_EQ(empty.Translate({"Form", "Title", "Title", validator::Rule::kRequired}),
            "validation of Title failed on the 'required' rule");
}

}  // namespace
