// The text rules of the search index: how text becomes words, the same for what is indexed, what
// is asked and what a snippet marks, so the three always agree.
//
//   search::Tokenize("Статьёй о SO_REUSEPORT и std::expected")
//     words: "статьей" "о" "so_reuseport" "и" "std" "expected" (the last joined to "std")
//
// Folding: letter case; "ё" is "е"; stress and other combining marks are dropped, Latin letters
// lose their diacritics ("café" is "cafe", "ß" is "ss"); "й" stays apart from "и", precomposed or
// written as "и" and a combining breve. A word is a run of letters, digits and "_" (so
// identifiers like SO_REUSEPORT stay one word), with an apostrophe inside it kept ("don't") and
// a trailing "++" or "#" kept on short words ("C++", "C#"). Invalid UTF-8 separates words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace search {

struct Token {
  std::string word;       // folded
  std::size_t begin = 0;  // byte offsets of the word in the source text
  std::size_t end = 0;
  // True when only phrase punctuation (". : - / \ @", no space) separates this word from the
  // one before: "std::expected" and "example.com" are asked as phrases.
  bool joined = false;
};

std::vector<Token> Tokenize(std::string_view text);

// The words of a text one at a time, in one reused buffer: the cheap way through long text.
//
//   search::Tokenizer t(text);
//   while (t.Next()) use(t.word(), t.begin(), t.end());
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) { word_.reserve(32); }
  // Moves to the next word; false after the last.
  bool Next();
  // The current word, valid until the next call of Next.
  [[nodiscard]] std::string_view word() const { return word_; }
  [[nodiscard]] std::size_t begin() const { return begin_; }
  [[nodiscard]] std::size_t end() const { return end_; }
  [[nodiscard]] bool joined() const { return joined_; }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
  std::string word_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool joined_ = false;
  bool seen_ = false;       // a word came before
  bool onlyPunct_ = false;  // only phrase punctuation since it
};

// Every word of text, folded, joined by single spaces.
std::string Fold(std::string_view text);

// The readable text of an HTML fragment: tags dropped (inline ones without a trace, others as
// a space), comments, scripts and styles dropped, character references decoded, runs of white
// space made one space. Code stays as its words.
std::string StripHTML(std::string_view html);

}  // namespace search
