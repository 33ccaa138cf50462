/*
 * Checks the password and set time pairs through the exported functions and, beside them, the raw
 * entries in the store and its files. A StoreDir makes a fresh store global, and the functions
 * under test find it there, so it must exist before they are called. Reread shows what the next
 * start would see, which separates what reached the disk from what is only in memory. Zones are
 * switched for a scope at a time to show that the stored text depends on the zone while the
 * instant does not.
 */
#include "control-agent/pod/credentials/credentials.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/logs/logtest.h"
#include "common/util/testing_tz.h"
#include "security/sec/password.h"
#include "security/sec/sec_errors.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod {
namespace {

namespace tz = jorv::util::testing;
using jorv::util::Time;

// A fresh, encrypted process store bound to a scratch directory.
struct StoreDir {
  logs::testing::TempDir dir;
  std::shared_ptr<sec::AgentCommonConfig> store;
  // Takes over as the process's store, so two of these in one test would not be independent: the
  // exported functions use the one made last.
  StoreDir() {
    store = sec::NewAgentCommonConfiguration();
    store->Encrypt().Bind(dir.path(), "api").Globalize();
  }
  // The store as the next start reads it from its files.
  std::shared_ptr<sec::AgentCommonConfig> Reread() const {
    auto r = sec::ReadAgentCommonConfigurationFile(dir.path(), "api");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // An empty store after a failed read lets the test go on to its own checks instead of
    // dereferencing an error.
    return r.ok() ? *r : sec::NewAgentCommonConfiguration();
  }
};

// A failed read comes back as the error in angle brackets, so a comparison with the expected text
// fails and shows the reason.
std::string ExtendedText(const sec::AgentCommonConfig& s, const std::string& key) {
  auto v = s.UnwrapString(key, sec::ExtendedType);
  return v.ok() ? *v : "<" + v.error().Message() + ">";
}

// The same instant, 08:17 UTC, is written in each zone: India at +05:30 stores 13:47. Because the
// offset is part of the text, a reader in UTC gets 08:17 back.
TEST(Credentials, SetTimeIsLocalTextAndReadsBackAsOneInstant) {
  const Time set = Time::Date(2024, 5, 23, 8, 17, 0);
  struct Case {
    const char* writeZone;
    const char* readZone;
    const char* stored;
  } cases[] = {
      {tz::kZoneUTC, tz::kZoneUTC, "2024-05-23T08:17:00Z"},
      {tz::kZoneCentralEurope, tz::kZoneCentralEurope, "2024-05-23T10:17:00+02:00"},
      {tz::kZoneCentralEurope, tz::kZoneUSEast, "2024-05-23T10:17:00+02:00"},
      {tz::kZoneIndia, tz::kZoneUTC, "2024-05-23T13:47:00+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.writeZone) + " -> " + c.readZone);
    StoreDir d;
    {
      // The inner scope ends the writer's zone before the reader's begins.
      tz::ScopedTZ zone(c.writeZone);
      ASSERT_FALSE(ProtectNodeCredential("NODE1", "node-pw-1", set));
      ASSERT_FALSE(ProtectAdminCredential("ADMIN1", "admin-pw", set));
    }
    tz::ScopedTZ zone(c.readZone);
    EXPECT_EQ(ExtendedText(*d.store, "NODE1_rotation_time"), c.stored);
    // As this process and as the next start see it.
    for (auto s : {d.store, d.Reread()}) {
      // The Get functions take no store, so each one has to be made global before it is read.
      s->Globalize();
      StoredCredential node = GetNodeCredential("NODE1");
      ASSERT_FALSE(node.err) << node.err.Message();
      EXPECT_EQ(node.password, "node-pw-1");
      EXPECT_EQ(node.rotationTime, set);
      StoredCredential admin = GetAdminCredential("ADMIN1");
      ASSERT_FALSE(admin.err) << admin.err.Message();
      EXPECT_EQ(admin.password, "admin-pw");
      EXPECT_EQ(admin.rotationTime, set);
    }
  }
}

// Neither lookup may fall through to the other kind, or an administrator's name could yield a
// node's password.
TEST(Credentials, KindsAreKeptApart) {
  StoreDir d;
  ASSERT_FALSE(ProtectNodeCredential("SAME", "as-node", Time::FromUnix(1700000000)));
  ASSERT_FALSE(ProtectAdminCredential("OTHER", "as-admin", Time::FromUnix(1700000000)));
  EXPECT_TRUE(d.store->Exists("SAME", sec::NodeCredType));
  EXPECT_FALSE(d.store->Exists("SAME", sec::AdminCredType));
  // A node is no administrator and the other way round.
  EXPECT_TRUE(sec::IsError(GetAdminCredential("SAME").err, ErrCredentialNotProtected));
  EXPECT_TRUE(sec::IsError(GetNodeCredential("OTHER").err, ErrCredentialNotProtected));
}

TEST(Credentials, UnknownNamesAreNotProtected) {
  StoreDir d;
  ASSERT_FALSE(ProtectNodeCredential("NODE1", "pw", Time::Now()));
  // "node1" differs from the stored "NODE1" only in case: names are matched exactly.
  for (const StoredCredential& c : {GetNodeCredential("NODE2"), GetNodeCredential("node1"),
                                    GetAdminCredential("VARNEL-JORV-ADMIN")}) {
    EXPECT_TRUE(sec::IsError(c.err, ErrCredentialNotProtected)) << c.err.Message();
    EXPECT_EQ(c.err.Message(), "credential not in secret store");
    EXPECT_EQ(c.password, "");
    EXPECT_TRUE(c.rotationTime.IsZero());
  }
}

// The error must name the damaged set time and differ from ErrCredentialNotProtected, because the
// password is there and callers may still use it.
TEST(Credentials, BadSetTimeEntriesFailButKeepThePassword) {
  struct Case {
    const char* name;
    sec::ConfigValue entry;  // monostate: no entry
    const char* error;
  } cases[] = {
      {"missing", std::monostate{}, "no set time stored for NODE1"},
      {"a number", int64_t{1716452220}, "set time of NODE1 is not text"},
      {"not RFC 3339", std::string("2024-05-23 08:17:00"), "cannot parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir d;
    // Added straight to the store, because ProtectNodeCredential would write a valid set time
    // beside it.
    ASSERT_FALSE(d.store->Add("NODE1", std::string("pw-kept"), sec::NodeCredType));
    if (!std::holds_alternative<std::monostate>(c.entry)) {
      ASSERT_FALSE(d.store->Add("NODE1_rotation_time", c.entry, sec::ExtendedType));
    }
    StoredCredential got = GetNodeCredential("NODE1");
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.Message().find(c.error), std::string::npos) << got.err.Message();
    EXPECT_FALSE(sec::IsError(got.err, ErrCredentialNotProtected));
    EXPECT_EQ(got.password, "pw-kept");
  }
}

// The main entry's names begin like the removed ones, so its survival shows that removal goes by
// the whole name. Reading from the files shows that the removal was written as well.
TEST(Credentials, RemoveAdminTakesBothEntries) {
  StoreDir d;
  ASSERT_FALSE(ProtectAdminCredential("VARNEL-JORV-ADMIN_tmp", "in-progress", Time::Now()));
  ASSERT_FALSE(ProtectAdminCredential("VARNEL-JORV-ADMIN", "main", Time::Now()));
  RemoveAdminCredential("VARNEL-JORV-ADMIN_tmp");
  RemoveAdminCredential("NEVER-STORED");  // nothing to remove: no effect, no failure
  auto s = d.Reread();
  EXPECT_FALSE(s->Exists("VARNEL-JORV-ADMIN_tmp", sec::AdminCredType));
  EXPECT_FALSE(s->Exists("VARNEL-JORV-ADMIN_tmp_rotation_time", sec::ExtendedType));
  EXPECT_TRUE(s->Exists("VARNEL-JORV-ADMIN", sec::AdminCredType));
  EXPECT_TRUE(s->Exists("VARNEL-JORV-ADMIN_rotation_time", sec::ExtendedType));
}

TEST(Credentials, NodeLogLineNamesNodeAndTimeNeverThePassword) {
  logs::testing::TempDir logDir;
  const std::string log = logs::testing::SetupFileLogger(logDir.path());
  // Fixes the zone so that the logged date is the same on any host.
  tz::ScopedTZ zone(tz::kZoneUTC);
  StoreDir d;
  ASSERT_FALSE(ProtectNodeCredential("NODE7", "Secret-Node-Pw#7", Time::Date(2024, 5, 23, 8, 17, 0)));
  ASSERT_FALSE(ProtectAdminCredential("ADMIN7", "Secret-Admin-Pw#7", Time::Date(2024, 5, 23, 8, 17, 0)));
  const std::string text = logs::testing::ReadFile(log);
  EXPECT_NE(text.find("Setting new password and date"), std::string::npos) << text;
  EXPECT_NE(text.find("\"nodeName\": \"NODE7\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"date\": \"2024-05-23T08:17:00Z\""), std::string::npos) << text;
  EXPECT_EQ(text.find("ADMIN7"), std::string::npos) << text;  // administrators log nothing
  // Both passwords begin with "Secret-", so one search covers the two.
  EXPECT_EQ(text.find("Secret-"), std::string::npos) << text;
}

// The bound directory does not exist, so the write fails. The caller gets the error, yet the
// running process can still read the password.
TEST(Credentials, FailedWriteIsReturnedAndKeptInMemory) {
  logs::testing::TempDir dir;
  auto store = sec::NewAgentCommonConfiguration();
  store->Encrypt().Bind(dir.path() + "/missing", "api").Globalize();
  EXPECT_TRUE(ProtectNodeCredential("NODE1", "pw", Time::Now()));
  EXPECT_TRUE(ProtectAdminCredential("ADMIN1", "pw", Time::Now()));
  // Only the password is compared: its failed addition ended the call before the set time was
  // stored, so err is set here.
  EXPECT_EQ(GetNodeCredential("NODE1").password, "pw");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
}

TEST(Credentials, GeneratedPasswordsDrawFromTheNinetyCharacters) {
  ASSERT_EQ(sec::kSafeSet.size(), 90u);
  // UPDATE NODE takes the password without quotes, so a space in it would split the command's
  // arguments.
  for (char c : std::string("\"'=\\ ")) EXPECT_EQ(sec::kSafeSet.find(c), std::string_view::npos) << c;
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto pw = GenerateNodePassword();
    ASSERT_TRUE(pw.ok()) << pw.error().Message();
    EXPECT_EQ(pw->size(), 64u);
    EXPECT_EQ(pw->find_first_not_of(sec::kSafeSet), std::string::npos) << *pw;
    seen.insert(*pw);
  }
  // With 64 characters from 90, a repeat among 20 draws would point to the random source, not to
  // chance.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace jorv::controlagent::pod
