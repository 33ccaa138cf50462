/*
 * Builds encoded item lists by hand, feeds them to Policy::DomainFill and checks which management
 * classes and copy group ID come out. The resulting policies then go to ChooseMgmtClass, and the
 * last test runs the policy queries over the fixture's session instead. The encoders nest: a copy
 * group's bytes go into a class, and the class's bytes into the list. Item order matters, because
 * domain type and default class name act only on classes that follow them.
 */
#include "api/policy.h"

#include <gtest/gtest.h>

#include "api/ops_test_fixture.h"
#include "api/proto_errors.h"

namespace jorv::api {
namespace {

using testing::OpsTest;

// ---- item lists as the server sends them ----

std::string Item(uint16_t code, const std::string& data) {
  // An item is a four-byte head and its data: length, then code, both high byte first. The length
  // counts the head too, so Item(2010, "DOM") has length 7 and starts 00 07 07 DA. Data above
  // 65531 bytes would wrap the 16-bit length.
  std::string s;
  uint16_t len = static_cast<uint16_t>(data.size() + 4);
  s += char(len >> 8), s += char(len & 0xFF), s += char(code >> 8), s += char(code & 0xFF);
  return s + data;
}
// High byte first; the braces build a string of exactly four chars, so zero bytes are kept: U32(7)
// is 00 00 00 07.
std::string U32(uint32_t v) { return {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)}; }
// `cg` is an already encoded copy group item, or empty for a class without one. The outer length
// covers all the inner items.
std::string Class(const std::string& name, uint32_t id, const std::string& cg) {
  return Item(3000, Item(3010, name) + Item(3020, U32(id)) + cg);
}
// The container flag is built with an explicit count of one, since a plain "\x00" literal would
// convert to an empty string.
std::string CopyGroup(uint32_t id, const std::string& dest, bool container) {
  return Item(4000, Item(4010, "CG") + Item(4020, U32(id)) + Item(4110, dest) +
                        Item(4161, std::string(1, container ? '\x01' : '\x00')));
}
// The view borrows `items`, often a temporary that is gone by the time a test reads the policy, so
// Policy must own whatever it keeps.
Policy Fill(const std::string& items) {
  Policy p;
  p.DomainFill(ByteView(reinterpret_cast<const uint8_t*>(items.data()), items.size()));
  return p;
}
const std::string kType1 = Item(2011, "\x01");

// The ID comes from the standard class's copy group, then from the cold one if the first is absent
// or 0, and is 1 if neither gives one. With no standard copy group and a cold ID of 9, the result
// is 9. Class names match case-sensitively.
TEST(PolicyTest, DomainFillPlacesClassesAndDerivesCopyGroupID) {
  struct Case {
    const char* name;
    std::string items;
    const char* standard;  // nullptr: none placed
    const char* cold;
    uint32_t copyGroupID;
  } cases[] = {
      {"type 1, both classes", kType1 + Class("STANDARD", 2, CopyGroup(7, "P", true)) + Class("COLD", 4, CopyGroup(9, "C", false)),
       "STANDARD", "COLD", 7},
      {"type 1, standard without copy group", kType1 + Class("STANDARD", 2, "") + Class("COLD", 4, CopyGroup(9, "C", false)),
       "STANDARD", "COLD", 9},
      {"type 1, standard copy group id 0", kType1 + Class("STANDARD", 2, CopyGroup(0, "P", true)) + Class("COLD", 4, CopyGroup(9, "C", true)),
       "STANDARD", "COLD", 9},
      {"no copy group ids", kType1 + Class("STANDARD", 2, "") , "STANDARD", nullptr, 1},
      {"type 1, other case dropped", kType1 + Class("standard", 2, CopyGroup(7, "P", true)), nullptr, nullptr, 1},
      {"type 0, default class by name", Item(2011, std::string(1, '\0')) + Item(2040, "GOLD") + Class("GOLD", 2, CopyGroup(6, "P", true)),
       "GOLD", nullptr, 6},
      {"type 0, default name after the classes", Class("GOLD", 2, CopyGroup(6, "P", true)) + Item(2040, "GOLD"), nullptr, nullptr, 1},
      {"unknown items skipped at every level",
       Item(9999, "xx") + kType1 + Item(3000, Item(3010, "STANDARD") + Item(3333, "y") + Item(4000, Item(4444, "") + Item(4020, U32(8)))),
       "STANDARD", nullptr, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = Fill(c.items);
    // "-" stands for a class that was not placed, so a null pointer shows up as a failed
    // comparison and is not dereferenced.
    EXPECT_EQ(p.StandardMgtClass ? p.StandardMgtClass->Name : "-", c.standard ? c.standard : "-");
    EXPECT_EQ(p.ColdMgtClass ? p.ColdMgtClass->Name : "-", c.cold ? c.cold : "-");
    EXPECT_EQ(p.CopyGroupID, c.copyGroupID);
  }
}

// Each bad tail follows a good domain name item: the name must survive, and the copy group ID must
// stay at its fallback of 1.
TEST(PolicyTest, MalformedItemsEndTheWalkInsideTheData) {
  const std::string good = Item(2010, "DOM");
  // Explicit lengths keep the embedded zero bytes. The literal before "ab" is split because the
  // hex escape would otherwise take in the letters. Its head claims 0x40 = 64 bytes where only 6
  // exist.
  for (std::string bad : {std::string("\x00\x02\x07\xDA", 4),         // length below 4
                          std::string("\x00\x40\x07\xDA" "ab", 6),     // length beyond the data
                          Item(2011, ""),                              // domain type without data
                          kType1 + Item(3000, Item(3020, "ab")),       // short class id
                          std::string("\x00", 1)}) {                   // a partial head
    Policy p = Fill(good + bad);
    EXPECT_EQ(p.Domain, "DOM");
    EXPECT_EQ(p.CopyGroupID, 1u);
  }
}

TEST(PolicyTest, TextForms) {
  Policy p = Fill(Item(2010, "D") + Item(2040, "STANDARD") + kType1 + Class("STANDARD", 2, CopyGroup(7, "POOL", true)));
  EXPECT_EQ(p.String(),
            "policy{name: D, default management class: STANDARD\n\tStandard:mgmtClass{Name: STANDARD, ID: 2, "
            "CopyGroup: &{CopyGroupID:7 CopyGroupName:CG ContainerStg:true CopyGroupDest:POOL}}\n Cold:<nil>\n}");
}

// An empty storage class is rewritten to STANDARD in the caller's string, while GLACIER picks the
// COLD class and keeps its own name. The cold class is accepted here although its copy group is
// not in container storage; the standard class is refused in that state.
TEST(PolicyTest, ClassChoiceByStorageClass) {
  Policy p = Fill(kType1 + Class("STANDARD", 2, CopyGroup(7, "P", true)) + Class("COLD", 4, CopyGroup(9, "C", false)));
  Policy notContainer = Fill(kType1 + Class("STANDARD", 2, CopyGroup(7, "P", false)));
  struct Case {
    const Policy* policy;
    std::string storageClass;
    const char* chosen;  // nullptr: InvalidDestination
    // True when no class serves the storage class, false when the class exists but its destination
    // is refused.
    bool classInvalid;
    std::string after;
  } cases[] = {
      {&p, "STANDARD", "STANDARD", false, "STANDARD"},
      {&p, "", "STANDARD", false, "STANDARD"},
      {&p, "GLACIER", "COLD", false, "GLACIER"},
      {&p, "standard", nullptr, true, "standard"},
      {&p, "REDUCED", nullptr, true, "REDUCED"},
      {&notContainer, "STANDARD", nullptr, false, "STANDARD"},
      {&notContainer, "GLACIER", nullptr, true, "GLACIER"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.storageClass);
    // A copy, because ChooseMgmtClass may change the string it is given.
    std::string sc = c.storageClass;
    auto r = ChooseMgmtClass(*c.policy, sc, "req-1");
    EXPECT_EQ(sc, c.after);
    if (c.chosen) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->Name, c.chosen);
    } else {
      ASSERT_FALSE(r.ok());
      const auto* d = r.error().As<InvalidDestination>();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->ClassInvalid, c.classInvalid);
      EXPECT_EQ(r.error().Message(), "Request req-1 failed because a valid destination storage pool was not found "
                                     "for storage class " + c.after + ".");
    }
  }
}

TEST_F(OpsTest, PolicyQueriesAgainstTheStandin) {
  auto pc = GetPolicyAndMgmtClass(*s_, bg_);
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ(pc->standard->Name, "STANDARD");
  EXPECT_EQ(pc->policy.Domain, "STANDARD");
  auto pool = GetTargetStgpool(*s_, bg_);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(*pool, "DEDUPPOOL");
  auto cg = GetCopyGroupID(*s_, bg_);
  ASSERT_TRUE(cg.ok());
  EXPECT_EQ(*cg, 3u);

  // A destination outside container storage: refused by the query of the
  // standard class, still named by the pool query.
  SetPolicy(R"({"classes": [{"name": "STANDARD", "id": 2,
                "copyGroup": {"id": 0, "name": "STANDARD", "destination": "FILEPOOL", "containerStg": false}}]})");
  pc = GetPolicyAndMgmtClass(*s_, bg_);
  ASSERT_FALSE(pc.ok());
  ASSERT_TRUE(pc.error().As<InvalidDestination>());
  EXPECT_FALSE(pc.error().As<InvalidDestination>()->ClassInvalid);
  pool = GetTargetStgpool(*s_, bg_);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(*pool, "FILEPOOL");
  // The copy group ID is 0 in this policy, so the query falls back to 1, as DomainFill does.
  cg = GetCopyGroupID(*s_, bg_);
  ASSERT_TRUE(cg.ok());
  EXPECT_EQ(*cg, 1u);

  // No standard class: an error, not a fault.
  SetPolicy(R"({"classes": []})");
  pool = GetTargetStgpool(*s_, bg_);
  ASSERT_FALSE(pool.ok());
  EXPECT_TRUE(pool.error().As<InvalidDestination>()->ClassInvalid);
  // Two rounds of three queries and the final pool query make seven, one per helper call, refused
  // ones included.
  EXPECT_EQ(Received(VB_PSQry), 7u);
  EXPECT_FALSE(s_->Ping(bg_)) << "the session stays in step";
}

}  // namespace
}  // namespace jorv::api
