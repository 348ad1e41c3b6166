// The syntax tree of a template, as the parser builds it and the escaping analysis completes
// it (each action's escaper). Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/html/escape.h"
#include "platform/html/html.h"
#include "platform/value/value.h"

namespace html::detail {

// Why a template does not load, and at which line of its source. Every stage of loading (lexer,
// parser, escaping analysis) reports this.
struct Failure {
  int line;
  std::string msg;
};

enum class Builtin : std::uint8_t {
  None,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Not,
  Len,
  Index,
};

struct Expr {
  enum class Kind : std::uint8_t { Dot, Var, Literal, Call, Embed, Paren };
  Kind kind = Kind::Dot;
  Builtin builtin = Builtin::None;
  int slot = 0;   // Var
  int func = -1;  // Call of a registered function
  value::Value literal;
  std::string name;                 // Call: function name; Var: variable name (messages)
  std::vector<Expr> args;           // Call: arguments; Paren: the inner pipeline
  std::vector<std::string> fields;  // field chain applied to the result
};

struct Pipe {
  Expr expr;
  std::vector<int> decl;  // variables declared or assigned (range: index and element)
  bool assign = false;    // "=" rather than ":="
};

struct Node;
using NodeList = std::vector<Node>;

struct Node {
  enum class Kind : std::uint8_t { Text, Action, If, Range, With, Template };
  Kind kind = Kind::Text;
  bool has_pipe = false;      // Template: an argument pipeline is given
  bool has_embed = false;     // Action: calls the layout function somewhere
  bool direct_embed = false;  // Action: is exactly the layout function call
  int line = 0;
  std::string text;  // Text: literal bytes; Template: the included name
  Pipe pipe;
  Escaper esc;  // Action: set by the escaping analysis
  NodeList body;
  NodeList alt;  // else branch
};

struct Template {
  std::string name;
  std::string file;
  NodeList root;
  int slots = 1;  // slot 0 is "$"
  std::size_t text_size = 0;
};

// The functions a template may call, by name, and the name of the layout function.
struct FuncTable {
  std::vector<Function> funcs;
  std::map<std::string, int, std::less<>> index;
  std::string layout_func;
};

}  // namespace html::detail
