/*
 * Checks the default password rules and how they load from a configuration file. Each case writes
 * a small JSON file, loads it into a new record and compares the record's text, also after a
 * refusal, since the values already read stay. For accepted rules a password is generated and its
 * characters are counted by class.
 */
#include "control-agent/util/password_rules.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <gtest/gtest.h>

#include "common/logs/logtest.h"
#include "configstore/setlore.h"

namespace jorv::controlagent::util {
namespace {

TEST(PasswordRules, DefaultsAreExactlySixtyFourCharacters) {
  // Relies on nothing having loaded the process-wide rules earlier; the other test works on a
  // local record for that reason.
  EXPECT_EQ(KUVO_ADM_COMPLEXITY.String(), "&{0 0 0 0 0 64 64}");
  auto p = KUVO_ADM_COMPLEXITY.GenerateCustomizedQuvPassword();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->size(), 64u);
}

TEST(PasswordRules, LoadFromSetlore) {
  // In the last case five lower-case and five upper-case letters need 10 characters but only 8 are
  // allowed, so the trial generation fails. With a minimum of 7 the length check stops the load
  // before that.
  struct Case {
    const char* config;  // the "kuvo_admin_pwd" object of the stanza pod
    const char* error;   // nullptr: accepted
    const char* rules;   // the record afterwards
  } cases[] = {
      {"{}", nullptr, "&{0 0 0 0 0 64 64}"},
      {R"({"min_length":16,"max_length":32,"min_lower":2,"min_upper":2,"min_num":2,"min_spec":2,"min_alpha":5})",
       nullptr, "&{2 2 5 2 2 16 32}"},
      {R"({"max_length":32})",
       "Invalid value: Storage strivel server administrator password complexity, &{0 0 0 0 0 64 32}",
       "&{0 0 0 0 0 64 32}"},
      {R"({"min_length":7})", "Invalid value: minimum password length, 7", "&{0 0 0 0 0 7 64}"},
      {R"({"min_length":16,"max_length":65})", "Invalid value: maximum password length, 65", "&{0 0 0 0 0 16 65}"},
      {R"({"min_length":8,"max_length":8,"min_lower":5,"min_upper":5})",
       "Invalid value: Storage strivel server administrator password complexity, &{5 5 0 0 0 8 8}",
       "&{5 5 0 0 0 8 8}"},
  };
  logs::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    std::string path = dir.path() + "/config_primary.json";
    // The same path is written again for each case; the temporary stream closes at the end of the
    // statement, so the file is complete before it is read.
    std::ofstream(path) << R"({"pod":{"kuvo_admin_pwd":)" << c.config << "}}";
    configstore::Setlore cfg;
    cfg.SetConfigFile(path);
    // An Error that is false means the file was read.
    ASSERT_FALSE(cfg.ReadInConfig());
    KuvoAdmPWD rules;
    Error err = rules.LoadFromSetlore(cfg);
    EXPECT_EQ(rules.String(), c.rules);
    if (!c.error) {
      ASSERT_FALSE(err) << err.Message();
      auto p = rules.GenerateCustomizedQuvPassword();
      ASSERT_TRUE(p.ok());
      EXPECT_GE(p->size(), static_cast<size_t>(rules.MinLength));
      EXPECT_LE(p->size(), static_cast<size_t>(rules.MaxLength));
      // Lengths are expected in multiples of 8, so the range 16 to 32 allows 16, 24 and 32.
      EXPECT_EQ(p->size() % 8, 0u);
      // Characters pass as unsigned char because the class functions are undefined for negative
      // values other than EOF.
      auto count = [&](int (*cls)(int)) { return std::count_if(p->begin(), p->end(), [&](unsigned char ch) { return cls(ch) != 0; }); };
      EXPECT_GE(count(islower), rules.MinLower);
      EXPECT_GE(count(isupper), rules.MinUpper);
      EXPECT_GE(count(isdigit), rules.MinNum);
      EXPECT_GE(count(isalpha), rules.MinAlpha);
      EXPECT_GE(count(ispunct), rules.MinSpec);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(errors::Code(err), errors::GRC_INTERNAL_ERROR);
    }
  }
}

}  // namespace
}  // namespace jorv::controlagent::util
