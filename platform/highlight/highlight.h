// Syntax highlighting of source code into HTML text for a fixed set of languages, by a small
// lexer of our own: one pass over the code, no backtracking, no outside process or file.
//
//   if (auto html = highlight::Highlight("cpp", code)) out += *html;  // else: not a language we
//   know
//
// The result goes inside <pre><code>: every character of the code is kept and written escaped
// (as html::EscapeText writes text), and tokens are wrapped in <span class="hl-KIND"> with KIND one
// of
//
//   keyword type string number comment meta literal attr tag var ins del
//
// (meta: preprocessor lines, decorators, shebangs, diff hunk heads; literal: true, null and the
// like, entities in markup; attr: keys, properties and markup attribute names; var: shell
// variables; ins and del: added and removed diff lines). The theme colours these classes.
//
// Languages, by their names and aliases (letter case ignored): c, cpp (c++ cc cxx h hpp), go
// (golang), python (py), javascript (js jsx mjs), typescript (ts tsx), java, rust (rs), bash (sh
// shell zsh console), sql (mysql mariadb), json, yaml (yml), toml (ini), css, html (xml svg),
// diff (patch).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace highlight {

struct Language;

// The language named by a fence's info word, or nullptr when it is none we know.
const Language* Find(std::string_view name);

// The canonical name of a language ("cpp" for "C++"), used in class="language-NAME".
std::string_view Name(const Language& lang);

// code highlighted as lang, as HTML text.
std::string Render(const Language& lang, std::string_view code);

// code highlighted as the language called name; nullopt when no language has that name.
std::optional<std::string> Highlight(std::string_view name, std::string_view code);

}  // namespace highlight
