/*
 * Checks PodUser against the machine's real account database and against a secret store built in
 * the test. The expected ids come from the helpers' own lookup, so no fixed account besides root
 * is needed. The secret test replaces the process-wide store, which is where APISecret looks.
 */
#include "control-agent/user/pod_user.h"

#include <grp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control-agent/user/testing_password_check.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::user {
namespace {

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->gr_name;
}

TEST(PodUserAttr, FilledFromTheOSAccount) {
  // The current account and the one in JORV_TEST_USER join when they exist, so that ids other than
  // 0 can be checked too.
  std::vector<std::string> names = {"root"};
  if (auto me = testing::CurrentAccount()) names.push_back(me->name);
  if (const char* t = std::getenv("JORV_TEST_USER")) names.push_back(t);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto a = testing::LookUpAccount(name);
    ASSERT_TRUE(a);
    PodUser u(name);
    ASSERT_TRUE(u.FillUpAttr());
    EXPECT_EQ(u.UID, std::to_string(a->uid));
    EXPECT_EQ(u.GID, std::to_string(a->gid));
    EXPECT_EQ(u.Role, GroupName(a->gid));
    EXPECT_FALSE(u.Role.empty());
  }
}

TEST(PodUserAttr, UnknownUserLeavesTheFields) {
  for (const std::string name : {"no-such-user-of-jorv", ""}) {
    PodUser u(name);
    // Marker values, because fields cleared by a failed lookup would go unnoticed on a fresh
    // object, where they are empty anyway.
    u.UID = "7";
    u.GID = "8";
    u.Role = "kept";
    EXPECT_FALSE(u.FillUpAttr());
    EXPECT_EQ(u.UID, "7");
    EXPECT_EQ(u.GID, "8");
    EXPECT_EQ(u.Role, "kept");
  }
}

TEST(PodUserJSON, NameIdsAndRoleButNeverTheKey) {
  PodUser u("acct");
  u.SetAPIKey("k-123");
  EXPECT_EQ(u.APIKey(), "k-123");
  nlohmann::ordered_json j = u;
  EXPECT_EQ(j.dump(), R"({"name":"acct","gid":"","role":"","uid":""})");
  PodUser root("root");
  ASSERT_TRUE(root.FillUpAttr());
  j = root;
  // The name of group 0 differs between systems, so it is looked up.
  EXPECT_EQ(j.dump(), R"({"name":"root","gid":"0","role":")" + GroupName(0) + R"(","uid":"0"})");
}

TEST(PodUserSecret, ThePlainSecretOfTheCurrentKey) {
  auto store = sec::NewAgentCommonConfiguration();
  auto key = std::make_shared<sec::APIKey>();
  key->Identifier = "acct";
  key->Key = "key-1";
  key->Secret = "0123456789abcdef";
  ASSERT_FALSE(store->Add("key-1", key, sec::APIKeyType));
  ASSERT_NE(key->Secret, "0123456789abcdef") << "the store scrambles the secret in place";
  // Must come before the first APISecret call: with no global store that also gives "", and the
  // "no key yet" check would prove nothing.
  store->Globalize();

  PodUser u("acct");
  EXPECT_EQ(u.APISecret(), "") << "no key yet";
  u.SetAPIKey("key-1");
  EXPECT_EQ(u.APISecret(), "0123456789abcdef");
  // Shows that the secret is looked up again on each call and not kept from key-1.
  u.SetAPIKey("key-unknown");
  EXPECT_EQ(u.APISecret(), "");
}

}  // namespace
}  // namespace jorv::controlagent::user
