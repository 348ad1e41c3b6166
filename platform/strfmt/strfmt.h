// A small printf-style formatter for the texts the system builds from format strings: the verbs
// "%s" (text), "%d" (decimal integer) and "%v" (default text form), and "%%" for a percent sign.
// It is type-safe and never throws: an argument of an unexpected kind is printed in its default
// form, a verb without an argument prints "%!s(MISSING)", surplus arguments are appended as
// "%!(EXTRA ...)", and an unknown verb is written as "%!c(...)" with its argument.
//
//   strfmt::Format("serialization error after %d attempts", 3);
//
// Any type with a Message() member returning a string (such as errors::Error) prints as that text.
//
// AppendNumber writes one number the way "%v" does, straight onto a buffer.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace strfmt {

// An integer or floating-point type; characters and booleans are no numbers.
template <class T>
concept Number = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// Appends v to out: an integer in decimal, a floating-point number in the shortest form that reads
// back as the same value ("0.1", "1e+21", "-0", "inf").
template <Number T>
void AppendNumber(std::string& out, T v) {
  char buf[32];  // a sign and 20 digits, or the longest shortest double (24 characters)
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends each byte of bytes to out as two lower-case hex digits ("\x0f\xa0" -> "0fa0").
inline void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

namespace detail {

template <class T>
concept HasMessage = requires(const T& t) {
  { t.Message() } -> std::convertible_to<std::string_view>;
};

// One argument in a form that the non-template formatter can print.
struct Arg {
  enum class Kind { Text, Signed, Unsigned, Float, Bool };
  Kind kind = Kind::Text;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
};

template <class T>
Arg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char> || (std::is_integral_v<D> && std::is_signed_v<D>)) {
    a.kind = Arg::Kind::Signed;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::Unsigned;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::Signed;
    a.i = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::Float;
    a.f = static_cast<double>(v);
  } else if constexpr (HasMessage<D>) {
    a.text = v.Message();
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.text = std::string_view(v);
  } else {
    static_assert(sizeof(D) == 0, "strfmt: unsupported argument type");
  }
  return a;
}

std::string FormatArgs(std::string_view format, const Arg* args, std::size_t count);

}  // namespace detail

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::FormatArgs(format, nullptr, 0);
  } else {
    const detail::Arg packed[] = {detail::MakeArg(args)...};
    return detail::FormatArgs(format, packed, sizeof...(Args));
  }
}

}  // namespace strfmt
