// Call-stack capture and rendering for errors.
//
// A `Stack` is the list of return addresses captured when an error is made;
// a `Frame` resolves one of them to function, file and line through the
// program's symbol information ("unknown", line 0 when nothing resolves).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jorv::errors {

using Stack = std::vector<uintptr_t>;

// Up to 32 return addresses, the first belonging to the caller `skip`
// frames above the caller of CaptureStack.
Stack CaptureStack(int skip);

struct Frame {
  uintptr_t addr = 0;
  std::string function;  // full name, or "unknown"
  std::string file;      // full path, or "unknown"
  int line = 0;
};
Frame ResolveFrame(uintptr_t addr);

// "\n<function>\n\t<file>:<line>" per frame.
std::string RenderStackVerbose(const Stack& st);

// Text in double quotes with quotes, backslashes and non-printables escaped.
std::string QuoteText(const std::string& s);

// The receiver-and-method part of a qualified function name.
std::string funcname(const std::string& name);

// Error kinds that carry a stack offer it through this capability.
class HasStack {
 public:
  virtual ~HasStack() = default;
  virtual const Stack& StackTrace() const = 0;
};

}  // namespace jorv::errors
