// Inside the search library: the stemmer, the terms a word becomes, a query read into clauses,
// and the marking of asked words in stored text.
#pragma once

#include <xapian.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/search/search.h"
#include "platform/search/text.h"

namespace search::detail {

// Snowball's Russian stemmer for Cyrillic words, its English one for Latin words. Words with
// digits, "_" or symbols are not stemmed. Not safe to share between threads.
class Stemmer {
 public:
  // The stem, or empty when the word is not stemmed.
  std::string operator()(std::string_view word);

 private:
  Xapian::Stem ru_{"russian"};
  Xapian::Stem en_{"english"};
};

// Terms of the index: the folded word itself carries positions (for phrases); its stem is a
// term of its own with this prefix.
inline std::string StemTerm(std::string_view stem) { return "Z" + std::string(stem); }

// Words longer than this are not indexed (nobody asks for them, and Xapian caps term length).
constexpr std::size_t kMaxWordBytes = 64;

struct Word {
  std::string word;
  std::string stem;  // empty when not stemmed
};

// Words that must all match (a single word in any of its forms), or stand together in order.
struct Clause {
  std::vector<Word> words;
  bool phrase = false;
};

struct Plan {
  std::vector<Clause> clauses;
  [[nodiscard]] Xapian::Query ToQuery() const;
};

// Reads a query as text: quotes (", “ ”, « », „) make phrases, and so does phrase punctuation
// between words; everything else is a word or a separator.
errors::Result<Plan> Parse(std::string_view query, const Limits& limits, Stemmer& stem);

// Which words of stored text a plan asks for: a phrase's words as they are, other words in any
// form of their stem.
class Matcher {
 public:
  explicit Matcher(const Plan& plan);
  bool operator()(std::string_view word, Stemmer& stem) const;

 private:
  // A query has a dozen words at most: lists beat hash sets here.
  std::vector<std::string> words_;
  std::vector<std::string> stems_;
  // The first two letters of every stem: only words that begin so are stemmed to be compared,
  // since Snowball's stemmers keep the start of a word.
  std::vector<std::string> heads_;
};

// All of text with the asked words marked.
Marked MarkAll(std::string_view text, const Matcher& match, Stemmer& stem);

// About `words` words of text around its best run of asked words, with them marked and "…"
// where text was cut; empty when text holds no asked word.
Marked Snippet(std::string_view text, const Matcher& match, Stemmer& stem, std::size_t words);

// The start of text, about `words` words, with "…" when cut.
Marked Lead(std::string_view text, std::size_t words);

}  // namespace search::detail
