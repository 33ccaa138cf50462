/*
 * Finds the mount that sits on a given path by parsing mountinfo text. currentMountAt reads the
 * live table, normalises the path with mountPathOf and passes both to mountEntryAt, which depends
 * on nothing but its arguments. No state is kept between calls.
 */
#include "fuse/mount_table.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace jorv::fuse {

int MountEntry::deviceMinor() const {
  const size_t colon = device.find(':');
  if (colon == std::string::npos) return -1;
  const char* end = device.data() + device.size();
  // "0:31" gives 31; "0:" has no digits and "0:3x" stops short of the end, so both give -1.
  int n = -1;
  const auto [p, ec] = std::from_chars(device.data() + colon + 1, end, n);
  return ec == std::errc{} && p == end && n >= 0 ? n : -1;
}

std::string mountPathOf(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  // Works on the text alone, so symlinks stay unresolved. "/a/../mnt/" becomes "/mnt/", then loses
  // its slash; the size test keeps "/" whole.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view s) {
  auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<MountEntry> mountEntryAt(std::string_view mountinfo, const std::string& path) {
  std::optional<MountEntry> found;
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string s; f >> s;) w.push_back(s);
    // id parent major:minor root mountpoint options [optional...] - type source super
    if (w.size() < 10) continue;
    // The number of optional fields varies, so the type and source are located from the dash.
    size_t dash = 6;
    while (dash < w.size() && w[dash] != "-") ++dash;
    if (dash + 2 >= w.size()) continue;
    if (unescape(w[4]) != path) continue;
    // No break here: a later match overwrites an earlier one.
    found = MountEntry{w[2], unescape(w[4]), w[dash + 1], unescape(w[dash + 2])};
  }
  return found;
}

std::optional<MountEntry> currentMountAt(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream s;
  s << in.rdbuf();
  return mountEntryAt(s.str(), mountPathOf(path));
}

}  // namespace jorv::fuse
