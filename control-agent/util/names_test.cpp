/*
 * Pins the derived names to literal values and checks which identifiers are let into them. The
 * derivation table is filled by calling the functions and then compared in one loop. The other
 * tests run lists of accepted and refused strings through GenerateNodeName and the two validators.
 * A failure in the first test means that names already in use would no longer be found by deriving
 * them again.
 */
#include "control-agent/util/names.h"

#include <gtest/gtest.h>

#include "control-agent/util/alphanumplus.h"

namespace jorv::controlagent::util {
namespace {

// Golden values from the build's XXH64 (seed 0); the first two are the
// published test vectors of the algorithm, so a wrong variant shows here.
TEST(Names, Derivations) {
  // The calls run while the table is built, and GenerateNodeName's result is dereferenced
  // unchecked, so its rows need valid identifiers. The row with pool -3 shows that the sign is
  // kept.
  struct Case {
    std::string got, want;
  } cases[] = {
      {NameHash(""), "ef46db3751d8e999"},
      {NameHash("a"), "d24ec4f1a98c6e5b"},
      {NameHash("node564"), "35ddbf2721f238"},  // no leading zeros
      {*GenerateNodeName("acc1", 7, "kuvo-server-1"), "JORV.ACC1.7.4E14D9FE31969D0C"},
      {*GenerateNodeName("Acc-1_x.y", -3, ""), "JORV.ACC-1_X.Y.-3.EF46DB3751D8E999"},
      {ConvertNodeToDomain("JORV.ACC1.7.4E14D9FE31969D0C"), "JORV.C8B2CFF2D928343B"},
      {ConvertNodeToDomain("node564"), "JORV.35DDBF2721F238"},
      {TranslateUserToSchema("acc1"), "EA89BAFA95B8C932"},
      {TranslateUserToSubrule("acc1"), "JORV.EA89BAFA95B8C932"},
      {TranslateVGToStgrule("vg1", "acc1"), "JORV.1FCEC409EA707C0A"},
      {TranslatePartnerToCert("h", 1, "acc", true), "35f6acaf99cce89f_target.crt"},
      {TranslatePartnerToCert("10.0.0.5", 8443, "partnerA", false), "8ac3678fd4f9a46a_source.crt"},
      {SythethizeVersionID("JORV.ACC1.7.4E14D9FE31969D0C", "vol1", "snap1"), "3f2bcf0e1f85bf3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The account identifier enters a node name raw: only alphanumplus passes.
TEST(Names, NodeNameRefusesAnIdentifierThatIsNotAlphanumplus) {
  // Besides the empty string, each identifier adds one character to an otherwise valid one, so a
  // failure points to that character.
  for (const char* id : {"", "acc 1", "acc'1", "acc\"1", "acc/1", "acc;1", "acc\n1"}) {
    auto r = GenerateNodeName(id, 1, "srv");
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(errors::Code(r.error()), errors::GRC_INTERNAL_ERROR);
  }
}

TEST(Names, Alphanumplus) {
  // Punctuation alone is accepted, as "..." shows; there is no rule about the first character.
  for (const char* ok : {"vol-1_a.b", "A", "0", "...", "Z9-_."}) EXPECT_TRUE(ValidateAlphanumplus(ok)) << ok;
  // "vøl" covers letters outside ASCII, whose bytes must not count as letters.
  for (const char* bad : {"", "vol 1", "vol/1", "vol\\1", "vøl", "a,b", "a\tb", "a*"}) {
    EXPECT_FALSE(ValidateAlphanumplus(bad)) << bad;
  }
}

TEST(Names, ServerNameFromAPartner) {
  // 64 characters is the upper limit: this string passes, and the same with one more "S" is
  // refused below.
  const std::string longest(64, 'S');
  for (const std::string& ok : std::vector<std::string>{"SRVB", "srv-1_a.b", "0", longest})
    EXPECT_TRUE(ValidServerName(ok)) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", longest + "S", "SRV'B", "SRV B", "SRV\"B", "SRV;B", "SRV\nB", "SRV=B"})
    EXPECT_FALSE(ValidServerName(bad)) << bad;
}

}  // namespace
}  // namespace jorv::controlagent::util
