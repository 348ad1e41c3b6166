/*
 * Turns source text into HTML by wrapping recognised tokens in spans whose class tells their kind.
 * A language name is looked up in a table built on first use, and the entry found there decides
 * whether the code, markup or diff lexer runs. The lexers scan from left to right and hand
 * consecutive pieces to a shared Writer, which escapes them, so the pieces must cover the input
 * without gaps or overlaps. Malformed input is not an error: an unclosed construct either runs on
 * to the end of its line or of the code, or is left plain.
 */
#include "platform/highlight/highlight.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/ascii/ascii.h"
#include "platform/html/html.h"

namespace highlight {

namespace {

enum class Kind {
  kPlain,
  kKeyword,
  kType,
  kString,
  kNumber,
  kComment,
  kMeta,
  kLiteral,
  kAttr,
  kTag,
  kVar,
  kIns,
  kDel
};

// The switch has no default case, so compilers that warn about unhandled enumerators can point
// here when a Kind is added. The class names are what a style sheet has to match.
constexpr std::string_view ClassOf(Kind k) {
  switch (k) {
    case Kind::kPlain:
      return "";
    case Kind::kKeyword:
      return "hl-keyword";
    case Kind::kType:
      return "hl-type";
    case Kind::kString:
      return "hl-string";
    case Kind::kNumber:
      return "hl-number";
    case Kind::kComment:
      return "hl-comment";
    case Kind::kMeta:
      return "hl-meta";
    case Kind::kLiteral:
      return "hl-literal";
    case Kind::kAttr:
      return "hl-attr";
    case Kind::kTag:
      return "hl-tag";
    case Kind::kVar:
      return "hl-var";
    case Kind::kIns:
      return "hl-ins";
    case Kind::kDel:
      return "hl-del";
  }
  return "";
}

using Words = std::unordered_set<std::string_view>;

// One way of quoting text. Styles are tried in list order and the first matching opener wins, so a
// longer opener must precede a shorter one that begins it. With escapes off, a backslash is an
// ordinary character and cannot protect the closing quote.
struct Quote {
  std::string_view open;
  std::string_view close;
  bool multiline = false;
  bool escapes = true;
  // A character literal: one code point or one backslash escape, else the quote is plain text
  // (so that Rust's lifetimes stay plain).
  bool oneChar = false;
};

// The markup and diff lexers do not receive the Language, so the comment, quote and word settings
// matter for kCode alone.
enum class Lexer { kCode, kMarkup, kDiff };

}  // namespace

// One row of the language table, mostly switches and word lists for the code lexer. It holds views
// rather than copies, so its text must outlive the table, as the string literals used below do.
struct Language {
  std::string_view name;
  // Find searches this list and not name, so the name has to be repeated here. Entries must be in
  // lower case, because the requested name is lowered before the comparison.
  std::vector<std::string_view> aliases;
  Lexer lexer = Lexer::kCode;
  std::vector<std::string_view> lineComments;
  std::vector<std::pair<std::string_view, std::string_view>> blockComments;
  std::vector<Quote> quotes;
  bool hashCommentAfterSpace = false;  // "#" starts a comment only first or after a blank
  bool hashDirectives = false;         // "#" first on a line starts a directive line (C, C++)
  bool hashAttributes = false;         // "#[...]" and "#![...]" (Rust)
  bool decorators = false;             // "@name"
  bool shellVars = false;              // $name, ${...}, $1, $?
  bool sectionLines = false;           // a line starting with "[" is a section head (TOML)
  bool ignoreCase = false;             // words compared in lower case (SQL)
  bool capitalTypes = false;           // a word starting with a capital letter is a type
  char keySeparator = 0;               // a word or string right before it is a key
  std::string_view wordExtra;          // word characters besides letters, digits and "_"
  Words keywords;
  Words types;
  Words literals;
};

namespace {

// ---- the languages ----------------------------------------------------------------------------

const std::vector<Quote> kCQuotes = {{"\"", "\""}, {"'", "'", false, true, true}};

Words CKeywords() {
  return {"break",   "case",      "const",          "continue", "default",  "do",
          "else",    "enum",      "extern",         "for",      "goto",     "if",
          "inline",  "return",    "register",       "restrict", "sizeof",   "static",
          "struct",  "switch",    "typedef",        "union",    "volatile", "while",
          "_Atomic", "_Noreturn", "_Static_assert", "_Alignas", "_Alignof", "_Thread_local"};
}

Words CTypes() {
  return {"char",     "double",   "float",     "int",     "long",    "short",    "signed",
          "unsigned", "void",     "_Bool",     "bool",    "size_t",  "ssize_t",  "ptrdiff_t",
          "int8_t",   "int16_t",  "int32_t",   "int64_t", "uint8_t", "uint16_t", "uint32_t",
          "uint64_t", "intptr_t", "uintptr_t", "FILE",    "wchar_t"};
}

// Sets just what identifies a language. The other fields keep their defaults, which leave the
// optional features off and the lists empty.
Language Named(std::string_view name, std::vector<std::string_view> aliases,
               Lexer lexer = Lexer::kCode) {
  Language lang;
  lang.name = name;
  lang.aliases = std::move(aliases);
  lang.lexer = lexer;
  return lang;
}

// Find takes the first entry that has the alias, so an alias repeated in a later entry would have
// no effect there.
std::vector<Language> MakeLanguages() {
  std::vector<Language> out;

  Language c = Named("c", {"c"});
  c.lineComments = {"//"};
  c.blockComments = {{"/*", "*/"}};
  c.quotes = kCQuotes;
  c.hashDirectives = true;
  c.keywords = CKeywords();
  c.types = CTypes();
  c.literals = {"NULL", "true", "false"};
  out.push_back(c);

  // Starts as a copy of c, so comments, quotes, directives and types set above carry over, and a
  // change to them for C changes C++ too.
  Language cpp = c;
  cpp.name = "cpp";
  cpp.aliases = {"cpp", "c++", "cc", "cxx", "h", "hpp", "hh"};
  cpp.keywords = CKeywords();
  for (std::string_view w :
       {"alignas",   "alignof",       "and",         "asm",       "auto",    "catch",
        "class",     "co_await",      "co_return",   "co_yield",  "concept", "consteval",
        "constexpr", "constinit",     "const_cast",  "decltype",  "delete",  "dynamic_cast",
        "explicit",  "export",        "final",       "friend",    "import",  "module",
        "mutable",   "namespace",     "new",         "noexcept",  "not",     "operator",
        "or",        "override",      "private",     "protected", "public",  "reinterpret_cast",
        "requires",  "static_assert", "static_cast", "template",  "this",    "thread_local",
        "throw",     "try",           "typeid",      "typename",  "using",   "virtual"}) {
    cpp.keywords.insert(w);
  }
  for (std::string_view w : {"char8_t", "char16_t", "char32_t"}) cpp.types.insert(w);
  cpp.literals = {"nullptr", "NULL", "true", "false"};
  out.push_back(cpp);

  Language go = Named("go", {"go", "golang"});
  go.lineComments = {"//"};
  go.blockComments = {{"/*", "*/"}};
  // The backquoted form spans lines and has escapes off, so a raw string ending in a backslash
  // still closes at its backquote.
  go.quotes = {{"\"", "\""}, {"'", "'", false, true, true}, {"`", "`", true, false}};
  go.keywords = {"break",  "case",        "chan", "const",   "continue", "default", "defer",
                 "else",   "fallthrough", "for",  "func",    "go",       "goto",    "if",
                 "import", "interface",   "map",  "package", "range",    "return",  "select",
                 "struct", "switch",      "type", "var"};
  go.types = {"any",     "bool", "byte",  "complex64", "complex128", "error",  "float32",
              "float64", "int",  "int8",  "int16",     "int32",      "int64",  "rune",
              "string",  "uint", "uint8", "uint16",    "uint32",     "uint64", "uintptr"};
  go.literals = {"true", "false", "nil", "iota"};
  out.push_back(go);

  Language py = Named("python", {"python", "py", "python3"});
  py.lineComments = {"#"};
  // The triple quotes must come first. Otherwise the opener """ would be read as an empty string
  // "" followed by the start of another string.
  py.quotes = {{"\"\"\"", "\"\"\"", true}, {"'''", "'''", true}, {"\"", "\""}, {"'", "'"}};
  py.decorators = true;
  py.keywords = {"and",     "as",       "assert", "async",    "await", "break",  "case",
                 "class",   "continue", "def",    "del",      "elif",  "else",   "except",
                 "finally", "for",      "from",   "global",   "if",    "import", "in",
                 "is",      "lambda",   "match",  "nonlocal", "not",   "or",     "pass",
                 "raise",   "return",   "try",    "while",    "with",  "yield"};
  py.types = {"bool", "bytes",  "dict", "float", "frozenset", "int",
              "list", "object", "set",  "str",   "tuple",     "type"};
  py.literals = {"True", "False", "None"};
  out.push_back(py);

  Language js = Named("javascript", {"javascript", "js", "jsx", "mjs", "cjs"});
  js.lineComments = {"//"};
  js.blockComments = {{"/*", "*/"}};
  // A template literal becomes one string token up to its closing backquote, including the ${...}
  // parts inside it.
  js.quotes = {{"\"", "\""}, {"'", "'"}, {"`", "`", true}};
  js.keywords = {"as",     "async",    "await",      "break",   "case",   "catch",    "class",
                 "const",  "continue", "debugger",   "default", "delete", "do",       "else",
                 "export", "extends",  "finally",    "for",     "from",   "function", "if",
                 "import", "in",       "instanceof", "let",     "new",    "of",       "return",
                 "static", "super",    "switch",     "this",    "throw",  "try",      "typeof",
                 "var",    "void",     "while",      "with",    "yield"};
  js.literals = {"true", "false", "null", "undefined", "NaN", "Infinity"};
  out.push_back(js);

  // Copies js with its keywords and literals. As keywords are tested before types, "void" keeps
  // the keyword colour it has in js although it is also listed in the types below.
  Language ts = js;
  ts.name = "typescript";
  ts.aliases = {"typescript", "ts", "tsx"};
  ts.decorators = true;
  ts.capitalTypes = true;
  for (std::string_view w :
       {"abstract", "declare", "enum", "implements", "infer", "interface", "is", "keyof",
        "namespace", "private", "protected", "public", "readonly", "satisfies", "type"}) {
    ts.keywords.insert(w);
  }
  ts.types = {"any",    "bigint", "boolean", "never",   "number",
              "object", "string", "symbol",  "unknown", "void"};
  out.push_back(ts);

  Language java = Named("java", {"java"});
  java.lineComments = {"//"};
  java.blockComments = {{"/*", "*/"}};
  java.quotes = {{"\"\"\"", "\"\"\"", true}, {"\"", "\""}, {"'", "'", false, true, true}};
  java.decorators = true;
  java.capitalTypes = true;
  java.keywords = {"abstract",     "assert",   "break",      "case",      "catch",     "class",
                   "const",        "continue", "default",    "do",        "else",      "enum",
                   "extends",      "final",    "finally",    "for",       "goto",      "if",
                   "implements",   "import",   "instanceof", "interface", "native",    "new",
                   "package",      "permits",  "private",    "protected", "public",    "record",
                   "return",       "sealed",   "static",     "strictfp",  "super",     "switch",
                   "synchronized", "this",     "throw",      "throws",    "transient", "try",
                   "var",          "volatile", "while",      "yield"};
  java.types = {"boolean", "byte", "char", "double", "float", "int", "long", "short", "void"};
  java.literals = {"true", "false", "null"};
  out.push_back(java);

  Language rust = Named("rust", {"rust", "rs"});
  rust.lineComments = {"//"};
  rust.blockComments = {{"/*", "*/"}};
  rust.quotes = {{"\"", "\"", true}, {"'", "'", false, true, true}};
  rust.hashAttributes = true;
  rust.capitalTypes = true;
  rust.keywords = {"as",    "async", "await", "break",  "const", "continue", "crate",
                   "dyn",   "else",  "enum",  "extern", "fn",    "for",      "if",
                   "impl",  "in",    "let",   "loop",   "match", "mod",      "move",
                   "mut",   "pub",   "ref",   "return", "self",  "static",   "struct",
                   "super", "trait", "type",  "unsafe", "use",   "where",    "while"};
  rust.types = {"bool",  "char", "f32", "f64", "i8",  "i16", "i32",  "i64",  "i128",
                "isize", "str",  "u8",  "u16", "u32", "u64", "u128", "usize"};
  rust.literals = {"true", "false", "None", "Some", "Ok", "Err"};
  out.push_back(rust);

  Language sh = Named("bash", {"bash", "sh", "shell", "zsh", "console", "shell-session"});
  sh.lineComments = {"#"};
  // Keeps the "#" in a word such as a#b from starting a comment.
  sh.hashCommentAfterSpace = true;
  sh.quotes = {{"\"", "\"", true}, {"'", "'", true, false}};
  sh.shellVars = true;
  // Makes "for-each" one plain word instead of the keyword "for" followed by "-each".
  sh.wordExtra = "-";
  sh.keywords = {"alias",    "break",  "case", "continue", "declare",  "do",     "done",   "elif",
                 "else",     "esac",   "eval", "exec",     "exit",     "export", "fi",     "for",
                 "function", "if",     "in",   "local",    "readonly", "return", "select", "set",
                 "shift",    "source", "then", "time",     "trap",     "unset",  "until",  "while"};
  sh.literals = {"true", "false"};
  out.push_back(sh);

  Language sql = Named("sql", {"sql", "mysql", "mariadb", "postgresql", "sqlite"});
  sql.lineComments = {"--", "#"};
  sql.blockComments = {{"/*", "*/"}};
  sql.quotes = {{"'", "'", true}, {"\"", "\"", true}};
  // Words are lowered before the lookup, so the three lists below must be written in lower case to
  // match at all.
  sql.ignoreCase = true;
  sql.keywords = {
      "add",     "all",       "alter",       "and",       "as",       "asc",     "auto_increment",
      "begin",   "between",   "by",          "cascade",   "case",     "charset", "check",
      "collate", "commit",    "constraint",  "create",    "database", "default", "delete",
      "desc",    "distinct",  "drop",        "duplicate", "else",     "end",     "engine",
      "exists",  "explain",   "foreign",     "from",      "grant",    "group",   "having",
      "if",      "ignore",    "in",          "index",     "inner",    "insert",  "into",
      "is",      "join",      "key",         "left",      "like",     "limit",   "not",
      "offset",  "on",        "or",          "order",     "outer",    "primary", "references",
      "replace", "returning", "right",       "rollback",  "select",   "set",     "show",
      "table",   "then",      "transaction", "union",     "unique",   "update",  "use",
      "using",   "values",    "view",        "when",      "where",    "with"};
  sql.types = {"bigint",    "binary",     "bit",       "blob",     "bool",     "boolean",
               "char",      "date",       "datetime",  "decimal",  "double",   "float",
               "int",       "integer",    "json",      "longblob", "longtext", "mediumblob",
               "mediumint", "mediumtext", "smallint",  "text",     "time",     "timestamp",
               "tinyint",   "unsigned",   "varbinary", "varchar"};
  sql.literals = {"null", "true", "false"};
  out.push_back(sql);

  Language json = Named("json", {"json", "jsonc", "json5"});
  json.lineComments = {"//"};
  json.blockComments = {{"/*", "*/"}};
  json.quotes = {{"\"", "\""}};
  // Tells keys from values: in "a": "b" the first string is followed by the separator and becomes
  // an attribute, the second stays a string.
  json.keySeparator = ':';
  json.literals = {"true", "false", "null"};
  out.push_back(json);

  Language yaml = Named("yaml", {"yaml", "yml"});
  yaml.lineComments = {"#"};
  yaml.hashCommentAfterSpace = true;
  // With escapes off, a doubled quote needs no special case: 'it''s' is read as the two adjacent
  // strings 'it' and 's'.
  yaml.quotes = {{"\"", "\""}, {"'", "'", false, false}};
  yaml.keySeparator = ':';
  yaml.wordExtra = "-.";
  yaml.literals = {"true", "false", "null", "yes", "no", "on", "off", "~"};
  out.push_back(yaml);

  Language toml = Named("toml", {"toml", "ini", "cfg", "conf", "editorconfig"});
  toml.lineComments = {"#", ";"};
  toml.quotes = {{"\"\"\"", "\"\"\"", true},
                 {"'''", "'''", true, false},
                 {"\"", "\""},
                 {"'", "'", false, false}};
  toml.sectionLines = true;
  toml.keySeparator = '=';
  // Keeps a dotted key whole: in server.max-conns = 5 the complete name stands before "=" and is
  // marked as a key. Without these characters just "conns" would be.
  toml.wordExtra = "-.";
  toml.literals = {"true", "false"};
  out.push_back(toml);

  Language css = Named("css", {"css", "scss", "less"});
  css.lineComments = {};
  css.blockComments = {{"/*", "*/"}};
  css.quotes = {{"\"", "\""}, {"'", "'"}};
  // Reuses the decorator rule for at-rules. Since "-" is a word character here, @font-face is one
  // token.
  css.decorators = true;
  css.keySeparator = ':';
  css.wordExtra = "-";
  // "!important" begins with a character that cannot start a word, so the lexer has a test of its
  // own for it, switched on by its presence in this set.
  css.literals = {"!important", "inherit", "initial", "unset", "none", "auto"};
  out.push_back(css);

  Language markup = Named("html", {"html", "xml", "svg", "xhtml", "htm"}, Lexer::kMarkup);
  out.push_back(markup);

  Language diff = Named("diff", {"diff", "patch", "udiff"}, Lexer::kDiff);
  out.push_back(diff);

  return out;
}

// The table is built on the first call, which the language makes once even with several threads,
// and is const afterwards. Pointers into it therefore stay valid until static objects are
// destroyed at exit.
const std::vector<Language>& Languages() {
  static const std::vector<Language> languages = MakeLanguages();
  return languages;
}

// ---- output -----------------------------------------------------------------------------------

class Writer {
 public:
  // Reserves half as much again as the input for tags and escapes, to save reallocations. It is an
  // estimate, not a limit.
  explicit Writer(std::size_t size) { out_.reserve(size + size / 2); }
  // Appends one piece of source, escaped whether plain or not. Empty pieces are dropped, so
  // callers may pass an empty plain run between two adjacent tokens without producing anything.
  void Emit(Kind kind, std::string_view text) {
    if (text.empty()) return;
    if (kind == Kind::kPlain) {
      out_ += html::EscapeText(text);
      return;
    }
    out_ += "<span class=\"";
    out_ += ClassOf(kind);
    out_ += "\">";
    out_ += html::EscapeText(text);
    out_ += "</span>";
  }
  // Moves the result out, so it has to be the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// ---- character classes ------------------------------------------------------------------------

bool IsHigh(char ch) { return static_cast<unsigned char>(ch) >= 0x80; }
// Bytes from 0x80 up count as letters, so a UTF-8 character such as "é", two bytes long, stays
// inside its word.
bool IsWordStart(char ch) { return ascii::IsAlpha(ch) || ch == '_' || IsHigh(ch); }
bool IsWordChar(char ch) { return IsWordStart(ch) || ascii::IsDigit(ch); }

// Near the end substr returns fewer characters, so a longer prefix simply fails to match. The
// index may equal the size but not exceed it, as substr throws beyond that.
bool StartsAt(std::string_view s, std::size_t i, std::string_view prefix) {
  return s.substr(i, prefix.size()) == prefix;
}

// The end of the line holding i (the index of its '\n', or the size).
std::size_t LineEnd(std::string_view s, std::size_t i) {
  const auto nl = s.find('\n', i);
  return nl == std::string_view::npos ? s.size() : nl;
}

// Whether only blanks stand between the line's start and i.
bool FirstOnLine(std::string_view s, std::size_t i) {
  while (i > 0) {
    const char ch = s[i - 1];
    if (ch == '\n') return true;
    if (!ascii::IsBlank(ch)) return false;
    --i;
  }
  return true;
}

// ---- the code lexer ---------------------------------------------------------------------------

class CodeLexer {
 public:
  CodeLexer(const Language& lang, std::string_view code, Writer& w)
      : lang_(lang), s_(code), w_(w) {}

  // Collects characters that start no token into a plain run and writes that run just before the
  // next token. For "x = 1;" the word x is written first, then " = " as plain text, then 1 as a
  // number, and the ";" left over goes out after the loop.
  void Run() {
    std::size_t plain = 0;  // start of the pending plain run
    std::size_t i = 0;
    while (i < s_.size()) {
      const std::size_t end = Token(i);
      if (end == i) {
        ++i;
        continue;
      }
      w_.Emit(Kind::kPlain, s_.substr(plain, i - plain));
      w_.Emit(kind_, s_.substr(i, end - i));
      i = plain = end;
    }
    w_.Emit(Kind::kPlain, s_.substr(plain));
  }

 private:
  // The end of the token starting at i, with its kind in kind_; i when none starts there.
  std::size_t Token(std::size_t i) {
    const char ch = s_[i];
    if (const auto e = Comment(i); e != i) return e;
    // Requiring the first place on the line keeps the "##" in the middle of a macro from starting
    // a directive. The token covers the whole line, with a trailing comment if there is one.
    if (ch == '#' && lang_.hashDirectives && FirstOnLine(s_, i)) {
      kind_ = Kind::kMeta;
      return DirectiveEnd(i);
    }
    if (ch == '#' && lang_.hashAttributes &&
        (StartsAt(s_, i + 1, "[") || StartsAt(s_, i + 1, "!["))) {
      const auto close = s_.find(']', i);
      // The closing bracket must be on the same line. If it is not, the "#" is left plain, so an
      // unfinished attribute does not colour the code below it.
      if (close != std::string_view::npos && close < LineEnd(s_, i)) {
        kind_ = Kind::kMeta;
        return close + 1;
      }
    }
    // The position test keeps an array value, as in a = [1, 2], from being taken for a section
    // head.
    if (ch == '[' && lang_.sectionLines && FirstOnLine(s_, i)) {
      kind_ = Kind::kMeta;
      return LineEnd(s_, i);
    }
    if (ch == '@' && lang_.decorators && i + 1 < s_.size() && IsWordStart(s_[i + 1])) {
      kind_ = Kind::kMeta;
      return WordEnd(i + 1);
    }
    if (ch == '$' && lang_.shellVars) {
      // A "$" that starts no variable, as in "$(", falls through to the tests below.
      if (const auto e = ShellVar(i); e != i) {
        kind_ = Kind::kVar;
        return e;
      }
    }
    if (const auto e = String(i); e != i) {
      kind_ = IsKey(e) ? Kind::kAttr : Kind::kString;
      return e;
    }
    if (ascii::IsDigit(ch) || (ch == '.' && i + 1 < s_.size() && ascii::IsDigit(s_[i + 1]))) {
      // Refuses a number that directly follows a word character. In "$10" the variable is $1, and
      // the 0 stays plain.
      if (i > 0 && IsWordChar(s_[i - 1])) return i;
      kind_ = Kind::kNumber;
      return NumberEnd(i);
    }
    if (IsWordStart(ch) ||
        (ch == '!' && lang_.literals.contains("!important") && StartsAt(s_, i, "!important"))) {
      // The same check for words: in "$1for" the token $1 ends before the f, and "for" must not
      // light up as a keyword. The following letters are refused in turn, each having a word
      // character before it.
      if (i > 0 && IsWordChar(s_[i - 1])) return i;
      const auto e = WordEnd(i + 1);
      kind_ = Classify(s_.substr(i, e - i), e);
      return e;
    }
    if (ch == '~' && lang_.literals.contains("~")) {
      kind_ = Kind::kLiteral;
      return i + 1;
    }
    return i;
  }

  // Returns the comment's end, or i if none starts here. Line comments stop before the newline;
  // block comments include their closing mark.
  std::size_t Comment(std::size_t i) {
    for (const auto& lc : lang_.lineComments) {
      if (!StartsAt(s_, i, lc)) continue;
      if (lc == "#" && lang_.hashCommentAfterSpace && i > 0 && !ascii::IsBlank(s_[i - 1]) &&
          s_[i - 1] != '\n') {
        continue;
      }
      kind_ = Kind::kComment;
      return LineEnd(s_, i);
    }
    for (const auto& [open, close] : lang_.blockComments) {
      if (!StartsAt(s_, i, open)) continue;
      const auto e = s_.find(close, i + open.size());
      kind_ = Kind::kComment;
      return e == std::string_view::npos ? s_.size() : e + close.size();
    }
    return i;
  }

  // A directive runs to the end of its line, and on over lines that end in a backslash.
  std::size_t DirectiveEnd(std::size_t i) const {
    // Here e is the index of a newline or the size. If a backslash precedes the newline, the next
    // line is added, so a macro continued over three lines is one token.
    std::size_t e = LineEnd(s_, i);
    while (e < s_.size() && e > i && s_[e - 1] == '\\') e = LineEnd(s_, e + 1);
    return e;
  }

  // Returns the end of a string starting at i, closing quote included, or i if no quote style
  // matches.
  std::size_t String(std::size_t i) const {
    for (const auto& q : lang_.quotes) {
      if (!StartsAt(s_, i, q.open)) continue;
      // The answer is final even when it is i: a quote that forms no character literal is not
      // tried with later styles.
      if (q.oneChar) return CharLiteral(i, q);
      std::size_t j = i + q.open.size();
      // A single-line string cannot reach past its line, so one forgotten quote does not turn the
      // rest of the code into a string.
      const std::size_t limit = q.multiline ? s_.size() : LineEnd(s_, i);
      while (j < limit) {
        if (q.escapes && s_[j] == '\\') {
          j += 2;
          continue;
        }
        if (StartsAt(s_, j, q.close)) return j + q.close.size();
        ++j;
      }
      // Unclosed: the string runs to the end of its line (or of the code).
      return std::min(j, limit);
    }
    return i;
  }

  // Takes one character between quotes, or returns i so that the quote stays plain. For the
  // lifetime in <'a> the character after the a is ">" and not a quote, so nothing is taken.
  std::size_t CharLiteral(std::size_t i, const Quote& q) const {
    std::size_t j = i + q.open.size();
    if (j >= s_.size() || s_[j] == '\n') return i;
    if (s_[j] == '\\') {
      // Starts two past the backslash, so the escaped quote in '\'' is not mistaken for the
      // closing one. The 12-byte bound leaves room for long escapes, as '\U0010FFFF' closes at j +
      // 10, while keeping a distant quote from matching.
      const auto close = s_.find(q.close, j + 2);
      if (close == std::string_view::npos || close > j + 12 || close > LineEnd(s_, i)) return i;
      return close + q.close.size();
    }
    // Steps over the first byte and then over UTF-8 continuation bytes, which have the form
    // 10xxxxxx, so 'é' counts as one character.
    ++j;
    while (j < s_.size() && (static_cast<unsigned char>(s_[j]) & 0xC0) == 0x80) ++j;
    return StartsAt(s_, j, q.close) ? j + q.close.size() : i;
  }

  // Returns the end of the variable at the "$", or i if none starts there. A braced form ends at
  // the first "}" and must close on its own line.
  std::size_t ShellVar(std::size_t i) const {
    if (i + 1 >= s_.size()) return i;
    const char next = s_[i + 1];
    if (next == '{') {
      const auto close = s_.find('}', i + 2);
      return close == std::string_view::npos || close > LineEnd(s_, i) ? i : close + 1;
    }
    if (ascii::IsAlpha(next) || next == '_') {
      std::size_t j = i + 2;
      while (j < s_.size() && (ascii::IsAlpha(s_[j]) || ascii::IsDigit(s_[j]) || s_[j] == '_')) ++j;
      return j;
    }
    // Positional and special parameters are one character long, so "$12" yields $1. Taking the "#"
    // of "$#" here also keeps it from being seen as a comment.
    if (ascii::IsDigit(next) || std::string_view("@#?*!$-").find(next) != std::string_view::npos) {
      return i + 2;
    }
    return i;
  }

  // Accepts letters as well as digits, which covers hex digits, exponents and suffixes such as
  // 10ms without checking that the number is valid. The caller guarantees a digit, or a point
  // before a digit, so the result is past i.
  std::size_t NumberEnd(std::size_t i) const {
    std::size_t j = i;
    const bool hex = StartsAt(s_, i, "0x") || StartsAt(s_, i, "0X");
    while (j < s_.size()) {
      const char ch = s_[j];
      if (ascii::IsDigit(ch) || ascii::IsAlpha(ch) || ch == '_') {
        ++j;
        // Takes the sign of an exponent, so 1e-5 is one number. In hex, e is a digit, so 0x1e-5
        // ends after 0x1e and the minus remains an operator.
        if (!hex && (ch == 'e' || ch == 'E') && j < s_.size() && (s_[j] == '+' || s_[j] == '-') &&
            j + 1 < s_.size() && ascii::IsDigit(s_[j + 1])) {
          ++j;
        }
        continue;
      }
      // A point inside a number, but not a range ("1..2") or a method call on it.
      if (ch == '.' && j + 1 < s_.size() && ascii::IsDigit(s_[j + 1])) {
        ++j;
        continue;
      }
      // A digit separator (1'000'000).
      if (ch == '\'' && j > i && ascii::IsDigit(s_[j - 1]) && j + 1 < s_.size() &&
          ascii::IsDigit(s_[j + 1])) {
        ++j;
        continue;
      }
      break;
    }
    return j;
  }

  // The caller has already accepted the first character. Extra word characters therefore count
  // inside a word but cannot start one.
  std::size_t WordEnd(std::size_t j) const {
    while (j < s_.size() &&
           (IsWordChar(s_[j]) || lang_.wordExtra.find(s_[j]) != std::string_view::npos)) {
      ++j;
    }
    return j;
  }

  // Whether the token ending at e stands before the language's key separator.
  bool IsKey(std::size_t e) const {
    // Zero means the language has no keys, and the blanks after the token need not be scanned.
    if (lang_.keySeparator == 0) return false;
    while (e < s_.size() && ascii::IsBlank(s_[e])) ++e;
    if (e >= s_.size() || s_[e] != lang_.keySeparator) return false;
    // "a::b" is a path, not a key.
    return e + 1 >= s_.size() || s_[e + 1] != lang_.keySeparator;
  }

  // The first match wins. The key test leads, so in YAML "on:" is a key although "on" is also a
  // literal. Literals precede the capital-letter rule, so Rust's None is not coloured as a type.
  Kind Classify(std::string_view word, std::size_t end) const {
    const std::string lowered = lang_.ignoreCase ? ascii::ToLower(word) : std::string();
    // This view may point into lowered, which therefore has to stay alive until the function
    // returns.
    const std::string_view w = lang_.ignoreCase ? std::string_view(lowered) : word;
    if (IsKey(end)) return Kind::kAttr;
    if (lang_.literals.contains(w)) return Kind::kLiteral;
    if (lang_.keywords.contains(w)) return Kind::kKeyword;
    if (lang_.types.contains(w)) return Kind::kType;
    if (lang_.capitalTypes && word[0] >= 'A' && word[0] <= 'Z') return Kind::kType;
    return Kind::kPlain;
  }

  const Language& lang_;
  std::string_view s_;
  Writer& w_;
  // Set by Token alongside its result and read by Run only if the token is not empty.
  Kind kind_ = Kind::kPlain;
};

// ---- the markup lexer -------------------------------------------------------------------------

class MarkupLexer {
 public:
  MarkupLexer(std::string_view code, Writer& w) : s_(code), w_(w) {}

  void Run() {
    std::size_t plain = 0;
    std::size_t i = 0;
    // Writes the pending plain text up to the given index. It must run before a token is written,
    // or the output would be out of order.
    const auto flush = [&](std::size_t to) {
      w_.Emit(Kind::kPlain, s_.substr(plain, to - plain));
      plain = to;
    };
    while (i < s_.size()) {
      if (!raw_.empty()) {
        // Script and style bodies are text up to their end tag.
        const auto e = FindEndTag(i);
        i = e;
        // Must be cleared before going on. The end tag is then read as a normal tag; otherwise the
        // search would find the same position again and the loop would not advance. The body stays
        // pending, as plain is not moved, and is written by the next flush.
        raw_.clear();
        continue;
      }
      const char ch = s_[i];
      // Tested before the general "<!" case, which stops at the first ">" and would cut <!-- a > b
      // --> short.
      if (ch == '<' && StartsAt(s_, i, "<!--")) {
        flush(i);
        const auto e = s_.find("-->", i + 4);
        const auto end = e == std::string_view::npos ? s_.size() : e + 3;
        w_.Emit(Kind::kComment, s_.substr(i, end - i));
        i = plain = end;
      } else if (ch == '<' && i + 1 < s_.size() && (s_[i + 1] == '!' || s_[i + 1] == '?')) {
        flush(i);
        // Covers declarations and processing instructions such as <!DOCTYPE html>, up to the first
        // ">" or else the end of the code.
        const auto e = s_.find('>', i);
        const auto end = e == std::string_view::npos ? s_.size() : e + 1;
        w_.Emit(Kind::kMeta, s_.substr(i, end - i));
        i = plain = end;
      } else if (ch == '<' && i + 1 < s_.size() &&
                 (ascii::IsAlpha(s_[i + 1]) ||
                  (s_[i + 1] == '/' && i + 2 < s_.size() && ascii::IsAlpha(s_[i + 2])))) {
        flush(i);
        i = plain = Tag(i);
      } else if (ch == '&') {
        // Looks for an entity such as &amp; or &#39;, reading at most 32 characters after the "&".
        // Without a name and a closing ";" the "&" is ordinary text, as in "a && b".
        std::size_t j = i + 1;
        while (j < s_.size() && j - i <= 32 &&
               (ascii::IsAlpha(s_[j]) || ascii::IsDigit(s_[j]) || s_[j] == '#')) {
          ++j;
        }
        if (j > i + 1 && j < s_.size() && s_[j] == ';') {
          flush(i);
          w_.Emit(Kind::kLiteral, s_.substr(i, j + 1 - i));
          i = plain = j + 1;
        } else {
          ++i;
        }
      } else {
        ++i;
      }
    }
    // Writes what follows the last token, including a script or style body that has no end tag.
    flush(s_.size());
  }

 private:
  // Writes the tag starting at i ("<name ...>" or "</name>") and returns its end.
  std::size_t Tag(std::size_t i) {
    // The caller has checked that a letter follows "<" or "</", so the name is not empty. For <a
    // href="x"> the pieces are the tag "<a", a plain blank, the attribute href, a plain "=", the
    // string "x" with its quotes and the tag ">".
    const bool closing = s_[i + 1] == '/';
    std::size_t j = i + (closing ? 2 : 1);
    while (j < s_.size() && (IsWordChar(s_[j]) || s_[j] == '-' || s_[j] == ':' || s_[j] == '.')) {
      ++j;
    }
    // Lowered just for the comparison with script and style below; the output keeps the original
    // spelling.
    const std::string name =
        ascii::ToLower(s_.substr(i + (closing ? 2 : 1), j - i - (closing ? 2 : 1)));
    w_.Emit(Kind::kTag, s_.substr(i, j - i));
    while (j < s_.size()) {
      const char ch = s_[j];
      if (ch == '>' || StartsAt(s_, j, "/>")) {
        const std::size_t e = j + (ch == '>' ? 1 : 2);
        w_.Emit(Kind::kTag, s_.substr(j, e - j));
        // Only an opening tag starts raw text. A self-closing tag has no body, and after an end
        // tag normal markup resumes.
        if (!closing && ch == '>' && (name == "script" || name == "style")) raw_ = name;
        return e;
      }
      if (ch == '"' || ch == '\'') {
        // Taking the quoted value whole keeps a ">" inside it from ending the tag. It may span
        // lines, and without a closing quote it runs to the end of the code.
        const auto close = s_.find(ch, j + 1);
        const auto e = close == std::string_view::npos ? s_.size() : close + 1;
        w_.Emit(Kind::kString, s_.substr(j, e - j));
        j = e;
        continue;
      }
      if (ch == '=' || ascii::IsHTMLSpace(ch) || ch == '/') {
        std::size_t e = j + 1;
        w_.Emit(Kind::kPlain, s_.substr(j, 1));
        j = e;
        continue;
      }
      // An attribute name, or an unquoted value after "=".
      std::size_t e = j;
      // Stops at "/>" but not at a lone "/", so the value in href=a/b is one piece.
      while (e < s_.size() && !ascii::IsHTMLSpace(s_[e]) && s_[e] != '>' && s_[e] != '=' &&
             s_[e] != '"' && s_[e] != '\'' && !StartsAt(s_, e, "/>")) {
        ++e;
      }
      if (e == j) ++e;
      // The character just before decides: in type=text, "type" follows a blank and is an
      // attribute, while "text" follows "=" and is a value.
      const bool value = j > 0 && s_[j - 1] == '=';
      w_.Emit(value ? Kind::kString : Kind::kAttr, s_.substr(j, e - j));
      j = e;
    }
    return j;
  }

  // The index of the end tag of raw_ at or after i, or the size; the text before it is plain.
  std::size_t FindEndTag(std::size_t i) const {
    for (auto lt = s_.find("</", i); lt != std::string_view::npos; lt = s_.find("</", lt + 2)) {
      // Ignores case, so </SCRIPT> ends a body opened by <script>. Other end tags inside the body,
      // such as </b> in a script's string, are passed over.
      if (ascii::ToLower(s_.substr(lt + 2, raw_.size())) == raw_) return lt;
    }
    return s_.size();
  }

  std::string_view s_;
  Writer& w_;
  std::string raw_;  // "script" or "style" while inside one
};

// ---- the diff lexer ---------------------------------------------------------------------------

void RunDiff(std::string_view s, Writer& w) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t e = LineEnd(s, i);
    const std::string_view line = s.substr(i, e - i);
    Kind kind = Kind::kPlain;
    // Must precede the one-character tests, since "+++ b/x" also starts with "+" and would be
    // shown as an added line.
    if (line.starts_with("+++") || line.starts_with("---") || line.starts_with("@@") ||
        line.starts_with("diff ") || line.starts_with("index ")) {
      kind = Kind::kMeta;
    } else if (line.starts_with('+')) {
      kind = Kind::kIns;
    } else if (line.starts_with('-')) {
      kind = Kind::kDel;
    }
    w.Emit(kind, line);
    // The newline is written outside the span, so a coloured span does not cross lines. A last
    // line without a newline gets none added.
    if (e < s.size()) w.Emit(Kind::kPlain, "\n");
    i = e + 1;
  }
}

}  // namespace

// Ignores the case of the name but otherwise needs an exact alias, so " c" with a blank is not
// found. Returns null for an unknown name, else a pointer into the shared table, which the caller
// must not delete.
const Language* Find(std::string_view name) {
  const std::string lowered = ascii::ToLower(name);
  for (const auto& lang : Languages()) {
    if (std::find(lang.aliases.begin(), lang.aliases.end(), lowered) != lang.aliases.end()) {
      return &lang;
    }
  }
  return nullptr;
}

std::string_view Name(const Language& lang) { return lang.name; }

// The lexers write into w by reference and finish within their statement, so the text is complete
// when it is taken. Empty code gives an empty string.
std::string Render(const Language& lang, std::string_view code) {
  Writer w(code.size());
  switch (lang.lexer) {
    case Lexer::kCode:
      CodeLexer(lang, code, w).Run();
      break;
    case Lexer::kMarkup:
      MarkupLexer(code, w).Run();
      break;
    case Lexer::kDiff:
      RunDiff(code, w);
      break;
  }
  return w.Take();
}

// An empty optional means the language is unknown, which differs from the empty string returned
// for empty code. The caller then has to escape and show the code itself.
std::optional<std::string> Highlight(std::string_view name, std::string_view code) {
  const Language* lang = Find(name);
  if (lang == nullptr) return std::nullopt;
  return Render(*lang, code);
}

}  // namespace highlight
