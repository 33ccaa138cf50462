// Small network helpers.
#pragma once

#include <string_view>

namespace jorv::util {

// True when ip names the local host: an address of 127.0.0.0/8, ::1 (also as
// an IPv4-mapped loopback), or the name "localhost" in any case, each
// optionally with a port ("127.0.0.1:3306", "[::1]:3306", "LOCALHOST:3306").
bool IPIsLocalhost(std::string_view ip);

}  // namespace jorv::util
