/*
 * Exercises the secret store end to end: most tests fill a store in memory, write it to a fresh
 * temporary directory, read it back through a second object and compare values or raw bytes.
 * Reading gives a store bound to its files, so a later Add or Remove on it is checked by reading
 * the directory once more. The crash tests stop a write with the step hook, build the leftover
 * files by hand, or kill a forked writer. Two things are shared by the whole process and outlive a
 * single call: the step hook, which has to be set back to 0, and the store set by Globalize.
 */
#include "security/sec/secret_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "common/util/file.h"
#include "security/sec/seal.h"
#include "security/sec/sec_errors.h"
#include "security/sec/secret_store_internal.h"
#include "security/sec/testing_util.h"

namespace jorv::sec {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reports a failed read as a test failure but returns null instead of ending the test, because the
// ASSERT macros cannot be used in a function that returns a value. Callers that go on to use the
// store check it with ASSERT_TRUE first.
std::shared_ptr<AgentCommonConfig> MustRead(const std::string& dir, const std::string& name) {
  auto r = ReadAgentCommonConfigurationFile(dir, name);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? r.value() : nullptr;
}

// Pins the plain file byte for byte. Entries come out in key order, not in the order added: "zed"
// goes in before "admin" but is written after it.
TEST(SecretStore, PlainFileFormat) {
  TempDir d;
  auto s = NewAgentCommonConfiguration();
  ASSERT_FALSE(s->Add("zed", std::string("pw-of-zed"), AdminCredType));
  ASSERT_FALSE(s->Add("admin", std::string("0123456789"), AdminCredType));
  ASSERT_FALSE(s->Add("NODE1", std::string("a<b>&c\"d"), NodeCredType));
  // The literal is an int, which the variant takes as int64_t. It is written as 3 and read back as
  // the double 3.0, which must again be written as 3 for the second file to match.
  ASSERT_FALSE(s->Add("n", 3, ParameterType));
  ASSERT_FALSE(s->Add("dbpw", std::string("db-secret"), ExtendedType));
  // The second argument counts nanoseconds: 5000 ns is 5 microseconds, hence the fraction .000005
  // in the expected text.
  ASSERT_FALSE(s->Add("when", util::Time::FromUnix(1700000000, 5000), ExtendedType));
  ASSERT_FALSE(s->Add("REGKEY", util::Time::FromUnix(0), RegistrationKeyType));
  ASSERT_FALSE(s->WriteFile(d.path(), "api"));
  // Without the encrypt mark no key file may appear, since its presence tells a reader to expect a
  // sealed store.
  EXPECT_FALSE(fs::exists(d / "api.pwd"));
  EXPECT_EQ(fs::status(d / "api.enc").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const char* want =
      "{\n"
      "\t\"Admins\": {\n"
      "\t\t\"admin\": \"0123456789\",\n"
      "\t\t\"zed\": \"pw-of-zed\"\n"
      "\t},\n"
      "\t\"Nodes\": {\n"
      "\t\t\"NODE1\": \"a<b>&c\\\"d\"\n"
      "\t},\n"
      "\t\"Parameters\": {\n"
      "\t\t\"n\": 3\n"
      "\t},\n"
      "\t\"RegistrationKeys\": {\n"
      "\t\t\"REGKEY\": \"1970-01-01T00:00:00Z\"\n"
      "\t},\n"
      "\t\"APIKeys\": {},\n"
      "\t\"Extended\": {\n"
      "\t\t\"dbpw\": \"db-secret\",\n"
      "\t\t\"when\": \"2023-11-14T22:13:20.000005Z\"\n"
      "\t}\n"
      "}\n";
  EXPECT_EQ(*util::ReadFile(d / "api.enc"), want);

  // Reading back gives the same values, and an unchanged store the same text.
  auto r = MustRead(d.path(), "api");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->UnwrapString("admin", AdminCredType), "0123456789");
  EXPECT_EQ(*r->UnwrapString("NODE1", NodeCredType), "a<b>&c\"d");
  EXPECT_EQ(*r->UnwrapString("dbpw", ExtendedType), "db-secret");
  EXPECT_EQ(std::get<double>(*r->UnwrapInterface("n", ParameterType)), 3.0);
  EXPECT_EQ(*r->UnwrapString("when", ExtendedType), "2023-11-14T22:13:20.000005Z");
  // The Unix epoch is a real time and differs from the zero Time, which is what an unknown
  // registration key gives.
  EXPECT_EQ(r->GetRegistrationKeyTime("REGKEY"), util::Time::FromUnix(0));
  EXPECT_TRUE(r->GetRegistrationKeyTime("other").IsZero());
  EXPECT_EQ(r->Directory(), d.path());
  // Writes under another name than the one r is bound to, so the two files can be compared. The
  // time, now held as text, must come out unchanged too.
  ASSERT_FALSE(r->WriteFile(d.path(), "again"));
  EXPECT_EQ(*util::ReadFile(d / "again.enc"), want);
}

// Walks through the type rules of each kind on a store that is never bound, so no files are
// involved.
TEST(SecretStore, EntriesAndKinds) {
  auto s = NewAgentCommonConfiguration();
  // Absent administrator: empty text, no error; absent dbpw: mismatch.
  EXPECT_EQ(*s->UnwrapString("nobody", AdminCredType), "");
  EXPECT_TRUE(IsError(s->UnwrapString("dbpw", ExtendedType).error(), ErrUnexpectedConfigurationValueType));
  // Wrong types change nothing.
  EXPECT_TRUE(IsError(s->Add("NODE", int64_t{5}, NodeCredType), ErrUnexpectedConfigurationValueType));
  // The type is checked before the map is touched, so a refused Add leaves no empty entry behind.
  EXPECT_FALSE(s->Exists("NODE", NodeCredType));
  EXPECT_TRUE(IsError(s->Add("dbpw", true, ExtendedType), ErrUnexpectedConfigurationValueType));
  EXPECT_TRUE(IsError(s->Add("k", std::string("x"), RegistrationKeyType), ErrUnexpectedConfigurationValueType));
  EXPECT_TRUE(IsError(s->Add("k", std::string("x"), APIKeyType), ErrUnexpectedConfigurationValueType));
  // An unknown kind stores into Extended; its key list is empty.
  ASSERT_FALSE(s->Add("seven", std::string("7"), 7));
  // Kind 7 is accepted by Add but has no map of its own: the entry is found only through
  // ExtendedType, while Keys(7) returns an empty list instead of an error.
  EXPECT_TRUE(s->Exists("seven", ExtendedType));
  EXPECT_EQ(*s->UnwrapString("seven", ExtendedType), "7");
  EXPECT_TRUE(s->Keys(7).empty());
  ASSERT_FALSE(s->Add("dbpw", std::string("pw"), ExtendedType));
  auto keys = s->Keys(ExtendedType);
  // Sorted so that the comparison does not depend on the order in which Keys lists the entries.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"dbpw", "seven"}));
  // Booleans and interface values.
  ASSERT_FALSE(s->Add("flag", true, ParameterType));
  EXPECT_TRUE(*s->UnwrapBool("flag", ParameterType));
  EXPECT_FALSE(s->UnwrapBool("flag", AdminCredType).ok());
  EXPECT_FALSE(s->UnwrapBool("seven", ExtendedType).ok());
  EXPECT_FALSE(s->UnwrapString("flag", ParameterType).ok());
  // A missing parameter is a success holding monostate, so callers must look at the alternative
  // and not only at ok().
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*s->UnwrapInterface("none", ParameterType)));
  // The password is held scrambled, yet this route returns it plain, just as UnwrapString does.
  EXPECT_EQ(std::get<std::string>(*s->UnwrapInterface("dbpw", ExtendedType)), "pw");
  EXPECT_FALSE(s->UnwrapInterface("x", AdminCredType).ok());
  EXPECT_FALSE(s->UnwrapInterface("x", RegistrationKeyType).ok());
  // A missing API key is a success holding a null pointer; callers must test it before use.
  EXPECT_EQ(std::get<APIKeyPtr>(*s->UnwrapInterface("x", APIKeyType)), nullptr);
  // Removal.
  ASSERT_FALSE(s->Remove("dbpw", ExtendedType));
  ASSERT_FALSE(s->Remove("never-there", NodeCredType));
  EXPECT_FALSE(s->Exists("dbpw", ExtendedType));
  // Marks.
  EXPECT_FALSE(s->IsEncrypt());
  EXPECT_TRUE(s->Encrypt().Temp().IsTemp());
  EXPECT_TRUE(s->IsEncrypt());
}

// Follows an API secret through its forms: plain from the caller, scrambled in memory, plain in
// the JSON text, and scrambled again after reading.
TEST(SecretStore, APIKeys) {
  TempDir d;
  auto s = NewAgentCommonConfiguration();
  auto k = std::make_shared<APIKey>();
  k->Identifier = "acct";
  k->Key = "KEY0123456789ABC";
  k->Secret = std::string(40, 's');
  k->Created = util::Time::FromUnix(1700000000);
  k->Hostname = "hux.example";
  ASSERT_FALSE(s->Add(k->Key, k, APIKeyType));
  // Add changes the caller's own record, so k->Secret is no longer the plain secret from here on.
  // Its 40 characters satisfy the multiple-of-8 rule.
  EXPECT_NE(k->Secret, std::string(40, 's'));  // scrambled in place
  EXPECT_EQ(*SecUnObfuscateKey(k->Secret), std::string(40, 's'));

  auto odd = std::make_shared<APIKey>();
  // Seven characters are not a multiple of 8, so Add must refuse the record and store nothing.
  odd->Secret = "seven77";
  EXPECT_FALSE(s->Add("odd", odd, APIKeyType).ok());
  EXPECT_FALSE(s->Exists("odd", APIKeyType));

  ASSERT_FALSE(s->WriteFile(d.path(), "api"));
  std::string text = *util::ReadFile(d / "api.enc");
  // Revoked was never set, so it is written as the zero time, year 1, and must still mean "not
  // revoked" after reading.
  EXPECT_NE(text.find("\t\t\"KEY0123456789ABC\": {\n\t\t\t\"identifier\": \"acct\",\n\t\t\t\"key\": "
                      "\"KEY0123456789ABC\",\n\t\t\t\"secret\": \"" + std::string(40, 's') +
                      "\",\n\t\t\t\"created\": \"2023-11-14T22:13:20Z\",\n\t\t\t\"revoked\": "
                      "\"0001-01-01T00:00:00Z\",\n\t\t\t\"hostname\": \"hux.example\"\n\t\t}"),
            std::string::npos)
      << text;
  auto r = MustRead(d.path(), "api");
  auto all = r->GetAllAPIKeys();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(*SecUnObfuscateKey(all.begin()->second->Secret), std::string(40, 's'));
  EXPECT_FALSE(all.begin()->second->IsRevoked());

  // IsRevoked does not look at the clock: a time other than zero and PlusInfiniteTime counts as
  // revoked, even one that lies in the future.
  struct Case {
    util::Time revoked;
    bool want;
  } cases[] = {{util::Time(), false}, {PlusInfiniteTime, false}, {util::Time::FromUnix(1), true}};
  for (const auto& c : cases) {
    APIKey key;
    key.Revoked = c.revoked;
    EXPECT_EQ(key.IsRevoked(), c.want) << c.revoked.FormatRFC3339Nano();
  }
  EXPECT_EQ(PlusInfiniteTime.FormatRFC3339Nano(), "9999-12-31T23:59:59Z");
}

// Each write of a sealed store makes a new key, so the .enc and .pwd files only work as a pair
// from the same write.
TEST(SecretStore, SealedStoreRekeysOnEveryWrite) {
  TempDir d;
  auto s = NewAgentCommonConfiguration();
  s->Encrypt();
  ASSERT_FALSE(s->Add("admin", std::string("pw"), AdminCredType));
  ASSERT_FALSE(s->WriteFile(d.path(), "api"));
  std::string key1 = *util::ReadFile(d / "api.pwd");
  EXPECT_EQ(key1.size(), 44u);
  auto bound = MustRead(d.path(), "api");
  ASSERT_TRUE(bound);
  ASSERT_FALSE(bound->Add("admin", std::string("pw2"), AdminCredType));  // writes through
  std::string key2 = *util::ReadFile(d / "api.pwd");
  EXPECT_NE(key1, key2);
  std::string sealed = *util::ReadFile(d / "api.enc");
  // GCM authenticates the data, so the old key gives an error here and not garbled text.
  EXPECT_FALSE(DecryptAESBytes(sealed, key1).ok());
  EXPECT_NE(DecryptAESBytes(sealed, key2)->find("\"admin\": \"pw2\""), std::string::npos);
  EXPECT_EQ(*MustRead(d.path(), "api")->UnwrapString("admin", AdminCredType), "pw2");
  // Both temporary files must have been renamed away once a write has succeeded.
  EXPECT_FALSE(fs::exists(d / "api.enc.tmp"));
  EXPECT_FALSE(fs::exists(d / "api.pwd.tmp"));
}

// Covers a store bound by hand, with no files present beforehand. Each check reads the directory
// through a new object, so it sees what reached the disk and not what s holds in memory.
TEST(SecretStore, BoundStoreWritesThroughFromItsFirstChange) {
  TempDir d;
  auto s = NewAgentCommonConfiguration();
  // The mark is set before the first Add, so that the very first write is already sealed and
  // creates the key file.
  s->Encrypt().Bind(d.path(), "api");
  EXPECT_EQ(s->Directory(), d.path());
  EXPECT_EQ(s->FilenameNoExt(), "api");
  EXPECT_FALSE(fs::exists(d / "api.enc"));  // binding alone writes nothing
  ASSERT_FALSE(s->Add("NODE1", std::string("pw"), NodeCredType));
  ASSERT_TRUE(fs::exists(d / "api.pwd"));
  EXPECT_EQ(*MustRead(d.path(), "api")->UnwrapString("NODE1", NodeCredType), "pw");
  ASSERT_FALSE(s->Remove("NODE1", NodeCredType));
  EXPECT_FALSE(MustRead(d.path(), "api")->Exists("NODE1", NodeCredType));
}

// Reading and writing decide differently: with no .pwd the file is read as plain even though it
// carries the mark, and the mark then makes the next write seal it.
TEST(SecretStore, PlainFileWithEncryptMarkIsSealedOnNextWrite) {
  TempDir d;
  // Also shows that a reader needs neither the tabbed layout nor all six maps.
  ASSERT_FALSE(util::WriteFile(d / "api.enc",
                               "{\"Admins\":{\"a\":\"p\"},\"Extended\":{\"encrypt\":true}}", 0600));
  auto s = MustRead(d.path(), "api");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsEncrypt());
  EXPECT_TRUE(s->GetAllAPIKeys().empty());  // a file without "APIKeys"
  ASSERT_FALSE(s->Add("b", std::string("q"), AdminCredType));
  ASSERT_TRUE(fs::exists(d / "api.pwd"));
  auto again = MustRead(d.path(), "api");
  EXPECT_EQ(*again->UnwrapString("a", AdminCredType), "p");
  EXPECT_EQ(*again->UnwrapString("b", AdminCredType), "q");
  // Dropping the mark writes plain again, and the old key goes with it.
  ASSERT_FALSE(again->Remove("encrypt", ExtendedType));
  // The mark is an ordinary Extended entry, so removing it by name triggers the write that turns
  // the store plain.
  EXPECT_FALSE(fs::exists(d / "api.pwd"));
  EXPECT_EQ(*MustRead(d.path(), "api")->UnwrapString("b", AdminCredType), "q");
}

// Reading a temporary store deletes both its files, so its content can be read once and then lives
// only in the returned object.
TEST(SecretStore, TemporaryStoreIsConsumedByReading) {
  TempDir d;
  auto s = NewAgentCommonConfiguration();
  s->Encrypt().Temp();
  ASSERT_FALSE(s->Add("dbpw", std::string("db-pass-1"), ExtendedType));
  ASSERT_FALSE(s->Add("POOL1", std::string("node-pass"), NodeCredType));
  ASSERT_FALSE(s->WriteFile(d.path(), "mountstrap"));
  ASSERT_TRUE(fs::exists(d / "mountstrap.enc") && fs::exists(d / "mountstrap.pwd"));

  auto r = MustRead(d.path(), "mountstrap");
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(d / "mountstrap.enc"));
  EXPECT_FALSE(fs::exists(d / "mountstrap.pwd"));
  EXPECT_EQ(*r->UnwrapString("dbpw", ExtendedType), "db-pass-1");
  EXPECT_EQ(*r->UnwrapString("POOL1", NodeCredType), "node-pass");
  // An empty directory means not bound. If the store were bound, the Add below would create the
  // consumed file again.
  EXPECT_EQ(r->Directory(), "");
  ASSERT_FALSE(r->Add("x", std::string("y"), AdminCredType));  // stays in memory
  EXPECT_TRUE(fs::is_empty(d.path()));
  EXPECT_TRUE(util::IsNotExist(ReadAgentCommonConfigurationFile(d.path(), "mountstrap").error()));
}

// Each case is the whole text of a plain store file. Malformed content must come back as an error
// that names the map or key at fault, not as an exception or a half-filled store.
TEST(SecretStore, BadFilesFailWithoutStopping) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::string want = "";  // the start of the error's text
  } cases[] = {
      {"not json", "{not json", false, "json: "},
      {"not an object", "[]", false, "secret store: an object expected, found array"},
      {"admins not an object", "{\"Admins\":[1]}", false, "secret store: Admins: an object expected, found array"},
      {"admin not text", "{\"Admins\":{\"a\":1}}", false, "secret store: Admins: a text expected, found number"},
      {"API key not an object", "{\"APIKeys\":{\"k\":7}}", false,
       "secret store: API key k: an object expected, found number"},
      {"bad registration time", "{\"RegistrationKeys\":{\"k\":\"yesterday\"}}", false},
      {"registration time not text", "{\"RegistrationKeys\":{\"k\":true}}", false,
       "secret store: RegistrationKeys: a time text expected, found boolean"},
      {"odd API secret", "{\"APIKeys\":{\"k\":{\"secret\":\"seven77\"}}}", false},
      {"dbpw not text", "{\"Extended\":{\"dbpw\":12}}", true},
      {"null maps", "{\"Admins\":null,\"APIKeys\":null}", true},
  };
  for (const auto& c : cases) {
    TempDir d;
    ASSERT_FALSE(util::WriteFile(d / "api.enc", c.content, 0600));
    auto r = ReadAgentCommonConfigurationFile(d.path(), "api");
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.error().Message();
    if (!r.ok()) {
      // rfind with position 0 can only match at the start, so this is a prefix test. Cases with an
      // empty want pass with any error text.
      EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Message();
    }
    // A dbpw of the wrong type does not fail the read, so the rest of the store stays usable; the
    // error appears when the password is asked for.
    if (r.ok() && std::string(c.name) == "dbpw not text") {
      EXPECT_TRUE(IsError(r.value()->UnwrapString("dbpw", ExtendedType).error(),
                          ErrUnexpectedConfigurationValueType));
      EXPECT_FALSE(r.value()->UnwrapInterface("dbpw", ExtendedType).ok());
    }
  }
  EXPECT_TRUE(IsError(ReadAgentCommonConfigurationFile("", "api").error(), ErrNoDirectoryPath));
  EXPECT_TRUE(IsError(ReadAgentCommonConfigurationFile("/tmp", "").error(), ErrNoFilename));
  auto s = NewAgentCommonConfiguration();
  EXPECT_TRUE(IsError(s->WriteFile("", "x"), ErrNoDirectoryPath));
  EXPECT_TRUE(IsError(s->WriteFile("/tmp", ""), ErrNoFilename));
}

// Deletes the directory under a bound store so that its write-back fails. Add returns that error
// but does not undo the change, so memory is then ahead of the disk.
TEST(SecretStore, FailedWriteIsReportedAndKeptInMemory) {
  TempDir d;
  std::string dir = d / "secrets";
  fs::create_directory(dir);
  auto s = NewAgentCommonConfiguration();
  s->Encrypt();
  ASSERT_FALSE(s->WriteFile(dir, "api"));
  auto bound = MustRead(dir, "api");
  fs::remove_all(dir);
  Error e = bound->Add("admin", std::string("pw"), AdminCredType);
  EXPECT_TRUE(util::IsNotExist(e)) << e.Message();
  EXPECT_EQ(*bound->UnwrapString("admin", AdminCredType), "pw");
}

// The two windows a crash can leave between the renames of a write.
TEST(SecretStore, ReadCopesWithInterruptedWrites) {
  // Two directories hold two complete writes with different keys; the test mixes their files to
  // build the state a crash would leave.
  TempDir d, scratch;
  auto s = NewAgentCommonConfiguration();
  s->Encrypt();
  ASSERT_FALSE(s->Add("version", std::string("old"), ExtendedType));
  ASSERT_FALSE(s->WriteFile(d.path(), "api"));
  ASSERT_FALSE(s->Add("version", std::string("new"), ExtendedType));
  ASSERT_FALSE(s->WriteFile(scratch.path(), "api"));
  // New store file in place, its key still in the temporary file.
  fs::copy_file(scratch / "api.enc", d / "api.enc", fs::copy_options::overwrite_existing);
  // Now d has the new store, the old key in api.pwd and the matching key only in api.pwd.tmp. The
  // read must not give up when the first key fails.
  fs::copy_file(scratch / "api.pwd", d / "api.pwd.tmp");
  auto r = MustRead(d.path(), "api");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->UnwrapString("version", ExtendedType), "new");
  // The read finished the write.
  EXPECT_FALSE(fs::exists(d / "api.pwd.tmp"));
  EXPECT_EQ(*util::ReadFile(d / "api.pwd"), *util::ReadFile(scratch / "api.pwd"));

  // A plain store file that replaced a sealed one, the old key not yet removed.
  ASSERT_FALSE(r->Remove("encrypt", ExtendedType));
  // Puts a key file back beside the plain store, so the presence of .pwd alone must not make the
  // read fail.
  ASSERT_FALSE(util::WriteFile(d / "api.pwd", *util::ReadFile(scratch / "api.pwd"), 0600));
  EXPECT_EQ(*MustRead(d.path(), "api")->UnwrapString("version", ExtendedType), "new");
}

// Globalize replaces the process's store, and this test does not put the former one back.
TEST(SecretStore, UnwrapDBPassword) {
  auto store = NewAgentCommonConfiguration();
  store->Globalize();
  auto missing = UnwrapDBPassword();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "No configured MariaDB password in secret store. Rerun control agent's service "
            "db-genpw and then try again.");
  // The global store is the same object as store, not a copy, so an entry added after Globalize is
  // seen at once.
  ASSERT_FALSE(store->Add("dbpw", std::string("the-db-pw"), ExtendedType));
  EXPECT_EQ(*UnwrapDBPassword(), "the-db-pw");
}

// A write that ends after any of its steps, as a crash there would, leaves a
// store that opens with the old or the new content (and seal), and a later
// write goes through.
TEST(SecretStore, WriteStoppedAfterAnyStepOpensOldOrNew) {
  // The four cases cover each change of seal, since writing a plain store over a sealed one must
  // also remove the key file, and the reverse must add one.
  struct Case {
    const char* name;
    bool oldSealed, newSealed;
  } cases[] = {{"sealed to sealed", true, true},
               {"plain to sealed", false, true},
               {"sealed to plain", true, false},
               {"plain to plain", false, false}};
  // Builds an unbound store whose admin password doubles as its version, so reading one entry
  // tells which write is visible.
  auto store = [](const std::string& version, bool sealed) {
    auto s = NewAgentCommonConfiguration();
    if (sealed) s->Encrypt();
    EXPECT_FALSE(s->Add("admin", version, AdminCredType));
    return s;
  };
  for (const auto& c : cases) {
    bool finished = false, sawNew = false;
    // Tries step 1, 2, 3 and so on until the write has fewer durable steps than the limit and
    // returns no error. The number of steps is thus not fixed here; the bound of 20 only stops an
    // endless loop.
    for (int step = 1; !finished; ++step) {
      ASSERT_LT(step, 20) << c.name << ": the write never finished";
      std::string at = std::string(c.name) + ", stopped after step " + std::to_string(step);
      TempDir d;
      // Each round starts from a complete old store in a new directory, written while the hook is
      // off.
      ASSERT_FALSE(store("old", c.oldSealed)->WriteFile(d.path(), "api"));
      internal::StopStoreWritesAfter(step);
      Error e = store("new", c.newSealed)->WriteFile(d.path(), "api");
      // The hook affects every later write in the process, so it must be off before the Add below
      // and the next round's old store.
      internal::StopStoreWritesAfter(0);
      finished = !e;
      if (e) {
        ASSERT_TRUE(IsError(e, internal::ErrStoreWriteStopped)) << at << ": " << e.Message();
      }

      auto r = ReadAgentCommonConfigurationFile(d.path(), "api");
      ASSERT_TRUE(r.ok()) << at << ": " << r.error().Message();
      std::string got = *r.value()->UnwrapString("admin", AdminCredType);
      ASSERT_TRUE(got == "old" || got == "new") << at << ": " << got;
      // Content and seal must change together: new content with the old store's mark would mean
      // the two were mixed.
      EXPECT_EQ(r.value()->IsEncrypt(), got == "new" ? c.newSealed : c.oldSealed) << at;
      // Once a step has made the new store visible, no later one hides it.
      if (sawNew || finished) {
        EXPECT_EQ(got, "new") << at;
      }
      // Carried to the next round, which stops one step later: if step k already shows "new", step
      // k+1 must show it too.
      sawNew = got == "new";

      // The store just read is bound, so this Add writes over whatever leftovers the stopped write
      // left in the directory.
      ASSERT_FALSE(r.value()->Add("admin", std::string("after"), AdminCredType)) << at;
      auto again = MustRead(d.path(), "api");
      ASSERT_TRUE(again) << at;
      EXPECT_EQ(*again->UnwrapString("admin", AdminCredType), "after") << at;
    }
  }
}

// A writer killed at random points of 1,000 rewrites never leaves a store
// that cannot be opened.
TEST(SecretStore, SurvivesKilledWriters) {
  // Complements the step test with real kills at moments nobody chose. The parent and the child
  // take turns: the parent waits for the child to end before it reads, so there is never more than
  // one process using the files.
  TempDir d;
  auto s = NewAgentCommonConfiguration();
  s->Encrypt();
  ASSERT_FALSE(s->Add("admin", std::string("0123456789"), AdminCredType));
  ASSERT_FALSE(s->Add("count", int64_t{0}, ExtendedType));
  ASSERT_FALSE(s->WriteFile(d.path(), "api"));

  std::mt19937 rng(std::random_device{}());
  double last = 0;
  int killedMidway = 0;
  for (int round = 0; round < 25; ++round) {
    // The child reads the store itself and continues from the count on disk, so progress adds up
    // over the 25 rounds.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = ReadAgentCommonConfigurationFile(d.path(), "api");
      // _exit skips destructors and exit handlers, leaving the temporary directory and the test
      // framework to the parent. The codes tell which step failed: 2 reading, 3 fetching the
      // count, 4 writing.
      if (!store.ok()) _exit(2);
      auto c = store.value()->UnwrapInterface("count", ExtendedType);
      if (!c.ok()) _exit(3);
      double n = std::get<double>(*c);
      for (int i = 1; i <= 1000; ++i)
        if (store.value()->Add("count", n + i, ExtendedType)) _exit(4);
      _exit(0);
    }
    // Waits 0 to 40 ms, so kills may land before the first write, within a write or after the last
    // one.
    usleep(std::uniform_int_distribution<int>(0, 40000)(rng));
    // If the child has already ended, it still awaits waitpid, so its pid cannot have been reused
    // and the signal has no effect.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that ended by itself before the kill must report 0; that round is valid but does not
    // count as an interrupted one.
    if (WIFSIGNALED(status)) ++killedMidway;
    else ASSERT_EQ(WEXITSTATUS(status), 0) << "writer failed in round " << round;

    auto r = ReadAgentCommonConfigurationFile(d.path(), "api");
    ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error().Message();
    EXPECT_EQ(*r.value()->UnwrapString("admin", AdminCredType), "0123456789");
    double n = std::get<double>(*r.value()->UnwrapInterface("count", ExtendedType));
    // A finished Add must not be lost: the count may stay equal when the child was killed before
    // its first write took hold, but it may not go back.
    EXPECT_GE(n, last) << "round " << round;
    last = n;
  }
  // Without at least one kill of a running writer, and at least one write that landed, the rounds
  // above would have shown nothing.
  EXPECT_GT(killedMidway, 0);
  EXPECT_GT(last, 0);
}

}  // namespace
}  // namespace jorv::sec
