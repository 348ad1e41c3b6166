// The parser: the lexer's items as a syntax tree. Internal to the engine.
//
// Names are resolved here: variables to their frame slots (a variable lives until the end of
// the block that declares it), functions to the built-ins, the registered functions or the
// layout function; an unknown name or a wrong number of arguments to a built-in fails the
// template. Blocks, parentheses and pipeline stages nest at most a few hundred deep, so that
// parsing, analysing and rendering never run out of stack.
#pragma once

#include <expected>
#include <vector>

#include "platform/html/lexer.h"
#include "platform/html/tree.h"

namespace html::detail {

// The tree of items; escapers are left for the escaping analysis.
std::expected<Template, Failure> Parse(std::vector<Item> items, const FuncTable& funcs);

}  // namespace html::detail
