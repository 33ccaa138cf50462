/*
 * Checks a newly made pod and the parts that need no running database: default settings, queue
 * capacities, the set of running operations, the quiesce gate and the JSON forms. The pods here
 * are built but not started, so the pointers a start fills are still null. The threaded tests
 * count with atomics and join their threads before the final checks. An Error is tested as a
 * boolean, where true means failure.
 */
#include "control-agent/pod/core/pod.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/errors/errors.h"

namespace jorv::controlagent::pod {
namespace {

using Json = nlohmann::ordered_json;

// An empty id makes the common pod, a non-empty one an account pod whose user has that name.
// EXPECT is used because gtest's ASSERT macros need a function that returns void.
std::shared_ptr<Pod> newPod(std::string id = "") {
  Result<std::shared_ptr<Pod>> pod = NewPod(std::move(id));
  EXPECT_TRUE(pod.ok());
  return *pod;
}

TEST(NewPod, Defaults) {
  std::shared_ptr<Pod> p = newPod();
  const System& s = p->S;
  EXPECT_EQ(s.PodName, "JORV Control Agent");
  EXPECT_EQ(s.Mode, "central");
  EXPECT_EQ(s.MaxConnections, 100);
  EXPECT_EQ(s.ApiVerion, "v1beta");
  EXPECT_EQ(s.ApiPort, 3337);
  EXPECT_EQ(s.DBHost, "localhost");
  EXPECT_EQ(s.DBPort, 3306);
  EXPECT_EQ(s.DBDataDir, "/home/jorv/mariadb/data");
  EXPECT_EQ(s.DBBinPath, "");
  EXPECT_EQ(s.DBDriver, "");  // FilloutDefaults decides
  EXPECT_FALSE(s.Quiescent);
  EXPECT_EQ(s.PWDRotationInterval, 1209600);
  EXPECT_EQ(s.PWDRotationInitialDelay, 3600);
  EXPECT_EQ(s.IDIncStep, 16);
  EXPECT_EQ(s.HM2ExpInterval, 10);
  EXPECT_EQ(s.HM2CacheSize, 1000);
  EXPECT_EQ(s.LogMaxSize, 500);
  EXPECT_EQ(s.LogMaxAge, 5);
  EXPECT_EQ(s.LogMaxBackups, 10);
  EXPECT_EQ(s.SsysLogPath, "jorv_ssys.log");
  EXPECT_EQ(s.SsysLogMaxSize, 512);
  EXPECT_EQ(s.SsysLogInterval, 60);
  EXPECT_EQ(s.HttpSrv, nullptr);

  EXPECT_FALSE(p->ReconcileInBulk);
  EXPECT_EQ(p->ReplRefreshInterval, 5);
  EXPECT_EQ(p->MaxReplSessionDays, 7);
  EXPECT_EQ(p->MaxReplSessionRecords, 100);
  EXPECT_TRUE(p->AllowCrossRepl);
  EXPECT_EQ(p->IterationTimeoutHM2, 10u);
  EXPECT_TRUE(p->Networks.empty());
  EXPECT_TRUE(p->StartTime.IsZero());
  EXPECT_EQ(p->KuvoS.Status, 0);
  EXPECT_TRUE(p->KuvoS.RestartDate.IsZero());

  // ASSERT ends the test on a null pointer, which the next line would dereference.
  ASSERT_NE(p->PUser, nullptr);
  EXPECT_EQ(p->PUser->Name, "");
  ASSERT_NE(p->KuvoAdmin, nullptr);
  EXPECT_EQ(p->KuvoAdmin->Name, "");
  EXPECT_EQ(p->KuvoAdmin->Auth, "");

  EXPECT_EQ(p->PoolsHM.Size(), 0u);
  EXPECT_EQ(p->NodeServerMap.Size(), 0u);
  // Made by the pod's start, not here.
  EXPECT_EQ(p->Admc, nullptr);
  EXPECT_EQ(p->resHWM, nullptr);
  EXPECT_EQ(p->DbHandle, nullptr);
  EXPECT_EQ(p->VolumesHM2, nullptr);
  EXPECT_EQ(p->adminCredSubscribers, nullptr);
}

TEST(NewPod, QueuesHaveTheirCapacities) {
  std::shared_ptr<Pod> p = newPod();
  EXPECT_EQ(p->RWCh.capacity(), 100u);
  EXPECT_EQ(p->TimeoutCh.capacity(), 10u);
  // The unbuffered queues hand over one item at a time.
  EXPECT_EQ(p->HBKuvoCh.capacity(), 1u);
  EXPECT_EQ(p->HBPACh.capacity(), 1u);
  // The access log's lines wait for the relay in a buffer, never in a request.
  EXPECT_EQ(p->LogCh.capacity(), 1024u);
  // Ten signals fill the capacity of 10 with nobody receiving, so the eleventh TryPush must return
  // false at once instead of waiting.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(p->TimeoutCh.TryPush(Signal{}));
  EXPECT_FALSE(p->TimeoutCh.TryPush(Signal{}));
  EXPECT_EQ(p->OngoingRequests, 0);
  EXPECT_EQ(p->QueuedRequests, 0);
  EXPECT_FALSE(p->RWing);
}

TEST(NewPod, LabelIsTheUserOrCommonPod) {
  std::shared_ptr<Pod> common = newPod();
  EXPECT_EQ(common->Label(), "CommonPod");
  EXPECT_EQ(common->PodLog("Starting"), "(CommonPod) Starting");
  std::shared_ptr<Pod> account = newPod("acct7");
  EXPECT_EQ(account->PUser->Name, "acct7");
  EXPECT_EQ(account->PodLog("Starting"), "(acct7) Starting");
  // Each pod has its own registries and key set.
  EXPECT_TRUE(common->ongoingRes.Add("/pool/1"));
  EXPECT_TRUE(account->ongoingRes.Add("/pool/1"));
}

// The counters reach their pod through the HWMOwner interface. The reference is taken before the
// setting changes, so reading 4 after 16 shows that the owner looks at the pod's live settings and
// not at a copy made earlier.
TEST(NewPod, CountersSeeTheirPod) {
  std::shared_ptr<Pod> p = newPod("acct");
  db::HWMOwner& owner = p->HWMOwner();
  EXPECT_EQ(owner.IDIncStep(), 16);
  p->S.IDIncStep = 4;
  EXPECT_EQ(owner.IDIncStep(), 4);
  EXPECT_EQ(owner.DbHandle(), nullptr);
  EXPECT_EQ(owner.PodUserName(), "acct");
}

// The three calls must report no error on a pod that has no database handle, and must leave the
// pool map empty.
TEST(NewPod, ReconcilesDoNothing) {
  std::shared_ptr<Pod> p = newPod("acct");
  EXPECT_FALSE(p->ReconcileRelationships());
  EXPECT_FALSE(p->ReconcileVolumes());
  EXPECT_FALSE(p->ReconcileSnapshots());
  EXPECT_EQ(p->PoolsHM.Size(), 0u);
}

TEST(SlowHashmap, AddDelete) {
  slowHashmap m;
  EXPECT_TRUE(m.Add("/volume/1/0/v1"));
  EXPECT_FALSE(m.Add("/volume/1/0/v1"));
  EXPECT_TRUE(m.Add("/volume/1/0/v2"));  // another key is free
  m.Delete("/volume/1/0/v1");
  EXPECT_TRUE(m.Add("/volume/1/0/v1"));
  m.Delete("/share/9");  // absent: nothing changes
  // Still refused: v2 was added above, and neither the deletion of v1 nor that of the absent key
  // removed it.
  EXPECT_FALSE(m.Add("/volume/1/0/v2"));
}

// Eight threads add the same key and nobody deletes it. Whatever the order in which they run, one
// Add finds the key absent and the other seven find it present.
TEST(SlowHashmap, OneWinnerAmongRacers) {
  slowHashmap m;
  std::atomic<int> winners{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (m.Add("/pool/3")) winners++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(winners.load(), 1);
}

// Six threads pass through Quiesce and Unquiesce on one pod. Each counts itself in and out, and
// the highest count seen must stay 1.
TEST(Quiescing, OneTaskAtATime) {
  std::shared_ptr<Pod> p = newPod("acct");
  constexpr int kTasks = 6;
  std::atomic<int> inside{0}, maxInside{0}, done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kTasks; ++i)
    ts.emplace_back([&] {
      p->S.Quiesce();
      int n = ++inside;
      int m = maxInside.load();
      // Raises maxInside to n unless it is already as high. A failed exchange reloads m, so with n
      // = 2 and m = 1 the loop ends either when 2 is stored or when another thread has stored 2 or
      // more.
      while (n > m && !maxInside.compare_exchange_weak(m, n)) {
      }
      EXPECT_TRUE(p->S.IsQuiescent());
      // Keeps the thread inside long enough for the others to overlap with it if the gate let them
      // through.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // The count goes down before Unquiesce; afterwards, the next task could enter while this one
      // was still counted.
      --inside;
      ++done;
      p->S.Unquiesce();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(maxInside.load(), 1);
  // Checked after the joins, when each Quiesce has been matched by its Unquiesce.
  EXPECT_FALSE(p->S.IsQuiescent());
}

TEST(Quiescing, SecondTaskWaitsForTheFirstsEnd) {
  std::shared_ptr<Pod> p = newPod();
  p->S.Quiesce();
  std::atomic<bool> second{false};
  std::thread t([&] {
    p->S.Quiesce();
    second = true;
    p->S.Unquiesce();
  });
  // The second task cannot get in while the first holds the pod; it is
  // let in by the first's Unquiesce, which is the only way out of its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A thread that starts late also leaves this false, so slow scheduling cannot make the check
  // fail.
  EXPECT_FALSE(second.load());
  EXPECT_TRUE(p->S.IsQuiescent());
  p->S.Unquiesce();
  t.join();
  // The join has returned, so the second task got through its own Quiesce and released the pod
  // again.
  EXPECT_TRUE(second.load());
  EXPECT_FALSE(p->S.IsQuiescent());
}

TEST(PodJSON, SystemKeysInOrder) {
  std::shared_ptr<Pod> p = newPod();
  p->S.Version = "Server Version: 8.1.22.100; Build: 100; Commit: abc";
  p->S.DBDriver = "mysql";
  p->S.DBSchema = "jorvCOMMON";
  Json j = p->S;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names. nlohmann's plain json
  // would sort them, which is why the alias is ordered_json.
  EXPECT_EQ(keys, (std::vector<std::string>{"pod_name", "pod_mode", "max_connection", "api_version", "api_port",
                                            "version", "db_driver", "db_instance", "db_alias", "db_schema", "db_host",
                                            "db_schema_kuvo", "pwd_rotation_interval", "pwd_rotation_delay"}));
  EXPECT_EQ(j["pod_name"], "JORV Control Agent");
  EXPECT_EQ(j["max_connection"], 100);
  EXPECT_EQ(j["api_version"], "v1beta");
  EXPECT_EQ(j["api_port"], 3337);
  EXPECT_EQ(j["version"], p->S.Version);
  EXPECT_EQ(j["pwd_rotation_interval"], 1209600);
  EXPECT_EQ(j["pwd_rotation_delay"], 3600);

  std::shared_ptr<Pod> q = newPod();
  // Both values differ from the defaults of the new pod q, so the comparison after FromJSON fails
  // if the reader skips either key.
  j["pod_name"] = "Other";
  j["api_port"] = 4443;
  ASSERT_FALSE(FromJSON(j, q->S));
  EXPECT_EQ(Json(q->S), j);
  // Settings without a key stay as they are.
  EXPECT_EQ(q->S.DBPort, 3306);
  EXPECT_EQ(q->S.IDIncStep, 16);
}

TEST(PodJSON, KuvoSystemKeysInOrder) {
  std::shared_ptr<Pod> p = newPod();
  p->KuvoS.ServerGUID = "a1.b2";
  p->KuvoS.ServerName = "SERVER1";
  p->KuvoS.ServerAddr = "10.0.0.5";
  p->KuvoS.ServerPort = 1500;
  p->KuvoS.ServerV = "8.1.22.0";
  p->KuvoS.RestartDate = jorv::util::Time::Date(2026, 3, 4, 5, 6, 7);
  p->KuvoS.Status = 1;
  Json j = p->KuvoS;
  // Comparing the dumped text fixes key order, number form and time format together. The restart
  // date has no fraction, so its text ends right after the seconds with Z.
  EXPECT_EQ(j.dump(),
            R"({"KUVO_XXHASH_GUID":"a1.b2","KUVO_name":"SERVER1","KUVO_address":"10.0.0.5","KUVO_port":1500,)"
            R"("KUVO_version":"8.1.22.0","KUVO_target_server":"","KUVO_target_server_addr":"",)"
            R"("KUVO_restart_date":"2026-03-04T05:06:07Z","KUVO_status":1})");
  std::shared_ptr<Pod> q = newPod();
  ASSERT_FALSE(FromJSON(j, q->KuvoS));
  // The round trip covers the date too: it is read from text and must print as the same text
  // again.
  EXPECT_EQ(Json(q->KuvoS), j);
}

TEST(PodJSON, WrongTypesAreRefusedNamingTheKey) {
  // Each case holds one key with a value of the wrong kind: a string for an integer, a number for
  // a string, a fraction for an integer, and a text that is no time.
  struct Case {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"api_port":"3337"})", "api_port"},
      {R"({"pod_name":5})", "pod_name"},
      {R"({"KUVO_port":1.5})", "KUVO_port"},
      {R"({"KUVO_restart_date":"yesterday"})", "KUVO_restart_date"},
  };
  for (const Case& c : cases) {
    // Adds the case's JSON to a failure message, since the cases share the same check lines.
    SCOPED_TRACE(c.json);
    std::shared_ptr<Pod> p = newPod();
    Json j = Json::parse(c.json);
    // The two keys that belong to KuvoSystem select its reader; the other cases go to the reader
    // for System.
    Error err = j.contains("KUVO_port") || j.contains("KUVO_restart_date") ? FromJSON(j, p->KuvoS) : FromJSON(j, p->S);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.key), std::string::npos) << err.Message();
  }
}

// The key can be read back through APIKey(), but the user's JSON must show just the four fields
// below, with no trace of it.
TEST(PodUser, APIKeyIsKeptApartFromTheJSON) {
  user::PodUser u("acct");
  u.SetAPIKey("k-123");
  EXPECT_EQ(u.APIKey(), "k-123");
  Json j = u;
  EXPECT_EQ(j.dump(), R"({"name":"acct","gid":"","role":"","uid":""})");
}

}  // namespace
}  // namespace jorv::controlagent::pod
