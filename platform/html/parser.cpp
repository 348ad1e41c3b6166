// The parser: blocks, pipelines, calls and the names they use.
#include "platform/html/parser.h"

#include <algorithm>
#include <optional>

namespace html::detail {
namespace {

// Turns the lexer's items into a Template by recursive descent, resolving names and counting
// built-in arguments on the way. Run calls ParseList, which hands blocks to ParseControl, and that
// calls ParseList again for the body and the else branch. ParsePipe, ParseCommands, ParseCommand
// and ParseOperand read one action's tokens through a shared Cursor, each leaving it at the first
// token it does not take. The item position, variable scope, slot counter and nesting depth are
// members shared by the whole recursion. The first Failure is passed straight up and ends the
// parse.
Builtin BuiltinOf(std::string_view n) {
  static constexpr std::pair<std::string_view, Builtin> kTable[] = {
      {"eq", Builtin::Eq},   {"ne", Builtin::Ne},   {"lt", Builtin::Lt},      {"le", Builtin::Le},
      {"gt", Builtin::Gt},   {"ge", Builtin::Ge},   {"and", Builtin::And},    {"or", Builtin::Or},
      {"not", Builtin::Not}, {"len", Builtin::Len}, {"index", Builtin::Index}};
  for (const auto& [name, b] : kTable) {
    if (name == n) return b;
  }
  return Builtin::None;
}

// Allowed argument counts of a built-in: [min, max], max < 0 for no limit.
std::pair<int, int> Arity(Builtin b) {
  switch (b) {
    // Equality takes extra operands: three pass, while one fails the minimum of 2.
    case Builtin::Eq:
      return {2, -1};
    case Builtin::And:
    case Builtin::Or:
      return {1, -1};
    case Builtin::Not:
    case Builtin::Len:
      return {1, 1};
    case Builtin::Index:
      return {1, -1};
    // Covers ne, lt, le, gt and ge, which take exactly two. Builtin::None would land here too, but
    // CheckArity returns before asking.
    default:
      return {2, 2};
  }
}

// Good for one run: parsing moves text out of items_ and nothing rewinds pos_.
class Parser {
 public:
  Parser(std::vector<Item> items, const FuncTable& funcs)
      : items_(std::move(items)), funcs_(funcs) {}

  // What ended a list. ParseList does not judge it: Run accepts only Eof, while ParseControl needs
  // End, or an Else it has not yet had.
  enum class Stop { Eof, End, Else };

  std::expected<Template, Failure> Run() {
    Template t;
    auto stop = ParseList(t.root);
    if (!stop) return std::unexpected(stop.error());
    if (*stop != Stop::Eof)
      return std::unexpected(Failure{
          line_, std::string("unexpected {{") + (*stop == Stop::End ? "end" : "else") + "}}"});
    // One more than the highest slot given out: two declarations take slots 1 and 2, so this is 3
    // with slot 0 included.
    t.slots = slots_;
    return t;
  }

 private:
  // A read position over borrowed tokens; the vector must outlive the cursor and stay unchanged.
  // Peek gives null past the end, so callers test it before looking at the token.
  struct Cursor {
    const std::vector<Token>* toks;
    std::size_t i = 0;
    [[nodiscard]] bool Done() const { return i >= toks->size(); }
    [[nodiscard]] const Token* Peek(std::size_t k = 0) const {
      return i + k < toks->size() ? &(*toks)[i + k] : nullptr;
    }
  };

  Failure Fail(std::string_view msg) const { return Failure{line_, std::string(msg)}; }

  // Parses nodes until {{end}}, {{else}} or the end of the source. After Else, else_toks_ holds
  // the tokens that follow "else".
  std::expected<Stop, Failure> ParseList(NodeList& out) {
    // pos_ is shared with nested calls: when ParseControl returns, the inner block's items and its
    // {{end}} are already consumed and the loop goes on after them.
    while (pos_ < items_.size()) {
      Item& item = items_[pos_++];
      // Set before anything can fail, because Fail reports this line.
      line_ = item.line;
      if (!item.action) {
        Node n;
        n.kind = Node::Kind::Text;
        n.line = item.line;
        n.text = std::move(item.text);
        out.push_back(std::move(n));
        continue;
      }
      const Token& first = item.toks.front();
      if (first.t == Token::T::Ident) {
        // Refers into items_, which does not grow during the parse, so ParseControl can still use
        // the keyword in messages after it has parsed the nested lists.
        const std::string& kw = first.text;
        if (kw == "end") {
          if (item.toks.size() != 1) return std::unexpected(Fail("unexpected tokens after end"));
          return Stop::End;
        }
        if (kw == "else") {
          else_toks_.assign(item.toks.begin() + 1, item.toks.end());
          return Stop::Else;
        }
        if (kw == "if" || kw == "range" || kw == "with") {
          std::vector<Token> rest(item.toks.begin() + 1, item.toks.end());
          auto n = ParseControl(kw, rest);
          if (!n) return std::unexpected(n.error());
          out.push_back(std::move(*n));
          continue;
        }
        if (kw == "template") {
          auto n = ParseTemplateCall(item.toks);
          if (!n) return std::unexpected(n.error());
          out.push_back(std::move(*n));
          continue;
        }
        if (kw == "define" || kw == "block" || kw == "break" || kw == "continue") {
          return std::unexpected(Fail("{{" + kw + "}} is not supported"));
        }
      }
      Node n;
      n.kind = Node::Kind::Action;
      n.line = item.line;
      Cursor c{&item.toks};
      auto p = ParsePipe(c, 1);
      if (!p) return std::unexpected(p.error());
      if (!c.Done()) return std::unexpected(Fail("unexpected token in action"));
      n.pipe = std::move(*p);
      n.has_embed = HasEmbed(n.pipe.expr);
      // A layout function alone in the action sets both flags. In parentheses, the top expression
      // is a Paren and only has_embed is set.
      n.direct_embed = n.pipe.decl.empty() && n.pipe.expr.kind == Expr::Kind::Embed &&
                       n.pipe.expr.fields.empty();
      out.push_back(std::move(n));
    }
    return Stop::Eof;
  }

  static bool HasEmbed(const Expr& e) {
    if (e.kind == Expr::Kind::Embed) return true;
    return std::any_of(e.args.begin(), e.args.end(), HasEmbed);
  }

  // Blocks and parentheses nest at most this deep, so that parsing, checking and rendering
  // never run out of stack.
  static constexpr int kMaxNesting = 200;
  static constexpr std::string_view kTooDeep =
      "blocks, parentheses and pipeline stages nested too deeply";

  // Takes one level for the lifetime of a scope, so every return path gives it back, including the
  // one that finds the limit exceeded. A copy would give the level back twice, hence no copying.
  struct Nest {
    int& depth;
    explicit Nest(int& d) : depth(++d) {}
    ~Nest() { --depth; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
  };

  std::expected<Node, Failure> ParseControl(const std::string& kw, const std::vector<Token>& toks) {
    const Nest nest(depth_);
    // The pipeline's first stage takes a further level, so 199 nested blocks fit: the 200th passes
    // this check at 200, then its stage reaches 201 and fails.
    if (depth_ > kMaxNesting) return std::unexpected(Fail(kTooDeep));
    Node n;
    n.kind = kw == "if" ? Node::Kind::If : kw == "range" ? Node::Kind::Range : Node::Kind::With;
    n.line = line_;
    if (toks.empty()) return std::unexpected(Fail("missing value for " + kw));
    const std::size_t scope = vars_.size();
    Cursor c{&toks};
    auto p = ParsePipe(c, n.kind == Node::Kind::Range ? 2 : 1);
    if (!p) return std::unexpected(p.error());
    if (!c.Done()) return std::unexpected(Fail("unexpected token in " + kw));
    n.pipe = std::move(*p);
    if (HasEmbed(n.pipe.expr)) return std::unexpected(Fail("embed used as a condition"));
    // Measured after the pipeline, so variables declared in the header survive the cut after the
    // body and stay visible in the else branch, while those of the body do not. With no variables
    // before, a header $x and a body $y, vars_ goes from 2 entries to 1 here and to 0 at the end.
    const std::size_t body_scope = vars_.size();
    auto stop = ParseList(n.body);
    if (!stop) return std::unexpected(stop.error());
    vars_.resize(body_scope);
    if (*stop == Stop::Eof)
      return std::unexpected(Fail("unexpected EOF: {{" + kw + "}} not closed"));
    if (*stop == Stop::Else) {
      // Moved out before any further parsing, since a nested ParseList may fill else_toks_ again.
      std::vector<Token> et = std::move(else_toks_);
      if (!et.empty()) {
        // else if / else with: a nested block that shares this block's {{end}}.
        if (et.front().t != Token::T::Ident ||
            (et.front().text != "if" && et.front().text != "with") || n.kind == Node::Kind::Range) {
          return std::unexpected(Fail("unexpected tokens after else"));
        }
        // Copied, because the erase below shifts the next token into the place of the keyword.
        const std::string nested = et.front().text;
        et.erase(et.begin());
        // The inner call consumes the shared {{end}}, so this block must not look for one. This
        // block's level is still held, so each link of an else-if chain costs one more level of
        // nesting.
        auto inner = ParseControl(nested, et);
        if (!inner) return std::unexpected(inner.error());
        n.alt.push_back(std::move(*inner));
      } else {
        auto stop2 = ParseList(n.alt);
        if (!stop2) return std::unexpected(stop2.error());
        if (*stop2 == Stop::Eof)
          return std::unexpected(Fail("unexpected EOF: {{" + kw + "}} not closed"));
        if (*stop2 == Stop::Else) return std::unexpected(Fail("more than one {{else}}"));
      }
    }
    // Only names go out of scope; slots_ is not lowered, so a slot is not reused by a later block.
    // Error returns skip this, which does no harm as they end the parse.
    vars_.resize(scope);
    return n;
  }

  std::expected<Node, Failure> ParseTemplateCall(const std::vector<Token>& toks) {
    Node n;
    n.kind = Node::Kind::Template;
    n.line = line_;
    // toks still starts with the "template" keyword, so the name is at 1 and the optional argument
    // starts at 2.
    if (toks.size() < 2 || toks[1].t != Token::T::Literal || !toks[1].lit.AsString()) {
      return std::unexpected(Fail("template name must be a quoted string"));
    }
    n.text = *toks[1].lit.AsString();
    if (toks.size() > 2) {
      std::vector<Token> rest(toks.begin() + 2, toks.end());
      Cursor c{&rest};
      // With a limit of 0, "$x := 1" is not read as a declaration and fails as an ordinary operand
      // followed by stray tokens.
      auto p = ParsePipe(c, 0);
      if (!p) return std::unexpected(p.error());
      if (!c.Done()) return std::unexpected(Fail("unexpected token in template"));
      if (HasEmbed(p->expr)) return std::unexpected(Fail("embed used as a template argument"));
      n.pipe = std::move(*p);
      n.has_pipe = true;
    }
    return n;
  }

  std::optional<int> Lookup(std::string_view name) const {
    if (name == "$") return 0;
    // Searched from the newest entry back, so an inner declaration shadows an outer one of the
    // same name.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return std::nullopt;
  }

  // pipeline := [decl] command ("|" command)*
  std::expected<Pipe, Failure> ParsePipe(Cursor& c, int max_decl) {
    Pipe pipe;
    std::vector<std::string> declared;
    // $x := / $x = / $i, $x :=
    if (max_decl > 0 && c.Peek() && c.Peek()->t == Token::T::Var) {
      // Looks ahead without moving: the cursor skips the 2 or 4 tokens only once the whole pattern
      // matches, so a plain "$x" is left to be read as an operand.
      const Token* a = c.Peek(1);
      if (a && (a->t == Token::T::Declare || a->t == Token::T::Assign)) {
        declared.push_back(c.Peek()->text);
        pipe.assign = a->t == Token::T::Assign;
        c.i += 2;
      } else if (max_decl > 1 && a && a->t == Token::T::Comma && c.Peek(2) &&
                 c.Peek(2)->t == Token::T::Var && c.Peek(3) &&
                 (c.Peek(3)->t == Token::T::Declare || c.Peek(3)->t == Token::T::Assign)) {
        declared.push_back(c.Peek()->text);
        declared.push_back(c.Peek(2)->text);
        pipe.assign = c.Peek(3)->t == Token::T::Assign;
        c.i += 4;
      }
    }
    // Parsed before the names are declared, so in "$x := $x" the right side means the earlier $x,
    // or fails if there is none.
    auto e = ParseCommands(c);
    if (!e) return std::unexpected(e.error());
    pipe.expr = std::move(*e);
    for (const std::string& name : declared) {
      if (name == "$") return std::unexpected(Fail("cannot assign to $"));
      if (pipe.assign) {
        auto slot = Lookup(name);
        if (!slot) return std::unexpected(Fail("undefined variable: " + name));
        pipe.decl.push_back(*slot);
      } else {
        // Every declaration gets a fresh slot, even for a name already in use. The first "$i, $x
        // :=" of a template gives slots 1 and 2.
        vars_.emplace_back(name, slots_);
        pipe.decl.push_back(slots_++);
      }
    }
    return pipe;
  }

  // Folds the stages from the left: "a | f | g" becomes g(f(a)). It stops at the first token after
  // a stage that is not "|", leaving a ")" for the caller to check.
  std::expected<Expr, Failure> ParseCommands(Cursor& c) {
    std::optional<Expr> acc;
    // Every stage nests the ones before it, so stages spend the same depth as blocks.
    const int outer = depth_;
    // The loop adds a level per stage, so the old depth is put back as a whole on every way out.
    struct Restore {
      int& depth;
      int value;
      ~Restore() { depth = value; }
    } restore{depth_, outer};
    while (true) {
      if (++depth_ > kMaxNesting) return std::unexpected(Fail(kTooDeep));
      // ParseCommand moves the previous result out of acc into the new call's arguments; acc is
      // then overwritten with that call.
      auto cmd = ParseCommand(c, acc ? &*acc : nullptr);
      if (!cmd) return std::unexpected(cmd.error());
      acc = std::move(*cmd);
      if (c.Peek() && c.Peek()->t == Token::T::Pipe) {
        ++c.i;
        continue;
      }
      return std::move(*acc);
    }
  }

  std::expected<Expr, Failure> ResolveCall(const std::string& name) const {
    Expr e;
    // The order decides clashes: the layout function wins over a built-in, and a built-in over a
    // registered function of the same name. The cursor is left to the callers.
    if (name == funcs_.layout_func) {
      e.kind = Expr::Kind::Embed;
      e.name = name;
      return e;
    }
    e.kind = Expr::Kind::Call;
    e.name = name;
    e.builtin = BuiltinOf(name);
    if (e.builtin == Builtin::None) {
      auto it = funcs_.index.find(name);
      if (it == funcs_.index.end())
        return std::unexpected(Fail("function \"" + name + "\" not defined"));
      e.func = it->second;
    }
    return e;
  }

  std::expected<void, Failure> CheckArity(const Expr& e) const {
    const int n = static_cast<int>(e.args.size());
    if (e.kind == Expr::Kind::Embed) {
      if (n != 0) return std::unexpected(Fail(e.name + " takes no arguments"));
      return {};
    }
    // Calls to registered functions pass with whatever number of arguments they have.
    if (e.kind != Expr::Kind::Call || e.builtin == Builtin::None) return {};
    const auto [lo, hi] = Arity(e.builtin);
    if (n < lo || (hi >= 0 && n > hi)) {
      return std::unexpected(
          Fail("wrong number of arguments for " + e.name + ": got " + std::to_string(n)));
    }
    return {};
  }

  // command := operand | function operand*; piped is the result of the previous stage.
  std::expected<Expr, Failure> ParseCommand(Cursor& c, Expr* piped) {
    const Token* t = c.Peek();
    if (!t || t->t == Token::T::Pipe || t->t == Token::T::RParen)
      return std::unexpected(Fail("missing value"));
    if (t->t == Token::T::Ident && !IsKeywordLiteral(t->text)) {
      // Tested before the call is resolved, as the argument loop would otherwise take the field as
      // an argument. In "f .Year" the field is not attached and is indeed an argument.
      const Token* next = c.Peek(1);
      if (next && next->t == Token::T::Field && next->attached) {
        // now.Year: the result of a call without arguments, then fields.
        auto op = ParseOperand(c);
        if (!op) return std::unexpected(op.error());
        if (piped) return std::unexpected(Fail("cannot pipe into a field chain"));
        return Finish(c, std::move(*op));
      }
      auto e = ResolveCall(t->text);
      if (!e) return std::unexpected(e.error());
      ++c.i;
      while (c.Peek() && c.Peek()->t != Token::T::Pipe && c.Peek()->t != Token::T::RParen) {
        auto arg = ParseOperand(c);
        if (!arg) return std::unexpected(arg.error());
        e->args.push_back(std::move(*arg));
      }
      // The piped value goes last, so "x | f a" is f(a, x). It is added before the arity check,
      // which lets "x | len" count one argument.
      if (piped) e->args.push_back(std::move(*piped));
      if (auto ok = CheckArity(*e); !ok) return std::unexpected(ok.error());
      return std::move(*e);
    }
    // Literals, variables, fields and parentheses can only form the first stage.
    if (piped) return std::unexpected(Fail("non-function in pipeline"));
    auto op = ParseOperand(c);
    if (!op) return std::unexpected(op.error());
    return Finish(c, std::move(*op));
  }

  std::expected<Expr, Failure> Finish(Cursor& c, Expr e) {
    if (c.Peek() && c.Peek()->t != Token::T::Pipe && c.Peek()->t != Token::T::RParen) {
      return std::unexpected(Fail("can't give argument to non-function"));
    }
    return e;
  }

  static bool IsKeywordLiteral(std::string_view s) {
    return s == "true" || s == "false" || s == "nil";
  }

  void Fields(Cursor& c, Expr& e) {
    // An unattached field is left alone: it is the next operand, not part of this one.
    while (c.Peek() && c.Peek()->t == Token::T::Field && c.Peek()->attached) {
      e.fields.push_back(c.Peek()->text);
      ++c.i;
    }
  }

  std::expected<Expr, Failure> ParseOperand(Cursor& c) {
    const Token* t = c.Peek();
    if (!t) return std::unexpected(Fail("missing value"));
    Expr e;
    switch (t->t) {
      case Token::T::Field:
        e.kind = Expr::Kind::Dot;
        e.fields.push_back(t->text);
        ++c.i;
        Fields(c, e);
        return e;
      case Token::T::Dot:
        e.kind = Expr::Kind::Dot;
        ++c.i;
        return e;
      case Token::T::Var: {
        auto slot = Lookup(t->text);
        if (!slot) return std::unexpected(Fail("undefined variable: " + t->text));
        e.kind = Expr::Kind::Var;
        e.slot = *slot;
        e.name = t->text;
        ++c.i;
        Fields(c, e);
        return e;
      }
      case Token::T::Literal:
        e.kind = Expr::Kind::Literal;
        e.literal = t->lit;
        ++c.i;
        return e;
      case Token::T::LParen: {
        // Together with the stage inside, each pair of parentheses costs two levels: "(1)" as a
        // whole action reaches depth 3, for the outer stage, the parenthesis and the inner stage.
        const Nest nest(depth_);
        if (depth_ > kMaxNesting) return std::unexpected(Fail(kTooDeep));
        ++c.i;
        auto inner = ParseCommands(c);
        if (!inner) return std::unexpected(inner.error());
        if (!c.Peek() || c.Peek()->t != Token::T::RParen)
          return std::unexpected(Fail("unclosed left paren"));
        ++c.i;
        // The wrapper is kept so that fields after the ")" apply to the result of the whole inner
        // expression.
        e.kind = Expr::Kind::Paren;
        e.args.push_back(std::move(*inner));
        Fields(c, e);
        return e;
      }
      case Token::T::Ident: {
        if (t->text == "true" || t->text == "false") {
          e.kind = Expr::Kind::Literal;
          e.literal = value::Value(t->text == "true");
          ++c.i;
          return e;
        }
        if (t->text == "nil") {
          e.kind = Expr::Kind::Literal;
          ++c.i;
          return e;
        }
        // A function as an argument is called without arguments.
        auto call = ResolveCall(t->text);
        if (!call) return std::unexpected(call.error());
        // No arguments have been gathered here, so a built-in that needs some, such as len in "eq
        // len 1", fails unless it is put in parentheses with them.
        if (auto ok = CheckArity(*call); !ok) return std::unexpected(ok.error());
        ++c.i;
        if (c.Peek() && c.Peek()->t == Token::T::Field && c.Peek()->attached) {
          Expr paren;
          paren.kind = Expr::Kind::Paren;
          paren.args.push_back(std::move(*call));
          Fields(c, paren);
          return paren;
        }
        return std::move(*call);
      }
      default:
        return std::unexpected(Fail("unexpected token in operand"));
    }
  }

  std::vector<Item> items_;
  // Held by reference, so the table must outlive the parser.
  const FuncTable& funcs_;
  std::size_t pos_ = 0;
  int line_ = 1;
  // Meaningful only right after ParseList has returned Else.
  std::vector<Token> else_toks_;
  // Names in scope with their slots, innermost last. "$" is not among them; Lookup answers it
  // directly.
  std::vector<std::pair<std::string, int>> vars_;
  // The next free slot; it starts at 1 because slot 0 belongs to "$".
  int slots_ = 1;
  int depth_ = 0;
};

}  // namespace

std::expected<Template, Failure> Parse(std::vector<Item> items, const FuncTable& funcs) {
  return Parser(std::move(items), funcs).Run();
}

}  // namespace html::detail
