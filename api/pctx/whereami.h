// Source locations of callers, as "<file> <function>:<line>": the file's
// last path component and the function's own name (no scope, return type or
// parameters). Recorded in every protocol log line and protocol error.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace jorv::api::pctx {

using Loc = std::source_location;

// The location of the call to WhereAmI. A function that reports its own
// caller takes `Loc loc = Loc::current()` and passes it on; that is how a
// location further out than the direct caller is named.
std::string WhereAmI(Loc loc = Loc::current());

// The bare name of a function from its compiler-given signature:
// "int jorv::api::Session::SignOn(const Context&)" gives "SignOn".
std::string ShortFunctionName(std::string_view signature);

}  // namespace jorv::api::pctx
