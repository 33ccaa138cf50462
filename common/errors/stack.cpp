#include "common/errors/stack.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cxxabi.h>

#include <cstdlib>
#include <fmt/format.h>

namespace jorv::errors {

Stack CaptureStack(int skip) {
  constexpr int kMax = 32;
  void* buf[kMax + 8];
  // +1 skips CaptureStack itself.
  int want = kMax + skip + 1;
  if (want > kMax + 8) want = kMax + 8;
  int n = backtrace(buf, want);
  Stack st;
  for (int i = skip + 1; i < n && st.size() < kMax; ++i) st.push_back(reinterpret_cast<uintptr_t>(buf[i]));
  return st;
}

Frame ResolveFrame(uintptr_t addr) {
  Frame f{addr, "unknown", "unknown", 0};
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr - 1), &info) && info.dli_sname) {
    int status = 0;
    char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    f.function = status == 0 && dem ? dem : info.dli_sname;
    std::free(dem);
    if (info.dli_fname) f.file = info.dli_fname;
  }
  return f;
}

std::string RenderStackVerbose(const Stack& st) {
  std::string out;
  for (uintptr_t a : st) {
    Frame f = ResolveFrame(a);
    out += fmt::format("\n{}\n\t{}:{}", f.function, f.file, f.line);
  }
  return out;
}

std::string QuoteText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string funcname(const std::string& name) {
  auto slash = name.rfind('/');
  std::string s = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = s.find('.');
  return dot == std::string::npos ? s : s.substr(dot + 1);
}

}  // namespace jorv::errors
