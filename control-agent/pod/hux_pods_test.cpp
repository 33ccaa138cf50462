// Account pods against the private MariaDB and the stand-in over real TLS:
// registration by key, the limit of ten pods, pods that fail to start, the
// registry's lock during a start, status records and the purge.
#include "control-agent/pod/hux_pods.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>

#include "control-agent/db/testdb.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/account_pod_test_util.h"
#include "control-agent/pod/core/pod_timings.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/partners/partner_test_util.h"
#include "control-agent/pod/standin_harness_test_util.h"
#include "control-agent/util/names.h"
#include "hashmap/hashmap2.h"
#include "security/sec/agent_security.h"
#include "security/sec/ossl.h"

namespace jorv::controlagent::pod {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace ss = testing::ss;

// Adds helpers for what a start leaves outside the pod itself: subscriptions in the common pod and
// login records. Tests use them to show that a failed or refused start leaves neither.
class HuxPodsTest : public testing::AccountPodTest {
 protected:
  // Counts the credential subscriptions by walking the map; returning true keeps the walk going to
  // the end.
  size_t Subscribers() {
    size_t n = 0;
    CommonPod->adminCredSubscribers->Range([&](const Pod* const&, const Pod::CredentialUpdate&) {
      ++n;
      return true;
    });
    return n;
  }
  // The keys that have a login record, each of type HUX_ACC.
  std::set<std::string> KeysAdded() {
    std::set<std::string> out;
    for (const auto& [name, rec] : defender_.All()) {
      EXPECT_EQ(rec.Type, user::HUX_ACC) << name;
      out.insert(name);
    }
    return out;
  }
  // Arms one fault on the next server-name query of a pod's start: a delay,
  // or without one a dropped connection.
  void NameQueryFault(std::chrono::milliseconds delay) {
    ss::Fault f;
    f.verb = api::VB_AdmCmd;
    f.command = "SELECT SERVER_NAME,VERSION,RELEASE,LEVEL,SUBLEVEL";
    f.delay = delay;
    f.drop = delay.count() == 0;
    // One shot only, so a later start of the same account gets its answer, which the failing-pod
    // test relies on.
    f.count = 1;
    standin_.server().faults().Add(std::move(f));
  }
};

TEST_F(HuxPodsTest, ThreeAccountsWithFourKeys) {
  const std::string a = Account("a"), b = Account("b"), c = Account("c");
  // The second key of account a comes after b's pod exists, so the order a, b, c below shows that
  // it joined the first pod and added none.
  const std::vector<std::pair<std::string, std::string>> keys{{a, "key-a1"}, {b, "key-b"}, {a, "key-a2"}, {c, "key-c"}};
  for (const auto& [id, key] : keys) ASSERT_FALSE(pods_.AddHuxAPIKey(id, key)) << id;

  // Must hold before list[2] is read below.
  ASSERT_EQ(pods_.Len(), 3);
  const auto list = pods_.List();
  EXPECT_EQ(list[0]->PUser->Name, a);
  EXPECT_EQ(list[1]->PUser->Name, b);
  EXPECT_EQ(list[2]->PUser->Name, c);
  for (const auto& [id, key] : keys) {
    auto [pod, found] = pods_.GetHuxPodByKey(key);
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(pod->PUser->Name, id);
    EXPECT_EQ(pods_.GetHuxPodByIdentifier(id).first, pod);
  }
  EXPECT_FALSE(pods_.GetHuxPodByKey("key-none").second);
  EXPECT_FALSE(pods_.GetHuxPodByIdentifier(fmt::format("ACCT{}_a", ::getpid())).second) << "case counts";
  // Only the current key changes: the loop above has already found the pod by key-a1 as well.
  EXPECT_EQ(list[0]->PUser->APIKey(), "key-a2") << "the key handled last";
  EXPECT_EQ(KeysAdded(), (std::set<std::string>{"key-a1", "key-b", "key-a2", "key-c"}));
  EXPECT_TRUE(Logged(fmt::format("({}) Pod associated with a new API key", a)));
  EXPECT_TRUE(Logged(fmt::format("({}) Pod for Storage Strivel Plus account initialized", c)));
  EXPECT_TRUE(Logged(fmt::format("({}) Using Quarn database for Storage Strivel Plus user", b)));

  for (const auto& pod : list) {
    const std::string id = pod->PUser->Name;
    EXPECT_EQ(Count(Database(id), "resourcehwm"), 8) << id;
    EXPECT_EQ(pod->DbHandle->Schema, Database(id));
    EXPECT_EQ(pod->S.DBSchema, util::TranslateUserToSchema(id));
    EXPECT_EQ(pod->Threads.size(), 5u);  // heartbeats, rotator, writer, session retention
    EXPECT_EQ(pod->VolumesHM2->Name(), id + "volume");
    EXPECT_EQ(pod->SnapshotsHM2->Name(), id + "snapshot");
    EXPECT_EQ(pod->SharesHM2->Name(), id + "share");
    EXPECT_EQ(pod->RelationHM2->Name(), id + "relationship");
    EXPECT_TRUE(CommonPod->adminCredSubscribers->Contains(pod.get()));
    // The pod's threads are running by now, so the server facts are read under their mutex.
    std::lock_guard<std::mutex> l(pod->KuvoS.Mutex);
    EXPECT_FALSE(pod->KuvoS.ServerName.empty());
    EXPECT_FALSE(pod->KuvoS.ServerGUID.empty());
    EXPECT_FALSE(pod->KuvoS.RestartDate.IsZero());
  }
  EXPECT_EQ(Subscribers(), 3u);

  std::map<std::string, SysInfo> sys;
  pods_.AllHuxPodsSys(sys);
  ASSERT_EQ(sys.size(), 3u);
  const SysInfo& ra = sys.at(a);
  EXPECT_EQ(ra.HuxIdentifier, a);
  EXPECT_EQ(ra.HuxAPIkey, "key-a2");
  EXPECT_EQ(ra.Kuvo, "127.0.0.1");
  EXPECT_EQ(ra.KuvoPort, standin_.port());
  EXPECT_EQ(ra.KuvoStatus, 0);
  EXPECT_EQ(ra.NumProxies, 0);
  // Account pods report the common pod's start time, taken over by CopyFromCommon, not the moment
  // they were added.
  EXPECT_EQ(ra.StartTime, CommonPod->StartTime);
  EXPECT_EQ(ra.System.DBSchema, util::TranslateUserToSchema(a));
  Json j = ra;
  for (const char* key : {"pod_name", "pod_mode", "max_connection", "api_version", "api_port", "version",
                          "db_driver", "db_instance", "db_alias", "db_schema", "db_host", "db_schema_kuvo",
                          "pwd_rotation_interval", "pwd_rotation_delay", "num_proxies", "kuvo_host", "kuvo_port",
                          "kuvo_servername", "kuvo_guid", "kuvo_status", "hux_identifier", "hux_api_key",
                          "start_time"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_EQ(j["hux_api_key"], "key-a2");
  // The list above names 23 keys, so an equal size means that the record holds no others.
  EXPECT_EQ(j.size(), 23u);

  // The pods stay registered and running; only their tables go, which leaves each account's
  // database with a table count of 0.
  pods_.PurgeDBHuxPods();
  for (const auto& pod : list)
    EXPECT_EQ(Sql(fmt::format("select count(*) from information_schema.tables where table_schema='{}'",
                              Database(pod->PUser->Name))),
              "0");
}

TEST_F(HuxPodsTest, TenPodsThenTheLimit) {
  std::vector<std::string> ids;
  // One identifier more than the limit: 0 to 9 fill the registry and number 10 is the one refused.
  for (int i = 0; i < kMaxHuxPods + 1; ++i) ids.push_back(Account(std::to_string(i)));
  for (int i = 0; i < kMaxHuxPods; ++i) ASSERT_FALSE(pods_.AddHuxAPIKey(ids[i], "k" + std::to_string(i)));
  ASSERT_EQ(pods_.Len(), kMaxHuxPods);

  Error err = pods_.AddHuxAPIKey(ids.back(), "k-over");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Amount of registered Storage Strivel Plus pods is over the theshold");
  EXPECT_TRUE(Logged("\"max\": 10")) << "logged with the limit";
  EXPECT_EQ(pods_.Len(), kMaxHuxPods);
  EXPECT_FALSE(pods_.GetHuxPodByKey("k-over").second);
  // Straight to the registry as well.
  EXPECT_TRUE(pods_.AddToGlobalHuxPods(ids.back(), "k-over"));
  // Both refusals came before a pod was made, so no eleventh client ever subscribed.
  EXPECT_EQ(Subscribers(), static_cast<size_t>(kMaxHuxPods));

  // A further key of an account that has its pod needs no new one.
  ASSERT_FALSE(pods_.AddHuxAPIKey(ids[3], "k3-second"));
  // The lookup of the existing pod comes before the limit check in AddHuxAPIKey, so a full
  // registry still takes new keys for known accounts.
  EXPECT_EQ(pods_.GetHuxPodByKey("k3-second").first->PUser->Name, ids[3]);
  EXPECT_EQ(pods_.Len(), kMaxHuxPods);
}

TEST_F(HuxPodsTest, AFailingPodIsLeftOutAndTheOthersServe) {
  const std::string bad = Account("bad"), good = Account("good");
  // A delay of zero drops the connection. The query runs after the pod's client has subscribed, so
  // this start has a subscription for StopAccountPod to take back.
  NameQueryFault(0ms);
  Error err = pods_.AddHuxAPIKey(bad, "key-bad");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Logged(fmt::format("({}) Failed to start the account pod", bad)));
  EXPECT_EQ(pods_.Len(), 0);
  EXPECT_FALSE(pods_.GetHuxPodByKey("key-bad").second);
  EXPECT_EQ(Subscribers(), 0u) << "the failed pod's client is no subscriber";
  // The login record is written at registration, which this pod never reached.
  EXPECT_TRUE(KeysAdded().empty());

  ASSERT_FALSE(pods_.AddHuxAPIKey(good, "key-good"));
  EXPECT_EQ(pods_.Len(), 1);
  // The failed account is no duplicate: it starts once the server answers.
  ASSERT_FALSE(pods_.AddHuxAPIKey(bad, "key-bad"));
  EXPECT_EQ(pods_.Len(), 2);
}

// Calls the steps by hand, without the registry, so that the error of IntializeHuxPod itself is
// seen. The cases end the start at different depths, the bulk one only after the server has been
// queried.
TEST_F(HuxPodsTest, AStartFailsAtEachOfItsSteps) {
  struct Case {
    std::string name;
    std::function<void(Pod&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases{
      {"bulk", [](Pod& p) { p.ReconcileInBulk = true; }, "bulk reconciliation is only supported for quarn driver, mysql"},
      {"driver", [](Pod& p) { p.S.DBDriver = "quarn"; }, "Unrecoginzied database driver quarn"},
      {"admin", [](Pod& p) { p.KuvoAdmin->Name = "NO-SUCH-ADMIN"; }, "credential not in secret store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pod = *NewPod(Account(c.name));
    CopyFromCommon(*pod, *CommonPod);
    ASSERT_FALSE(pod->ReadConfigSetlore());
    // Applied after the configuration is read, so that reading it cannot overwrite the changed
    // setting.
    c.arrange(*pod);
    Error err = IntializeHuxPod(*pod);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
    // Threads are started as the last step, so none exists whichever case failed.
    EXPECT_TRUE(pod->Threads.empty());
    // IntializeHuxPod undoes nothing itself. The bulk case has already subscribed its client under
    // the pod's address, which must go before the pod does.
    StopAccountPod(*pod);
  }
  auto pod = *NewPod(Account("bulkcode"));
  CopyFromCommon(*pod, *CommonPod);
  ASSERT_FALSE(pod->ReadConfigSetlore());
  pod->ReconcileInBulk = true;
  // The refusal is made by Refused, which sets this code.
  EXPECT_EQ(errors::Code(IntializeHuxPod(*pod)), errors::GRC_INTERNAL_ERROR);
  {
    std::lock_guard<std::mutex> l(pod->KuvoS.Mutex);
    EXPECT_FALSE(pod->KuvoS.RestartDate.IsZero()) << "the restart date is kept before the refusal";
  }
  StopAccountPod(*pod);
}

TEST_F(HuxPodsTest, ADuplicateAccountIsRefused) {
  const std::string a = Account("dup");
  // Goes to the registry directly: AddHuxAPIKey would find the existing pod and give it the second
  // key instead of refusing.
  ASSERT_FALSE(pods_.AddToGlobalHuxPods(a, "key-1"));
  Error err = pods_.AddToGlobalHuxPods(a, "key-2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Creating duplicate pods for Storage Strivel Plus account");
  EXPECT_EQ(pods_.Len(), 1);
  EXPECT_FALSE(pods_.GetHuxPodByKey("key-2").second);
}

// Holds for either timing. If both starts pass the first check, the later one is refused at
// registration and stopped; if one has registered before the other checks, the other is refused
// before a pod is made.
TEST_F(HuxPodsTest, TwoStartsOfOneAccountRegisterOnePod) {
  const std::string a = Account("race");
  // Atomic because both threads may add to it; an Error counts as true when it holds a failure.
  std::atomic<int> refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      if (pods_.AddToGlobalHuxPods(a, "key-" + std::to_string(i))) ++refused;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(pods_.Len(), 1);
  // A start that lost at registration had already subscribed, so a count of 1 shows that
  // StopAccountPod took it back.
  EXPECT_EQ(Subscribers(), 1u) << "the pod left out is no subscriber";
}

TEST_F(HuxPodsTest, LookupsGoOnWhileAPodStarts) {
  const std::string a = Account("first"), b = Account("slow");
  ASSERT_FALSE(pods_.AddToGlobalHuxPods(a, "key-first"));
  // Holds the second start inside IntializeHuxPod for three seconds, long enough for the lookups
  // below to run meanwhile.
  NameQueryFault(3s);
  // A jthread joins by itself if the ASSERT below returns early; destroying a joinable std::thread
  // would end the program.
  std::jthread slow([&] { EXPECT_FALSE(pods_.AddToGlobalHuxPods(b, "key-slow")); });
  // The second start waits on the server now.
  ASSERT_TRUE(testing::Eventually([&] { return standin_.FaultsFired(); }));
  EXPECT_TRUE(pods_.GetHuxPodByKey("key-first").second);
  EXPECT_TRUE(pods_.GetHuxPodByIdentifier(a).second);
  // Also shows that the lookups did not wait: a registry locked for the whole start would let them
  // through only afterwards, with 2 pods.
  EXPECT_EQ(pods_.Len(), 1);
  std::map<std::string, SysInfo> sys;
  pods_.AllHuxPodsSys(sys);
  EXPECT_EQ(sys.size(), 1u);
  // Joined before the last check, since the second pod is registered only at the end of its start.
  slow.join();
  EXPECT_EQ(pods_.Len(), 2);
}

TEST_F(HuxPodsTest, AccountSpecifics) {
  struct Case {
    std::string name, schemaBefore, schemaAfter;
  };
  // The first case is the identifier that gets no suffix; the other two show that the translated
  // name is appended to what is there, be it empty or "S_".
  const std::vector<Case> cases{
      {"X-Api-Key", "QUVDB1", "QUVDB1"},
      {"acct", "", util::TranslateUserToSchema("acct")},
      {"acct", "S_", "S_" + util::TranslateUserToSchema("acct")},
  };
  for (const Case& c : cases) {
    auto pod = *NewPod(c.name);
    pod->S.DBSchema = c.schemaBefore;
    EXPECT_FALSE(InitializeHuxSpecifics(*pod, "the-key"));
    EXPECT_EQ(pod->S.DBSchema, c.schemaAfter) << c.name;
    EXPECT_EQ(pod->PUser->APIKey(), "the-key");
  }

  // What an account pod takes from the common pod.
  CommonPod->S.Version = "Server Version: 9";
  // Set to true here so that the copies checked below cannot pass merely by being false on both
  // sides.
  CommonPod->DisableCaching = true;
  CommonPod->ReturnAllReplicaSnapshots = true;
  auto pod = *NewPod("acct");
  CopyFromCommon(*pod, *CommonPod);
  EXPECT_EQ(pod->StartTime, CommonPod->StartTime);
  EXPECT_EQ(pod->KuvoAdmin->Name, testing::kAdmin);
  EXPECT_EQ(pod->S.Version, "Server Version: 9");
  EXPECT_EQ(pod->ConfigPath, CommonPod->ConfigPath);
  EXPECT_TRUE(pod->DisableCaching);
  EXPECT_TRUE(pod->ReturnAllReplicaSnapshots);
}

TEST_F(HuxPodsTest, CachesWithoutCaching) {
  // Set on the common pod before the account is added, because CopyFromCommon hands it on before
  // the caches are built.
  CommonPod->DisableCaching = true;
  const std::string a = Account("nocache");
  ASSERT_FALSE(pods_.AddToGlobalHuxPods(a, "key-nc"));
  auto pod = pods_.GetHuxPodByKey("key-nc").first;
  // Bound 1: the one entry's idle time is the shortest tier.
  for (auto* m : {static_cast<void*>(pod->VolumesHM2.get()), static_cast<void*>(pod->SnapshotsHM2.get())})
    EXPECT_NE(m, nullptr);
  EXPECT_EQ(pod->VolumesHM2->MinimalExpDuring(), pod->SnapshotsHM2->MinimalExpDuring());
  EXPECT_EQ(pod->SnapshotsHM2->MinimalExpDuring(), std::chrono::seconds(1));
  // An id without a volume is no error: the result holds a value, and that value is an empty
  // optional.
  EXPECT_FALSE(pod->VolumesHM2->Get(1).value().has_value()) << "no volume is read yet";
}

// The partners of an earlier run come back with the pod, after its pools; a
// row that cannot be read back ends the start.
TEST_F(HuxPodsTest, PartnersOfAnEarlierRunAreLoadedAtTheStart) {
  const std::string a = Account("partners"), b = Account("badpartner");
  SysInfo sys;
  sys.KuvoServerName = "SRVB";
  sys.HuxIdentifier = a;
  const std::string text = *SysInfoRowText(sys);
  // Account a gets a readable record, b one whose port is a string. Both databases are filled
  // before the pods start, so the rows are there when LoadPartners runs.
  for (const auto& [id, sysinfo] : {std::pair<std::string, std::string>{a, text}, {b, "{\"kuvo_port\": \"x\"}"}}) {
    const std::string d = Database(id);
    Sql(fmt::format("CREATE DATABASE `{}`", d));
    // The table as an earlier version made it, without the host name.
    Sql(testing::EarlierPartnersTableSql(d));
    Sql(fmt::format("INSERT INTO `{}`.partners VALUES ('jorv', 12, 'siteb.example', 3338, now(), now(), "
                    "now() - interval 1 day, 'k12', '{}')",
                    d, sysinfo));
  }
  ASSERT_FALSE(pods_.AddToGlobalHuxPods(a, "key-p"));
  auto pod = pods_.GetHuxPodByIdentifier(a).first;
  ASSERT_TRUE(pod);
  // 12 is the partner id inserted above, and the map is keyed by it.
  auto p = pod->PartnerHM.Load(12);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->SysPartner->KuvoServerName, "SRVB");
  EXPECT_EQ((*p)->APIKey, "k12");
  // One of the row's times went in a day old, so finding none older than ten minutes shows that
  // the load wrote a new one.
  EXPECT_EQ(Count(Database(a), "partners", "starttime < now() - interval 10 minute"), 0) << "re-stamped";

  // LoadPartners fails on the bad port and its error reaches the caller unchanged, naming the
  // field. By then the pools are loaded, yet the pod is stopped and left out of the registry.
  Error err = pods_.AddToGlobalHuxPods(b, "key-q");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("kuvo_port"), std::string::npos) << err.Message();
  EXPECT_FALSE(pods_.GetHuxPodByIdentifier(b).second);
}

}  // namespace
}  // namespace jorv::controlagent::pod
