/*
 * Parses Markdown into a cmark-gfm tree, rewrites parts of that tree and renders it once at the
 * end. ToHTML first collects the headings and fenced blocks, then swaps fences in a known language
 * for highlighted HTML, and finally swaps each heading for its own rendering with an id added.
 * Both kinds of replacement are raw HTML blocks, which the last rendering copies through
 * unchanged. Each call has its own parser and tree.
 */
#include "platform/markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/highlight/highlight.h"
#include "platform/utf8/utf8.h"

namespace markdown {

namespace {

// CMARK_OPT_UNSAFE is needed for more than the author's own HTML: without it cmark-gfm leaves raw
// HTML out of its output, and with it the headings and highlighted code that ToHTML inserts.
constexpr int kOptions = CMARK_OPT_UNSAFE | CMARK_OPT_VALIDATE_UTF8;
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
// Rendered text comes from cmark's allocator, so it has to go back to that one rather than to
// delete.
struct TextFree {
  void operator()(char* s) const { cmark_get_default_mem_allocator()->free(s); }
};
using Parser = std::unique_ptr<cmark_parser, ParserFree>;
using Node = std::unique_ptr<cmark_node, NodeFree>;
using Text = std::unique_ptr<char, TextFree>;

Parser NewParser() {
  // Extensions must be registered before they can be found by name. A function-local static is
  // initialised once, even when several threads arrive together.
  static const bool registered = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return true;
  }();
  (void)registered;
  Parser p(cmark_parser_new(kOptions));
  for (const char* name : kExtensions) {
    // An extension that isn't found is skipped, and its syntax then stays ordinary text.
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(p.get(), ext);
    }
  }
  return p;
}

std::string Render(cmark_node* node, cmark_parser* parser) {
  // The extension list belongs to the parser, so the parser has to outlive every rendering.
  const Text html(cmark_render_html(node, kOptions, cmark_parser_get_syntax_extensions(parser)));
  return html ? std::string(html.get()) : std::string();
}

// The text of a heading: its text and code pieces, in order.
std::string PlainText(cmark_node* heading) {
  std::string out;
  cmark_iter* it = cmark_iter_new(heading);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    // Nodes with children are visited twice, on entry and on exit; looking at entries alone
    // handles each node once.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    const auto type = cmark_node_get_type(n);
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
      if (const char* lit = cmark_node_get_literal(n)) out += lit;
    } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
      out += ' ';
    }
  }
  cmark_iter_free(it);
  return out;
}

// Replaces node by a raw HTML block holding html.
void ReplaceWithHTML(cmark_node* node, const std::string& html) {
  // The old node is freed here, so the caller's pointer to it is dead afterwards. The literal is
  // copied, and html may go away.
  cmark_node* block = cmark_node_new(CMARK_NODE_HTML_BLOCK);
  cmark_node_set_literal(block, html.c_str());
  cmark_node_replace(node, block);
  cmark_node_free(node);
}

// Punctuation outside ASCII that a heading often holds and an id should not.
bool IsWidePunctuation(char32_t cp) {
  return (cp >= 0x2000 && cp <= 0x206F) ||  // general punctuation: dashes, quotes, ellipsis
         cp == 0x00A0 || cp == 0x00AB || cp == 0x00BB || cp == 0x00B7 || cp == utf8::kReplacement ||
         (cp >= 0x3000 && cp <= 0x303F);
}

// Covers ASCII and basic Cyrillic: U+042F becomes U+044F, and U+0401 becomes U+0451. Other letters
// come back unchanged.
char32_t Lower(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp >= 0x0410 && cp <= 0x042F) return cp + 0x20;  // А..Я
  if (cp >= 0x0400 && cp <= 0x040F) return cp + 0x50;  // Ѐ..Џ, Ё among them
  return cp;
}

}  // namespace

std::string HeadingID(std::string_view text) {
  std::string out;
  bool dash = false;  // a separator is pending
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, n] = utf8::Decode(text, i);
    i += n;
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                      (cp >= '0' && cp <= '9') || cp == '_' ||
                      (cp >= 0x80 && !IsWidePunctuation(cp));
    if (keep) {
      // A dash is written only once another kept character follows, so runs of separators shrink
      // to one and those at either end vanish: "  spaced   out  " gives "spaced-out". Punctuation
      // that is no separator is dropped without a dash, so "std::expected" gives "stdexpected".
      if (dash && !out.empty()) out += '-';
      dash = false;
      utf8::Append(out, Lower(cp));
    } else if (cp == ' ' || cp == '-' || cp == '\t' || cp == 0x00A0 || cp == 0x2013 ||
               cp == 0x2014) {
      dash = true;
    }
  }
  return out.empty() ? "section" : out;
}

std::string ToHTML(std::string_view source) {
  const Parser parser = NewParser();
  cmark_parser_feed(parser.get(), source.data(), source.size());
  const Node doc(cmark_parser_finish(parser.get()));

  // Nodes are collected first and replaced later, because freeing them during the walk would pull
  // them from under the iterator.
  std::vector<cmark_node*> headings;
  std::vector<cmark_node*> fences;
  cmark_iter* it = cmark_iter_new(doc.get());
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    const auto type = cmark_node_get_type(n);
    if (type == CMARK_NODE_HEADING) {
      headings.push_back(n);
    } else if (type == CMARK_NODE_CODE_BLOCK) {
      // cmark-gfm writes through every pointer it is given.
      int length = 0, offset = 0;
      char fence = 0;
      if (cmark_node_get_fenced(n, &length, &offset, &fence)) fences.push_back(n);
    }
  }
  cmark_iter_free(it);

  for (cmark_node* fence : fences) {
    const std::string_view info = cmark_node_get_fence_info(fence);
    const auto space = info.find_first_of(" \t");
    // Without a space the position is npos and substr takes the whole info string.
    const highlight::Language* lang = highlight::Find(info.substr(0, space));
    if (lang == nullptr) continue;
    std::string html = "<pre><code class=\"language-";
    html += highlight::Name(*lang);
    html += "\">";
    html += highlight::Render(*lang, cmark_node_get_literal(fence));
    html += "</code></pre>";
    ReplaceWithHTML(fence, html);
  }

  std::set<std::string, std::less<>> ids;
  for (cmark_node* heading : headings) {
    const std::string base = HeadingID(PlainText(heading));
    std::string id = base;
    // Generated ids count as taken too. Headings "Intro", "Intro", "Intro-1", "Intro" get intro,
    // intro-1, intro-1-1 and intro-2.
    for (int k = 1; ids.contains(id); ++k) id = base + "-" + std::to_string(k);
    ids.insert(id);
    std::string html = Render(heading, parser.get());
    // "<hN>" as cmark-gfm writes it: the id goes in before the ">". HeadingID keeps no ASCII
    // but letters, digits, "_" and "-", so the id needs no escaping.
    html.insert(3, " id=\"" + id + "\"");
    ReplaceWithHTML(heading, html);
  }

  return Render(doc.get(), parser.get());
}

}  // namespace markdown
