/*
 * Pins the banner's layout, the reading of a version from it and the comparison rules. The table
 * tests use an empty optional for "an error is expected". Feeding the generated banner to the
 * parser keeps the two in step.
 */
#include "control-agent/util/banner.h"

#include <optional>

#include <gtest/gtest.h>

namespace jorv::controlagent::util {
namespace {

TEST(Banner, FourTabbedLinesWithTheVersionLine) {
  std::string b = GetBannerText();
  std::vector<std::string> lines;
  // Text after the last line feed is not collected, so the check of b.back() is what catches an
  // unterminated extra line.
  for (size_t pos = 0, nl; (nl = b.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(b.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(b.back(), '\n');
  for (const auto& l : lines) EXPECT_EQ(l.front(), '\t') << l;
  EXPECT_EQ(lines[0], "\tVarnel Storage Strivel");
  EXPECT_EQ(lines[1], "\tJorv Control Agent");
  EXPECT_EQ(lines[2].rfind("\tServer Version: " + std::string(AgentVersion()) + "; Build: ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("; Commit: "), std::string::npos);
}

TEST(Banner, ParseOutVersion) {
  // The label is matched with its case: "server version" is not found, and the error quotes the
  // whole input. Once the label is found, an error quotes just that part, without "; Build: 3".
  struct Case {
    std::string text;
    std::optional<std::string> want;
    std::string error;
  } cases[] = {
      {GetBannerText(), std::string(AgentVersion()), ""},
      {"Server Version: 8.1.16.0; Build: 3", "8.1.16.0", ""},
      {"Build: 3;  Server Version:  8.1.22.100-beta  ", "8.1.22.100-BETA", ""},
      {"Server Version: ; Build: 3", std::nullopt, "no server version is supplied: Server Version: "},
      {"Server Version: 8:1; Build: 3", std::nullopt, "invalid server version syntax: Server Version: 8:1"},
      {"Server Version 8.1", std::nullopt, "invalid server version syntax: Server Version 8.1"},
      {"server version: 8.1; x", std::nullopt, "no server version is supplied: server version: 8.1; x"},
  };
  for (const Case& c : cases) {
    auto r = ParseOutVersionFromBanner(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(errors::Code(r.error()), errors::GRC_INTERNAL_ERROR);
    }
  }
  // Holds only when the build sets JORV_AGENT_VERSION to this value, so it has to be changed along
  // with the build's version.
  EXPECT_EQ(AgentVersion(), "8.1.22.100");
}

TEST(Banner, CompareVersion) {
  // "8.1.9" below "8.1.15" shows that parts compare as numbers; as text, 9 would come after 15.
  // The final dot of "8.1." leaves an empty third part, which is an error. "8.2" against "8.x"
  // fails because both second parts are parsed before they are compared.
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"8.1.16", "8.1.15", 1},   {"8.1.9", "8.1.15", -1},     {"8.1.15", "8.1.15", 0},
      {"8.1", "8.1.22", 0},      {"9", "8.9.9", 1},           {"8.1.22.100", "8.1.22.99", 1},
      {"8.1.x", "8.1.1", std::nullopt}, {"8.1.1", "8.1.", std::nullopt}, {"8.1.16", "8.x.16", std::nullopt},
      {"8.2", "8.x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = CompareVersion(c.a, c.b);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.a << " vs " << c.b;
      EXPECT_EQ(*r, *c.want) << c.a << " vs " << c.b;
    } else {
      EXPECT_FALSE(r.ok()) << c.a << " vs " << c.b;
    }
  }
}

}  // namespace
}  // namespace jorv::controlagent::util
