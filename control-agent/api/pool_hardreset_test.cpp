// DELETE pool/{id}?hardreset=yes through the primary's HTTPS server against
// a started account pod, the in-process stand-in, a proxy peer serving the
// pool and a scripted partner: the pool goes with its proxy, volume group,
// relationships, nodes and volumes, the pod answers 503 meanwhile, and a
// refresh finds the pool again as known; a failed step leaves the pool
// inconsistent and registered until a later reset; chains held or waiting
// across the reset are released.
#include "control-agent/api/snapshot_routes_test_util.h"

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/db/schema.h"
#include "control-agent/db/testdb.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/pool_hardreset.h"
#include "control-agent/pod/proxies/proxy_tls.h"
#include "control-agent/pod/replication/relationship.h"
#include "control-agent/pod/replication/repl_session.h"
#include "control-agent/pod/replication/scripted_partner_test_util.h"
#include "control-agent/pod/replication/vg_target.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/pod/shares/proxy_volume_ops.h"
#include "control-agent/util/names.h"

namespace jorv::controlagent::api {
namespace {

using Json = nlohmann::ordered_json;
constexpr int64_t kResetPartner = 7;
constexpr const char* kBusy = "Service not available, please try again later";

class HardResetTest : public testing::SnapshotRoutesFixture {
 protected:
  void SetUp() override {
    // The waits and the hooks are shared by the whole process, so the old waits are kept here and
    // TearDown undoes all of these changes for the tests that follow.
    savedWaits_ = pod::NodeSessionWaits();
    pod::NodeSessionWaits().step = std::chrono::milliseconds(50);
    pod::InstallPoolHardReset();
    // A proxy's clean-up releases its volumes, as at the program's start.
    pod::InstallProxyVolumeOps();
    SnapshotRoutesFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(standin_.Control(testing::http_verb::verb::put, "/servers/SRVB",
                               {{"hlAddress", "127.0.0.1"}, {"llAddress", "1500"}})
                  .status,
              201u);
    partner_.StartWithRow(*pod_, dir_.path() + "/secret", kResetPartner, "SRVB");
  }
  void TearDown() override {
    // The partner stops while the pod still exists. The hooks are cleared after the base
    // tear-down, so work that runs until then still finds them.
    partner_.Stop();
    SnapshotRoutesFixture::TearDown();
    pod::PoolHardResetOp() = {};
    pod::proxies::ProxyVolumeOps() = {};
    pod::NodeSessionWaits() = savedWaits_;
  }

  void Assign(int64_t vol) {
    Agent();
    // Must come before the request: the peer uses this value as the file-space id of the next
    // volume it takes, and it has to agree with the volume's KuvoId.
    peer_->SetNextFsid(Vol(vol)->KuvoId);
    auto r = Do("POST", "assignment", Json{{"volume_id", vol}, {"proxy_agent_id", testing::kProxyId}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A reply other than 200 is recorded as a failure and gives id 0; the test goes on, since EXPECT
  // does not stop it.
  int64_t IdOf(const http::ClientResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body)["id"].get<int64_t>() : 0;
  }
  int64_t Group(const std::string& name) {
    return IdOf(Do("POST", "volumegroup",
                   Json{{"volume_group_type", "JORV_REPLICATION"}, {"partner_id", kResetPartner}, {"name", name},
                        {"pool_id", 3}, {"remote_pool_id", 40}}
                       .dump()));
  }
  int64_t Relate(int64_t vol, int64_t group) {
    return IdOf(Do("POST", fmt::format("volume/{}/relationship", vol), Json{{"volume_group_id", group}}.dump()));
  }
  std::shared_ptr<pod::Poolv1> Pool() {
    auto p = pod_->PoolsHM.Load(3);
    return p ? *p : nullptr;
  }
  // The 200 just says that the job was queued. Callers must wait for Gone() or for a log line
  // before they look at the results.
  void Reset() {
    auto r = Do("DELETE", "pool/3?hardreset=yes");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "null");
  }
  // The writer has run every queued job and the pod serves again.
  bool WriterIdle() {
    std::lock_guard l(pod_->mutex);
    // An empty queue is not enough, as it is also empty while the last job runs; RWing covers that
    // job, and the quiescent state covers the time in which requests are still refused.
    return pod_->RWCh.size() == 0 && !pod_->RWing && !pod_->S.IsQuiescent();
  }
  bool Gone() {
    // Both conditions are needed: with the pool gone but the pod still quiesced, the next request
    // would get 503, and after a failed reset the writer is idle with the pool still registered.
    return pod::testing::Eventually([&] { return !Pool() && WriterIdle(); });
  }
  // A refresh finds the pool as known (no node of ours); it is added again.
  void FoundAndAddedAgain() {
    // The listing itself does the refresh that registers the pool again, so it has to come before
    // Pool() and the POST below.
    auto list = Do("GET", "pool");
    ASSERT_EQ(list.status, 200) << list.body;
    bool listed = false;
    for (const auto& p : Json::parse(list.body))
      if (p["pool_id"] == 3) {
        listed = true;
        EXPECT_EQ(p["node_credential"]["kuvo_pool_node"], "");
        EXPECT_EQ(p["inconsistent"], 0);
      }
    EXPECT_TRUE(listed);
    ASSERT_TRUE(Pool());
    EXPECT_EQ(Pool()->PrimaryCredential->User, "");
    ASSERT_EQ(Do("POST", "pool/3").status, 200);
  }
  std::vector<std::map<std::string, std::string>> ServerRows(const std::string& select) {
    return pod::testing::ServerRows(*pod_, select);
  }
  // Counts lines, not occurrences. The log keeps growing during a test, so a caller that expects a
  // new line must compare with a count taken earlier.
  size_t LoggedTimes(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : LogLines()) n += line.find(text) != std::string::npos;
    return n;
  }
  template <class V>
  size_t Cached(hashmap::HashMap2<int64_t, V>& cache) {
    size_t n = 0;
    auto q = cache.IterCache();
    while (q->Pop()) ++n;
    return n;
  }
  void ArmCommand(const std::string& command, std::optional<int64_t> result, std::chrono::milliseconds delay = {},
                  uint32_t count = 1) {
    ss::Fault f;
    f.command = command;
    f.result = result;
    f.delay = delay;
    f.count = count;
    f.verb = jorv::api::VB_AdmCmd;
    standin_.server().faults().Add(std::move(f));
  }
  // Statements that use the table fail while it is renamed, with its name in the error text. Its
  // rows are kept, so renaming it back restores the old state.
  void RenameTable(const std::string& from, const std::string& to) {
    Sql(fmt::format("RENAME TABLE `{0}`.`{1}` TO `{0}`.`{2}`", Database(acct_), from, to));
  }

  pod::testing::ScriptedPartner partner_;
  pod::HardResetWaits savedWaits_;
};

// Puts one of everything that can hang on a pool in place, checks that it is really there, resets,
// and then checks that the server, the database, the caches, the registries and the disk hold none
// of it. The counts taken before the reset matter, since without them an empty result afterwards
// would prove nothing.
TEST_F(HardResetTest, ThePoolGoesWithEverythingOnItAndComesBackKnown) {
  const int64_t v1 = NewVolume("v1", false), v2 = NewVolume("v2", false);
  Assign(v1);
  Assign(v2);
  const int64_t s1 = IdOf(Snap(v1, "s1"));
  IdOf(Snap(v2, "s2"));
  const int64_t clone = IdOf(PostVolume({{"name", "c1"}, {"volume_type", "filesystem"}, {"snapshot_id", s1}}));
  ASSERT_EQ(Do("POST", fmt::format("volume/{}/share", v1),
               Json{{"share_type", "nfs4"}, {"share_options", {{"read_only", false}, {"allowed_hosts", {"10.0.0.1"}}}}}.dump())
                .status,
            200);
  const int64_t g = Group("g1");
  Relate(v1, g);
  Relate(v2, g);
  // A finished session of the group with one mapping row.
  const db::Time t = db::testing::NowUTC();
  ASSERT_TRUE(pod_->DbHandle
                  ->ExecStmt(nullptr, db::StmtInsertSession,
                             {g, int64_t{777}, "COMPLETED", t, t, int64_t{0}, int64_t{0}, int64_t{0}, int64_t{0}, t})
                  .ok());
  ASSERT_TRUE(pod_->DbHandle
                  ->ExecStmt(nullptr, db::StmtInsertSnapshotMapping,
                             {int64_t{777}, int64_t{1}, v1, s1, int64_t{11}, int64_t{501}, t})
                  .ok());
  // The rows above went straight into the database, so the registry entry is made by hand with the
  // same id and group. It is marked done to agree with the COMPLETED row.
  auto session = std::make_shared<pod::ReplSession>();
  session->ID = 777;
  session->VGId = g;
  session->IsDone = 1;
  session->core->pod = pod_.get();
  pod_->ReplSessionHM.Store(session->ID, session);
  const std::string node = PrimaryNode();
  ASSERT_FALSE(node.empty());
  // Two file spaces against three volume rows: the clone of s1 has a row but no file space of its
  // own.
  ASSERT_EQ(Filespaces(node).size(), 2u);
  ASSERT_EQ(ServerRows("SELECT * FROM SUBRULES").size(), 2u);
  // The product is zero if any of the four tables is empty, so one check covers them all.
  ASSERT_GT(Rows("proxyvolume") * Rows("shares") * Rows("relationships") * Rows("volumegroup"), 0);
  ASSERT_EQ(Rows("volumes"), 3);
  // This pointer keeps the pool object alive after it leaves the registry, so that its
  // Inconsistent flag can still be read at the end.
  auto pool = Pool();
  const std::string pins = pod::proxies::ProxyPinDir(*pod_, testing::kProxyId);
  ASSERT_TRUE(std::filesystem::exists(pins));
  // A replica node taken over from a partner, its source server recorded.
  const std::string replica = "JORV.REPLICA.3.5EED";
  // The node must exist on the server before the reset, or its removal could not be told from its
  // never having been there.
  ASSERT_EQ(standin_.Control(testing::http_verb::verb::put, "/accounts/node/" + replica,
                             {{"password", "replica-pw"}, {"domain", util::ConvertNodeToDomain(replica)}})
                .status,
            201u);
  // This second credential of the pool is not the primary one; the reset has to walk all
  // credentials, not just the node that the volumes use.
  auto cred = std::make_shared<pod::PoolCredential>();
  cred->User = replica;
  cred->ID = 901;
  cred->IsReplica = true;
  cred->isDone = 1;
  pool->Credentials.Store(cred->ID, cred);
  // The call returns an error that tests true on failure, so false means that the mapping was
  // recorded.
  ASSERT_FALSE(pod::AddNodeServerMapping(*pod_, "SRVA", replica));

  // Held in its volume-group step: the pod answers 503 and is quiesced.
  ArmCommand("DELETE STGRULE", std::nullopt, std::chrono::milliseconds(1500));
  Reset();
  // Once the fault has fired, the writer is inside the held step. The 1500 ms delay leaves time
  // for the three requests below to meet a quiesced pod.
  ASSERT_TRUE(pod::testing::Eventually([&] { return standin_.FaultsFired(); }));
  EXPECT_TRUE(pod_->S.IsQuiescent());
  for (const std::string& route : {std::string("pool"), std::string("volume"), fmt::format("volume/{}", clone)}) {
    auto busy = Do("GET", route);
    EXPECT_EQ(busy.status, 503) << route;
    EXPECT_EQ(ErrorOf(busy), kBusy) << route;
  }
  ASSERT_TRUE(Gone());
  EXPECT_EQ(pool->Inconsistent.load(), 0);

  // The server holds nothing of the pool's node.
  EXPECT_TRUE(Filespaces(node).empty());
  EXPECT_TRUE(ServerRows(fmt::format("SELECT NODE_NAME FROM NODES WHERE NODE_NAME='{}'", node)).empty());
  EXPECT_TRUE(ServerRows(fmt::format("SELECT * FROM DOMAINS WHERE DOMAIN_NAME='{}'", util::ConvertNodeToDomain(node))).empty());
  EXPECT_TRUE(ServerRows("SELECT * FROM STGRULES").empty());
  EXPECT_TRUE(ServerRows("SELECT * FROM SUBRULES").empty());
  EXPECT_EQ(standin_.Received(fmt::format("DELETE FILESPACE {} * wait=yes jorvdata=yes", node)), 1);
  EXPECT_EQ(standin_.Received(fmt::format("REMOVE REPLNODE {} SERVER=SRVB", node)), 1);
  EXPECT_EQ(standin_.Received(fmt::format("REMOVE REPLNODE {} SERVER=\"\"", node)), 1);
  // The server named in the replica's command comes from the mapping recorded above, SRVA, whereas
  // the primary node's commands name the partner's server SRVB.
  for (const std::string& sent : {fmt::format("DELETE FILESPACE {} * wait=yes jorvdata=yes", replica),
                                  fmt::format("REMOVE REPLNODE {} SERVER=SRVA", replica),
                                  fmt::format("REMOVE REPLNODE {} SERVER=\"\"", replica), "REMOVE NODE " + replica})
    EXPECT_EQ(standin_.Received(sent), 1) << sent;
  EXPECT_TRUE(ServerRows(fmt::format("SELECT NODE_NAME FROM NODES WHERE NODE_NAME='{}'", replica)).empty());
  EXPECT_EQ(pod_->NodeServerMap.Size(), 0u);
  // The proxy was told to shut down and nothing was asked of it per volume.
  EXPECT_TRUE(pod::testing::Eventually([&] { return peer_->RequestsOf("POST", "shutdown").size() == 1; }));
  EXPECT_TRUE(peer_->RequestsOf("DELETE", "volume/*").empty());
  EXPECT_TRUE(peer_->RequestsOf("DELETE", "share/*").empty());

  // Neither rows nor cache entries nor registry entries are left.
  for (const char* table : {"volumes", "snapshots", "shares", "proxyattr", "proxynode", "proxyvolume", "volumegroup",
                            "relationships", "sessions", "snapshotmapping"})
    EXPECT_EQ(Rows(table), 0) << table;
  EXPECT_EQ(Cached(*pod_->VolumesHM2), 0u);
  EXPECT_EQ(Cached(*pod_->SnapshotsHM2), 0u);
  EXPECT_EQ(Cached(*pod_->SharesHM2), 0u);
  EXPECT_EQ(Cached(*pod_->RelationHM2), 0u);
  EXPECT_EQ(pod_->VGHM.Size(), 0u);
  EXPECT_EQ(pod_->ProxyAgentsHM.Size(), 0u);
  EXPECT_EQ(pod_->ReplSessionHM.Size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(pins));
  // 404 instead of the earlier 503 shows both that the pod serves again and that the volume is
  // really gone.
  EXPECT_EQ(Do("GET", fmt::format("volume/{}", v1)).status, 404);
  EXPECT_EQ(Do("GET", fmt::format("volumegroup/{}", g)).status, 404);
  EXPECT_EQ(LoggedTimes("Storage pool purged and removed from pool list"), 1u);

  FoundAndAddedAgain();
  // The pool serves again: a volume of the new node.
  EXPECT_NE(PrimaryNode(), "");
  EXPECT_GT(NewVolume("v3", false), 0);
}

// Each case breaks one step of the reset, checks what the failure leaves behind, removes the cause
// and resets again. The cases share one pod, so the second reset must succeed and the pool must be
// added again before the next case can start.
TEST_F(HardResetTest, AFailedStepLeavesThePoolInconsistentUntilALaterReset) {
  const struct Case {
    const char* what;
    std::function<void()> prepare, arm, disarm;
    std::string warning;
    std::string error;  // in the writer's failure line
  } cases[] = {
      {"proxy clean-up", [&] { Agent(); }, [&] { RenameTable("proxybundle", "proxybundle_off"); },
       [&] { RenameTable("proxybundle_off", "proxybundle"); },
       "Error shutting down proxy agent, pool is now in inconsistent state", "proxybundle"},
      {"storage rule", [&] { Group("g1"); }, [&] { ArmCommand("DELETE STGRULE", 4); }, [] {},
       "Error cleaning up volume groups and relationships, pool is now in inconsistent state", "DELETE STGRULE"},
      {"node sessions", [&] { NewVolume("v1", false); },
       [&] {
         // Three polls and a fault that fires three times: every poll sees a live session, and the
         // wait gives up. The expected text says 3 seconds because it counts polls; at 50 ms a
         // step the real wait is about 150 ms.
         pod::NodeSessionWaits().polls = 3;
         ArmCommand("SELECT 1 FROM SESSIONS", 0, {}, 3);
       },
       [&] { pod::NodeSessionWaits().polls = 120; }, "Error removing pool credential, pool is now in inconsistent state",
       "Node sessions with Storage Strivel server are still alive after 3 seconds"},
      {"file spaces", [&] { NewVolume("v1", false); }, [&] { ArmCommand("DELETE FILESPACE", 4); }, [] {},
       "Error removing pool credential, pool is now in inconsistent state", "DELETE FILESPACE"},
      {"node", [] {}, [&] { ArmCommand("REMOVE NODE", 4); }, [] {},
       "Error removing pool credential, pool is now in inconsistent state", "REMOVE NODE"},
      {"id counters", [] {}, [&] { RenameTable("partners", "partners_off"); },
       [&] { RenameTable("partners_off", "partners"); }, "Error resetting HWM, pool is now in inconsistent state",
       "partners"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const std::string node = PrimaryNode();
    const int64_t volumes = Rows("volumes");
    // Taken per case because the log is never emptied between cases: three of them share the
    // credential warning, so its count goes from 0 to 1, 2 and 3.
    const size_t warned = LoggedTimes(c.warning), failures = LoggedTimes("Delete pool credential failed");
    c.arm();
    Reset();
    // Gone() cannot be used here, since the pool stays registered. The new warning shows that the
    // step failed, and the idle writer that the pod has left its quiescent state.
    ASSERT_TRUE(pod::testing::Eventually([&] { return LoggedTimes(c.warning) == warned + 1 && WriterIdle(); }));
    // Puts back renamed tables and the poll count before the later reset needs them. Faults that
    // fire once are already used up, so those cases have nothing to undo.
    c.disarm();
    auto pool = Pool();
    ASSERT_TRUE(pool) << "still registered";
    EXPECT_EQ(pool->Inconsistent.load(), 1);
    EXPECT_EQ(LoggedTimes("Delete pool credential failed"), failures + 1);
    bool named = false;
    // Both texts must stand in the same line, so the failure line names its cause. Lines of
    // earlier cases cannot match, as each case has a different error text.
    for (const auto& line : LogLines())
      named |= line.find("Delete pool credential failed") != std::string::npos && line.find(c.error) != std::string::npos;
    EXPECT_TRUE(named) << c.error;
    // A step that failed before the volumes left them and the node.
    if (c.warning.find("credential") != std::string::npos) {
      // For the session and file-space cases this is one volume row; the node case creates no
      // volume, so there the check of the node below is the one that tells.
      EXPECT_EQ(Rows("volumes"), volumes);
      EXPECT_EQ(ServerRows(fmt::format("SELECT NODE_NAME FROM NODES WHERE NODE_NAME='{}'", node)).size(), 1u);
    }
    // The pod serves again, so the answer is not 503; the volume is refused because its pool is
    // marked inconsistent.
    EXPECT_EQ(Do("POST", "volume", Json{{"name", "refused"}, {"volume_type", "filesystem"}, {"pool_id", 3}}.dump()).status,
              500);

    // With the cause removed, a reset of the inconsistent pool must finish the work, including
    // what the failed run had already done in part.
    Reset();
    ASSERT_TRUE(Gone());
    EXPECT_EQ(Rows("volumes"), 0);
    EXPECT_EQ(pod_->VGHM.Size(), 0u);
    EXPECT_EQ(pod_->ProxyAgentsHM.Size(), 0u);
    EXPECT_TRUE(ServerRows(fmt::format("SELECT NODE_NAME FROM NODES WHERE NODE_NAME='{}'", node)).empty());
    FoundAndAddedAgain();
    // An ASSERT inside FoundAndAddedAgain returns from that helper alone; without this check the
    // next case would run on a pool that was not restored.
    if (HasFatalFailure()) return;
  }
}

// One chain is held through the whole reset and another starts waiting in the middle of it.
// Neither may block the reset for good, and afterwards none of the five locks may still be held.
TEST_F(HardResetTest, ChainsHeldOrWaitingAcrossTheResetAreReleased) {
  const int64_t v = NewVolume("v1", false);
  const int64_t g = Group("g1");
  const int64_t relId = Relate(v, g);
  // These pointers are fetched before the reset because the registries drop the objects; the locks
  // are tried through them at the end.
  auto rel = pod_->RelationHM2->TimeoutGet(relId).value().value();
  auto group = *pod_->VGHM.Load(g);
  auto partner = *pod_->PartnerHM.Load(kResetPartner);
  auto vol = Vol(v);
  auto pool = Pool();

  // A relationship chain taken before the reset and let go after it.
  std::promise<void> taken, letGo;
  // The chain lives in this thread until letGo is set, which happens after Gone() has been
  // confirmed, so the reset has to complete while the relationship's chain is still held.
  std::thread holder([&] {
    pod::ReplChain held = rel->RChainLock();
    EXPECT_TRUE(held);
    taken.set_value();
    letGo.get_future().wait();
  });
  // Without this wait the reset could start before the chain is taken, and the test would not
  // cover the case it is meant for.
  taken.get_future().wait();

  ArmCommand("DELETE STGRULE", std::nullopt, std::chrono::milliseconds(800));
  Reset();
  // The fault fires inside the reset, at which point the pool is locked; a waiter started earlier
  // might get the chain before the reset does.
  ASSERT_TRUE(pod::testing::Eventually([&] { return standin_.FaultsFired(); }));
  // A volume chain that waits for the pool the reset holds: it gets it
  // once the reset is over and finds its volume gone.
  auto waiter = std::async(std::launch::async, [&] { return vol->ChainLockAndVerify(nullptr); });
  // The timeout shows that the waiter is really blocked. 200 ms lies well within the 800 ms for
  // which the step is held.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_TRUE(Gone());
  // The waiter did get its turn, but the check made under the lock finds the volume removed, so it
  // returns an empty chain.
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(pod_->VGHM.Load(g));
  letGo.set_value();
  // The join makes sure that the held chain has been released before the locks are tried below.
  holder.join();

  for (const auto& [what, m] : std::vector<std::pair<const char*, std::shared_ptr<pod::ChainRWMutex>>>{
           {"pool", pool->rwMutex}, {"volume", vol->rwMutex}, {"partner", partner->rwMutex},
           {"group", group->rwMutex}, {"relationship", rel->rwMutex}}) {
    // The lock is free if it can be taken at once; it is given back straight away. A chain that
    // was dropped without unlocking shows up here by the name of its object.
    if (m->try_lock())
      m->unlock();
    else
      ADD_FAILURE() << what << " stays locked";
  }
}

}  // namespace
}  // namespace jorv::controlagent::api
