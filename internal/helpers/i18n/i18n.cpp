/*
 * Turns validation errors into Russian messages keyed by form and field. GetDefaultTranslator
 * installs a naming callback that reads FieldLabels, and has to run before validation because each
 * error already carries its label when FormatValidateErrors translates it. UpperFirst then
 * capitalises the message by decoding its first character, mapping it with ToUpper and encoding it
 * again.
 */
#include "internal/helpers/i18n/i18n.h"

#include <cstdint>

namespace helpers::i18n {

const std::map<std::string, std::string, std::less<>>& FieldLabels() {
  // Built once on first use; std::less<> lets find take a std::string_view without making a
  // string.
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"Tag", "Тег"},
      {"Title", "Название"},
      {"Image", "Картинка"},
      {"Text", "Текст"},
      {"PublishTime", "Дата публикации"},
      {"NewPassword", "Новый пароль"},
  };
  return labels;
}

errors::Result<validator::Translator> GetDefaultTranslator(validator::Validator& v) {
  auto translator = validator::NewTranslator("ru");
  // Returning before SetFieldNameFunc leaves v unchanged on failure.
  if (!translator) return std::unexpected(translator.error());
  v.SetFieldNameFunc([](std::string_view field) {
    const auto& labels = FieldLabels();
    const auto it = labels.find(field);
    return it == labels.end() ? std::string(field) : it->second;
  });
  return translator;
}

ErrorsMap FormatValidateErrors(const std::vector<validator::FieldError>& errs,
                               const validator::Translator& translator) {
  ErrorsMap out;
  for (const auto& e : errs) {
    out.insert_or_assign(e.record + "." + e.field, UpperFirst(translator.Translate(e)));
  }
  return out;
}

namespace {

// Simple upper-case mapping for the scripts the site writes in: Latin, Latin-1, Greek, Cyrillic.
char32_t ToUpper(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  // 0xF7 is the division sign and has no capital; ÿ (0xFF) has its capital outside the block, at
  // 0x178.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  // 0x3C2 is the final sigma, whose offset would land on an unassigned code point.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  // ё is 0x451 and becomes Ё, 0x401.
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

std::string Encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

std::string UpperFirst(std::string_view text) {
  if (text.empty()) return {};
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  // Only one- and two-byte sequences have lower-case letters in the mapped ranges.
  if (b0 < 0x80) return Encode(ToUpper(b0)) + std::string(text.substr(1));
  if ((b0 & 0xE0) == 0xC0 && text.size() >= 2 &&
      (static_cast<std::uint8_t>(text[1]) & 0xC0) == 0x80) {
    const char32_t c = ((b0 & 0x1F) << 6) | (static_cast<std::uint8_t>(text[1]) & 0x3F);
    // Refuses overlong forms: the bytes C1 A1 decode to 0x61, an ASCII letter, and such text is
    // returned as it came.
    if (c >= 0x80) return Encode(ToUpper(c)) + std::string(text.substr(2));
  }
  return std::string(text);
}

}  // namespace helpers::i18n
