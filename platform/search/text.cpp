#include "platform/search/text.h"

#include <xapian.h>

#include <array>
#include <cstdint>

namespace search {

namespace {

constexpr char32_t kInvalid = 0xFFFD;

// The code point at text[i] and its length in bytes; an invalid or overlong sequence is one byte
// of kInvalid.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return {kInvalid, 1};
  }
  if (i + len > text.size()) return {kInvalid, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, len};
}

void appendUTF8(std::string& out, char32_t cp) { Xapian::Unicode::append_utf8(out, cp); }

// Latin-1 Supplement and Latin Extended-A letters without their diacritics, from U+00C0.
constexpr char32_t kLatinFirst = 0xC0;
constexpr std::array<const char*, 0x180 - 0xC0> kLatin = {
    "a", "a", "a",  "a",  "a", "a", "ae", "c",  "e",  "e", "e", "e", "i",  "i",  "i", "i", "d", "n",
    "o", "o", "o",  "o",  "o", "",  "o",  "u",  "u",  "u", "u", "y", "th", "ss", "a", "a", "a", "a",
    "a", "a", "ae", "c",  "e", "e", "e",  "e",  "i",  "i", "i", "i", "d",  "n",  "o", "o", "o", "o",
    "o", "",  "o",  "u",  "u", "u", "u",  "y",  "th", "y", "a", "a", "a",  "a",  "a", "a", "c", "c",
    "c", "c", "c",  "c",  "c", "c", "d",  "d",  "d",  "d", "e", "e", "e",  "e",  "e", "e", "e", "e",
    "e", "e", "g",  "g",  "g", "g", "g",  "g",  "g",  "g", "h", "h", "h",  "h",  "i", "i", "i", "i",
    "i", "i", "i",  "i",  "i", "i", "ij", "ij", "j",  "j", "k", "k", "k",  "l",  "l", "l", "l", "l",
    "l", "l", "l",  "l",  "l", "n", "n",  "n",  "n",  "n", "n", "n", "n",  "n",  "o", "o", "o", "o",
    "o", "o", "oe", "oe", "r", "r", "r",  "r",  "r",  "r", "s", "s", "s",  "s",  "s", "s", "s", "s",
    "t", "t", "t",  "t",  "t", "t", "u",  "u",  "u",  "u", "u", "u", "u",  "u",  "u", "u", "u", "u",
    "w", "w", "y",  "y",  "y", "z", "z",  "z",  "z",  "z", "z", "s",
};

constexpr char32_t kCombiningBreve = 0x0306;

bool isMark(char32_t cp) {
  const auto c = Xapian::Unicode::get_category(cp);
  return c == Xapian::Unicode::NON_SPACING_MARK || c == Xapian::Unicode::ENCLOSING_MARK ||
         c == Xapian::Unicode::COMBINING_SPACING_MARK;
}

bool isWordChar(char32_t cp) { return Xapian::Unicode::is_wordchar(cp) && !isMark(cp); }

// Appends the folded form of a word character.
void appendFolded(std::string& out, char32_t cp) {
  cp = Xapian::Unicode::tolower(cp);
  if (cp >= kLatinFirst && cp < kLatinFirst + kLatin.size()) {
    const char* plain = kLatin[cp - kLatinFirst];
    if (*plain != '\0') {
      out += plain;
      return;
    }
  }
  switch (cp) {
    case U'ё':
    case U'ѐ':  // е with a grave accent, as stress is sometimes written
      cp = U'е';
      break;
    case U'ѝ':
      cp = U'и';
      break;
    case U'ș':
    case U'ş':
      cp = U's';
      break;
    case U'ț':
      cp = U't';
      break;
    default:
      break;
  }
  appendUTF8(out, cp);
}

bool isPhrasePunct(char32_t cp) {
  switch (cp) {
    case U'.':
    case U':':
    case U'-':
    case U'/':
    case U'\\':
    case U'@':
      return true;
    default:
      return false;
  }
}

bool isApostrophe(char32_t cp) { return cp == U'\'' || cp == U'’'; }

constexpr std::string_view kI = "и";
constexpr std::string_view kShortI = "й";

}  // namespace

std::vector<Token> Tokenize(std::string_view text) {
  std::vector<Token> out;
  Token cur;
  bool inWord = false;
  // Between two words: whether everything since the last one is phrase punctuation.
  bool onlyPunct = false;
  std::size_t i = 0;
  auto finish = [&](std::size_t end) {
    cur.end = end;
    out.push_back(std::move(cur));
    cur = Token{};
    inWord = false;
    onlyPunct = true;
  };
  while (i < text.size()) {
    const auto [cp, len] = decode(text, i);
    if (inWord && isMark(cp)) {
      // и with a combining breve is й; every other mark (stress, diacritics) is dropped.
      if (cp == kCombiningBreve && cur.word.ends_with(kI)) {
        cur.word.resize(cur.word.size() - kI.size());
        cur.word += kShortI;
      }
      i += len;
      continue;
    }
    if (isWordChar(cp)) {
      if (!inWord) {
        cur.begin = i;
        cur.joined = !out.empty() && onlyPunct && i > out.back().end;
        inWord = true;
      }
      appendFolded(cur.word, cp);
      i += len;
      continue;
    }
    if (inWord) {
      if (isApostrophe(cp) && i + len < text.size() && isWordChar(decode(text, i + len).first)) {
        cur.word += '\'';
        i += len;
        continue;
      }
      // "C++" and "C#": the suffix belongs to a short word when no word character follows it.
      const std::string_view rest = text.substr(i);
      for (const std::string_view suffix : {std::string_view("++"), std::string_view("#")}) {
        if (cur.word.size() <= 3 && rest.starts_with(suffix) &&
            (rest.size() == suffix.size() || !isWordChar(decode(text, i + suffix.size()).first))) {
          cur.word += suffix;
          i += suffix.size();
          finish(i);
          break;
        }
      }
      if (!inWord) continue;
      finish(i);
    }
    if (!isPhrasePunct(cp)) onlyPunct = false;
    i += len;
  }
  if (inWord) finish(text.size());
  return out;
}

std::string Fold(std::string_view text) {
  std::string out;
  for (const Token& t : Tokenize(text)) {
    if (!out.empty()) out += ' ';
    out += t.word;
  }
  return out;
}

}  // namespace search
