#include "platform/search/query.h"

#include <algorithm>

#include "platform/utf8/utf8.h"

namespace search {

const errors::Error ErrQueryTooLong = errors::New("search: query too long");
const errors::Error ErrTooManyWords = errors::New("search: too many words");

bool Limits::TooLong(std::string_view text) const {
  // Past four bytes a character, no count is needed.
  return text.size() > 4 * maxQueryChars || utf8::CodePoints(text) > maxQueryChars;
}

}  // namespace search

namespace search::detail {

namespace {

bool isCyrillicStart(std::string_view w) {
  // U+0400..U+04FF are D0 80 .. D3 BF in UTF-8.
  const auto b = static_cast<unsigned char>(w[0]);
  return b >= 0xD0 && b <= 0xD3;
}

bool stemmable(std::string_view w) {
  return std::none_of(w.begin(), w.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '#';
  });
}

// The number of bytes of a stem's head (two characters) that a word must share with it.
std::size_t headBytes(std::string_view s) {
  std::size_t n = 0;
  std::size_t chars = 0;
  while (n < s.size() && chars < 2) {
    const auto b = static_cast<unsigned char>(s[n]);
    n += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    ++chars;
  }
  return std::min(n, s.size());
}

constexpr std::string_view kQuotes[] = {"\"", "“", "”", "«", "»", "„"};

// The byte length of the quote at q[i], or 0.
std::size_t quoteAt(std::string_view q, std::size_t i) {
  for (const std::string_view quote : kQuotes) {
    if (q.substr(i).starts_with(quote)) return quote.size();
  }
  return 0;
}

constexpr std::string_view kEllipsis = "…";

// Where a word of stored text is, and whether it was asked for.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool marked = false;
};

std::vector<Span> spans(std::string_view text, const Matcher& match, Stemmer& stem) {
  std::vector<Span> out;
  out.reserve(text.size() / 6);
  Tokenizer t(text);
  while (t.Next()) out.push_back({t.begin(), t.end(), match(t.word(), stem)});
  return out;
}

// text[from, to) as pieces, the marked words among words in pieces of their own.
Marked render(std::string_view text, std::size_t from, std::size_t to,
              const std::vector<Span>& words) {
  Marked out;
  std::size_t at = from;
  auto plain = [&](std::size_t end) {
    if (end > at) out.push_back({std::string(text.substr(at, end - at)), false});
  };
  for (const Span& w : words) {
    if (!w.marked || w.begin < from || w.end > to) continue;
    plain(w.begin);
    out.push_back({std::string(text.substr(w.begin, w.end - w.begin)), true});
    at = w.end;
  }
  plain(to);
  return out;
}

}  // namespace

std::string Stemmer::operator()(std::string_view word) {
  if (word.empty() || !stemmable(word)) return {};
  const std::string w(word);
  if (isCyrillicStart(word)) return ru_(w);
  if (word[0] >= 'a' && word[0] <= 'z') return en_(w);
  return {};
}

errors::Result<Plan> Parse(std::string_view query, const Limits& limits, Stemmer& stem) {
  if (limits.TooLong(query)) return std::unexpected(ErrQueryTooLong);
  Plan plan;
  std::size_t words = 0;
  bool quoted = false;
  std::size_t i = 0;
  while (i <= query.size()) {
    // The next run of text up to a quote (or the end).
    std::size_t j = i;
    std::size_t qlen = 0;
    while (j < query.size() && (qlen = quoteAt(query, j)) == 0) ++j;
    const std::vector<Token> toks = Tokenize(query.substr(i, j - i));
    words += toks.size();
    if (words > limits.maxWords) return std::unexpected(ErrTooManyWords);
    if (quoted && !toks.empty()) {
      Clause c;
      c.phrase = true;
      for (const Token& t : toks) c.words.push_back({t.word, {}});
      plan.clauses.push_back(std::move(c));
    } else {
      for (const Token& t : toks) {
        if (t.joined && &t != &toks.front()) {
          Clause& last = plan.clauses.back();
          // A word joined to the one before turns that word into a phrase of exact words.
          if (!last.phrase) {
            last.phrase = true;
            for (Word& w : last.words) w.stem.clear();
          }
          last.words.push_back({t.word, {}});
          continue;
        }
        plan.clauses.push_back(Clause{{{t.word, stem(t.word)}}, false});
      }
    }
    if (j >= query.size()) break;
    quoted = !quoted;
    i = j + qlen;
  }
  // Words too long to be indexed can match nothing.
  for (const Clause& c : plan.clauses) {
    for (const Word& w : c.words) {
      if (w.word.size() > kMaxWordBytes) plan.clauses.clear();
    }
  }
  return plan;
}

Xapian::Query Plan::ToQuery() const {
  std::vector<Xapian::Query> parts;
  for (const Clause& c : clauses) {
    if (c.phrase) {
      std::vector<Xapian::Query> terms;
      for (const Word& w : c.words) terms.emplace_back(w.word);
      parts.emplace_back(Xapian::Query::OP_PHRASE, terms.begin(), terms.end(), terms.size());
      continue;
    }
    const Word& w = c.words.front();
    if (w.stem.empty()) {
      parts.emplace_back(w.word);
    } else {
      // The exact form weighs a little more than the other forms of its stem.
      const Xapian::Query forms[] = {Xapian::Query(StemTerm(w.stem)), Xapian::Query(w.word)};
      parts.emplace_back(Xapian::Query::OP_OR, std::begin(forms), std::end(forms));
    }
  }
  return Xapian::Query(Xapian::Query::OP_AND, parts.begin(), parts.end());
}

Matcher::Matcher(const Plan& plan) {
  auto add = [](std::vector<std::string>& set, std::string s) {
    if (std::find(set.begin(), set.end(), s) == set.end()) set.push_back(std::move(s));
  };
  for (const Clause& c : plan.clauses) {
    for (const Word& w : c.words) {
      add(words_, w.word);
      if (!w.stem.empty()) {
        add(stems_, w.stem);
        add(heads_, w.stem.substr(0, headBytes(w.stem)));
      }
    }
  }
}

bool Matcher::operator()(std::string_view word, Stemmer& stem) const {
  auto in = [](const std::vector<std::string>& set, std::string_view s) {
    return std::find(set.begin(), set.end(), s) != set.end();
  };
  if (in(words_, word)) return true;
  if (stems_.empty() || !in(heads_, word.substr(0, headBytes(word)))) return false;
  return in(stems_, stem(word));
}

Marked MarkAll(std::string_view text, const Matcher& match, Stemmer& stem) {
  return render(text, 0, text.size(), spans(text, match, stem));
}

Marked Snippet(std::string_view text, const Matcher& match, Stemmer& stem, std::size_t words) {
  const std::vector<Span> toks = spans(text, match, stem);
  std::vector<std::size_t> hits;
  for (std::size_t k = 0; k < toks.size(); ++k) {
    if (toks[k].marked) hits.push_back(k);
  }
  if (hits.empty() || words == 0) return {};
  // The window of `words` words holding the most distinct asked words, then the most hits; the
  // earliest such window wins.
  std::size_t bestStart = 0;
  std::size_t bestDistinct = 0;
  std::size_t bestCount = 0;
  for (std::size_t h = 0; h < hits.size(); ++h) {
    // Windows start a few words before a hit so it is read in its sentence.
    const std::size_t start = hits[h] >= 3 ? hits[h] - 3 : 0;
    std::vector<std::string_view> distinct;
    std::size_t count = 0;
    for (std::size_t g = h; g < hits.size() && hits[g] < start + words; ++g) {
      const Span& w = toks[hits[g]];
      const std::string_view asked = text.substr(w.begin, w.end - w.begin);
      if (std::find(distinct.begin(), distinct.end(), asked) == distinct.end()) {
        distinct.push_back(asked);
      }
      ++count;
    }
    if (distinct.size() > bestDistinct || (distinct.size() == bestDistinct && count > bestCount)) {
      bestStart = start;
      bestDistinct = distinct.size();
      bestCount = count;
    }
  }
  const std::size_t last = std::min(bestStart + words, toks.size()) - 1;
  const std::size_t from = bestStart == 0 ? 0 : toks[bestStart].begin;
  const std::size_t to = last + 1 == toks.size() ? text.size() : toks[last].end;
  Marked out;
  if (from > 0) out.push_back({std::string(kEllipsis), false});
  for (Piece& p : render(text, from, to, toks)) out.push_back(std::move(p));
  if (to < text.size()) out.push_back({std::string(kEllipsis), false});
  return out;
}

Marked Lead(std::string_view text, std::size_t words) {
  Tokenizer t(text);
  std::size_t n = 0;
  while (n < words && t.Next()) ++n;
  if (n < words || !t.Next()) return {{std::string(text), false}};
  // t is at the word after the cut; the lead ends before it.
  const std::string_view lead = text.substr(0, t.begin());
  const std::size_t keep = lead.find_last_not_of(" \t\n");
  return {{std::string(lead.substr(0, keep + 1)) + std::string(kEllipsis), false}};
}

}  // namespace search::detail
