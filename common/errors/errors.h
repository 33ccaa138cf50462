// The project's one error type.
//
// An `Error` is a cheap, immutable, shareable handle to an error value, or to
// nothing ("no error", the default). It is what every fallible call returns,
// alone or inside a `Result<T>`; no exception crosses a module border.
//
// Error kinds are classes derived from `ErrorBase`. The kinds of this package
// (fundamental, withStack, withMessage, withCode) are made by `New`, `Errorf`,
// `Wrap`, `WithMessage` and `WithCode`; other modules derive their own kinds
// (protocol errors, database errors) and callers recognise them with `As<T>`.
//
// Thread safety: an Error may be copied and rendered from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <source_location>

#include <fmt/format.h>

#include "common/errors/stack.h"

namespace jorv::errors {

class Error;

// Agent result codes (GRC codes).
inline constexpr int64_t GRC_OKAY = 0;
inline constexpr int64_t GRC_PERMISSION_DENIED = 1;
inline constexpr int64_t GRC_SYSTEM_ERROR = 2;
inline constexpr int64_t GRC_DB_ERROR = 3;
inline constexpr int64_t GRC_NOT_SUPPORTED = 4;
inline constexpr int64_t GRC_INTERNAL_ERROR = 5;
inline constexpr int64_t GRC_OBJECT_NOT_FOUND = 6;
inline constexpr int64_t GRC_POOL_NOT_FOUND = 7;
inline constexpr int64_t GRC_VOLUME_NOT_FOUND = 8;
inline constexpr int64_t GRC_SHARE_NOT_FOUND = 9;
inline constexpr int64_t GRC_SNAPSHOT_NOT_FOUND = 10;
inline constexpr int64_t GRC_TARGET_SERVER_NOT_FOUND = 11;
inline constexpr int64_t GRC_OBJECT_EXISTS = 12;
inline constexpr int64_t GRC_VOLCLONE_EXISTS = 13;
inline constexpr int64_t GRC_SHARE_EXISTS = 14;
inline constexpr int64_t GRC_VOLUME_EXISTS = 15;
inline constexpr int64_t GRC_SNAPSHOT_EXISTS = 16;
inline constexpr int64_t GRC_DEPENDENT_OBJECT_NOT_FOUND = 17;
inline constexpr int64_t GRC_DEPENDENT_VOL_NOT_FOUND = 18;
inline constexpr int64_t GRC_DEPENDENT_POOL_NOT_FOUND = 19;
inline constexpr int64_t GRC_DEPENDENT_SNAPSHOT_NOT_FOUND = 20;
inline constexpr int64_t GRC_DEPENDENT_SHARE_NOT_FOUND = 21;
inline constexpr int64_t GRC_DEPENDENT_PARTNER_NOT_FOUND = 22;
inline constexpr int64_t GRC_DEPENDENT_RELATION_NOT_FOUND = 23;
inline constexpr int64_t GRC_KUVO_INTERNAL_ERROR = 24;
inline constexpr int64_t GRC_MA_INTERNAL_ERROR = 25;
inline constexpr int64_t GRC_NO_CODE_FOUND = -1000;

// Base of every error kind. Implementations must be immutable after
// construction.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // Plain text (the `s`/`v` rendering).
  virtual std::string Message() const = 0;
  // Verbose text (the `+v` rendering): defaults to the plain text.
  virtual std::string Verbose() const { return Message(); }
  // Quoted text (the `q` rendering): defaults to the plain text quoted.
  virtual std::string Quoted() const;
  // The printf-style rendering: 's' and 'v' plain, '+v' verbose, 'q'
  // quoted; any other verb gives "".
  virtual std::string Format(char verb, bool plus) const;
  // `causer`: the wrapped error, or nullptr when this kind wraps nothing.
  virtual const Error* Cause() const { return nullptr; }
  // The same as Cause.
  const Error* Unwrap() const { return Cause(); }
  // `coder`: the agent code, when this kind carries one.
  virtual std::optional<int64_t> Code() const { return std::nullopt; }
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorBase> p) : p_(std::move(p)) {}

  // Makes an error of kind T (derived from ErrorBase) from its arguments.
  template <class T, class... A>
  static Error Make(A&&... a) {
    return Error(std::make_shared<const T>(std::forward<A>(a)...));
  }

  // True when this holds an error.
  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }

  // Renderings; all give "" for no error.
  std::string Message() const { return p_ ? p_->Message() : std::string(); }
  std::string Verbose() const { return p_ ? p_->Verbose() : std::string(); }
  std::string Quoted() const { return p_ ? p_->Quoted() : std::string(); }
  std::string Format(char verb, bool plus) const {
    return p_ ? p_->Format(verb, plus) : std::string();
  }

  const ErrorBase* get() const { return p_.get(); }
  const std::shared_ptr<const ErrorBase>& ptr() const { return p_; }

  // The first error of kind T along the chain (this error, then its causes),
  // or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e && e->p_;) {
      if (auto* t = dynamic_cast<const T*>(e->p_.get())) return t;
      e = e->p_->Cause();
    }
    return nullptr;
  }
  template <class T>
  bool Is() const { return As<T>() != nullptr; }

 private:
  std::shared_ptr<const ErrorBase> p_;
};

// A value or an error. `Result<void>` is spelled `Error`.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; no error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Constructors of the package's kinds. Those that capture a stack record the
// caller's return addresses (at most 32).
[[gnu::noinline]] Error New(std::string message);
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a);
// No error in, no error out; else the message before err's text, with the
// caller's stack.
[[gnu::noinline]] Error Wrap(const Error& err, std::string message);
Error WithMessage(const Error& err, std::string message);
template <class... A>
Error WithMessagef(const Error& err, fmt::format_string<A...> f, A&&... a);
// No error in, no error out. With isPrint it first writes a warning and then
// an error record, empty message, fields "error" and "grc code", through the
// package logger (SetLogger); the caller shown is `loc`, WithCode's caller.
Error WithCode(const Error& err, int64_t code, bool isPrint,
               std::source_location loc = std::source_location::current());

// First code along the chain, or GRC_NO_CODE_FOUND.
int64_t Code(const Error& err);
// HTTP status of an error: 200 for no error, else by Code().
int TranslateCodeToHTTPStatus(const Error& err);

// Points the package logger at the current process-wide default logger
// (logs), with caller reporting on. Call after each logger set-up. Before the
// first call WithCode writes through the default logger in force.
void SetLogger();

namespace internal {
Error MakeFundamental(std::string message, Stack st);
}

template <class... A>
[[gnu::noinline]] Error Errorf(fmt::format_string<A...> f, A&&... a) {
  std::string msg = fmt::format(f, std::forward<A>(a)...);
  return internal::MakeFundamental(std::move(msg), CaptureStack(1));
}
template <class... A>
Error WithMessagef(const Error& err, fmt::format_string<A...> f, A&&... a) {
  return WithMessage(err, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace jorv::errors

namespace jorv {
using errors::Error;
using errors::Result;
}  // namespace jorv

// fmt support like the printf verbs: "{}", "{:s}", "{:v}" plain; "{:+}" and
// "{:+v}" verbose; "{:q}" quoted; any other verb writes nothing.
template <>
struct fmt::formatter<jorv::errors::Error> {
  jorv::errors::internal::Verb v;
  constexpr auto parse(fmt::format_parse_context& ctx) { return v.Parse(ctx.begin(), ctx.end()); }
  template <class Ctx>
  auto format(const jorv::errors::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.Format(v.verb, v.plus));
  }
};
