// Prints the generated blog of the search benchmarks as SQL for the blog's schema: its tags,
// its articles (Russian language id 1, English 2) and their links.
//
//   corpus_sql [articles (default 10000)] | scripts/db.sh sql DIR
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/search/corpus.h"

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 10000;
  const auto articles = bench_search::Generate(count);
  std::map<std::string, int> tags;
  for (const auto& a : articles) {
    for (const auto& t : a.tags) tags.emplace(t, 0);
  }
  int next = 0;
  std::printf("SET autocommit = 0;\n");
  for (auto& [name, id] : tags) {
    id = ++next;
    std::printf("INSERT INTO tag (id, tag, url) VALUES (%d, %s, 'tag-%d');\n", id,
                quoted(name).c_str(), id);
  }
  for (const auto& a : articles) {
    std::printf(
        "INSERT INTO article (id, url, title, text, preview_text, publish_time, meta_keywords, "
        "is_active, language) VALUES (%llu, %s, %s, %s, %s, '2026-01-01 00:00:00', %s, 1, %d);\n",
        static_cast<unsigned long long>(a.id), quoted(a.url).c_str(), quoted(a.title).c_str(),
        quoted(a.html).c_str(), quoted(a.preview).c_str(), quoted(a.keywords).c_str(),
        a.english ? 2 : 1);
    for (const auto& t : a.tags) {
      std::printf("INSERT INTO article_tag (article_id, tag_id) VALUES (%llu, %d);\n",
                  static_cast<unsigned long long>(a.id), tags[t]);
    }
  }
  std::printf("COMMIT;\n");
  return 0;
}
