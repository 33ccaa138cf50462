/*
 * Runs the localhost check over a table of accepted and refused spellings. Refused rows such as
 * "mylocalhost", "localhost.example" and "1127.0.0.1" contain an accepted text, so a prefix or
 * substring match would fail here.
 */
#include "common/util/net.h"

#include <gtest/gtest.h>

namespace jorv::util {
namespace {

TEST(IPIsLocalhost, Table) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},          {"127.0.0.1:3306", true},   {"127.1.2.3", true},
      {"LOCALHOST:3306", true},     {"localhost", true},        {"[::1]:3306", true},
      {"::1", true},                {"[::1]", true},            {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false},          {"10.0.0.1:3306", false},   {"127.0.0.10x", false},
      {"1127.0.0.1", false},        {"fe80::1", false},         {"[fe80::1]:3306", false},
      {"localhost.example", false}, {"mylocalhost", false},     {"", false},
      {"[::1", false},              {"128.0.0.1", false},
  };
  // The input is streamed so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(IPIsLocalhost(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace jorv::util
