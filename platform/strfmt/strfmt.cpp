/*
 * Expands a format string in one pass, giving each verb the next argument in turn. Mistakes in the
 * format or its arguments are written into the result, so a faulty message still comes out
 * readable. Argument text is appended without being scanned again, so percent signs inside it have
 * no effect.
 */
#include "platform/strfmt/strfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace strfmt::detail {
namespace {

void AppendDefault(std::string& out, const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Text:
      out.append(a.text);
      return;
    case Arg::Kind::Bool:
      out.append(a.b ? "true" : "false");
      return;
    case Arg::Kind::Signed:
      AppendNumber(out, a.i);
      return;
    case Arg::Kind::Unsigned:
      AppendNumber(out, a.u);
      return;
    case Arg::Kind::Float:
      AppendNumber(out, a.f);
      return;
  }
}

const char* KindName(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Text:
      return "string";
    case Arg::Kind::Bool:
      return "bool";
    case Arg::Kind::Signed:
      return "int";
    case Arg::Kind::Unsigned:
      return "uint";
    case Arg::Kind::Float:
      return "float64";
  }
  return "?";
}

void AppendBad(std::string& out, char verb, const Arg& a) {
  // push_back returns nothing, so the chain of appends has to start anew after it. Verb d with the
  // text "seven" gives "%!d(string=seven)".
  out.append("%!").push_back(verb);
  out.append("(").append(KindName(a)).append("=");
  AppendDefault(out, a);
  out.append(")");
}

}  // namespace

std::string FormatArgs(std::string_view format, const Arg* args, std::size_t count) {
  std::string out;
  // This is only a starting capacity; longer arguments make the string grow.
  out.reserve(format.size() + 16 * count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Tested before the index moves on, so a percent sign at the very end does not lead to a read
    // past the format.
    if (i + 1 == format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    const char verb = format[++i];
    // Handled before the argument count is checked, since "%%" uses no argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // The loop goes on, so every later verb without an argument gets its own mark.
    if (next == count) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    // The argument is used up even if the verb turns out to be unknown or unsuitable, which keeps
    // later verbs paired with their own arguments.
    const Arg& a = args[next++];
    switch (verb) {
      case 'v':
        AppendDefault(out, a);
        break;
      case 's':
        if (a.kind == Arg::Kind::Text) {
          out.append(a.text);
        } else {
          AppendBad(out, verb, a);
        }
        break;
      case 'd':
        // MakeArg stores a char as Signed, so "%d" prints its code: 'A' gives 65 in ASCII.
        if (a.kind == Arg::Kind::Signed || a.kind == Arg::Kind::Unsigned) {
          AppendDefault(out, a);
        } else {
          AppendBad(out, verb, a);
        }
        break;
      default:
        AppendBad(out, verb, a);
        break;
    }
  }
  if (next < count) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < count; ++k) {
      if (k > next) out.append(", ");
      out.append(KindName(args[k])).append("=");
      AppendDefault(out, args[k]);
    }
    out.append(")");
  }
  return out;
}

}  // namespace strfmt::detail
