/*
 * Runs both readers over tables of texts, in which an empty optional stands for an expected error.
 */
#include "control-agent/util/server_values.h"

#include <optional>

#include <gtest/gtest.h>

namespace jorv::controlagent::util {
namespace {

TEST(ServerValues, StringToint64) {
  // Some neighbours mark borders: "1.5e3" is read because of its point while "1e3" is refused, and
  // 9223372036854775807 fits while the next integer does not.
  struct Case {
    const char* text;
    std::optional<int64_t> want;  // none: an error
  } cases[] = {
      {"1,234", 1234},
      {"12.9", 12},
      {"-12.9", -12},
      {"1.5e3", 1500},
      {".5", 0},
      {"45%", 45},
      {"45%%", 45},
      {"1,024 (12%)", 1024},
      {"2,048(3)", std::nullopt},  // no blank: the whole text is read
      {" 7 (x)", std::nullopt},    // nothing before the first blank
      {"0", 0},
      {"+17", 17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"10000000000000000000.5", std::nullopt},  // no 64-bit integer holds it
      {"nan.", std::nullopt},
      {"12 %", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = StringToint64(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      // *r is evaluated only when the check fails, and then r holds a value.
      EXPECT_FALSE(r.ok()) << c.text << " read as " << *r;
    }
  }
}

TEST(ServerValues, StringToBool) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {
      {"Yes", true},   {"yEs", true},   {"NO", false},  {"no", false}, {"TRUE", true},
      {"true", true},  {"True", true},  {"t", true},    {"T", true},   {"1", true},
      {"FALSE", false}, {"false", false}, {"False", false}, {"f", false}, {"F", false},
      {"0", false},    {"tRUE", std::nullopt}, {"y", std::nullopt}, {"", std::nullopt},
      {" true", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = StringToBool(c.text);
    // This asks whether a result is expected at all, not whether it is true: "no" expects false
    // and takes this branch too.
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The message must quote the text as it was given, so " true" keeps its blank.
      EXPECT_NE(r.error().Message().find(std::string("\"") + c.text + "\""), std::string::npos)
          << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace jorv::controlagent::util
