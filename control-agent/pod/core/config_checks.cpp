/*
 * Judges single configuration values and looks up facts about the user and the running process.
 * The checks answer only true or false and leave the message to the caller; the lookups return a
 * Result with the value or an error. No state is kept between calls.
 */
#include "control-agent/pod/core/config_checks.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/util/file.h"

namespace jorv::controlagent::pod {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isLabel(std::string_view l) {
  // The empty test must stay first: front() and back() need at least one character.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!isAlnum(c) && c != '-') return false;
  return true;
}

}  // namespace

bool IsValidHost(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  // Tried before the label rules, which would refuse the colons of "::1".
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1) return true;
  if (h.empty() || h.size() > 253 || h.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    // "a..b" gives an empty second label and is refused, as is a name ending in a dot.
    if (!isLabel(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsValidAbsPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

bool IsValidPodName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (!isAlnum(c)) return false;
  return true;
}

Result<std::string> CleanAbs(const std::string& path) {
  Result<std::string> abs = jorv::util::Abs(path);
  if (!abs.ok()) return abs.error();
  // Works on the text alone, so symbolic links are not followed. "/a/b/.." becomes "/a/", whose
  // slash the loop then drops; "/" itself stays.
  std::string clean = std::filesystem::path(*abs).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* ent = nullptr;
  // A user without an entry gives 0 with ent null, hence the separate test.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &ent) != 0 || !ent || !ent->pw_dir || !*ent->pw_dir)
    return errors::New("$HOME is not defined");
  // Copied, since pw_dir points into buf.
  return std::string(ent->pw_dir);
}

Result<std::vector<std::string>> ProgramArgs() {
  Result<std::string> text = jorv::util::ReadFile("/proc/self/cmdline");
  if (!text.ok()) return text.error();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    // Steps over the NUL ending each word, so the last NUL adds no empty word.
    start = end + 1;
  }
  if (args.empty()) return errors::New("the program's command line is empty");
  return args;
}

Result<std::string> ProgramDir(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos)
    return CleanAbs(std::filesystem::path(argv0).parent_path().string());
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return jorv::util::MakePathError("readlink", "/proc/self/exe", ec.value());
  return exe.parent_path().string();
}

}  // namespace jorv::controlagent::pod
