/*
 * Decides from the text alone, with no name lookup, whether a host means this machine. The public
 * function strips brackets and port, compares the rest with "localhost" and, failing that, parses
 * it as an IPv4 or IPv6 address.
 */
#include "common/util/net.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>

namespace jorv::util {

namespace {
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool IsLoopbackAddress(std::string_view host) {
  std::string h(host);
  unsigned char b[16];
  if (inet_pton(AF_INET, h.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), b) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kLoop, 16) == 0) return true;
    // A mapped address holds its IPv4 bytes from index 12.
    return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
  }
  return false;
}
}  // namespace

bool IPIsLocalhost(std::string_view ip) {
  std::string_view host = ip;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    // "[::1]:3306" closes at 4, so the three characters from 1 give "::1".
    host = host.substr(1, close - 1);
  } else if (host.find(':') == host.rfind(':') && host.find(':') != std::string_view::npos) {
    host = host.substr(0, host.find(':'));  // one colon: host:port
  }
  return IEquals(host, "localhost") || IsLoopbackAddress(host);
}

}  // namespace jorv::util
