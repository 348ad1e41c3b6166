// Lexing, parsing and the escaping analysis of one template.
#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/html/internal.h"

namespace html::detail {
namespace {

// Turns the source of one template into a node tree in which the printing actions carry the
// escaper for the place they appear in. ParseTemplate runs the stages in order and stops at the
// first Failure: Lexer makes items of text and tokens, Parser builds nodes from them by recursive
// descent, resolving variables to slots and names to functions, and Analyzer walks the tree with a
// Context. Parser's methods share the position in items_, the stack of visible variables and the
// nesting depth. Analyzer writes into the tree, so a template is complete only after its walk has
// succeeded.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentPart(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text is set for names alone: Ident as written, Field without its dot, Var with its "$", so a
// bare "$" is a Var whose text is "$". A Literal keeps its value in lit.
struct Token {
  enum class T { Ident, Field, Dot, Var, Literal, LParen, RParen, Pipe, Declare, Assign, Comma };
  T t;
  std::string text;
  bool attached = false;  // no space between this token and the one before
  value::Value lit;
};

// Holds either text or toks, as action tells. An action in the list has at least one token, since
// Run drops the empty ones, and ParseList relies on that when it reads toks.front().
struct Item {
  bool action = false;
  int line = 0;
  std::string text;
  std::vector<Token> toks;
};

// Lines count from 1. ParseTemplate adds the file name when it turns a Failure into an
// errors::Error.
struct Failure {
  int line;
  std::string msg;
};

// Splits the source into literal text and actions, applying the trim markers and dropping
// comments.
class Lexer {
 public:
  Lexer(std::string_view src, const Options& o) : src_(src), l_(o.left), r_(o.right) {}

  std::expected<std::vector<Item>, Failure> Run() {
    std::vector<Item> items;
    std::size_t pos = 0;
    bool trim_next = false;
    while (pos <= src_.size()) {
      const std::size_t at = src_.find(l_, pos);
      std::string_view text = src_.substr(pos, at == std::string_view::npos ? src_.npos : at - pos);
      const int text_line = line_;
      CountLines(text);
      if (trim_next) {
        while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
      }
      std::size_t p = at == std::string_view::npos ? src_.size() : at + l_.size();
      if (at != std::string_view::npos && p + 1 < src_.size() && src_[p] == '-' &&
          IsSpace(src_[p + 1])) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
        p += 2;
      }
      if (!text.empty()) items.push_back(Item{false, text_line, std::string(text), {}});
      if (at == std::string_view::npos) break;

      Item action{true, line_, {}, {}};
      auto end = LexAction(p, action.toks, trim_next);
      if (!end) return std::unexpected(end.error());
      if (!action.toks.empty()) items.push_back(std::move(action));
      pos = *end;
    }
    return items;
  }

 private:
  void CountLines(std::string_view s) {
    line_ += static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  // At p, after optional space, the closing delimiter (maybe with a trim marker)? Returns the
  // position after it.
  std::optional<std::size_t> Close(std::size_t p, bool& trim) const {
    // In "{{3 -}}" the dash follows a space and trims. In "{{3-}}" it does not, so Close finds no
    // delimiter there and the dash ends up as an unexpected character.
    const bool spaced = p > 0 && IsSpace(src_[p - 1]);
    if (src_.substr(p).starts_with(r_)) {
      trim = false;
      return p + r_.size();
    }
    if (spaced && p < src_.size() && src_[p] == '-' && src_.substr(p + 1).starts_with(r_)) {
      trim = true;
      return p + 1 + r_.size();
    }
    return std::nullopt;
  }

  std::size_t SkipSpace(std::size_t p) {
    while (p < src_.size() && IsSpace(src_[p])) {
      if (src_[p] == '\n') ++line_;
      ++p;
    }
    return p;
  }

  std::expected<std::size_t, Failure> LexAction(std::size_t p, std::vector<Token>& toks,
                                                bool& trim) {
    const int start_line = line_;
    p = SkipSpace(p);
    if (src_.substr(p).starts_with("/*")) {
      const std::size_t e = src_.find("*/", p + 2);
      if (e == std::string_view::npos)
        return std::unexpected(Failure{start_line, "unclosed comment"});
      CountLines(src_.substr(p, e - p));
      p = SkipSpace(e + 2);
      if (auto c = Close(p, trim)) return *c;
      return std::unexpected(Failure{line_, "comment ends before closing delimiter"});
    }
    std::size_t action_start = p;
    while (true) {
      const std::size_t before = p;
      p = SkipSpace(p);
      if (p >= src_.size()) return std::unexpected(Failure{start_line, "unclosed action"});
      if (auto c = Close(p, trim)) return *c;
      Token t;
      t.attached = p == before && p != action_start;
      const char c = src_[p];
      if (c == '"' || c == '`') {
        auto s = LexString(p);
        if (!s) return std::unexpected(s.error());
        t.t = Token::T::Literal;
        t.lit = value::Value(std::move(*s));
      } else if (IsDigit(c) ||
                 ((c == '-' || c == '+') && p + 1 < src_.size() && IsDigit(src_[p + 1]))) {
        auto n = LexNumber(p);
        if (!n) return std::unexpected(n.error());
        t.t = Token::T::Literal;
        t.lit = *n;
      } else if (c == '.') {
        ++p;
        if (p < src_.size() && IsIdentStart(src_[p])) {
          const std::size_t s = p;
          while (p < src_.size() && IsIdentPart(src_[p])) ++p;
          t.t = Token::T::Field;
          t.text = std::string(src_.substr(s, p - s));
        } else {
          t.t = Token::T::Dot;
        }
      } else if (c == '$') {
        const std::size_t s = p++;
        while (p < src_.size() && IsIdentPart(src_[p])) ++p;
        t.t = Token::T::Var;
        t.text = std::string(src_.substr(s, p - s));
      } else if (IsIdentStart(c)) {
        const std::size_t s = p;
        while (p < src_.size() && IsIdentPart(src_[p])) ++p;
        t.t = Token::T::Ident;
        t.text = std::string(src_.substr(s, p - s));
      } else if (c == ':' && p + 1 < src_.size() && src_[p + 1] == '=') {
        t.t = Token::T::Declare;
        p += 2;
      } else {
        switch (c) {
          case '(':
            t.t = Token::T::LParen;
            break;
          case ')':
            t.t = Token::T::RParen;
            break;
          case '|':
            t.t = Token::T::Pipe;
            break;
          case '=':
            t.t = Token::T::Assign;
            break;
          case ',':
            t.t = Token::T::Comma;
            break;
          default:
            return std::unexpected(
                Failure{line_, std::string("unexpected character '") + c + "' in action"});
        }
        ++p;
      }
      toks.push_back(std::move(t));
    }
  }

  std::expected<std::string, Failure> LexString(std::size_t& p) {
    // p is the caller's position and ends up past the closing quote. Backquoted text is copied as
    // it is and may span lines; in double quotes a newline is an error.
    const char q = src_[p++];
    std::string out;
    while (p < src_.size() && src_[p] != q) {
      char c = src_[p++];
      if (q == '`') {
        if (c == '\n') ++line_;
        out += c;
        continue;
      }
      if (c == '\n') return std::unexpected(Failure{line_, "unterminated quoted string"});
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= src_.size()) break;
      c = src_[p++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        case 'x':
        case 'u': {
          const std::size_t n = c == 'x' ? 2 : 4;
          unsigned cp = 0;
          auto [e, ec] =
              std::from_chars(src_.data() + p, src_.data() + std::min(src_.size(), p + n), cp, 16);
          if (ec != std::errc() || static_cast<std::size_t>(e - (src_.data() + p)) != n) {
            return std::unexpected(Failure{line_, "bad escape in quoted string"});
          }
          p += n;
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          return std::unexpected(Failure{line_, std::string("unknown escape \\") + c});
      }
    }
    if (p >= src_.size()) return std::unexpected(Failure{line_, "unterminated quoted string"});
    ++p;
    return out;
  }

  std::expected<value::Value, Failure> LexNumber(std::size_t& p) {
    const std::size_t s = p;
    if (src_[p] == '-' || src_[p] == '+') ++p;
    bool is_float = false;
    bool hex = src_.substr(p).starts_with("0x") || src_.substr(p).starts_with("0X");
    if (hex) p += 2;
    while (p < src_.size() && (IsIdentPart(src_[p]) || src_[p] == '.' ||
                               ((src_[p] == '-' || src_[p] == '+') && !hex &&
                                (src_[p - 1] == 'e' || src_[p - 1] == 'E')))) {
      // A hex e is a digit, so "0x1e" stays an integer, 30, while "1e3" is read as a double.
      if (!hex && (src_[p] == '.' || src_[p] == 'e' || src_[p] == 'E')) is_float = true;
      ++p;
    }
    std::string_view text = src_.substr(s, p - s);
    const bool neg = text.front() == '-';
    if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
    const auto bad = [&] {
      return std::unexpected(
          Failure{line_, "bad number syntax: " + std::string(src_.substr(s, p - s))});
    };
    if (is_float) {
      double d = 0;
      auto [e, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec != std::errc() || e != text.data() + text.size()) return bad();
      return value::Value(neg ? -d : d);
    }
    if (hex) text.remove_prefix(2);
    std::int64_t i = 0;
    auto [e, ec] = std::from_chars(text.data(), text.data() + text.size(), i, hex ? 16 : 10);
    if (ec != std::errc() || e != text.data() + text.size() || text.empty()) return bad();
    return value::Value(neg ? -i : i);
  }

  std::string_view src_;
  std::string_view l_;
  std::string_view r_;
  int line_ = 1;
};

// A plain scan, as the table is short. None tells ResolveCall to look the name up among the
// registered functions.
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
    default:
      return {2, 2};
  }
}

// Recursive descent over the items: ParseList handles sequences, ParseControl calls it back for
// block bodies, and ParsePipe down to ParseOperand read the tokens of one action. A Parser is good
// for one Run, which moves the text out of items_.
class Parser {
 public:
  Parser(std::vector<Item> items, const FuncTable& funcs)
      : items_(std::move(items)), funcs_(funcs) {}

  // What ended a ParseList. The caller decides whether it fits: Run accepts Eof alone, while
  // ParseControl needs End, with at most one Else before it.
  enum class Stop { Eof, End, Else };

  std::expected<Template, Failure> Run() {
    Template t;
    auto stop = ParseList(t.root);
    if (!stop) return std::unexpected(stop.error());
    if (*stop != Stop::Eof)
      return std::unexpected(Failure{
          line_, std::string("unexpected {{") + (*stop == Stop::End ? "end" : "else") + "}}"});
    // Slot numbers are not reused after a block closes, so this is the total for the whole
    // template, slot 0 for "$" included. A template declaring two variables gets 3.
    t.slots = slots_;
    return t;
  }

 private:
  // A read position over tokens it does not own; the vector must outlive it. Peek gives nullptr
  // past the end, so lookahead such as c.Peek(3) needs no bounds check of its own.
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
    while (pos_ < items_.size()) {
      // The item is consumed before it is looked at, so the end or else that stops this list is
      // not seen again by the caller. line_ follows along for Fail.
      Item& item = items_[pos_++];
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
        const std::string& kw = first.text;
        if (kw == "end") {
          if (item.toks.size() != 1) return std::unexpected(Fail("unexpected tokens after end"));
          return Stop::End;
        }
        if (kw == "else") {
          // Stop carries no data, so the tokens after else wait here for ParseControl, which must
          // take them before parsing another list.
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
      // Allows one declaration. A variable declared by a plain action stays visible until the
      // enclosing branch ends, or to the end of the template at top level.
      auto p = ParsePipe(c, 1);
      if (!p) return std::unexpected(p.error());
      if (!c.Done()) return std::unexpected(Fail("unexpected token in action"));
      n.pipe = std::move(*p);
      // has_embed is true wherever the embed sits, in an argument or in parentheses; direct_embed
      // only when the embed call is the entire action.
      n.has_embed = HasEmbed(n.pipe.expr);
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

  // Adds one level for the life of a scope and takes it back on early returns too. It holds a
  // reference to the counter, and copying is off because a copy would take the level back twice.
  struct Nest {
    int& depth;
    explicit Nest(int& d) : depth(++d) {}
    ~Nest() { --depth; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
  };

  std::expected<Node, Failure> ParseControl(const std::string& kw, const std::vector<Token>& toks) {
    // Blocks and pipeline stages draw on one count: a block at depth 200 still passes here, but
    // the first stage of its pipeline makes 201 and fails, so 199 nested blocks are the most that
    // parse.
    const Nest nest(depth_);
    if (depth_ > kMaxNesting) return std::unexpected(Fail(kTooDeep));
    Node n;
    n.kind = kw == "if" ? Node::Kind::If : kw == "range" ? Node::Kind::Range : Node::Kind::With;
    n.line = line_;
    if (toks.empty()) return std::unexpected(Fail("missing value for " + kw));
    // Variables of the pipeline sit between scope and body_scope, so they are visible in the body
    // and the else branch, while those declared in the body are gone before the else branch is
    // read.
    const std::size_t scope = vars_.size();
    Cursor c{&toks};
    auto p = ParsePipe(c, n.kind == Node::Kind::Range ? 2 : 1);
    if (!p) return std::unexpected(p.error());
    if (!c.Done()) return std::unexpected(Fail("unexpected token in " + kw));
    n.pipe = std::move(*p);
    if (HasEmbed(n.pipe.expr)) return std::unexpected(Fail("embed used as a condition"));
    const std::size_t body_scope = vars_.size();
    auto stop = ParseList(n.body);
    if (!stop) return std::unexpected(stop.error());
    vars_.resize(body_scope);
    if (*stop == Stop::Eof)
      return std::unexpected(Fail("unexpected EOF: {{" + kw + "}} not closed"));
    if (*stop == Stop::Else) {
      // Moved out first, since parsing a nested block may overwrite else_toks_.
      std::vector<Token> et = std::move(else_toks_);
      if (!et.empty()) {
        // else if / else with: a nested block that shares this block's {{end}}.
        if (et.front().t != Token::T::Ident ||
            (et.front().text != "if" && et.front().text != "with") || n.kind == Node::Kind::Range) {
          return std::unexpected(Fail("unexpected tokens after else"));
        }
        // Copied because the erase below overwrites the token it would refer to.
        const std::string nested = et.front().text;
        et.erase(et.begin());
        // The inner call reads up to the shared {{end}}, so this block is finished when it
        // returns. The outer Nest is still alive, so a long else-if chain uses up depth like
        // nested blocks.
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
    vars_.resize(scope);
    return n;
  }

  std::expected<Node, Failure> ParseTemplateCall(const std::vector<Token>& toks) {
    Node n;
    n.kind = Node::Kind::Template;
    n.line = line_;
    // toks[0] is the word template itself. AsString is tested because a number is a Literal too.
    if (toks.size() < 2 || toks[1].t != Token::T::Literal || !toks[1].lit.AsString()) {
      return std::unexpected(Fail("template name must be a quoted string"));
    }
    n.text = *toks[1].lit.AsString();
    if (toks.size() > 2) {
      std::vector<Token> rest(toks.begin() + 2, toks.end());
      Cursor c{&rest};
      auto p = ParsePipe(c, 0);
      if (!p) return std::unexpected(p.error());
      if (!c.Done()) return std::unexpected(Fail("unexpected token in template"));
      if (HasEmbed(p->expr)) return std::unexpected(Fail("embed used as a template argument"));
      n.pipe = std::move(*p);
      n.has_pipe = true;
    }
    return n;
  }

  // Searches from the innermost declaration outward, so a redeclared name hides the earlier one
  // until its block ends. "$" is not in vars_; it is slot 0.
  std::optional<int> Lookup(std::string_view name) const {
    if (name == "$") return 0;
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
      // The declaration is recognized by looking ahead without moving c, so a pipeline that merely
      // starts with a variable, as in "$x | len", is left for ParseCommands.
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
    // The expression is parsed before the names are declared, so in "$x := $x" the right side is
    // the earlier $x, and without one it is undefined.
    auto e = ParseCommands(c);
    if (!e) return std::unexpected(e.error());
    pipe.expr = std::move(*e);
    for (const std::string& name : declared) {
      if (name == "$") return std::unexpected(Fail("cannot assign to $"));
      if (pipe.assign) {
        // Assignment adds nothing to vars_ and records the slot it finds, so one made inside a
        // block refers to the variable declared outside it.
        auto slot = Lookup(name);
        if (!slot) return std::unexpected(Fail("undefined variable: " + name));
        pipe.decl.push_back(*slot);
      } else {
        vars_.emplace_back(name, slots_);
        pipe.decl.push_back(slots_++);
      }
    }
    return pipe;
  }

  // Folds the stages from the left, passing the finished expression as the last argument of the
  // next command: ".X | f 1 | g" becomes g(f(1, .X)). Stops at the first token that is no pipe and
  // leaves it to the caller.
  std::expected<Expr, Failure> ParseCommands(Cursor& c) {
    std::optional<Expr> acc;
    // Every stage nests the ones before it, so stages spend the same depth as blocks.
    const int outer = depth_;
    // The depth grows once per stage, so a single decrement would not undo it; the saved value is
    // put back on errors too.
    struct Restore {
      int& depth;
      int value;
      ~Restore() { depth = value; }
    } restore{depth_, outer};
    while (true) {
      if (++depth_ > kMaxNesting) return std::unexpected(Fail(kTooDeep));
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

  // Names are tried in a fixed order: layout function, built-ins, registered functions, so a
  // built-in wins over a registered function of the same name. An unknown name fails here, at
  // parse time. The arguments are filled in by the caller.
  std::expected<Expr, Failure> ResolveCall(const std::string& name) const {
    Expr e;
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

  // Must run after the piped value has been appended, since that counts as an argument: "1 | eq
  // .X" has two. The count is checked for built-ins and the embed only.
  std::expected<void, Failure> CheckArity(const Expr& e) const {
    const int n = static_cast<int>(e.args.size());
    if (e.kind == Expr::Kind::Embed) {
      if (n != 0) return std::unexpected(Fail(e.name + " takes no arguments"));
      return {};
    }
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
    // true, false and nil are lexed as identifiers but are values, so they go through the operand
    // path at the end.
    if (t->t == Token::T::Ident && !IsKeywordLiteral(t->text)) {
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
      // Arguments run up to a pipe, a closing paren or the end of the tokens, and each is a single
      // operand; a call with arguments of its own needs parentheses.
      while (c.Peek() && c.Peek()->t != Token::T::Pipe && c.Peek()->t != Token::T::RParen) {
        auto arg = ParseOperand(c);
        if (!arg) return std::unexpected(arg.error());
        e->args.push_back(std::move(*arg));
      }
      // The piped value comes last: ".Key | index .Map" gives index the arguments .Map and .Key.
      if (piped) e->args.push_back(std::move(*piped));
      if (auto ok = CheckArity(*e); !ok) return std::unexpected(ok.error());
      return std::move(*e);
    }
    if (piped) return std::unexpected(Fail("non-function in pipeline"));
    auto op = ParseOperand(c);
    if (!op) return std::unexpected(op.error());
    return Finish(c, std::move(*op));
  }

  // Only functions take arguments, so ".X .Y" is stopped here at .Y.
  std::expected<Expr, Failure> Finish(Cursor& c, Expr e) {
    if (c.Peek() && c.Peek()->t != Token::T::Pipe && c.Peek()->t != Token::T::RParen) {
      return std::unexpected(Fail("can't give argument to non-function"));
    }
    return e;
  }

  static bool IsKeywordLiteral(std::string_view s) {
    return s == "true" || s == "false" || s == "nil";
  }

  // Takes only attached fields. "$x.A.B" collects A and B, but in "f $x .A" the field stays behind
  // as the second argument of f.
  void Fields(Cursor& c, Expr& e) {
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
        // A pair of parentheses costs two levels, this one and the stage inside, so "((.X))" at
        // top level reaches depth 5.
        const Nest nest(depth_);
        if (depth_ > kMaxNesting) return std::unexpected(Fail(kTooDeep));
        ++c.i;
        auto inner = ParseCommands(c);
        if (!inner) return std::unexpected(inner.error());
        if (!c.Peek() || c.Peek()->t != Token::T::RParen)
          return std::unexpected(Fail("unclosed left paren"));
        ++c.i;
        // Paren wraps the result so that the fields after it, as in "(f 1).Name", apply to the
        // value of the whole inner pipeline.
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
        // No arguments have been added, and each built-in needs at least one, so the bare name of
        // a built-in is an error as an argument: "eq len 1" fails, "eq (len .X) 1" parses.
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
  // Held by reference: the table must outlive the Parser.
  const FuncTable& funcs_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> else_toks_;
  // Visible variables with their slots, innermost last; ParseControl cuts the vector back when a
  // branch or block ends.
  std::vector<std::pair<std::string, int>> vars_;
  // Starts at 1 because slot 0 belongs to "$".
  int slots_ = 1;
  int depth_ = 0;
};

// ---- Escaping analysis ------------------------------------------------------------------------

class Analyzer {
 public:
  // The first failure is kept. Once it is set, the contexts returned mean nothing, and callers
  // must check it before using them.
  std::optional<Failure> failure;

  // Threads the context through the nodes: where one ends, the next begins. An empty list returns
  // c unchanged.
  Context List(NodeList& nodes, Context c) {
    for (Node& n : nodes) {
      if (failure) return c;
      c = One(n, c);
    }
    return c;
  }

 private:
  void Fail(int line, std::string msg) {
    if (!failure) failure = Failure{line, std::move(msg)};
  }

  Context One(Node& n, Context c) {
    switch (n.kind) {
      case Node::Kind::Text: {
        auto next = Advance(c, n.text);
        if (!next) {
          Fail(n.line, next.error());
          return c;
        }
        return *next;
      }
      case Node::Kind::Action:
        return Action(n, c);
      case Node::Kind::If:
      case Node::Kind::With: {
        // Both branches start from c. Without an else, alt is empty and b equals c, so the body
        // has to end in a context that joins with the one before the block.
        const Context a = List(n.body, c);
        const Context b = List(n.alt, c);
        if (failure) return c;
        auto j = Join(a, b);
        if (!j) {
          Fail(n.line, std::string("{{") + (n.kind == Node::Kind::If ? "if" : "with") +
                           "}} branches end in different contexts: " + Describe(a) + ", " +
                           Describe(b));
          return c;
        }
        return *j;
      }
      case Node::Kind::Range: {
        // The body runs after itself: its end must agree with its start.
        Context start = c;
        Context end = List(n.body, start);
        if (failure) return c;
        if (end != start) {
          // The first pass chose escapers for the context before the loop. As the body ends
          // elsewhere, a second pass from the joined context replaces them with ones that fit
          // later rounds too.
          auto j = Join(start, end);
          if (!j) {
            Fail(n.line, "{{range}} body ends in a different context: " + Describe(end));
            return c;
          }
          start = *j;
          end = List(n.body, start);
          if (failure) return c;
          auto j2 = Join(start, end);
          // The joined start has to be stable: one more round may not move it. There is no third
          // pass, so a body that keeps shifting is refused.
          if (!j2 || *j2 != start) {
            Fail(n.line, "{{range}} body ends in a different context: " + Describe(end));
            return c;
          }
        }
        const Context other = List(n.alt, c);
        if (failure) return c;
        auto j = Join(start, other);
        if (!j) {
          Fail(n.line, "{{range}} branches end in different contexts: " + Describe(start) + ", " +
                           Describe(other));
          return c;
        }
        return *j;
      }
      case Node::Kind::Template:
        if (c.state != State::Text) {
          Fail(n.line,
               "{{template \"" + n.text + "\"}} appears " + Describe(c) + ", outside HTML text");
        }
        // ParseTemplate starts a template from Context{} and accepts it only if it ends in Text,
        // so the text after the call goes on from Context{}.
        return Context{};
    }
    return c;
  }

  Context Action(Node& n, Context c) {
    if (!n.pipe.decl.empty()) return c;  // declarations print nothing
    // From here on the nudged context is used, both to choose the escaper and as the context
    // passed on.
    c = Nudge(c);
    if (n.has_embed && c.state != State::Text) {
      Fail(n.line, "embed appears " + Describe(c) + ", outside HTML text");
      return c;
    }
    Escaper e;
    e.delim = c.delim;
    switch (c.state) {
      case State::Text:
        e.esc = Esc::Text;
        break;
      case State::RcData:
        e.esc = Esc::RcData;
        break;
      case State::HtmlCmt:
      case State::JsLineCmt:
      case State::JsBlockCmt:
      case State::CssCmt:
        e.esc = Esc::Elide;
        break;
      case State::AttrName:
        e.esc = Esc::AttrName;
        break;
      case State::Attr:
        e.esc = Esc::Attr;
        break;
      case State::Url:
        // The escaper depends on which part of the URL the text before the action has reached.
        // Unknown is refused because no single choice would fit.
        switch (c.url) {
          case UrlPart::None:
            e.esc = Esc::UrlFilter;
            break;
          case UrlPart::PreQuery:
            e.esc = Esc::UrlNorm;
            break;
          case UrlPart::QueryOrFrag:
            e.esc = Esc::UrlQuery;
            break;
          case UrlPart::Unknown:
            Fail(n.line, "action appears in an ambiguous context within a URL");
            return c;
        }
        break;
      case State::Js:
        e.esc = Esc::JsVal;
        // Decides how a slash after the action is read: in "{{.X}} / 2" it is a division, not the
        // start of a regular expression.
        c.js = JsCtx::DivOp;  // a value is followed by an operator
        break;
      case State::JsDqStr:
      case State::JsSqStr:
      case State::JsTmplLit:
        e.esc = Esc::JsStr;
        break;
      case State::JsRegexp:
        e.esc = Esc::JsRegexp;
        break;
      case State::Css:
        e.esc = Esc::CssVal;
        break;
      case State::CssDqStr:
      case State::CssSqStr:
        e.esc = Esc::CssStr;
        break;
      default:
        // States without a case above are refused, so an action in a newly added state fails until
        // an escaper is chosen for it.
        Fail(n.line, "action appears " + Describe(c));
        return c;
    }
    n.esc = e;
    return c;
  }
};

}  // namespace

std::expected<Template, errors::Error> ParseTemplate(std::string_view name, std::string_view file,
                                                     std::string_view src, const Options& opts,
                                                     const FuncTable& funcs) {
  const auto fail = [&](const Failure& f) {
    return std::unexpected(errors::New("template: " + std::string(file) + ":" +
                                       std::to_string(f.line) + ": " + f.msg));
  };
  auto items = Lexer(src, opts).Run();
  if (!items) return fail(items.error());
  Parser parser(std::move(*items), funcs);
  auto t = parser.Run();
  if (!t) return fail(t.error());
  Analyzer a;
  const Context end = a.List(t->root, Context{});
  if (a.failure) return fail(*a.failure);
  // Callers of this template rely on this ending, see the Template case in Analyzer. The mismatch
  // shows only at the end, so the last line is reported: "a\nb" has one newline and gives 2.
  if (end.state != State::Text) {
    const int last = 1 + static_cast<int>(std::count(src.begin(), src.end(), '\n'));
    return fail(Failure{last, "template ends " + Describe(end) + ", not in HTML text"});
  }
  t->name = std::string(name);
  t->file = std::string(file);
  std::size_t size = 0;
  const std::function<void(const NodeList&)> measure = [&](const NodeList& l) {
    for (const Node& n : l) {
      size += n.text.size();
      measure(n.body);
    }
  };
  measure(t->root);
  t->text_size = size;
  return std::move(*t);
}

}  // namespace html::detail
