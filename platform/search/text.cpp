/*
 * Splits UTF-8 text into folded words and hands them out one at a time. Tokenizer::Next walks the
 * text by the byte offset i_, sorts code points with kindOf into word, mark and other, and appends
 * the folded word characters to word_. Between calls end_, seen_ and onlyPunct_ remember where the
 * last word stopped and what has followed it, and joined_ of the next word is worked out from
 * them. Tokenize collects the words in a vector, and Fold joins those.
 */
#include "platform/search/text.h"

#include <xapian.h>

#include <array>
#include <cstdint>

#include "platform/utf8/utf8.h"

namespace search {

namespace {

using utf8::Decode;

// Latin-1 Supplement and Latin Extended-A letters without their diacritics, from U+00C0.
constexpr char32_t kLatinFirst = 0xC0;
// Indexed by code point minus 0xC0, up to U+017F. The two empty entries stand at U+00D7 and
// U+00F7, the multiplication and division signs, which are no letters; appendFolded passes over an
// empty entry.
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

// Next drops a kMark inside a word; outside one it separates, just as kOther does.
enum class Kind { kWord, kMark, kOther };

// ASCII and Cyrillic, nearly all of the text, are told apart without Xapian's tables.
Kind kindOf(char32_t cp) {
  if (cp < 0x80) {
    const bool word = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                      (cp >= '0' && cp <= '9') || cp == '_';
    return word ? Kind::kWord : Kind::kOther;
  }
  if (cp >= 0x400 && cp <= 0x4FF) {
    // U+0483 to U+0489 are combining marks within the Cyrillic block, and U+0482 is a sign, not a
    // letter.
    if (cp >= 0x483 && cp <= 0x489) return Kind::kMark;
    return cp == 0x482 ? Kind::kOther : Kind::kWord;
  }
  if (isMark(cp)) return Kind::kMark;
  return Xapian::Unicode::is_wordchar(cp) ? Kind::kWord : Kind::kOther;
}

bool isWordChar(char32_t cp) { return kindOf(cp) == Kind::kWord; }

// Appends the folded form of a word character.
void appendFolded(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    return;
  }
  if (cp >= 0x400 && cp < 0x460) {
    // Capitals sit at two distances from their small letters: Ё (U+0401) plus 0x50 is ё (U+0451),
    // which then becomes е, while А (U+0410) plus 0x20 is а (U+0430).
    if (cp < 0x410) {
      cp += 0x50;  // Ѐ..Џ
    } else if (cp < 0x430) {
      cp += 0x20;  // А..Я
    }
    if (cp == U'ё' || cp == U'ѐ') cp = U'е';
    if (cp == U'ѝ') cp = U'и';
    // cp is now between U+0430 and U+045F, so it takes exactly two bytes: U+0430 becomes D0 B0.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
    return;
  }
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
    // ș (U+0219) and ț (U+021B) lie beyond the end of kLatin, so they are folded here.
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
  utf8::Append(out, cp);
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

bool Tokenizer::Next() {
  word_.clear();
  bool inWord = false;
  while (i_ < text_.size()) {
    // Fast paths for the bulk of the text: ASCII letters and digits, ASCII separators between
    // words, and two-byte Cyrillic letters.
    const auto b = static_cast<unsigned char>(text_[i_]);
    if (b < 0x80) {
      if (kindOf(b) == Kind::kWord) {
        if (!inWord) {
          begin_ = i_;
          // Must be read before end_ moves on. In "std::expected" the first word ends at 3 and the
          // second begins at 5 with only colons between, so it is joined. The first word of a text
          // never is, as seen_ is still false.
          joined_ = seen_ && onlyPunct_ && i_ > end_;
          inWord = true;
        }
        word_ += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
        ++i_;
        continue;
      }
      if (!inWord) {
        if (!isPhrasePunct(b)) onlyPunct_ = false;
        ++i_;
        continue;
      }
    } else if ((b == 0xD0 || b == 0xD1) && inWord && i_ + 1 < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i_ + 1]);
      const char32_t cp = ((b & 0x1F) << 6) | (c & 0x3F);
      // D1 8F gives 0x440 | 0x0F, U+044F (я). A bad second byte or a letter outside this range
      // goes on to Decode. The path needs inWord, so a word's first Cyrillic letter takes the
      // general path, which sets begin_ and joined_.
      if ((c & 0xC0) == 0x80 && cp >= 0x410 && cp < 0x450 && cp != 0x401) {
        appendFolded(word_, cp);
        i_ += 2;
        continue;
      }
    }
    const auto [cp, len] = Decode(text_, i_);
    const Kind kind = kindOf(cp);
    if (inWord && kind == Kind::kMark) {
      // и with a combining breve is й; every other mark (stress, diacritics) is dropped.
      if (cp == kCombiningBreve && word_.ends_with(kI)) {
        word_.resize(word_.size() - kI.size());
        word_ += kShortI;
      }
      i_ += len;
      continue;
    }
    if (kind == Kind::kWord) {
      if (!inWord) {
        begin_ = i_;
        joined_ = seen_ && onlyPunct_ && i_ > end_;
        inWord = true;
      }
      appendFolded(word_, cp);
      i_ += len;
      continue;
    }
    if (inWord) {
      // The apostrophe stays only with a word character right after it, so "dogs' " ends at the
      // "s". Both forms are stored as "'", which makes their spellings equal.
      if (isApostrophe(cp) && i_ + len < text_.size() &&
          isWordChar(Decode(text_, i_ + len).first)) {
        word_ += '\'';
        i_ += len;
        continue;
      }
      // "C++" and "C#": the suffix belongs to a short word when no word character follows it.
      const std::string_view rest = text_.substr(i_);
      // The limit of 3 counts bytes of the folded word. "C++" passes and "boost++" does not;
      // "C++11" gives "c" and "11", because a digit follows the suffix.
      for (const std::string_view suffix : {std::string_view("++"), std::string_view("#")}) {
        if (word_.size() <= 3 && rest.starts_with(suffix) &&
            (rest.size() == suffix.size() ||
             !isWordChar(Decode(text_, i_ + suffix.size()).first))) {
          word_ += suffix;
          i_ += suffix.size();
          break;
        }
      }
      // The separator itself is not consumed: the next call reads it and clears onlyPunct_ if it
      // is, say, a comma. Dropped marks stay inside begin_ to end_, so the range can be longer
      // than word_.
      end_ = i_;
      seen_ = true;
      onlyPunct_ = true;
      return true;
    }
    if (!isPhrasePunct(cp)) onlyPunct_ = false;
    i_ += len;
  }
  // The text ran out, and a word still open is the last one; the following call finds nothing and
  // returns false.
  if (!inWord) return false;
  end_ = text_.size();
  seen_ = true;
  return true;
}

std::vector<Token> Tokenize(std::string_view text) {
  std::vector<Token> out;
  out.reserve(text.size() / 6);
  // Each word is copied into its Token because Next overwrites the buffer behind word().
  Tokenizer t(text);
  while (t.Next()) out.push_back({std::string(t.word()), t.begin(), t.end(), t.joined()});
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
