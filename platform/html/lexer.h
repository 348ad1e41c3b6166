// The lexer: a template's source split into literal text and the tokens of its actions.
// Internal to the engine.
//
// Trim markers ("{{- " and " -}}") are applied to the text around them here, and comments
// ("{{/* ... */}}") dropped, so the parser sees neither.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/html.h"
#include "platform/html/tree.h"
#include "platform/value/value.h"

namespace html::detail {

struct Token {
  enum class T { Ident, Field, Dot, Var, Literal, LParen, RParen, Pipe, Declare, Assign, Comma };
  T t;
  std::string text;       // Ident, Field (without the dot), Var (with the "$")
  bool attached = false;  // no space between this token and the one before
  value::Value lit;       // Literal
};

// A run of literal text, or one action (never empty) with its tokens.
struct Item {
  bool action = false;
  int line = 0;
  std::string text;
  std::vector<Token> toks;
};

// The items of src, with opts' delimiters.
std::expected<std::vector<Item>, Failure> Lex(std::string_view src, const Options& opts);

}  // namespace html::detail
