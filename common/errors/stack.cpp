/*
 * Captures return addresses cheaply and turns them into names and text only when asked. Building a
 * Frame finds the loaded module around the address, asks dladdr for a symbol, falls back to a
 * table parsed from the module's ELF file, and demangles the result. The formatting functions work
 * on such resolved frames, so a raw Stack is converted first. The parsed tables are shared by all
 * threads, filled under a mutex and kept until exit. The quoting and UTF-8 helpers are independent
 * of all this.
 */
#include "common/errors/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "common/logs/funcname.h"

namespace jorv::errors {

// With skip 0, first is 1 and the buffer has 33 slots, so slots 1 to 32 are kept; a larger skip
// enlarges the buffer and the limit stays 32. The slot arithmetic counts on this function having a
// frame of its own. If the stack is shallower than first, the result is empty.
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

namespace {

// Function symbols of one module's static symbol table (.symtab), which also
// names the file-local functions the dynamic table leaves out.
class SymbolTable {
 public:
  // Offsets are link-time addresses (before the module's load bias).
  explicit SymbolTable(const std::string& path) { Load(path); }

  // The mangled name of the function holding `offset`, or nullptr.
  const char* Find(uintptr_t offset) const {
    // Finds the first symbol starting beyond offset, so the one before it is the last that starts
    // at or below. With starts 0x100 and 0x200, offset 0x180 lands on 0x200 and steps back to
    // 0x100.
    auto it = std::upper_bound(syms_.begin(), syms_.end(), offset,
                               [](uintptr_t o, const Sym& s) { return o < s.start; });
    // Covers an empty table as well as an offset below the first symbol; stepping back from
    // begin() would be invalid.
    if (it == syms_.begin()) return nullptr;
    --it;
    // Rejects offsets in the gap after a function. A symbol of size 0 counts as one byte and so
    // matches only its own start.
    if (offset >= it->start + std::max<uintptr_t>(it->size, 1)) return nullptr;
    return names_.data() + it->name;
  }

 private:
  struct Sym {
    uintptr_t start;
    uintptr_t size;
    // An offset rather than a pointer, since names_ may move its storage while it grows.
    size_t name;  // offset into names_
  };

  // Every failure leaves the table empty, and Find then returns nullptr for any offset.
  void Load(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    void* map = MAP_FAILED;
    // Parse reads the ELF header without a length check of its own, so shorter files must be
    // turned away here.
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    // Reached with MAP_FAILED for a failed size check as well as a failed mmap. A good mapping
    // stays valid after the descriptor is closed.
    if (map == MAP_FAILED) return;
    Parse(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
    ::munmap(map, static_cast<size_t>(st.st_size));
  }

  void Parse(const char* base, size_t len) {
    // Subtracts instead of adding off + n, which could wrap around. With len 100, off 90 and n 20,
    // the test 20 <= 10 fails.
    auto in = [len](uint64_t off, uint64_t n) { return off <= len && n <= len - off; };
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    // The entry size must match exactly because the section headers are indexed below as an array
    // of Elf64_Shdr.
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shentsize != sizeof(Elf64_Shdr) || !in(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr))) {
      return;
    }
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      // sh_link is the index of the string table holding the symbol names, so it is checked before
      // being used as one.
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (!in(sh[i].sh_offset, sh[i].sh_size) || !in(strs.sh_offset, strs.sh_size)) continue;
      const auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
      const char* str = base + strs.sh_offset;
      for (size_t k = 0; k < count; ++k) {
        // Value 0 marks functions that are only referenced here and defined in another module.
        if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_value == 0 ||
            sym[k].st_name >= strs.sh_size) {
          continue;
        }
        const char* name = str + sym[k].st_name;
        // Bounded by the end of the string section, in case the last name has no terminator.
        size_t n = strnlen(name, strs.sh_size - sym[k].st_name);
        // names_.size() is read before the append and is therefore where this name will begin:
        // after "main" at 0, the next starts at 5.
        syms_.push_back({sym[k].st_value, sym[k].st_size, names_.size()});
        names_.append(name, n);
        names_.push_back('\0');
      }
    }
    // The binary search in Find depends on this order.
    std::sort(syms_.begin(), syms_.end(), [](const Sym& a, const Sym& b) { return a.start < b.start; });
  }

  std::vector<Sym> syms_;
  std::string names_;
};

// The loaded module holding `pc`: its path and load bias.
struct Module {
  std::string path;  // to read its symbols from
  std::string name;  // to show
  uintptr_t bias = 0;
};

const std::string& ProgramPath() {
  static const std::string path = [] {
    char buf[4096];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
  }();
  return path;
}

// On false, *out is left untouched. The callback has to be a plain C function pointer and cannot
// capture, so its inputs and results travel through Query.
bool FindModule(uintptr_t pc, Module* out) {
  struct Query {
    uintptr_t pc;
    Module* out;
    bool found;
  } q{pc, out, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* q = static_cast<Query*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          // The segment is half open: bias 0x1000, address 0x200 and size 0x100 cover 0x1200 up to
          // but not including 0x1300.
          if (q->pc < start || q->pc >= start + ph.p_memsz) continue;
          // The main program has no name here.
          bool main = !info->dlpi_name || !*info->dlpi_name;
          // This link opens the running executable even if its file has since been renamed or
          // deleted.
          q->out->path = main ? "/proc/self/exe" : info->dlpi_name;
          q->out->name = main ? ProgramPath() : info->dlpi_name;
          q->out->bias = info->dlpi_addr;
          q->found = true;
          return 1;
        }
        return 0;
      },
      &q);
  return q.found;
}

// Symbol tables are read once per module and kept for the process.
const SymbolTable& TableFor(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<SymbolTable>> tables;
  // Held while a table is loaded, so a module is parsed once even if threads race. The returned
  // reference stays valid after unlocking, as entries are not erased or changed later.
  std::lock_guard<std::mutex> g(mu);
  auto& t = tables[path];
  if (!t) t = std::make_unique<SymbolTable>(path);
  return *t;
}

std::string Demangle(const char* sym) {
  int status = 0;
  char* dem = abi::__cxa_demangle(sym, nullptr, nullptr, &status);
  // A name that is not a mangled C++ name gives a nonzero status and is used as it is. The text is
  // copied before the malloc'ed buffer is freed.
  std::string full = status == 0 && dem ? dem : sym;
  std::free(dem);
  return full;
}

}  // namespace

// Each early return leaves name and file both at "unknown". Lookups use pc() because a call may be
// a function's last instruction: for a function at 0x100 of size 0x20, the return address 0x120 is
// already outside, while 0x11f is inside.
Frame::Frame(uintptr_t addr) : addr_(addr) {
  if (addr == 0) return;
  Module m;
  if (!FindModule(pc(), &m)) return;
  const char* sym = nullptr;
  Dl_info info{};
  // dladdr can succeed for the module and still leave dli_sname null, so the fallback tests the
  // name, not the return value.
  if (dladdr(reinterpret_cast<void*>(pc()), &info) != 0) sym = info.dli_sname;
  // File-local functions are only in the static symbol table.
  if (!sym) sym = TableFor(m.path).Find(pc() - m.bias);
  if (!sym) return;
  std::string full = Demangle(sym);
  name_ = logs::QualifiedFunctionName(full);
  if (name_.empty()) name_ = full;
  file_ = m.name;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

// For name "f" and file "/bin/app", 's' gives "app", 'v' gives "app:0" and '+v' gives
// "f\n\t/bin/app:0". Only 's' reacts to plus directly; 'v' hands it on.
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

// An empty trace gives "[]" for 's' and 'v' but "" for '+v'. Plus has no effect with 's', as
// frames in brackets are rendered without it.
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
  // Tested before the conversion, so verbs that print nothing cost no symbol lookup.
  if (verb != 'v' || !plus) return std::string();
  return FormatStackTrace(ToStackTrace(st), verb, plus);
}

namespace internal {

// The caller must ensure i < s.size(). On a 0 return *cp is not written.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
  // matches no pattern and gives 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // The smallest code point allowed per length, indexed by len. The bytes c0 80 decode to 0, below
  // 0x80, and are refused as overlong.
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
      // Skips one byte only, so decoding resumes at the very next one: e2 followed by "A" gives
      // \xe2 and then a plain A.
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
