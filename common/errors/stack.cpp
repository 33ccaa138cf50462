#include "common/errors/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include "common/logs/funcname.h"

namespace jorv::errors {

Stack CaptureStack(int skip) {
  if (skip < 0) skip = 0;
  // Slot 0 is CaptureStack itself, slot 1 its caller.
  const int first = skip + 1;
  std::vector<void*> buf(static_cast<size_t>(first + kMaxStackDepth));
  int n = backtrace(buf.data(), static_cast<int>(buf.size()));
  Stack st;
  for (int i = first; i < n; ++i) st.push_back(reinterpret_cast<uintptr_t>(buf[i]));
  return st;
}

Frame::Frame(uintptr_t addr) : addr_(addr) {
  if (addr == 0) return;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc()), &info) == 0 || info.dli_sname == nullptr) return;
  int status = 0;
  char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string full = status == 0 && dem ? dem : info.dli_sname;
  std::free(dem);
  name_ = logs::QualifiedFunctionName(full);
  if (name_.empty()) name_ = full;
  if (info.dli_fname && *info.dli_fname) file_ = info.dli_fname;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

std::string Frame::Format(char verb, bool plus) const {
  switch (verb) {
    case 's':
      return plus ? name_ + "\n\t" + file_ : BaseName(file_);
    case 'd':
      return std::to_string(line_);
    case 'n':
      return funcname(name_);
    case 'v':
      return Format('s', plus) + ":" + Format('d', plus);
    default:
      return std::string();
  }
}

std::string Frame::MarshalText() const {
  if (name_ == "unknown") return "unknown";
  return fmt::format("{} {}:{}", name_, file_, line_);
}

StackTrace ToStackTrace(const Stack& st) {
  StackTrace out;
  out.reserve(st.size());
  for (uintptr_t a : st) out.emplace_back(a);
  return out;
}

std::string FormatStackTrace(const StackTrace& st, char verb, bool plus) {
  std::string out;
  if (verb == 'v' && plus) {
    for (const Frame& f : st) out += "\n" + f.Format('v', true);
    return out;
  }
  if (verb != 's' && verb != 'v') return out;
  out = "[";
  for (size_t i = 0; i < st.size(); ++i) {
    if (i) out += " ";
    out += st[i].Format(verb, false);
  }
  return out + "]";
}

std::string FormatStack(const Stack& st, char verb, bool plus) {
  if (verb != 'v' || !plus) return std::string();
  return FormatStackTrace(ToStackTrace(st), verb, plus);
}

namespace internal {

size_t DecodeUTF8(std::string_view s, size_t i, char32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

}  // namespace internal

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = internal::DecodeUTF8(s, i, &cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        else if (cp >= 0x80 && cp < 0xA0) out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        else out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

std::string funcname(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  return std::string(name);
}

}  // namespace jorv::errors
