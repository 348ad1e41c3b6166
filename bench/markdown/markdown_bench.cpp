// Renders a 20 KiB Markdown article with ten highlighted code blocks as a save does
// (markdown::ToHTML: highlighting and heading ids), and the same source through cmark-gfm alone
// with the same extensions and no highlighting, and prints the time per save of each and their
// ratio. Each figure is the median of several rounds, so a busy moment of a shared machine
// weighs little.
//
//   build/bench/markdown/markdown_bench [rounds]
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/markdown/markdown.h"

namespace {

// Each entry pairs the language written after the opening fence with the code to highlight. Each
// snippet ends in a newline, so the closing fence Article appends lands on its own line, which
// Markdown needs to end the block.
constexpr const char* kFences[][2] = {
    {"cpp",
     "#include <expected>\n\nstd::expected<int, Error> Parse(std::string_view s) {\n"
     "  int v = 0;  // the value read so far\n  for (char c : s) {\n"
     "    if (c < '0' || c > '9') return std::unexpected(Error{\"not a digit\"});\n"
     "    v = v * 10 + (c - '0');\n  }\n  return v;\n}\n"},
    {"python",
     "@dataclass\nclass Row:\n    id: int\n    url: str = \"\"\n\n"
     "def rows(cur):\n    \"\"\"Every row, lazily.\"\"\"\n    for r in cur.fetchall():\n"
     "        yield Row(*r)  # unpack\n"},
    {"sql",
     "SELECT a.id, a.url, COUNT(t.tag_id) AS tags\nFROM article a\n"
     "LEFT JOIN article_tag t ON t.article_id = a.id\nWHERE a.is_active = true AND a.language = 1\n"
     "GROUP BY a.id\nORDER BY a.publish_time DESC\nLIMIT 20; -- newest first\n"},
    {"bash",
     "#!/usr/bin/env bash\nset -euo pipefail\nfor f in \"$@\"; do\n"
     "  if [ -f \"$f\" ]; then echo \"${f}: $(wc -l < \"$f\") lines\"; fi  # count\ndone\n"},
    {"go",
     "func (s *Server) Handle(w http.ResponseWriter, r *http.Request) {\n"
     "\tctx, cancel := context.WithTimeout(r.Context(), 5*time.Second)\n\tdefer cancel()\n"
     "\tif err := s.db.PingContext(ctx); err != nil {\n"
     "\t\thttp.Error(w, `unavailable`, 503)\n\t\treturn\n\t}\n}\n"},
    {"js",
     "const cache = new Map();\nexport async function get(key) {\n"
     "  if (cache.has(key)) return cache.get(key);\n  const res = await fetch(`/api/${key}`);\n"
     "  const v = await res.json(); cache.set(key, v); return v; // memo\n}\n"},
    {"rust",
     "#[derive(Debug, Clone)]\npub struct Span<'a> { text: &'a str, start: usize }\n\n"
     "impl<'a> Span<'a> {\n    pub fn new(text: &'a str) -> Self { Span { text, start: 0 } }\n}\n"},
    {"yaml",
     "services:\n  web:\n    image: quillbook:latest # built here\n    ports:\n      - "
     "\"8080:8080\"\n"
     "    restart: on-failure\n"},
    {"json",
     "{\n  \"name\": \"quillbook\",\n  \"port\": 8080,\n  \"tls\": false,\n  \"tags\": [\"a\", "
     "\"b\"]\n}\n"},
    {"html",
     "<!DOCTYPE html>\n<html lang=\"ru\">\n<head><meta charset=\"utf-8\"><title>T &amp; "
     "U</title></head>\n"
     "<body><p class=\"lead\">Hello</p><!-- end --></body>\n</html>\n"},
};

// Builds the source by appending whole sections until the size passes 20 KiB. The size is tested
// only between sections, so no table or fence is cut in half and the result ends somewhat above
// the limit. The limit counts bytes, and a Cyrillic letter takes two in UTF-8.
std::string Article() {
  const std::string prose =
      "Когда сервер отвечает медленно, первым делом стоит посмотреть на **время ответа** базы "
      "данных и на то, сколько соединений *ждёт* в очереди. Подробнее в "
      "[документации](https://mariadb.com/kb/) и в `EXPLAIN`. ";
  std::string md = "# Разбор медленных запросов\n\n";
  int fence = 0;
  while (md.size() < 20 * 1024) {
    md += "## Шаг " + std::to_string(fence + 1) + "\n\n";
    // The prose ends in a space, so its two copies join into one paragraph; the blank line then
    // closes it.
    for (int p = 0; p < 3; ++p) md += prose + prose + "\n\n";
    md += "- первый пункт\n- второй пункт с `кодом`\n  - вложенный\n\n";
    md += "| запрос | мс |\n|---|--:|\n| SELECT | 12 |\n| UPDATE | 3 |\n\n";
    // The bound is the number of entries in kFences and keeps the index inside the table; change
    // both together.
    if (fence < 10) {
      md += std::string("```") + kFences[fence][0] + "\n" + kFences[fence][1] + "```\n\n";
      ++fence;
    }
  }
  return md;
}

// The baseline: parse, render and copy with cmark-gfm's own calls. The tree, the parser and the
// rendered buffer are separate allocations, and each must be freed here.
std::string CmarkAlone(const std::string& source) {
  constexpr int options = CMARK_OPT_UNSAFE | CMARK_OPT_VALIDATE_UTF8;
  cmark_parser* parser = cmark_parser_new(options);
  // The lookup by name finds only registered extensions, so main registers the core ones before
  // the first call.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, source.data(), source.size());
  cmark_node* doc = cmark_parser_finish(parser);
  // The extension list belongs to the parser, so the parser must outlive rendering and is freed
  // last.
  char* html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
  std::string out(html);
  // The buffer came from the library's default allocator and goes back to it, not to delete; out
  // already holds a copy.
  cmark_get_default_mem_allocator()->free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

// The time per call of f over kCalls calls, in milliseconds.
double CallMs(const std::function<std::size_t()>& f, std::size_t& sink) {
  // Averaging 50 calls makes the clock's own cost and resolution negligible beside one render.
  constexpr int kCalls = 50;
  const auto start = std::chrono::steady_clock::now();
  // Adding up the sizes gives the results a use, so the compiler cannot drop the calls.
  for (int i = 0; i < kCalls; ++i) sink += f();
  const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
  return d.count() / kCalls;
}

// Takes a copy because it sorts. The input must not be empty. With 21 values it returns index 10,
// the true middle; with an even count such as 4 it returns index 2, the upper of the middle two.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max turns that into one round, so Median has
  // at least one value to pick from.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  cmark_gfm_core_extensions_ensure_registered();
  const std::string source = Article();
  // Rendered once outside the timed rounds, to report the output size and count the highlighted
  // tokens.
  const std::string ours = markdown::ToHTML(source);
  const std::size_t spans = [&] {
    std::size_t n = 0;
    // Counts the opening tags of highlighted tokens; searching on from p + 1 steps past the match
    // just counted.
    for (auto p = ours.find("<span class=\"hl-"); p != std::string::npos;
         p = ours.find("<span class=\"hl-", p + 1)) {
      ++n;
    }
    return n;
  }();
  std::printf("article: %zu bytes of Markdown, %zu bytes of HTML, %zu highlighted tokens\n",
              source.size(), ours.size(), spans);

  // Rounds alternate between the two, so both see the same machine.
  std::vector<double> save, plain;
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    save.push_back(CallMs([&] { return markdown::ToHTML(source).size(); }, sink));
    plain.push_back(CallMs([&] { return CmarkAlone(source).size(); }, sink));
  }
  // Reading the sum here is what keeps it observable.
  if (sink == 0) return 1;
  const double s = Median(save), p = Median(plain);
  std::printf("save (markdown::ToHTML): %.3f ms\ncmark-gfm alone:         %.3f ms\n", s, p);
  // A save of 3 ms against 2 ms for cmark-gfm alone prints 1.50: highlighting and heading ids then
  // add half the baseline's time.
  std::printf("ratio save / cmark-gfm alone: %.2f (median of %d rounds)\n", s / p, rounds);
  return 0;
}
