// The engine: loading a template through the lexer, the parser and the escaping analysis, and
// rendering the result.
#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>

#include "platform/html/analysis.h"
#include "platform/html/escape.h"
#include "platform/html/lexer.h"
#include "platform/html/parser.h"
#include "platform/html/tree.h"

namespace html {

namespace {

// Gives the missing value a fixed address, so code that returns references or pointers to values
// can return null without storage of its own.
const value::Value kNull;

}  // namespace

// Reading past the arguments given yields null instead of failing, so a function can treat
// trailing arguments as optional: with one argument, args[1] is null.
const value::Value& Args::operator[](std::size_t i) const {
  return i < n_ && items_[i] != nullptr ? *items_[i] : kNull;
}

namespace detail {

// Everything an engine holds: read-only once loaded.
struct Set {
  Options opts;
  FuncTable funcs;
  // std::less<> lets Find look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<const Template>, std::less<>> templates;

  // The pointer is borrowed: it holds until a template of the same name is loaded again or the
  // engine goes away.
  [[nodiscard]] const Template* Find(std::string_view name) const {
    auto it = templates.find(name);
    return it == templates.end() ? nullptr : it->second.get();
  }
};

namespace {

// Loads one template: lexer, parser, escaping analysis. Messages name file and line.
errors::Result<Template> Load(std::string_view name, std::string_view file, std::string_view src,
                              const Options& opts, const FuncTable& funcs) {
  const auto fail = [&](const Failure& f) {
    return std::unexpected(errors::New("template: " + std::string(file) + ":" +
                                       std::to_string(f.line) + ": " + f.msg));
  };
  // Each stage works on the result of the one before and the first failure ends the load, so a
  // Template that comes out has passed the escaping analysis.
  auto items = Lex(src, opts);
  if (!items) return fail(items.error());
  auto t = Parse(std::move(*items), funcs);
  if (!t) return fail(t.error());
  // The line on which the source ends: one line break gives 2, whether or not text follows it.
  const int last_line = 1 + static_cast<int>(std::count(src.begin(), src.end(), '\n'));
  if (auto ok = Analyze(*t, last_line); !ok) return fail(ok.error());
  t->name = std::string(name);
  t->file = std::string(file);
  std::size_t size = 0;
  // A std::function, because the lambda has to call itself. The sum is a size hint from which
  // Render reserves output, so it need not be exact.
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

// Bounds nested runs, called templates and the embedded page alike, so a template that calls
// itself without end becomes an error.
constexpr int kMaxDepth = 100;

// The value of a variable: borrowed when ref is set, otherwise owned. As ref wins in Get, storing
// into own has to clear ref too.
struct Slot {
  const value::Value* ref = nullptr;
  value::Value own;
  [[nodiscard]] const value::Value& Get() const { return ref ? *ref : own; }
};

// The numbers are positions of the alternatives in Value's variant, so a change of their order
// there must be followed here.
std::string_view KindName(const value::Value& v) {
  switch (v.Raw().index()) {
    case 0:
      return "nil";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "float";
    case 4:
      return "string";
    case 5:
      return "html";
    case 6:
      return "time";
    case 7:
      return "list";
    default:
      return "map";
  }
}

// Zero, empty text and empty containers are false. A time is true whatever its value, and a list
// or map held by a null pointer counts as empty.
bool Truth(const value::Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return false;
        else if constexpr (std::is_same_v<T, bool>)
          return x;
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
          return x != 0;
        else if constexpr (std::is_same_v<T, std::string>)
          return !x.empty();
        else if constexpr (std::is_same_v<T, value::Html>)
          return !x.text.empty();
        else if constexpr (std::is_same_v<T, value::Time>)
          return true;
        else
          return x && !x->empty();
      },
      v.Raw());
}

// The zero value of v's kind, for comparing a missing value with v.
value::Value ZeroLike(const value::Value& v) {
  // The As functions return pointers, so these lines test the kind, not the value: false is still
  // a bool. Times, lists and maps have no zero here and give null.
  if (v.AsBool()) return false;
  if (v.AsInt()) return 0;
  if (v.AsFloat()) return 0.0;
  if (v.AsString() || v.AsHtml()) return std::string();
  return {};
}

const std::string* TextOf(const value::Value& v) {
  if (const auto* s = v.AsString()) return s;
  if (const auto* h = v.AsHtml()) return &h->text;
  return nullptr;
}

// -1, 0, 1, or an error text for values that cannot be compared.
std::expected<int, std::string> Compare(const value::Value& a0, const value::Value& b0,
                                        bool ordered) {
  // Storage for the zeros that may take the place of a missing operand; a and b can point here.
  value::Value za, zb;
  const value::Value* a = &a0;
  const value::Value* b = &b0;
  if (a->IsNull() && b->IsNull()) return 0;
  // Null compares as the zero of the other side: against 5 it becomes 0 and gives -1, against
  // empty text it gives 0. Against a time it stays null and ends in the error at the bottom.
  if (a->IsNull()) a = &(za = ZeroLike(*b));
  if (b->IsNull()) b = &(zb = ZeroLike(*a));
  const auto sign = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
  if (const auto* sa = TextOf(*a), *sb = TextOf(*b); sa && sb)
    return sa->compare(*sb) < 0 ? -1 : *sa == *sb ? 0 : 1;
  const bool na = a->AsInt() || a->AsFloat();
  const bool nb = b->AsInt() || b->AsFloat();
  if (na && nb) {
    // Two integers are compared as integers, since a double cannot tell large neighbours apart:
    // 9007199254740993 would round to 9007199254740992. A mixed pair goes through double.
    if (a->AsInt() && b->AsInt()) return sign(*a->AsInt(), *b->AsInt());
    const double x = a->AsInt() ? static_cast<double>(*a->AsInt()) : *a->AsFloat();
    const double y = b->AsInt() ? static_cast<double>(*b->AsInt()) : *b->AsFloat();
    return sign(x, y);
  }
  if (a->AsTime() && b->AsTime()) return sign(*a->AsTime(), *b->AsTime());
  if (a->AsBool() && b->AsBool()) {
    // Bools can be equal or not but have no order, so lt and its kin fail on them.
    if (ordered) return std::unexpected("invalid type for comparison: bool");
    return *a->AsBool() == *b->AsBool() ? 0 : 1;
  }
  if (a->IsNull() && b->IsNull()) return 0;
  return std::unexpected("incompatible types for comparison: " + std::string(KindName(a0)) +
                         " and " + std::string(KindName(b0)));
}

std::optional<value::Value> TimeField(const value::Time& t, std::string_view f) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps times before 1970 right: one second before the epoch
  // falls on 1969-12-31 with 23:59:59 left over, and Unix gives -1.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  if (f == "Year") return static_cast<int>(ymd.year());
  if (f == "Month") return static_cast<unsigned>(ymd.month());
  if (f == "Day") return static_cast<unsigned>(ymd.day());
  if (f == "Hour") return hms.hours().count();
  if (f == "Minute") return hms.minutes().count();
  if (f == "Second") return hms.seconds().count();
  if (f == "Unix") return floor<seconds>(t).time_since_epoch().count();
  return std::nullopt;
}

// Argument storage of one call: on the stack for the usual few arguments, and only as many
// temporaries constructed as there are arguments.
class ArgBuf {
 public:
  // Up to 4 values are constructed in place in raw storage; from 5 on the vectors are used
  // instead. Neither moves afterwards, so a pointer to Tmp(i) holds for the life of the buffer.
  explicit ArgBuf(std::size_t n) : n_(n) {
    if (n > kInline) {
      heap_vals_.resize(n);
      heap_ptrs_.resize(n);
    } else {
      for (std::size_t i = 0; i < n; ++i) std::construct_at(InlineVal(i));
    }
  }
  // Mirrors the constructor: values built by hand are destroyed by hand, while the vectors look
  // after their own.
  ~ArgBuf() {
    if (n_ <= kInline) {
      for (std::size_t i = 0; i < n_; ++i) std::destroy_at(InlineVal(i));
    }
  }
  ArgBuf(const ArgBuf&) = delete;
  ArgBuf& operator=(const ArgBuf&) = delete;

  // Tmp(i) is room in which argument i may be computed; Ptr(i) is where its value really lies,
  // which may be that room or storage elsewhere.
  value::Value& Tmp(std::size_t i) { return n_ > kInline ? heap_vals_[i] : *InlineVal(i); }
  const value::Value*& Ptr(std::size_t i) { return n_ > kInline ? heap_ptrs_[i] : ptrs_[i]; }
  const value::Value* const* Ptrs() const {
    return n_ > kInline ? heap_ptrs_.data() : ptrs_.data();
  }

 private:
  static constexpr std::size_t kInline = 4;
  value::Value* InlineVal(std::size_t i) {
    return std::launder(reinterpret_cast<value::Value*>(storage_ + i * sizeof(value::Value)));
  }
  std::size_t n_;
  alignas(value::Value) unsigned char storage_[kInline * sizeof(value::Value)];
  std::array<const value::Value*, kInline> ptrs_{};
  std::vector<value::Value> heap_vals_;
  std::vector<const value::Value*> heap_ptrs_;
};

// The state of one render. Values travel as pointers: an evaluation gets a temporary from its
// caller and returns a pointer to it, into it, or to data that lives elsewhere, so plain lookups
// copy nothing.
class Exec {
 public:
  Exec(const Set& eng, std::string& out, const Template* page, const value::Value* data)
      : eng_(eng), out_(out), page_(page), data_(data) {}

  // Runs t in a fresh frame of variables, so a called template sees none of its caller's.
  // Template, frame and line of the caller are put back afterwards.
  bool Run(const Template& t, const value::Value* dot) {
    // With 100 runs active the next one fails. cur_ is still the caller here, so the message names
    // the template that made the call.
    if (depth_ >= kMaxDepth)
      return Fail("exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")");
    std::array<Slot, 6> local;
    std::vector<Slot> heap;
    Slot* frame = local.data();
    // Up to 6 slots stay on the stack. The vector gets its full size before frame points into it
    // and is not resized later.
    if (t.slots > static_cast<int>(local.size())) {
      heap.resize(static_cast<std::size_t>(t.slots));
      frame = heap.data();
    }
    frame[0].ref = dot;
    const Template* saved_t = cur_;
    Slot* saved_f = frame_;
    const int saved_line = line_;
    cur_ = &t;
    frame_ = frame;
    ++depth_;
    const bool ok = List(t.root, dot);
    --depth_;
    cur_ = saved_t;
    frame_ = saved_f;
    // A page embedded within an expression returns to the middle of an action, whose later errors
    // must carry the caller's line again.
    if (ok) line_ = saved_line;
    return ok;
  }

  std::optional<errors::Error> err;

 private:
  // Keeps the first error. The false result lets bool functions return the call directly; those
  // that return pointers call it and then return nullptr.
  bool Fail(const std::string& msg) {
    if (!err) {
      err = errors::New("template: " + (cur_ ? cur_->name : std::string()) + ":" +
                        std::to_string(line_) + ": " + msg);
    }
    return false;
  }

  bool List(const NodeList& nodes, const value::Value* dot) {
    for (const Node& n : nodes) {
      if (!One(n, dot)) return false;
    }
    return true;
  }

  // Where r lives decides: the temporary itself is moved into the slot, a value that may hang off
  // a non-null temporary is copied, and anything else is borrowed.
  void Bind(const Pipe& p, std::size_t k, const value::Value* r, value::Value& tmp) {
    Slot& s = frame_[p.decl[k]];
    if (r == &tmp) {
      s.own = std::move(tmp);
      s.ref = nullptr;
    } else if (!tmp.IsNull()) {
      // r may point into the temporary, which dies with the action.
      value::Value copy = *r;
      s.own = std::move(copy);
      s.ref = nullptr;
    } else {
      s.ref = r;
    }
  }

  bool One(const Node& n, const value::Value* dot) {
    switch (n.kind) {
      case Node::Kind::Text:
        out_.append(n.text);
        return true;
      case Node::Kind::Action: {
        line_ = n.line;
        // The page goes straight to the output, without a detour through a string and without
        // Emit, since its own actions escape as they run.
        if (n.direct_embed) return Embed();
        value::Value tmp;
        const value::Value* r = Eval(n.pipe.expr, dot, tmp);
        if (!r) return false;
        if (!n.pipe.decl.empty()) {
          Bind(n.pipe, 0, r, tmp);
          return true;
        }
        Emit(out_, scratch_, n.esc, *r);
        return true;
      }
      case Node::Kind::If:
      case Node::Kind::With: {
        line_ = n.line;
        value::Value tmp;
        const value::Value* r = Eval(n.pipe.expr, dot, tmp);
        if (!r) return false;
        // Taken before Bind, which may move the value out of tmp; after that r has to point at the
        // slot.
        const bool truth = Truth(*r);
        if (!n.pipe.decl.empty()) {
          Bind(n.pipe, 0, r, tmp);
          r = &frame_[n.pipe.decl[0]].Get();
        }
        if (truth) return List(n.body, n.kind == Node::Kind::With ? r : dot);
        return List(n.alt, dot);
      }
      case Node::Kind::Range:
        return Range(n, dot);
      case Node::Kind::Template: {
        line_ = n.line;
        const Template* t = eng_.Find(n.text);
        if (!t) return Fail("no such template \"" + n.text + "\"");
        value::Value tmp;
        // Without an argument the called template gets null as its dot, not the caller's dot.
        const value::Value* arg = &kNull;
        if (n.has_pipe) {
          arg = Eval(n.pipe.expr, dot, tmp);
          if (!arg) return false;
        }
        return Run(*t, arg);
      }
    }
    return true;
  }

  bool Range(const Node& n, const value::Value* dot) {
    line_ = n.line;
    // Holds a computed list or map for the whole loop, as the elements are borrowed from it.
    value::Value tmp;
    const value::Value* r = Eval(n.pipe.expr, dot, tmp);
    if (!r) return false;
    const std::size_t vars = n.pipe.decl.size();
    const auto set = [&](std::size_t k, const value::Value* ref, value::Value own) {
      Slot& s = frame_[n.pipe.decl[k]];
      s.ref = ref;
      if (!ref) s.own = std::move(own);
    };
    if (const value::List* l = r->AsList()) {
      if (l->empty()) return List(n.alt, dot);
      for (std::size_t i = 0; i < l->size(); ++i) {
        const value::Value* e = &(*l)[i];
        // One variable takes the element, two take index and element: over a list of "a" and "b"
        // they are 0 and "a", then 1 and "b". Maps work alike, with the key as the first of two.
        if (vars == 1) set(0, e, {});
        if (vars == 2) {
          set(0, nullptr, static_cast<std::int64_t>(i));
          set(1, e, {});
        }
        if (!List(n.body, e)) return false;
      }
      return true;
    }
    if (const value::Map* m = r->AsMap()) {
      if (m->empty()) return List(n.alt, dot);
      for (const auto& [k, v] : *m) {
        if (vars == 1) set(0, &v, {});
        if (vars == 2) {
          set(0, nullptr, k);
          set(1, &v, {});
        }
        if (!List(n.body, &v)) return false;
      }
      return true;
    }
    // A missing value counts as an empty list and runs the else branch.
    if (r->IsNull()) return List(n.alt, dot);
    return Fail("range can't iterate over " + std::string(KindName(*r)));
  }

  // The page gets data_, the root data of the render, even when the layout calls for it inside a
  // with or range. embedding_ keeps the page from embedding itself.
  bool Embed() {
    if (!page_) return Fail(eng_.funcs.layout_func + " called without a page to embed");
    if (embedding_) return Fail(eng_.funcs.layout_func + " called inside the embedded page");
    embedding_ = true;
    const bool ok = Run(*page_, data_);
    embedding_ = false;
    return ok;
  }

  // A null on the way ends the chain with null, not with an error: .user.name is null when user is
  // missing. A field of a text, a number, a bool or a list is an error.
  const value::Value* Fields(const value::Value* base, const std::vector<std::string>& fields,
                             value::Value& tmp) {
    for (const std::string& f : fields) {
      if (base->IsNull()) return &kNull;
      if (const value::Map* m = base->AsMap()) {
        auto it = m->find(f);
        base = it == m->end() ? &kNull : &it->second;
        continue;
      }
      if (const value::Time* t = base->AsTime()) {
        auto v = TimeField(*t, f);
        if (!v) {
          Fail("can't evaluate field " + f + " of a time");
          return nullptr;
        }
        tmp = std::move(*v);
        base = &tmp;
        continue;
      }
      Fail("can't evaluate field " + f + " in type " + std::string(KindName(*base)));
      return nullptr;
    }
    return base;
  }

  // The result may lie in tmp, in the data, in a slot or in the template itself, so tmp must live
  // as long as the result is used. nullptr signals failure; a missing value is a pointer to a null
  // Value.
  const value::Value* Eval(const Expr& e, const value::Value* dot, value::Value& tmp) {
    switch (e.kind) {
      case Expr::Kind::Dot:
        return e.fields.empty() ? dot : Fields(dot, e.fields, tmp);
      case Expr::Kind::Var: {
        const value::Value* base = &frame_[e.slot].Get();
        return e.fields.empty() ? base : Fields(base, e.fields, tmp);
      }
      case Expr::Kind::Literal:
        return &e.literal;
      case Expr::Kind::Paren: {
        const value::Value* base = Eval(e.args.front(), dot, tmp);
        if (!base) return nullptr;
        return e.fields.empty() ? base : Fields(base, e.fields, tmp);
      }
      case Expr::Kind::Embed: {
        // The page is rendered at the end of the output, cut off into tmp, and the output set back
        // to its former length. For "abc" already written, mark is 3 and what follows becomes the
        // value.
        const std::size_t mark = out_.size();
        if (!Embed()) return nullptr;
        tmp = value::Html{out_.substr(mark)};
        out_.resize(mark);
        return &tmp;
      }
      case Expr::Kind::Call:
        return Call(e, dot, tmp);
    }
    return nullptr;
  }

  const value::Value* Call(const Expr& e, const value::Value* dot, value::Value& tmp) {
    // These two come before the general evaluation of arguments because they stop at the deciding
    // one and leave the rest unevaluated. The result is that argument, not a bool: and 1 0 2 gives
    // 0, or 0 "" 5 gives 5.
    if (e.builtin == Builtin::And || e.builtin == Builtin::Or) {
      const value::Value* r = nullptr;
      for (const Expr& a : e.args) {
        r = Eval(a, dot, tmp);
        if (!r) return nullptr;
        if (Truth(*r) != (e.builtin == Builtin::And)) break;
      }
      return r;
    }
    const std::size_t n = e.args.size();
    // Each argument has its own temporary, or a second computed argument would overwrite the
    // first.
    ArgBuf buf(n);
    for (std::size_t i = 0; i < n; ++i) {
      buf.Ptr(i) = Eval(e.args[i], dot, buf.Tmp(i));
      if (!buf.Ptr(i)) return nullptr;
    }
    const auto arg = [&](std::size_t i) -> const value::Value& { return *buf.Ptr(i); };
    switch (e.builtin) {
      case Builtin::None: {
        auto r = eng_.funcs.funcs[static_cast<std::size_t>(e.func)](Args(buf.Ptrs(), n));
        if (!r) {
          Fail("error calling " + e.name + ": " + r.error().Message());
          return nullptr;
        }
        tmp = std::move(*r);
        return &tmp;
      }
      case Builtin::Not:
        tmp = !Truth(arg(0));
        return &tmp;
      case Builtin::Len: {
        const value::Value& v = arg(0);
        // Text is measured in bytes, not characters, and null has length 0.
        std::int64_t len = 0;
        if (const auto* s = TextOf(v))
          len = static_cast<std::int64_t>(s->size());
        else if (const auto* l = v.AsList())
          len = static_cast<std::int64_t>(l->size());
        else if (const auto* m = v.AsMap())
          len = static_cast<std::int64_t>(m->size());
        else if (!v.IsNull()) {
          Fail("len of " + std::string(KindName(v)));
          return nullptr;
        }
        tmp = len;
        return &tmp;
      }
      case Builtin::Index: {
        const value::Value* base = &arg(0);
        std::string key_buf;
        // Each further argument goes one level deeper: index .m "a" 1 takes key "a" of the map,
        // then element 1 of the list found there. A missing key gives null and null stays null,
        // but a list index out of range is an error.
        for (std::size_t i = 1; i < n; ++i) {
          const value::Value& k = arg(i);
          if (base->IsNull()) return &kNull;
          if (const value::List* l = base->AsList()) {
            const auto* idx = k.AsInt();
            if (!idx) {
              Fail("cannot index a list with " + std::string(KindName(k)));
              return nullptr;
            }
            if (*idx < 0 || static_cast<std::size_t>(*idx) >= l->size()) {
              Fail("index out of range: " + std::to_string(*idx));
              return nullptr;
            }
            base = &(*l)[static_cast<std::size_t>(*idx)];
          } else if (const value::Map* m = base->AsMap()) {
            if (k.AsList() || k.AsMap()) {
              Fail("cannot index a map with " + std::string(KindName(k)));
              return nullptr;
            }
            auto it = m->find(Stringify(k, key_buf));
            base = it == m->end() ? &kNull : &it->second;
          } else {
            Fail("can't index item of type " + std::string(KindName(*base)));
            return nullptr;
          }
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (base == &buf.Tmp(i)) {
            tmp = std::move(buf.Tmp(i));
            return &tmp;
          }
        }
        if (buf.Ptr(0) == &buf.Tmp(0)) {
          // An element of a container computed by this call dies with the call: keep a copy.
          value::Value copy = *base;
          tmp = std::move(copy);
          return &tmp;
        }
        return base;
      }
      default: {
        bool result = false;
        // The first argument is compared with each of the others, and eq holds when one matches:
        // eq 2 1 2 3 is true. Comparing goes on after a match, so a later argument of an
        // incompatible kind still fails the call.
        for (std::size_t i = 1; i < n; ++i) {
          auto c = Compare(arg(0), arg(i), e.builtin != Builtin::Eq && e.builtin != Builtin::Ne);
          if (!c) {
            Fail("error calling " + e.name + ": " + c.error());
            return nullptr;
          }
          switch (e.builtin) {
            case Builtin::Eq:
              result = result || *c == 0;
              break;
            case Builtin::Ne:
              result = *c != 0;
              break;
            case Builtin::Lt:
              result = *c < 0;
              break;
            case Builtin::Le:
              result = *c <= 0;
              break;
            case Builtin::Gt:
              result = *c > 0;
              break;
            default:
              result = *c >= 0;
              break;
          }
        }
        tmp = result;
        return &tmp;
      }
    }
  }

  const Set& eng_;
  std::string& out_;
  // Null when there is no layout, which makes Embed fail.
  const Template* page_;
  const value::Value* data_;
  const Template* cur_ = nullptr;
  Slot* frame_ = nullptr;
  Scratch scratch_;
  int depth_ = 0;
  int line_ = 0;
  bool embedding_ = false;
};

}  // namespace
}  // namespace detail

struct Engine::Impl : detail::Set {};

Engine::Engine(Options opts) : impl_(std::make_unique<Impl>()) {
  // Copied before the next line moves opts away.
  impl_->funcs.layout_func = opts.layout_func;
  impl_->opts = std::move(opts);
}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to destroy it.
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

void Engine::AddFunc(std::string name, Function fn) {
  auto& f = impl_->funcs;
  // A known name keeps its index, so calls that hold the index reach the new function.
  if (auto it = f.index.find(name); it != f.index.end()) {
    f.funcs[static_cast<std::size_t>(it->second)] = std::move(fn);
    return;
  }
  f.index.emplace(std::move(name), static_cast<int>(f.funcs.size()));
  f.funcs.push_back(std::move(fn));
}

errors::Result<> Engine::Parse(std::string_view name, std::string_view src, std::string_view file) {
  auto t = detail::Load(name, file.empty() ? name : file, src, impl_->opts, impl_->funcs);
  // Nothing is stored on failure, so an older template of the same name stays in use; success
  // replaces it.
  if (!t) return std::unexpected(t.error());
  impl_->templates.insert_or_assign(std::string(name),
                                    std::make_shared<const detail::Template>(std::move(*t)));
  return {};
}

namespace {

// Goes through subdirectories depth first, with prefix carrying the path into the name:
// admin/list.html with ext ".html" becomes admin/list.
errors::Result<> Walk(Engine& e, const std::filesystem::path& dir, const std::string& prefix,
                      std::string_view ext) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  std::filesystem::directory_iterator it(dir, ec);
  // A failed increment sets ec and ends the loop, so the one check after it covers both opening
  // and reading the directory.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  if (ec)
    return std::unexpected(errors::New("read directory " + dir.string() + ": " + ec.message()));
  // Directory listings come in no specified order; sorting makes the load order, and with it the
  // first error reported, repeatable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Linked directories are not entered, so a link to a parent cannot make the walk endless. A
    // link to a regular file is still loaded, as is_regular_file follows it.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (auto r = Walk(e, entry.path(), prefix + name + "/", ext); !r) return r;
      continue;
    }
    if (!entry.is_regular_file(ec) || !name.ends_with(ext) || name.size() == ext.size()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // The state of in is checked, not that of text: copying an empty file sets the fail bit on
    // text, yet an empty template is valid input.
    if (!in || in.bad()) {
      return std::unexpected(errors::New("read " + entry.path().string() + ": cannot read file"));
    }
    const std::string tname = prefix + name.substr(0, name.size() - ext.size());
    // The first bad template ends the walk; those loaded before it stay in the engine.
    if (auto r = e.Parse(tname, text.str(), entry.path().string()); !r) return r;
  }
  return {};
}

}  // namespace

// ext is matched and cut off as a plain suffix, so the dot belongs in it: with "html" alone,
// list.html would get a name that ends in a dot.
errors::Result<> Engine::LoadDir(const std::filesystem::path& dir, std::string_view ext) {
  return Walk(*this, dir, "", ext);
}

bool Engine::Has(std::string_view name) const { return impl_->Find(name) != nullptr; }

errors::Result<> Engine::Render(std::string& out, std::string_view name, const value::Value& data,
                                std::string_view layout) const {
  // Both names are resolved before anything is written. With a layout, the layout is what runs,
  // and it pulls the page in through its layout function.
  const detail::Template* page = impl_->Find(name);
  if (!page) return std::unexpected(errors::New("html: no template \"" + std::string(name) + "\""));
  const detail::Template* outer = nullptr;
  if (!layout.empty()) {
    outer = impl_->Find(layout);
    if (!outer)
      return std::unexpected(errors::New("html: no layout \"" + std::string(layout) + "\""));
  }
  const std::size_t mark = out.size();
  // Room for the literal text twice over plus some slack, to save reallocations: 3000 bytes of
  // page text and 2000 of layout text reserve 11024 beyond mark.
  out.reserve(mark + 2 * (page->text_size + (outer ? outer->text_size : 0)) + 1024);
  detail::Exec ex(*impl_, out, outer ? page : nullptr, &data);
  if (!ex.Run(outer ? *outer : *page, &data)) {
    // Cuts out back to what the caller passed in, so a failed render leaves no half page behind.
    out.resize(mark);
    return std::unexpected(*ex.err);
  }
  return {};
}

// Wraps the map in a Value through a shared_ptr that has no owner, so the map is neither copied
// nor freed.
errors::Result<> Engine::Render(std::string& out, std::string_view name, const value::Map& data,
                                std::string_view layout) const {
  // A non-owning handle: the map outlives the render.
  const value::Value root(
      std::shared_ptr<const value::Map>(std::shared_ptr<const value::Map>(), &data));
  return Render(out, name, root, layout);
}

}  // namespace html
