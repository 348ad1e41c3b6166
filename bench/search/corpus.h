// A generated blog for the search benchmarks: articles in Russian and English of realistic
// lengths (a title of 4 to 9 words, a preview of 20 to 40, a body of 600 to 1,500 words in
// paragraphs with a code block now and then, two or three tags), words drawn with a Zipf
// distribution from vocabularies of inflected forms, so word forms, common and rare words and
// code identifiers all occur. The same seed gives the same corpus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench_search {

struct Article {
  std::uint64_t id = 0;
  bool english = false;
  std::string url;
  std::string title;
  std::string preview;
  std::string html;
  std::vector<std::string> tags;
  std::string keywords;
};

// count articles, alternating Russian and English, ids from 1.
std::vector<Article> Generate(std::size_t count, std::uint64_t seed = 20);

// The fixed query set of bench/search/queries.txt, one query a line, "#" lines skipped.
std::vector<std::string> Queries(const std::string& path);

}  // namespace bench_search
