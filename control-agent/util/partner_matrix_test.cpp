/*
 * Checks the partner table row by row, then the decisions made from it. The decision cases cover
 * both bounds, a version without a row, versions with too few parts and a part that is not a
 * number.
 */
#include "control-agent/util/partner_matrix.h"

#include <gtest/gtest.h>

namespace jorv::controlagent::util {
namespace {

TEST(PartnerMatrix, EightEntries) {
  const auto& m = PartnerMatrix();
  // The exact size makes an added row fail here until the test is extended too.
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m.at("8.1.15").Min, "8.1.15");
  EXPECT_EQ(m.at("8.1.15").Max, "8.1.15");
  for (const char* v : {"8.1.16", "8.1.17", "8.1.18", "8.1.19", "8.1.20", "8.1.21", "8.1.22"}) {
    EXPECT_EQ(m.at(v).Min, "8.1.16") << v;
    EXPECT_EQ(m.at(v).Max, "N/A") << v;
  }
}

TEST(PartnerMatrix, Decisions) {
  struct Case {
    const char* self;
    const char* other;
    const char* refusal;  // nullptr: allowed
  } cases[] = {
      {"8.1.22.100", "8.1.16.0", nullptr},
      {"8.1.22.100", "8.1.99.1", nullptr},
      {"8.1.16.0", "8.1.16", nullptr},
      {"8.1.15.0", "8.1.15.999", nullptr},
      {"8.1.22.100", "8.1.15.3", "other version 8.1.15.3 is less than the min requirement of matrix 8.1.16"},
      {"8.1.15.0", "8.1.16.0", "other version 8.1.16.0 is more than the max requirement of matrix 8.1.15"},
      {"8.1.23.0", "8.1.22.0", "no matrix record found for 8.1.23.0"},
      {"8.1", "8.1.22.0", "invalid source version 8.1"},
      {"8.1.22.0", "8", "invalid target version 8"},
      {"8.1.22.0", "8.x.16.0", ""},  // a number parse error
  };
  // Refusal messages quote the versions as given, with their fourth part, but the bounds as the
  // table has them.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.self) + " with " + c.other);
    Error err = IsAllowedByPartnerMatrix(c.self, c.other);
    if (!c.refusal) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(errors::Code(err), errors::GRC_INTERNAL_ERROR);
    // An empty refusal means that an error and its code are required but its text, which comes
    // from the number parser, is not compared.
    if (*c.refusal) {
      EXPECT_EQ(err.Message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace jorv::controlagent::util
