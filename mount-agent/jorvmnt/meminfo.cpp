/*
 * Loads the text of /proc/meminfo and scans it line by line for the total, whose kB count it
 * returns in bytes. A file that does not open, a malformed total line and a text without one each
 * come back as an error, so no caller gets a made-up size.
 */
#include "mount-agent/jorvmnt/meminfo.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>


namespace jorv::mountagent::jorvmnt {

errors::Result<uint64_t> parseMemTotal(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemTotal:";
  size_t pos = 0;
  while (pos < meminfo.size()) {
    size_t nl = meminfo.find('\n', pos);
    std::string_view line = meminfo.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? meminfo.size() : nl + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::istringstream in{std::string(line.substr(kKey.size()))};
    std::string number, unit, rest;
    in >> number >> unit >> rest;
    uint64_t kb = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), kb);
    // from_chars stops at the first non-digit, so the end check refuses "12x"; the bound on kb
    // keeps the multiplication by 1024 from wrapping.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
        unit != "kB" || !rest.empty() || kb > UINT64_MAX / 1024) {
      return errors::Errorf("invalid total memory line \"{}\"", line);
    }
    return kb * 1024;
  }
  return errors::New("no total memory line in the memory information");
}

errors::Result<uint64_t> GetTotalMemory() {
  std::ifstream in("/proc/meminfo");
  if (!in) return errors::New("cannot open /proc/meminfo");
  std::stringstream ss;
  ss << in.rdbuf();
  return parseMemTotal(ss.str());
}

}  // namespace jorv::mountagent::jorvmnt
