// Call stacks of errors: capture, resolution and rendering.
//
// A `Stack` is the list of return addresses captured when an error is made
// (at most 32). A `Frame` resolves one of them to function, file and line
// through the symbol tables of the loaded modules (the dynamic one, then the
// module's own .symtab for file-local functions). The build carries no line
// tables, so the file is the module (executable or shared library) holding
// the code and the line is 0. An address that resolves to nothing (a
// stripped module) renders as "unknown", line 0.
//
// Thread safety: everything here is immutable or stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace jorv::errors {

inline constexpr int kMaxStackDepth = 32;

using Stack = std::vector<uintptr_t>;

// Up to 32 return addresses; the first belongs to the function `skip` frames
// above the caller of CaptureStack (0: that caller itself).
[[gnu::noinline]] Stack CaptureStack(int skip);

class Frame {
 public:
  Frame() = default;
  // Resolves the return address `addr`.
  explicit Frame(uintptr_t addr);

  // The program counter: the return address minus one.
  uintptr_t pc() const { return addr_ == 0 ? 0 : addr_ - 1; }
  const std::string& name() const { return name_; }  // full function name, or "unknown"
  const std::string& file() const { return file_; }  // full path, or "unknown"
  int line() const { return line_; }

  // The printf-style renderings: 's' (with plus: function, "\n\t", path;
  // without: the path's base name), 'd' (line), 'n' (funcname of the name),
  // 'v' ('s', ':', 'd'). Any other verb gives "".
  std::string Format(char verb, bool plus = false) const;
  // "unknown", or "<function> <path>:<line>".
  std::string MarshalText() const;

 private:
  uintptr_t addr_ = 0;
  std::string name_ = "unknown";
  std::string file_ = "unknown";
  int line_ = 0;
};

// A list of frames, a resolved copy of a Stack.
using StackTrace = std::vector<Frame>;
StackTrace ToStackTrace(const Stack& st);

// 's' and 'v': "[" + frames rendered with the same verb, blank-separated +
// "]"; '+v': "\n" + verbose frame, per frame. Any other verb gives "".
std::string FormatStackTrace(const StackTrace& st, char verb, bool plus);
// A raw stack renders only with '+v' (as a StackTrace); "" otherwise.
std::string FormatStack(const Stack& st, char verb, bool plus);

// Text in double quotes with quotes, backslashes and non-printable
// characters escaped.
std::string QuoteText(std::string_view s);

// The text after the last "/", then after the first "." of that.
std::string funcname(std::string_view name);

// Base name of a path: text after the last "/" once trailing "/" are
// removed; "." for "", "/" for slashes only.
std::string BaseName(std::string_view path);

// Error kinds that carry a stack offer it through this capability.
class HasStack {
 public:
  virtual ~HasStack() = default;
  virtual const Stack& RawStack() const = 0;
  // The resolved frames of the stack.
  errors::StackTrace StackTrace() const { return ToStackTrace(RawStack()); }
};

namespace internal {
// Decodes the UTF-8 sequence at s[i]: its length and code point, or 0 for an
// invalid (truncated, overlong, surrogate) sequence.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t* cp);

// Parses "[+]verb" from a fmt spec; verb defaults to 'v'.
struct Verb {
  char verb = 'v';
  bool plus = false;
  constexpr const char* Parse(const char* it, const char* end) {
    if (it != end && *it == '+') {
      plus = true;
      ++it;
    }
    if (it != end && *it != '}') verb = *it++;
    return it;
  }
};
}  // namespace internal

}  // namespace jorv::errors

// fmt: "{}" / "{:v}" / "{:+v}" / "{:s}" / "{:d}" / "{:n}" like the verbs.
template <>
struct fmt::formatter<jorv::errors::Frame> {
  jorv::errors::internal::Verb v;
  constexpr auto parse(fmt::format_parse_context& ctx) { return v.Parse(ctx.begin(), ctx.end()); }
  template <class Ctx>
  auto format(const jorv::errors::Frame& f, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", f.Format(v.verb, v.plus));
  }
};
template <>
struct fmt::formatter<jorv::errors::StackTrace> {
  jorv::errors::internal::Verb v;
  constexpr auto parse(fmt::format_parse_context& ctx) { return v.Parse(ctx.begin(), ctx.end()); }
  template <class Ctx>
  auto format(const jorv::errors::StackTrace& st, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", jorv::errors::FormatStackTrace(st, v.verb, v.plus));
  }
};
