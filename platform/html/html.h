// HTML templates with contextual escaping.
//
// Syntax (delimiters configurable, "{{" and "}}" by default):
//   {{.key}} {{.article.Title}} {{.}} {{$}} {{$x.Field}}     values; a missing map key is null
//   {{if p}}..{{else if p}}..{{else}}..{{end}}                  also {{else with p}}
//   {{range $i, $a := p}}..{{else}}..{{end}}                    lists (index, element) and maps
//                                                               (key, value, in key order)
//   {{with p}}..{{else}}..{{end}}                               dot becomes p when p is true
//   {{template "name" p}}                                       include another template
//   {{$x := p}} {{$x = p}}                                      variables, scoped to their block
//   {{f a (g b) | h}}                                           calls and pipelines
//   {{- x -}} trims the whitespace around the action; {{/* comment */}}
// Built-ins: eq ne lt le gt ge and or not len index. "embed" (the name is configurable) stands
// in a layout for the page rendered inside it.
//
// Escaping is decided when a template is parsed: the literal HTML around each action fixes its
// context (text, RCDATA, attribute value, URL, JavaScript, CSS, comment) and so its escaper.
// Only value::Html is written unchanged, and only in HTML text. Branches must end in the same
// context; {{template}} and embed stand in HTML text only, and every template starts and ends in
// HTML text, so any template can be included in or embedded by any other.
//
// An Engine is filled once (functions first, then templates) and then rendered from any number
// of threads at once: rendering reads the engine and writes only its own output.
//
// EscapeText is the engine's escaper of HTML text, for the markup a program builds outside
// templates.
//
// Inside, in the order a template passes through them: lexer.h (text and the tokens of
// actions), parser.h (the syntax tree of tree.h), analysis.h (the escaping analysis, over the
// contexts of context.h and their transition table in transition.cpp) and escape.h (the
// escapers); engine.cpp loads and renders.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/value/value.h"

namespace html {

// The arguments of a template function. A position beyond size() reads as null.
class Args {
 public:
  Args(const value::Value* const* items, std::size_t n) : items_(items), n_(n) {}
  [[nodiscard]] std::size_t size() const { return n_; }
  [[nodiscard]] const value::Value& operator[](std::size_t i) const;

 private:
  const value::Value* const* items_;
  std::size_t n_;
};

// A template function. An error fails the render that called it.
using Function = std::function<errors::Result<value::Value>(const Args&)>;

struct Options {
  std::string left = "{{";
  std::string right = "}}";
  std::string layout_func = "embed";
};

class Engine {
 public:
  explicit Engine(Options opts = {});
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;

  // Registers a function under name. Templates that call it must be parsed afterwards.
  void AddFunc(std::string name, Function fn);

  // Parses src as the template name (replacing one of that name). file labels messages and
  // defaults to name.
  errors::Result<> Parse(std::string_view name, std::string_view src, std::string_view file = {});

  // Parses every file below dir whose name ends in ext, at any depth, in lexical order; a file
  // a/b.html becomes the template "a/b". The first failure ends the walk; the templates parsed
  // before it stay.
  errors::Result<> LoadDir(const std::filesystem::path& dir, std::string_view ext = ".html");

  [[nodiscard]] bool Has(std::string_view name) const;

  // Renders the template name with data, inside layout when one is named. The output is
  // appended to out only on success; on failure out is left as it was.
  errors::Result<> Render(std::string& out, std::string_view name, const value::Value& data,
                          std::string_view layout = {}) const;
  errors::Result<> Render(std::string& out, std::string_view name, const value::Map& data,
                          std::string_view layout = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// text as HTML text, exactly as the engine writes a string there: &, <, >, " and ' become
// character references and NUL becomes U+FFFD. The result is also safe in a quoted attribute
// value.
std::string EscapeText(std::string_view text);

}  // namespace html
