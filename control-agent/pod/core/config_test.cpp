/*
 * Tests the reading of a pod's configuration from file to fields: a test writes a JSON file into a
 * temporary directory, lets Pod::ReadConfigSetlore read it, and compares the pod's fields or the
 * error that comes back. The ConfigTest fixture supplies a stanza that reads without error, and
 * its read() merges a patch over it, so a case names only the settings it is about. HOME and
 * util::KUVO_ADM_COMPLEXITY belong to the whole process, so the fixture saves both before a test
 * and restores them afterwards.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/errors/errors.h"
#include "common/logs/logtest.h"
#include "control-agent/pod/core/defaults.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/util/password_rules.h"

namespace jorv::controlagent::pod {
namespace {

using Json = nlohmann::ordered_json;

// A private home and working area: the stanza's paths point into it, so a
// read never touches the real home or the program's directory.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // getenv gives null when HOME is unset. oldHome_ then stays empty, which tells TearDown to
    // unset the variable instead of restoring a value.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    home_ = dir_.path() + "/home";
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    // Reading with a pod that has no named user replaces these rules for the whole process, and
    // newPod() without an id makes such a pod, so without the copy one test's rules would leak
    // into the next.
    savedRules_ = util::KUVO_ADM_COMPLEXITY;
  }
  void TearDown() override {
    // Unset and empty are different states of HOME, so a variable that was not there before is
    // removed again, not set to "".
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    util::KUVO_ADM_COMPLEXITY = savedRules_;
  }

  // The smallest stanza that reads: the server and the three paths.
  Json baseStanza() const {
    // The address and port must be here because the reader has no default for them. The paths lie
    // under dir_ because a successful read makes the log and secret directories.
    return Json{{"kuvo_addr", "127.0.0.1"},
                {"kuvo_port", 1500},
                {"secret_path", dir_.path() + "/secret"},
                {"log_path", dir_.path() + "/log"},
                {"bound_path", dir_.path() + "/bound"}};
  }

  std::string writeFile(const std::string& name, const std::string& text) const {
    std::string path = dir_.path() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is fully written
    // before the path is returned and the pod opens the file. A named stream would have to be
    // closed first.
    std::ofstream(path) << text;
    return path;
  }

  // Reads a file whose "pod" is the base stanza with patch merged in (a
  // null member removes the key).
  Error read(Pod& pod, const Json& patch, const std::string& name = "config_primary.json") {
    Json stanza = baseStanza();
    // Merging replaces arrays as a whole and deletes members that are null. With
    // {"kuvo_port":null} the written stanza has no port at all, so the pod sees an absent key, not
    // a null one.
    stanza.merge_patch(patch);
    pod.ConfigPath = writeFile(name, Json{{"pod", stanza}}.dump());
    return pod.ReadConfigSetlore();
  }

  // Without an id this is the common pod, whose password rules become the process's; an id such as
  // "acct" makes an account pod, which leaves them alone.
  std::shared_ptr<Pod> newPod(std::string id = "") { return *NewPod(std::move(id)); }

  logs::testing::TempDir dir_;
  std::string home_;
  std::optional<std::string> oldHome_;
  // The process's password rules as they stood before the test; PasswordRulesAreTheCommonPodsToSet
  // also compares against them.
  util::KuvoAdmPWD savedRules_;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Walks the numeric settings along the edges of their ranges, which include both ends: for
// max_connections 10 and 200 are stored, while 9 and 201 are refused. Texts, paths and hosts get
// good and bad samples. A new setting in ReadConfigSetlore belongs in this table with its own
// edges.
TEST_F(ConfigTest, SettingsAtAndPastTheirBounds) {
  struct Case {
    const char* patch;  // merged into the stanza "pod"
    const char* error;  // nullptr: accepted
    // Looks at the pod after an accepted read; may be empty when acceptance is all that matters,
    // and is not called for a refused row.
    std::function<void(const Pod&)> check;
  };
  const Case cases[] = {
      {R"({"max_connections":10})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.MaxConnections, 10); }},
      {R"({"max_connections":200})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.MaxConnections, 200); }},
      {R"({"max_connections":9})", "invalid value for maxconnections, 9(valid range 10,200)", nullptr},
      {R"({"max_connections":201})", "invalid value for maxconnections, 201(valid range 10,200)", nullptr},
      {R"({"repl_refresh_interval":1})", nullptr, [](const Pod& p) { EXPECT_EQ(p.ReplRefreshInterval, 1); }},
      {R"({"repl_refresh_interval":600})", nullptr, [](const Pod& p) { EXPECT_EQ(p.ReplRefreshInterval, 600); }},
      {R"({"repl_refresh_interval":0})", "invalid value for repl_refresh_interval, 0(valid range 1,600)", nullptr},
      {R"({"repl_refresh_interval":601})", "invalid value for repl_refresh_interval, 601(valid range 1,600)",
       nullptr},
      // 2^32 + 1 would be 1 in 32 bits.
      {R"({"repl_refresh_interval":4294967297})",
       "invalid value for repl_refresh_interval, 4294967297(valid range 1,600)", nullptr},
      {R"({"max_replsession_days":180})", nullptr, [](const Pod& p) { EXPECT_EQ(p.MaxReplSessionDays, 180); }},
      {R"({"max_replsession_days":181})", "invalid value for max_replsession_days, 181(valid range 1,180)", nullptr},
      {R"({"max_replsession_days":0})", "invalid value for max_replsession_days, 0(valid range 1,180)", nullptr},
      {R"({"max_replsession_records":1000})", nullptr,
       [](const Pod& p) { EXPECT_EQ(p.MaxReplSessionRecords, 1000); }},
      {R"({"max_replsession_records":1001})",
       "invalid value for max_replsession_record, 1001(valid range 1,1000)", nullptr},
      {R"({"max_replsession_records":0})", "invalid value for max_replsession_record, 0(valid range 1,1000)",
       nullptr},
      {R"({"allow_cross_repl":false})", nullptr, [](const Pod& p) { EXPECT_FALSE(p.AllowCrossRepl); }},
      {R"({"id_increase_step":1})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.IDIncStep, 1); }},
      {R"({"id_increase_step":1024})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.IDIncStep, 1024); }},
      {R"({"id_increase_step":1025})", "invalid value for id_increase_step, 1025, max value 1024", nullptr},
      {R"({"id_increase_step":0})", "invalid value for id_increase_step, 0, max value 1024", nullptr},
      {R"({"id_increase_step":-3})", "invalid value for id_increase_step, -3, max value 1024", nullptr},
      {R"({"hm2_expiration_interval":5})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.HM2ExpInterval, 5); }},
      {R"({"hm2_expiration_interval":59})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.HM2ExpInterval, 59); }},
      {R"({"hm2_expiration_interval":60})", "invalid value for hm2_expiration_interval, 60, range(5, 59)", nullptr},
      {R"({"hm2_expiration_interval":4})", "invalid value for hm2_expiration_interval, 4, range(5, 59)", nullptr},
      {R"({"hm2_cache_size":100})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.HM2CacheSize, 100); }},
      {R"({"hm2_cache_size":10000})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.HM2CacheSize, 10000); }},
      {R"({"hm2_cache_size":99})", "invalid value for hm2_cache_size, 99, range(100, 10000)", nullptr},
      {R"({"hm2_cache_size":10001})", "invalid value for hm2_cache_size, 10001, range(100, 10000)", nullptr},
      {R"({"pod_name":"Primary01"})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.PodName, "Primary01"); }},
      {R"({"pod_name":"a b"})", "invalid value for podname, a b", nullptr},
      {R"({"pod_name":"a-b"})", "invalid value for podname, a-b", nullptr},
      {R"({"pod_name":""})", "invalid value for podname, ", nullptr},
      {R"({"api_port":1})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.ApiPort, 1); }},
      {R"({"api_port":65535})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.ApiPort, 65535); }},
      {R"({"api_port":0})", "invalid value for api port 0", nullptr},
      {R"({"api_port":65536})", "invalid value for api port 65536", nullptr},
      {R"({"api_port":-1})", "invalid value for api port -1", nullptr},
      {R"({"secret_path":"secret"})", "invalid value for secret, secret", nullptr},
      {R"({"log_path":"log/jorv"})", "invalid value for log path, log/jorv", nullptr},
      {R"({"db_driver":"mysql"})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.DBDriver, "mysql"); }},
      {R"({"db_driver":""})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.DBDriver, "mysql"); }},
      {R"({"db_driver":"quarn"})", "invalid value for db driver, quarn, only mysql is supported", nullptr},
      {R"({"db_alias":"A","db_schema":"B","db_schema_kuvo":"C","db_instance":"D"})", nullptr,
       [](const Pod& p) {
         // Four different values, so a key stored in a neighbour's field would show.
         EXPECT_EQ(p.S.DBAlias, "A");
         EXPECT_EQ(p.S.DBSchema, "B");
         EXPECT_EQ(p.S.DBSchemaKuvo, "C");
         EXPECT_EQ(p.S.DBInstance, "D");
       }},
      {R"({"log_max_size":1,"log_max_age":1,"log_max_backups":0})", nullptr,
       [](const Pod& p) {
         EXPECT_EQ(p.S.LogMaxSize, 1);
         EXPECT_EQ(p.S.LogMaxAge, 1);
         EXPECT_EQ(p.S.LogMaxBackups, 0);
       }},
      {R"({"log_max_size":0})", "invalid value for log_max_size, 0, min value 1", nullptr},
      {R"({"log_max_age":0})", "invalid value for log_max_age, 0, min value 1", nullptr},
      {R"({"log_max_backups":-1})", "invalid value for log_max_backups, -1, min value 0", nullptr},
      {R"({"log_max_backups":3})", nullptr,
       [](const Pod& p) {
         // Only log_max_backups is given in this row; the 500 and 5 below are the defaults of the
         // two settings left out.
         EXPECT_EQ(p.S.LogMaxBackups, 3);
         EXPECT_EQ(p.S.LogMaxSize, 500);
         EXPECT_EQ(p.S.LogMaxAge, 5);
       }},
      {R"({"ssys_log_path":"/var/log/ssys.log","ssys_log_maxsize_mb":64,"ssys_log_interval":5})", nullptr,
       [](const Pod& p) {
         // A given path is taken as it stands, without the home directory that the default gets in
         // front of it.
         EXPECT_EQ(p.S.SsysLogPath, "/var/log/ssys.log");
         EXPECT_EQ(p.S.SsysLogMaxSize, 64);
         EXPECT_EQ(p.S.SsysLogInterval, 5);
       }},
      {R"({"db_binpath":"/usr/sbin"})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.DBBinPath, "/usr/sbin"); }},
      {R"({"db_binpath":"usr/sbin"})", "invalid value for db binary path, usr/sbin", nullptr},
      {R"({"db_host":"db-1.example.com"})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.DBHost, "db-1.example.com"); }},
      {R"({"db_host":"fe80::1"})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.DBHost, "fe80::1"); }},
      {R"({"db_host":"db host"})", "invalid value for db host db host", nullptr},
      {R"({"db_host":"db_1"})", "invalid value for db host db_1", nullptr},
      {R"({"db_port":1})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.DBPort, 1); }},
      {R"({"db_port":65535})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.DBPort, 65535); }},
      {R"({"db_port":0})", "invalid value for db port 0", nullptr},
      {R"({"db_port":65536})", "invalid value for db port 65536", nullptr},
      {R"({"db_port":-1})", "invalid value for db port -1", nullptr},
      {R"({"db_datadir":"/data/mariadb"})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.DBDataDir, "/data/mariadb"); }},
      {R"({"db_datadir":"data"})", "invalid value for db data directory path, data", nullptr},
      {R"({"bound_path":"bound"})", "invalid value for bind path, bound", nullptr},
      {R"({"iteration_timeout_hm2":5})", nullptr, [](const Pod& p) { EXPECT_EQ(p.IterationTimeoutHM2, 5u); }},
      {R"({"iteration_timeout_hm2":120})", nullptr, [](const Pod& p) { EXPECT_EQ(p.IterationTimeoutHM2, 120u); }},
      {R"({"iteration_timeout_hm2":4})", "invalid value for iteration timeout, 4", nullptr},
      {R"({"iteration_timeout_hm2":121})", "invalid value for iteration timeout, 121", nullptr},
      {R"({"iteration_timeout_hm2":-1})", "invalid value for iteration timeout, 0", nullptr},
      {R"({"pwd_rotation_interval":10})", nullptr, [](const Pod& p) { EXPECT_EQ(p.S.PWDRotationInterval, 10); }},
      {R"({"pwd_rotation_interval":7776000})", nullptr,
       [](const Pod& p) { EXPECT_EQ(p.S.PWDRotationInterval, 7776000); }},
      {R"({"pwd_rotation_interval":7776001})", "invalid value for password rotation interval 7776001", nullptr},
      {R"({"pwd_rotation_interval":9})", "invalid value for password rotation interval 9", nullptr},
      {R"({"pwd_rotation_delay":7776000})", nullptr,
       [](const Pod& p) { EXPECT_EQ(p.S.PWDRotationInitialDelay, 7776000); }},
      {R"({"pwd_rotation_delay":9})", "invalid value for password rotation delay 9", nullptr},
      {R"({"pwd_rotation_delay":7776001})", "invalid value for password rotation delay 7776001", nullptr},
      {R"({"reconcile_in_bulk":true})", nullptr, [](const Pod& p) { EXPECT_TRUE(p.ReconcileInBulk); }},
      {R"({"kuvo_addr":"server.example.com"})", nullptr,
       [](const Pod& p) { EXPECT_EQ(p.KuvoS.ServerAddr, "server.example.com"); }},
      {R"({"kuvo_addr":null})", "Invalid value for Storage Strivel address, ", nullptr},
      {R"({"kuvo_addr":"bad addr"})", "Invalid value for Storage Strivel address, bad addr", nullptr},
      {R"({"kuvo_port":65535})", nullptr, [](const Pod& p) { EXPECT_EQ(p.KuvoS.ServerPort, 65535); }},
      {R"({"kuvo_port":65536})", "Invalid value for Storage Strivel port, 65536", nullptr},
      {R"({"kuvo_port":0})", "Invalid value for Storage Strivel port, 0", nullptr},
      {R"({"kuvo_port":null})", "Invalid value for Storage Strivel port, 0", nullptr},
      {R"({"kuvo_admin_pwd":{"min_length":16,"max_length":32}})", nullptr, nullptr},
      {R"({"kuvo_admin_pwd":{"min_length":7}})", "Invalid value: minimum password length, 7", nullptr},
      // The first refusal in the order of reading is the one reported.
      {R"({"kuvo_port":0,"db_port":0,"max_connections":5})",
       "invalid value for maxconnections, 5(valid range 10,200)", nullptr},
      {R"({"kuvo_port":0,"db_port":0})", "invalid value for db port 0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    // A fresh pod for each row, because a refused value stays in the pod's field and would spill
    // into the next row. The id makes it an account pod, so the rows with kuvo_admin_pwd check the
    // rules without changing the process's.
    std::shared_ptr<Pod> p = newPod("acct");
    Error err = read(*p, Json::parse(c.patch));
    if (c.error) {
      ASSERT_TRUE(err);
      // The whole text is compared, so a new wording in ReadConfigSetlore, down to a comma, has to
      // be made in the table as well.
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(errors::Code(err), errors::GRC_INTERNAL_ERROR);
    } else {
      ASSERT_FALSE(err) << err.Message();
      // The accepted kuvo_admin_pwd row has no check, and calling an empty std::function would
      // throw.
      if (c.check) c.check(*p);
    }
  }
}

// 128 is the longest name accepted and 129 the first refused. The name is compared in all three
// cases, so the refused one of 129 letters must be in the pod too.
TEST_F(ConfigTest, PodNameLength) {
  for (auto [len, ok] : {std::pair{1, true}, {128, true}, {129, false}}) {
    SCOPED_TRACE(len);
    std::shared_ptr<Pod> p = newPod();
    Error err = read(*p, Json{{"pod_name", repeat('a', len)}});
    EXPECT_EQ(!err, ok) << err.Message();
    EXPECT_EQ(p->S.PodName, repeat('a', len));  // stored, then checked
  }
}

// Covers two readers that can refuse, the bounded integer and the path: both store the value
// before they check it. Code that goes on with a pod after a failed read therefore must not take
// its fields for defaults.
TEST_F(ConfigTest, RefusedValueHasReplacedTheDefault) {
  std::shared_ptr<Pod> p = newPod();
  // An Error is true when it holds an error, so ASSERT_TRUE here demands a refusal.
  ASSERT_TRUE(read(*p, Json{{"hm2_cache_size", 99}}));
  EXPECT_EQ(p->S.HM2CacheSize, 99);
  std::shared_ptr<Pod> q = newPod();
  ASSERT_TRUE(read(*q, Json{{"secret_path", "rel"}}));
  EXPECT_EQ(q->Secret, "rel");
}

// Follows the two list settings, which treat bad entries differently: an unknown trace class is
// dropped and the read goes on, whereas a bad host ends the read with an error.
TEST_F(ConfigTest, Lists) {
  struct Case {
    Json patch;
    // Expected after an accepted read; rows with an error leave them empty, since they are not
    // compared then.
    std::vector<std::string> traces, hosts;
    const char* error;
  };
  // Asked of the function, not spelled out, so the rows hold whatever hosts it returns.
  const std::vector<std::string> defHosts = DefaultAgentHost();
  const Case cases[] = {
      {Json{{"traces", {"api", "bogus", "lock"}}}, {"api", "lock"}, defHosts, nullptr},
      {Json{{"traces", "lock  api"}}, {"lock", "api"}, defHosts, nullptr},  // blank-separated words
      {Json{{"traces", Json::array()}}, {"api"}, defHosts, nullptr},        // empty: absent
      {Json{{"traces", {"bogus"}}}, {"api"}, defHosts, nullptr},            // none known: the default
      {Json{{"traces", {"actlog", "reconcile", "admin"}}}, {"actlog", "reconcile", "admin"}, defHosts, nullptr},
      {Json{{"agent_host", {"primary.example.com", "10.1.2.3", "::1"}}},
       {"api"},
       {"primary.example.com", "10.1.2.3", "::1"},
       nullptr},
      {Json{{"agent_host", "h1 h2"}}, {"api"}, {"h1", "h2"}, nullptr},
      {Json{{"agent_host", Json::array()}}, {"api"}, defHosts, nullptr},
      {Json{{"agent_host", {"good", "bad_one", "-bad", "fine"}}}, {}, {}, "invalid value for agent host, -bad"},
      {Json{{"agent_host", {"a..b"}}}, {}, {}, "invalid value for agent host, a..b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    std::shared_ptr<Pod> p = newPod();
    Error err = read(*p, c.patch);
    if (c.error) {
      ASSERT_TRUE(err);
      // For the row with two bad hosts this also pins the direction of the search: "-bad" stands
      // after "bad_one" and is the one reported.
      EXPECT_EQ(err.Message(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // Vector equality minds the order, so "lock  api" has to give lock and then api, with no empty
    // word from the double blank.
    EXPECT_EQ(p->Traces, c.traces);
    EXPECT_EQ(p->AgentHost, c.hosts);
  }
}

TEST_F(ConfigTest, UnknownTraceClassIsLoggedAsAWarning) {
  // Must come before the read, or the warning would not land in this file.
  std::string logFile = logs::testing::SetupFileLogger(dir_.path() + "/testlog");
  std::shared_ptr<Pod> p = newPod();
  // The read has to succeed: an unknown class is worth a warning, not a refusal.
  ASSERT_FALSE(read(*p, Json{{"traces", {"api", "bogus", "lock"}}}));
  std::string text = logs::testing::ReadFile(logFile);
  size_t warnings = 0;
  for (const std::string& line : logs::testing::Lines(text))
    if (line.find("invalid trace class") != std::string::npos) {
      ++warnings;
      EXPECT_NE(line.find("WARN"), std::string::npos) << line;
      // The name must appear as the value of the "trace" field, not merely somewhere in the line.
      EXPECT_NE(line.find(R"({"trace": "bogus"})"), std::string::npos) << line;
    }
  // Three classes were given and one is unknown, so exactly one line is expected; a warning for
  // api or lock would raise the count.
  EXPECT_EQ(warnings, 1u) << text;
}

// An empty patch leaves just the base stanza, so the fields checked here show either one of its
// five values or what the pod holds when a key is absent.
TEST_F(ConfigTest, DefaultsWhenAbsent) {
  std::shared_ptr<Pod> p = newPod();
  ASSERT_FALSE(read(*p, Json::object()));
  EXPECT_EQ(p->S.MaxConnections, 100);
  EXPECT_EQ(p->S.ApiPort, 3337);
  EXPECT_EQ(p->S.DBDriver, "mysql");
  EXPECT_EQ(p->S.DBAlias, "");
  EXPECT_EQ(p->S.DBSchema, "");
  // The default file name joined to the temporary home that SetUp put in HOME.
  EXPECT_EQ(p->S.SsysLogPath, home_ + "/jorv_ssys.log");
  EXPECT_FALSE(p->ReconcileInBulk);
  EXPECT_TRUE(p->AllowCrossRepl);
  EXPECT_EQ(p->Traces, DefaultTraces());
  EXPECT_EQ(p->AgentHost, DefaultAgentHost());
  EXPECT_EQ(p->Secret, dir_.path() + "/secret");
  EXPECT_EQ(p->ParentLogPath, dir_.path() + "/log");
  // No key sets this one directly in the stanza: it is derived from the log path at the end of the
  // read.
  EXPECT_EQ(p->LogPath, dir_.path() + "/log/primary_ca");
  EXPECT_EQ(p->BoundPath, dir_.path() + "/bound");
  EXPECT_EQ(p->KuvoS.ServerAddr, "127.0.0.1");
  EXPECT_EQ(p->KuvoS.ServerPort, 1500);
  // FilloutDefaults made the log and secret directories.
  EXPECT_TRUE(std::filesystem::is_directory(p->ParentLogPath));
  EXPECT_TRUE(std::filesystem::is_directory(p->Secret));

  // Without a log path the home's log directory is taken.
  std::shared_ptr<Pod> q = newPod();
  // The null removes the key from the stanza. An empty string would not do: it counts as given and
  // is refused as not absolute.
  ASSERT_FALSE(read(*q, Json{{"log_path", nullptr}}));
  EXPECT_EQ(q->ParentLogPath, home_ + "/log/jorv");
  EXPECT_EQ(q->LogPath, home_ + "/log/jorv/primary_ca");
}

// Only the name changes from row to row while the stanza stays good, so a failure can come from
// the name check alone. The last row shows that the ending is compared with its letter case.
TEST_F(ConfigTest, FileNames) {
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"config_primary.json", nullptr},
      {"primary.json", nullptr},
      {"config.primary.json", "invalid configuration file name: config.primary.json, the right syntax should be xx.json"},
      {"config_primary.yaml", "invalid configuration file name: config_primary.yaml, the right syntax should be xx.json"},
      {"config_primary", "invalid configuration file name: config_primary, the right syntax should be xx.json"},
      {"config_primary.JSON", "invalid configuration file name: config_primary.JSON, the right syntax should be xx.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Pod> p = newPod();
    Error err = read(*p, Json::object(), c.name);
    if (!c.error) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(errors::Code(err), errors::GRC_INTERNAL_ERROR);
    // Refused before it is read: nothing of the stanza reached the pod.
    EXPECT_EQ(p->KuvoS.ServerPort, 0);
  }
}

// Failures before the first setting is read: no file, text that is not JSON, and JSON without a
// "pod" stanza. All three must come back with the same code.
TEST_F(ConfigTest, UnreadableFilesAndMissingStanza) {
  struct Case {
    const char* text;  // nullptr: no file
    // An empty string fits any message, which leaves the parser's own wording open for the
    // malformed file.
    const char* error;  // the start of the message
  } cases[] = {
      {nullptr, "open "},
      {"{not json", ""},
      {R"({"proxy":{"kuvo_addr":"h"}})", "invalid configuration file, no pod stanza"},
      {"{}", "invalid configuration file, no pod stanza"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    // The name has the accepted form, so the name check passes and the failure comes from the step
    // under test.
    std::string path = dir_.path() + "/unread.json";
    // Clears what an earlier row wrote, so the row without a file holds wherever it stands in the
    // table.
    std::filesystem::remove(path);
    if (c.text) writeFile("unread.json", c.text);
    std::shared_ptr<Pod> p = newPod();
    p->ConfigPath = path;
    Error err = p->ReadConfigSetlore();
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the message begins with the text.
    EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << err.Message();
    EXPECT_EQ(errors::Code(err), errors::GRC_INTERNAL_ERROR);
  }
}

// The path is stored in its absolute form, so it still names the same file once the working
// directory is changed back.
TEST_F(ConfigTest, RelativeConfigPathIsMadeAbsolute) {
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  std::shared_ptr<Pod> p = newPod();
  writeFile("config_primary.json", Json{{"pod", baseStanza()}}.dump());
  p->ConfigPath = "config_primary.json";
  Error err = p->ReadConfigSetlore();
  // The working directory is shared by the whole process, so it is restored before the read's
  // result is asserted: a failing ASSERT leaves the test at once and would skip this line.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(p->ConfigPath, dir_.path() + "/config_primary.json");
}

// The account pod goes first: its check compares with the rules saved in SetUp, which the common
// pod's read then replaces.
TEST_F(ConfigTest, PasswordRulesAreTheCommonPodsToSet) {
  Json rules{{"kuvo_admin_pwd", {{"min_length", 16}, {"max_length", 32}, {"min_num", 3}}}};
  std::shared_ptr<Pod> account = newPod("acct");
  ASSERT_FALSE(read(*account, rules));
  // The account pod's read succeeds, so the rules were accepted, yet the process's set is
  // unchanged.
  EXPECT_EQ(util::KUVO_ADM_COMPLEXITY.String(), savedRules_.String());
  std::shared_ptr<Pod> common = newPod();
  ASSERT_FALSE(read(*common, rules));
  // The given values show up as 3, 16 and 32; the rules not given are 0.
  EXPECT_EQ(util::KUVO_ADM_COMPLEXITY.String(), "&{0 0 0 3 0 16 32}");
}

TEST_F(ConfigTest, KeysIgnoreLetterCase) {
  std::shared_ptr<Pod> p = newPod();
  // Built by hand because read() always writes the stanza under a lower-case "pod", while here the
  // stanza's own name is in capitals too.
  Json stanza = baseStanza();
  stanza["Max_Connections"] = 50;
  p->ConfigPath = writeFile("config_primary.json", Json{{"POD", stanza}}.dump());
  ASSERT_FALSE(p->ReadConfigSetlore());
  // 50 differs from the default of 100, so it can only have come from the mixed-case key.
  EXPECT_EQ(p->S.MaxConnections, 50);
}

}  // namespace
}  // namespace jorv::controlagent::pod
