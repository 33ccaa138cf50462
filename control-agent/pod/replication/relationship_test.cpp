// Volume groups and relationships of a started account pod on the private
// MariaDB and the stand-in over real TLS: their load at a restart against
// the server's storage rules and sub-rules (kept when the check fails, not
// answered), the cache's read-through, stream and expiry, the lists, the
// reply forms, and chain locks released after their records left the
// registries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/server.h"
#include "control-agent/db/schema.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/account_pod_test_util.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/partner_create.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/partners/partner_check.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_ops.h"
#include "control-agent/pod/replication/relationship.h"
#include "control-agent/pod/replication/relationship_ops.h"
#include "control-agent/pod/replication/scripted_partner_test_util.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/pod/replication/volume_group_ops.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/pod/volumes/volume_create.h"
#include "security/https/https.h"
#include "security/sec/agent_security.h"
#include "security/sec/ossl.h"

namespace jorv::controlagent::pod {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using Json = nlohmann::ordered_json;
constexpr int64_t kReplPool = 3, kReplPartner = 7;
constexpr const char* kPartnerAddr = "siteb.example";

// A server that does nothing, put into the pod's HttpSrv so that the pod counts as serving;
// RelationshipExpireAction refuses to expire an entry before that is set.
class NoServer final : public HTTPServer {
 public:
  void Shutdown(std::chrono::milliseconds) override {}
};

// Builds one started pod with a pool, two volumes and a partner that exists as a table row alone.
// Tests plant rows and server rules around it and start the pod again, so that the load has to
// reconcile the two sides. After such a restart vols_ still holds records of the earlier pod: use
// it for ids and file space numbers, and Vol() for the current record.
class ReplRecordsTest : public testing::AccountPodTest {
 protected:
  void SetUp() override {
    AccountPodTest::SetUp();
    // A failed ASSERT leaves just the function it stands in, so the base's failure has to be asked
    // for here; otherwise the set-up would go on with a half-built environment.
    if (HasFatalFailure()) return;
    acct_ = Account("repl");
    ASSERT_EQ(standin_.Control(http::verb::put, "/poolmodel/pools/P1", {{"id", kReplPool}}).status, 200u);
    // The server must know SRVB before a storage rule can name it as its target, as
    // PlantGroupsAndRelationships and the group creations do.
    ASSERT_EQ(standin_.Control(http::verb::put, "/servers/SRVB", {{"hlAddress", "127.0.0.1"}, {"llAddress", "1500"}}).status,
              201u);
    pod_ = StartAccountPod(acct_);
    ASSERT_TRUE(pod_);
    auto added = AddPool(*pod_, kReplPool);
    ASSERT_TRUE(added.ok()) << added.error().Message();
    auto pool = pod_->PoolsHM.Load(kReplPool);
    ASSERT_TRUE(pool);
    node_ = (*pool)->PrimaryCredential->User;
    nodeId_ = (*pool)->PrimaryCredential->ID;
    // The sub-rule's name is derived from the pool's node, not from the group, so the same sub_
    // serves under each group's rule of this pool.
    sub_ = util::TranslateUserToSubrule(node_);
    SysInfo sys;
    sys.KuvoServerName = "SRVB";
    auto text = SysInfoRowText(sys);
    ASSERT_TRUE(text.ok());
    const db::Time t = db::testing::NowUTC();
    // Written straight to the table, past the running pod: the partner becomes known to a pod
    // through the next start, or when a test registers one itself.
    auto r = pod_->DbHandle->ExecStmt(nullptr, db::StmtInsertPartner,
                                      {"jorv", kReplPartner, kPartnerAddr, 3338, t, t, t, "key", *text, "sitea.example"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The order fixes the indexes used throughout: vols_[0] is v1 and vols_[1] is v2.
    for (const char* name : {"v1", "v2"}) {
      auto [v, err] = CreateVol(*pod_, nullptr, name, kReplPool, 0, "filesystem");
      ASSERT_FALSE(err) << err.Message();
      vols_.push_back(v);
    }
  }

  // Runs an administrative command and returns the server's result code, 0 for success. "Not
  // found" and "already exists" are tolerated, so they come back as codes rather than as errors;
  // 0xffff marks a reply without a result and can't be mistaken for success by callers that
  // compare with 0.
  uint16_t Admin(const std::string& cmd) {
    auto [r, e] = pod_->Admc->ExecSync(false, cmd, true, true, {api::ADMCMDRC_ITEM_NOT_FOUND, api::ADMCMDRC_ITEM_ALREADY_EXISTS});
    EXPECT_FALSE(e) << cmd << ": " << e.Message();
    return r.Res ? r.Res->ResultCode : 0xffff;
  }
  std::string Rule(const std::string& vg) { return util::TranslateVGToStgrule(vg, acct_); }
  // Writes the row and nothing else: no rule is defined on the server and no group is registered,
  // so the next start decides whether the group stays. The fixed 40, "RP" and 60 return in the
  // reply form as remote pool id, remote pool name and parallel volumes.
  void InsertGroup(int64_t id, const std::string& name, int64_t pool, int64_t partner, const std::string& rule) {
    const db::Time t = db::testing::NowUTC();
    auto r = pod_->DbHandle->ExecStmt(nullptr, db::StmtInsertVolumeGroup,
                                      {kVGTypeReplication, partner, id, name, pool, 40, "RP", 60, rule, t, t, t});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Writes the row alone, without touching the sub-rule or the group's count. The last snapshot id
  // is 900 + id, so relationship 21 carries 921. stamp is the row's last time column; a value
  // before the pod's start makes a row that the start did not confirm.
  void InsertRel(int64_t vgid, int64_t id, int64_t volid, int64_t remote, bool last,
                 db::Time stamp = db::testing::NowUTC()) {
    const db::Time t = db::testing::NowUTC();
    auto r = pod_->DbHandle->ExecStmt(nullptr, db::StmtInsertRelationship,
                                      {vgid, id, volid, remote, 900 + id, last ? 1 : 0, t, t, stamp});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // On the server: the group g1's rule with v1 in its sub-rule (v2 was in
  // it and was taken out). In the tables: g1 (11) and three groups that
  // do not load: no rule (12), no pool (13), no partner (14); relationships
  // of v1 (21) and v2 (22) in g1, v1 in g2 (23), a volume that is gone (24).
  void PlantGroupsAndRelationships() {
    // Commands name a file space by its number on the server (KuvoFsid), whereas the group's
    // fsToRelHM is keyed by KuvoId; the two are not interchangeable.
    const uint32_t fs1 = vols_[0]->KuvoFsid(), fs2 = vols_[1]->KuvoFsid();
    ASSERT_EQ(Admin(fmt::format("DEFINE STGRULE {} SRVB ACTION=JORVNOREPLICATING MAXSESSION=60", Rule("g1"))), 0);
    ASSERT_EQ(Admin(fmt::format("DEFINE SUBRULE {} {} {} filespace={} nametype=fsid ACTION=JORVREPLICATE", Rule("g1"), sub_,
                                node_, fs1)),
              0);
    // Adding v2 and taking it out again leaves relationship 22 as a row whose group and volume
    // exist but whose file space the sub-rule no longer holds.
    ASSERT_EQ(Admin(fmt::format("UPDATE SUBRULE {} {} addfilespace={} nametype=fsid", Rule("g1"), sub_, fs2)), 0);
    ASSERT_EQ(Admin(fmt::format("UPDATE SUBRULE {} {} remfilespace={} nametype=fsid", Rule("g1"), sub_, fs2)), 0);
    InsertGroup(11, "g1", kReplPool, kReplPartner, Rule("g1"));
    InsertGroup(12, "g2", kReplPool, kReplPartner, Rule("g2"));
    // Pool 99 here and partner 99 in the next row are ids nobody registered, so these two groups
    // can be dropped without asking the server about their rules.
    InsertGroup(13, "g3", 99, kReplPartner, Rule("g3"));
    InsertGroup(14, "g4", kReplPool, 99, Rule("g4"));
    InsertRel(11, 21, vols_[0]->ID, 501, false);
    InsertRel(11, 22, vols_[1]->ID, 502, true);
    // This row falls with its group: g2 has no rule on the server. While the server can't answer
    // that question, both must stay.
    InsertRel(12, 23, vols_[0]->ID, 503, true);
    InsertRel(11, 24, 9999, 504, true);
  }
  // Reads the ids from the table itself, so that a test can compare what is stored with what the
  // pod has registered.
  std::set<int64_t> Ids(const std::string& table) {
    std::set<int64_t> out;
    std::string rows = Sql(fmt::format("SELECT GROUP_CONCAT(id ORDER BY id) FROM `{}`.{}", Database(acct_), table));
    // Walks the comma-separated list. For "21,24" the first round finds the comma at 2 and takes
    // 21, the second starts at 3, finds no comma, takes 24 up to the end at 5, and then at = 6
    // ends the loop.
    for (size_t at = 0; at < rows.size();) {
      size_t end = rows.find(',', at);
      if (end == std::string::npos) end = rows.size();
      if (end > at) out.insert(std::stoll(rows.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }
  std::set<int64_t> Registered() {
    std::set<int64_t> out;
    pod_->VGHM.Range([&](const int64_t& id, const std::shared_ptr<VolumeGroup>&) {
      out.insert(id);
      return true;
    });
    return out;
  }
  // Looks into the cache without reading the table, so null means "not cached" and says nothing
  // about the row. TimeoutGet is the look-up that reads through.
  std::shared_ptr<Relationship> Cached(int64_t id) {
    auto r = pod_->RelationHM2->UnsafeCacheGet(id);
    return r ? *r : nullptr;
  }
  template <class T>
  static std::set<int64_t> IdsOf(const std::vector<std::shared_ptr<T>>& list) {
    std::set<int64_t> out;
    for (const auto& r : list) out.insert(r->ID);
    return out;
  }
  // Reads through the cache to the table. An error and an absent volume both give null, so a test
  // that dereferences the result relies on the volume being there.
  std::shared_ptr<Volume> Vol(int64_t id) {
    auto v = pod_->VolumesHM2->TimeoutGet(id);
    return v.ok() && v->has_value() ? **v : nullptr;
  }

  std::string acct_, node_, sub_;
  int32_t nodeId_ = 0;
  std::shared_ptr<Pod> pod_;
  std::vector<std::shared_ptr<Volume>> vols_;
};

TEST_F(ReplRecordsTest, ARestartLoadsWhatTheServerStillHolds) {
  PlantGroupsAndRelationships();
  if (HasFatalFailure()) return;
  // The new pod is started before the assignment lets go of the old one, so the load works on
  // tables and server rules as they were left, not on a tidy shutdown by this fixture.
  pod_ = StartAccountPod(acct_);
  ASSERT_TRUE(pod_);

  // Groups 12, 13 and 14 must be gone from the registry and from the table alike; a row left
  // behind would come up again at the next start.
  EXPECT_EQ(Registered(), (std::set<int64_t>{11}));
  EXPECT_EQ(Ids("volumegroup"), (std::set<int64_t>{11}));
  EXPECT_EQ(Ids("relationships"), (std::set<int64_t>{21}));
  auto g = *pod_->VGHM.Load(11);
  EXPECT_EQ(g->PoolName, "P1");
  EXPECT_EQ(g->Members(), 1);
  // value_or(0) turns an absent entry into 0, which is no relationship's id here, so the
  // comparison fails instead of throwing. The size check then shows that 22 and 24 left nothing in
  // the map.
  EXPECT_EQ(g->fsToRelHM->Load(vols_[0]->KuvoId).value_or(0), 21);
  EXPECT_EQ(g->fsToRelHM->Size(), 1u);
  // v2's relationship is gone, and so is its stale cache entry.
  EXPECT_FALSE(pod_->VolumesHM2->UnsafeCacheGet(vols_[1]->ID));

  auto r = Cached(21);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->LastReplStatus);  // as stored
  EXPECT_EQ(r->RemoteVolId, 501);
  EXPECT_EQ(r->VolName, "v1");
  EXPECT_EQ(r->RemoteAddr, kPartnerAddr);
  EXPECT_EQ(r->PartnerId, kReplPartner);
  EXPECT_EQ(r->fsId, vols_[0]->KuvoId);
  auto v1 = Vol(vols_[0]->ID);
  ASSERT_TRUE(v1);
  EXPECT_TRUE(v1->relationshipsHM->Contains(21));
  EXPECT_EQ(v1->relationshipsHM->Size(), 1u);
  // Put together from two rows: the address from the partner's, the id 501 from the
  // relationship's.
  EXPECT_EQ(v1->RemoteCopiesA, (std::vector<RemoteCopy>{{kPartnerAddr, 501}}));

  // The three lists agree.
  EXPECT_EQ(IdsOf(GetRelationships(*pod_, 11)), (std::set<int64_t>{21}));
  // Group id 0 singles out no group. The same holds for GetVolumeGroups, whereas an id that is not
  // registered, such as 12, gives an empty list.
  EXPECT_EQ(IdsOf(GetRelationships(*pod_, 0)), (std::set<int64_t>{21}));
  EXPECT_EQ(IdsOf(GetRelationshipsByVol(*pod_, vols_[0]->ID)), (std::set<int64_t>{21}));
  EXPECT_TRUE(GetRelationshipsByVol(*pod_, vols_[1]->ID).empty());
  EXPECT_TRUE(GetRelationships(*pod_, 12).empty());
  EXPECT_EQ(IdsOf(GetVolumeGroups(*pod_, 0)), (std::set<int64_t>{11}));
  EXPECT_TRUE(GetVolumeGroups(*pod_, 12).empty());

  // Reply forms, keys in order; copies are detached records.
  auto copy = GetVolumeGroups(*pod_, 11).at(0);
  EXPECT_NE(copy.get(), g.get());
  // ordered_json keeps the order of keys, so comparing the dumps checks order as well as values,
  // and parsing the literal first removes its line breaks. Both times share one placeholder
  // because InsertGroup stores the same instant for creation and update.
  EXPECT_EQ(Json(*copy).dump(),
            Json::parse(fmt::format(R"({{"volume_group_type":"JORV_REPLICATION","partner_id":7,"id":11,"name":"g1",
                "pool_id":3,"pool_name":"P1","remote_pool_id":40,"remote_pool_name":"RP","num_volumes":1,
                "max_parallel_volumes":60,"time_created":"{0}","time_updated":"{0}"}})",
                                    ReplyTime(g->TimeCreated)))
                .dump());
  auto rc = GetRelationships(*pod_, 11).at(0);
  EXPECT_NE(rc.get(), r.get());
  const Json rj = *rc;
  std::vector<std::string> keys;
  for (const auto& [k, v] : rj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"relationship_type", "id", "partner_id", "volume_group_id", "volume_id",
                                            "volume_name", "time_created", "remote_addr", "remote_volume_id",
                                            "last_replication_successful", "last_success_snapshot_id"}));
  EXPECT_EQ(rj["relationship_type"], "JORV_REPLICATION");
  // 900 + 21, as InsertRel stored it.
  EXPECT_EQ(rj["last_success_snapshot_id"], 921);

  // Read back through the cache, the stored outcome stands.
  Sql(fmt::format("UPDATE `{}`.relationships SET lastreplstatus=1 WHERE id=21", Database(acct_)));
  // The row was changed behind the cache's back, so the cached record must go first; otherwise the
  // look-up would answer with the old outcome.
  pod_->RelationHM2->Del(21);
  auto back = pod_->RelationHM2->TimeoutGet(21);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_TRUE((**back)->LastReplStatus);
  EXPECT_EQ((**back)->VolName, "v1");
  EXPECT_EQ((**back)->fsId, vols_[0]->KuvoId);
  EXPECT_FALSE((**back)->IsDeleted());
}

TEST_F(ReplRecordsTest, AFailingCheckKeepsTheRowsUntilAStartThatCanCheck) {
  PlantGroupsAndRelationships();
  if (HasFatalFailure()) return;
  // Both questions of the load are made to fail, the one for rules and the one for sub-rules.
  // These faults carry no count, unlike those of Fault(), and are cleared explicitly before the
  // second start.
  for (const char* cmd : {"SELECT 1 FROM STGRULES", "SELECT 1 FROM SUBRULES"}) {
    auto f = standin_.Control(http::verb::post, "/faults", {{"verb", "VB_AdmCmd"}, {"command", cmd}, {"result", 4}});
    ASSERT_EQ(f.status, 201u) << f.body.dump();
  }
  pod_ = StartAccountPod(acct_);
  ASSERT_TRUE(pod_);
  // Only what is known to be gone is dropped: the pool, the partner, the volume.
  EXPECT_EQ(Registered(), (std::set<int64_t>{11, 12}));
  EXPECT_EQ(Ids("volumegroup"), (std::set<int64_t>{11, 12}));
  // Row 24 goes because its volume is not found, which needs no answer about sub-rules. Rows 22
  // and 23 stay although they are stale, since an unanswered check proves nothing about them.
  EXPECT_EQ(Ids("relationships"), (std::set<int64_t>{21, 22, 23}));
  // The count follows the rows that were kept: 21 and the unconfirmed 22.
  EXPECT_EQ((*pod_->VGHM.Load(11))->Members(), 2);
  EXPECT_EQ((*pod_->VGHM.Load(12))->Members(), 1);

  ASSERT_EQ(standin_.Control(http::verb::delete_, "/faults").status, 200u);
  // The same tables with a server that answers: the load now removes group 12 and relationships 22
  // and 23, ending where the restart test ends.
  pod_ = StartAccountPod(acct_);
  ASSERT_TRUE(pod_);
  EXPECT_EQ(Registered(), (std::set<int64_t>{11}));
  EXPECT_EQ(Ids("volumegroup"), (std::set<int64_t>{11}));
  EXPECT_EQ(Ids("relationships"), (std::set<int64_t>{21}));
}

TEST_F(ReplRecordsTest, TheCacheStreamsThisRunAndExpiresOnlyOnceServing) {
  PlantGroupsAndRelationships();
  if (HasFatalFailure()) return;
  pod_ = StartAccountPod(acct_);
  ASSERT_TRUE(pod_);
  // A row the start did not confirm is read through by id, not streamed.
  InsertRel(11, 25, vols_[1]->ID, 0, true, ToDBTime(jorv::util::Time::FromUnix(pod_->StartTime.Unix() - 3600)));
  // Row 25 was stamped 3600 seconds before the pod's start, which keeps it out of the listing
  // although its group and volume are fine. The look-up by id below still finds it.
  EXPECT_EQ(IdsOf(GetRelationships(*pod_, 0)), (std::set<int64_t>{21}));
  EXPECT_TRUE(pod_->RelationHM2->TimeoutGet(25)->has_value());

  // A cache whose entries were last used two hours ago.
  hashmap::HashMap2Options aged;
  // Shifting the cache's clock gives new entries an old time of last use, so that expiry can be
  // tested without waiting.
  aged.now = [] { return hashmap::Clock::now() - 2h; };
  pod_->RelationHM2 = NewRelationshipCache(*pod_, aged);
  // The replaced cache starts empty; this look-up reads row 21 into it and stamps it with the
  // shifted clock.
  ASSERT_TRUE(pod_->RelationHM2->TimeoutGet(21)->has_value());
  // Old enough to expire, but the pod has no HTTP server yet, so the entry must stay.
  EXPECT_FALSE(RelationshipExpireAction(*pod_->RelationHM2, *pod_, 21));
  EXPECT_TRUE(Cached(21));
  pod_->S.HttpSrv = std::make_shared<NoServer>();
  // With the pod serving, an id that is not cached still has nothing to expire.
  EXPECT_FALSE(RelationshipExpireAction(*pod_->RelationHM2, *pod_, 77));
  EXPECT_TRUE(RelationshipExpireAction(*pod_->RelationHM2, *pod_, 21));
  // Polled, because the entry may leave the cache some time after the action has answered.
  EXPECT_TRUE(testing::Eventually([&] { return !Cached(21); }));
  // Expired is not deleted: the next look-up reads the row back.
  auto r = pod_->RelationHM2->TimeoutGet(21);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((**r)->ID, 21);

  // Ids and reads that find nothing.
  EXPECT_FALSE(RelationshipReadFromDB(*pod_, 0)->has_value());
  EXPECT_FALSE(RelationshipReadFromDB(*pod_, 4242)->has_value());
  EXPECT_EQ(errors::Code(RelationshipReadFromDB(*pod_, -1).error()), errors::GRC_INTERNAL_ERROR);
  // The row exists but names group 77, which is not registered: a relationship that can't be
  // completed is reported as an error, not as absent.
  InsertRel(77, 26, vols_[0]->ID, 0, true);
  EXPECT_EQ(errors::Code(RelationshipReadFromDB(*pod_, 26).error()), errors::GRC_OBJECT_NOT_FOUND);
}

TEST_F(ReplRecordsTest, ChainsHeldAcrossARemovalFromTheRegistriesAreReleased) {
  // The three records are made by hand with just the ids the locks follow: the relationship names
  // its group by VGId, and the group its partner by PartnerId. No rows are written for them, which
  // matters for the last check of this test.
  auto partner = std::make_shared<Partner>();
  partner->pod = pod_.get();
  partner->ID = kReplPartner;
  auto group = std::make_shared<VolumeGroup>();
  group->pod = pod_.get();
  group->ID = 31;
  group->PartnerId = kReplPartner;
  group->PoolID = kReplPool;
  auto rel = std::make_shared<Relationship>();
  rel->pod = pod_.get();
  rel->ID = 41;
  rel->VGId = 31;
  pod_->PartnerHM.Store(kReplPartner, partner);
  pod_->VGHM.Store(31, group);
  pod_->RelationHM2->Insert(41, rel);

  // A relationship chain, then a forced deletion's partner write lock
  // waiting behind it while the group and the partner leave.
  ReplChain held = rel->ChainLock();
  ASSERT_TRUE(held);
  // The records leave the registries while the write lock is held, and the unlock comes after
  // that. An unlock that looked the partner up again by id would find nothing and leave the mutex
  // locked.
  auto writer = std::async(std::launch::async, [&] {
    partner->ChainLock();
    pod_->VGHM.Delete(31);
    pod_->PartnerHM.Delete(kReplPartner);
    partner->UnChainLock();
  });
  // Still waiting after 200 ms: neither record has left its registry while the relationship's
  // chain is held.
  EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  // Must come before the long wait below, since the writer can't finish while the chain is held.
  held.Release();
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  writer.get();

  // Every link is free again; locks of records gone hold nothing.
  EXPECT_TRUE(group->rwMutex->try_lock());
  group->rwMutex->unlock();
  EXPECT_TRUE(rel->rwMutex->try_lock());
  rel->rwMutex->unlock();
  // With group and partner gone the chain can't be followed, so the lock refuses and must not keep
  // the links it had taken.
  EXPECT_FALSE(rel->RChainLock());
  EXPECT_FALSE(group->ChainLock());
  // A copy needs the chain too. When it can't be locked, DeepCopy hands out the record itself, so
  // a caller can't rely on having a detached one.
  EXPECT_EQ(rel->DeepCopy().get(), rel.get());
  EXPECT_EQ(group->DeepCopy().get(), group.get());
  // The partner back, the group not: the verifying lock refuses and frees it.
  pod_->PartnerHM.Store(kReplPartner, partner);
  EXPECT_FALSE(group->ChainLockAndVerify());
  EXPECT_TRUE(partner->rwMutex->try_lock());
  partner->rwMutex->unlock();
  pod_->VGHM.Store(31, group);
  {
    // Both read chains of this block end with it, which is what the exclusive try after the block
    // confirms.
    ReplChain r = rel->RChainLockAndVerify();
    EXPECT_TRUE(r);
    EXPECT_FALSE(group->rwMutex->try_lock());  // read-held
    ReplChain second = group->RChainLock();      // readers share
    EXPECT_TRUE(second);
  }
  EXPECT_TRUE(group->rwMutex->try_lock());
  group->rwMutex->unlock();
  // Relationship 41 never had a row, so once it is out of the cache the verification has nowhere
  // left to find it.
  pod_->RelationHM2->Del(41);
  EXPECT_FALSE(rel->ChainLockAndVerify());  // gone from the cache and the table
  EXPECT_TRUE(rel->rwMutex->try_lock());
  rel->rwMutex->unlock();
}

// A scripted partner over mutual TLS answering the volume-group
// preparation, registered as partner kReplPartner of the pod.
class ReplOpsTest : public ReplRecordsTest {
 protected:
  // The scripted partner is started after the pod exists, because it is registered with it, and it
  // uses the secrets in the test's own directory.
  void SetUp() override {
    ReplRecordsTest::SetUp();
    if (HasFatalFailure()) return;
    partner_.Start(*pod_, dir_.path() + "/secret", kReplPartner, "SRVB");
  }
  // The partner is stopped while the pod and the directory it was started with still exist.
  void TearDown() override {
    partner_.Stop();
    ReplRecordsTest::TearDown();
  }
  // Needed after a restart: the new pod has loaded the partner from its row, with an address where
  // nothing answers, and this puts the scripted one in its place.
  void RegisterPartner() { partner_.Register(*pod_, kReplPartner, "SRVB"); }
  void Script(int status, std::string body) { partner_.Script(status, std::move(body)); }
  std::vector<std::string> Seen() { return partner_.Seen(); }
  // Sends a request through the full creation. NumVolumes is set to 5 to show that a caller's
  // count is ignored; a new group must have 0 members.
  std::pair<std::shared_ptr<VolumeGroup>, Error> NewGroup(const std::string& name, int32_t max = 60) {
    auto vg = std::make_shared<VolumeGroup>();
    vg->Type = kVGTypeReplication;
    vg->PartnerId = kReplPartner;
    vg->Name = name;
    vg->PoolID = kReplPool;
    vg->RemotePoolId = 40;
    vg->MaxVolumes = max;
    vg->NumVolumes = 5;  // whatever a body carried
    return CreateVolumeGroup(*pod_, nullptr, vg);
  }
  // A remote id of 0 means that the partner's volume is not known yet.
  std::pair<std::shared_ptr<Relationship>, Error> NewRel(int64_t vgid, int64_t volid, int64_t remote = 0) {
    auto r = std::make_shared<Relationship>();
    r->VGId = vgid;
    r->VolId = volid;
    r->RemoteVolId = remote;
    return CreateRelationship(*pod_, nullptr, r);
  }
  std::vector<std::map<std::string, std::string>> ServerRows(const std::string& select) {
    return testing::ServerRows(*pod_, select);
  }
  // The file spaces the server holds under a rule, as text to compare with Fs(). An absent
  // sub-rule gives an empty set, so tests that must tell a deletion apart from an emptied sub-rule
  // count the commands as well.
  std::set<std::string> Members(const std::string& rule) {
    std::set<std::string> out;
    for (auto& r : ServerRows(fmt::format("SELECT FSID FROM SUBRULES WHERE PARENTRULENAME='{}'", rule))) out.insert(r["FSID"]);
    return out;
  }
  // Fails the next matching command once. Since count is 1, a rollback or a second attempt that
  // sends the same command meets a working server.
  void Fault(const std::string& command) {
    auto f = standin_.Control(http::verb::post, "/faults",
                              {{"verb", "VB_AdmCmd"}, {"command", command}, {"result", 4}, {"count", 1}});
    ASSERT_EQ(f.status, 201u) << f.body.dump();
  }
  std::string Fs(int i) { return std::to_string(vols_[i]->KuvoFsid()); }

  testing::ScriptedPartner partner_;
};

TEST_F(ReplOpsTest, GroupsAreRulesTowardThePartnersServer) {
  auto [g1, err] = NewGroup("g1");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(g1->RemotePool, "PB");
  EXPECT_EQ(g1->PoolName, "P1");
  EXPECT_EQ(g1->Members(), 0);
  EXPECT_EQ(g1->stgruleName, Rule("g1"));
  // One request for the whole creation. Each recorded entry is the path, a space and the body, so
  // the comparison also fixes the order of the JSON keys.
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], fmt::format(R"(/api/v1beta/internal/volumegroup?identifier={} {{"remote_pool_id":40,"node_name":"{}",)"
                                 R"("server_name":"{}"}})",
                                 acct_, node_, pod_->KuvoS.ServerName));
  auto rules = ServerRows("SELECT * FROM STGRULES");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["RULENAME"], Rule("g1"));
  EXPECT_EQ(rules[0]["TGTSRV"], "SRVB");
  EXPECT_EQ(rules[0]["TYPE"], "JORVNOREPLICATING");
  EXPECT_EQ(rules[0]["MAXSESSION"], "60");
  // The pool's node must be a sender before its data can be replicated; the group's creation sets
  // this, and the deletion of the pool's last group below sets it back to NONE.
  EXPECT_EQ(ServerRows(fmt::format("SELECT REPL_MODE FROM NODES WHERE NODE_NAME='{}'", node_)).at(0)["REPL_MODE"], "SEND");
  EXPECT_EQ(Ids("volumegroup"), (std::set<int64_t>{g1->ID}));

  // The name taken: the group itself with code 12, nothing sent.
  auto [again, taken] = NewGroup("g1");
  EXPECT_EQ(errors::Code(taken), errors::GRC_OBJECT_EXISTS);
  EXPECT_EQ(again.get(), g1.get());
  EXPECT_EQ(Seen().size(), 1u);
  const struct {
    std::string type;
    int64_t partner, pool, code;
  } refused[] = {{"OTHER", kReplPartner, kReplPool, errors::GRC_INTERNAL_ERROR},
                 {kVGTypeReplication, 99, kReplPool, errors::GRC_OBJECT_NOT_FOUND},
                 {kVGTypeReplication, kReplPartner, 99, errors::GRC_OBJECT_NOT_FOUND}};
  for (const auto& c : refused) {
    auto vg = std::make_shared<VolumeGroup>();
    vg->Type = c.type;
    vg->PartnerId = c.partner;
    vg->PoolID = c.pool;
    // The name is free and the other fields hold good values, so each refusal comes from the one
    // field that differs.
    vg->Name = "bad";
    EXPECT_EQ(errors::Code(CreateVolumeGroup(*pod_, nullptr, vg).second), c.code) << c.type << c.partner << c.pool;
  }

  auto [g2, err2] = NewGroup("g2", 8);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(IdsOf(GetVolumeGroups(*pod_, 0)), (std::set<int64_t>{g1->ID, g2->ID}));
  // One of two groups of the pool leaves the node's replication alone.
  const int removes = standin_.Received("REMOVE REPLNODE");
  ASSERT_FALSE(DeleteVolumeGroup(*pod_, nullptr, g2->ID, true));
  EXPECT_EQ(standin_.Received("REMOVE REPLNODE"), removes);
  ASSERT_FALSE(DeleteVolumeGroup(*pod_, nullptr, g1->ID, true));
  // The last group of the pool takes the replication definition off the node, once for the target
  // server and once for the empty server name.
  EXPECT_EQ(standin_.Received(fmt::format("REMOVE REPLNODE {} SERVER=SRVB", node_)), 1);
  EXPECT_EQ(standin_.Received(fmt::format("REMOVE REPLNODE {} SERVER=\"\"", node_)), 1);
  EXPECT_EQ(ServerRows(fmt::format("SELECT REPL_MODE FROM NODES WHERE NODE_NAME='{}'", node_)).at(0)["REPL_MODE"], "NONE");
  EXPECT_TRUE(ServerRows("SELECT * FROM STGRULES").empty());
  EXPECT_TRUE(Ids("volumegroup").empty());
  EXPECT_TRUE(Registered().empty());
  EXPECT_EQ(errors::Code(DeleteVolumeGroup(*pod_, nullptr, g1->ID, true)), errors::GRC_OBJECT_NOT_FOUND);
}

TEST_F(ReplOpsTest, AFailedGroupCreationOrDeletionLeavesServerRowsAndRegistryAgreeing) {
  // The partner refuses: nothing is sent to the server.
  Script(409, R"({"error":"no"})");
  // Creation asks the partner first. An unchanged count of REPLSTATE commands shows that the
  // refusal came before the node was touched.
  const int updates = standin_.Received("REPLSTATE");
  EXPECT_EQ(errors::Code(NewGroup("g1").second), errors::GRC_INTERNAL_ERROR);
  EXPECT_EQ(standin_.Received("REPLSTATE"), updates);
  Script(200, R"({"pool":"PB"})");
  EXPECT_EQ(errors::Code(NewGroup("g1").second), errors::GRC_SYSTEM_ERROR);
  // Back to the reply a creation accepts, so that the cases below get past the partner and fail at
  // the step they name.
  Script(201, R"({"pool_name":"PB"})");

  // The steps in the order creation takes them. A refused node update or rule definition leaves
  // nothing to take back, so undo is 0. A refused row comes after the rule was defined, so the
  // rollback sends two deletions. The row is refused by a trigger, which fails the insert without
  // disturbing the connection.
  const struct {
    const char* fault;  // or the row insert refused
    int64_t code;
    int undo;  // DELETE SUBRULE and DELETE STGRULE sent by the rollback
  } cases[] = {{"UPDATE NODE", errors::GRC_KUVO_INTERNAL_ERROR, 0},
               {"DEFINE STGRULE", errors::GRC_KUVO_INTERNAL_ERROR, 0},
               {nullptr, errors::GRC_DB_ERROR, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault ? c.fault : "insert");
    if (c.fault) Fault(c.fault);
    else
      Sql(fmt::format("CREATE TRIGGER `{0}`.refuse BEFORE INSERT ON `{0}`.volumegroup FOR EACH ROW "
                      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'",
                      Database(acct_)));
    const int undo = standin_.Received("DELETE SUBRULE") + standin_.Received("DELETE STGRULE");
    auto [g, err] = NewGroup("g1");
    EXPECT_FALSE(g);
    EXPECT_EQ(errors::Code(err), c.code);
    EXPECT_EQ(standin_.Received("DELETE SUBRULE") + standin_.Received("DELETE STGRULE"), undo + c.undo);
    // The cases share one pod and one name, so anything left behind by a case would also make the
    // next one fail with "exists" instead of its own code.
    EXPECT_TRUE(ServerRows("SELECT * FROM STGRULES").empty());
    EXPECT_TRUE(Ids("volumegroup").empty());
    EXPECT_TRUE(Registered().empty());
  }
  Sql(fmt::format("DROP TRIGGER `{}`.refuse", Database(acct_)));

  auto [g, err] = NewGroup("g1");
  ASSERT_FALSE(err) << err.Message();
  // The sub-rule's deletion refused: nothing changes.
  Fault("DELETE SUBRULE");
  // The sub-rule goes first in a deletion; when that is refused, the rule, the row and the
  // registry entry are all still there and the deletion can be repeated.
  EXPECT_EQ(errors::Code(DeleteVolumeGroup(*pod_, nullptr, g->ID, true)), errors::GRC_KUVO_INTERNAL_ERROR);
  EXPECT_EQ(Registered(), (std::set<int64_t>{g->ID}));
  EXPECT_EQ(ServerRows("SELECT * FROM STGRULES").size(), 1u);
  // The rule's refused: the group goes; the next start drops nothing the
  // server still has.
  Fault("DELETE STGRULE");
  // From here on the deletion no longer turns back: it reports success although the server refused
  // to delete the rule, which stays there without a group.
  EXPECT_FALSE(DeleteVolumeGroup(*pod_, nullptr, g->ID, true));
  EXPECT_TRUE(Registered().empty());
  EXPECT_TRUE(Ids("volumegroup").empty());
  EXPECT_EQ(ServerRows("SELECT * FROM STGRULES").size(), 1u);
}

TEST_F(ReplOpsTest, RelationshipsAreFileSpacesOfTheGroupsSubRule) {
  auto [g, gerr] = NewGroup("g1");
  ASSERT_FALSE(gerr) << gerr.Message();
  // Which command is sent depends on the member count: the first volume defines the sub-rule, the
  // second updates it. The counts before each creation make that visible.
  const int defines = standin_.Received("DEFINE SUBRULE");
  auto [r1, e1] = NewRel(g->ID, vols_[0]->ID);
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(standin_.Received("DEFINE SUBRULE"), defines + 1);
  EXPECT_TRUE(r1->LastReplStatus);
  EXPECT_EQ(r1->RemoteVolId, 0);
  EXPECT_EQ(r1->RemoteAddr, "127.0.0.1");
  EXPECT_EQ(r1->VolName, "v1");
  auto [same, dup] = NewRel(g->ID, vols_[0]->ID);
  EXPECT_EQ(errors::Code(dup), errors::GRC_OBJECT_EXISTS);
  // The same record, not a copy: the caller of a repeated creation gets what the first one made.
  EXPECT_EQ(same.get(), r1.get());
  const int adds = standin_.Received("UPDATE SUBRULE");
  auto [r2, e2] = NewRel(g->ID, vols_[1]->ID, 77);
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(standin_.Received("UPDATE SUBRULE"), adds + 1);
  EXPECT_EQ(r2->RemoteVolId, 77);
  EXPECT_EQ(Members(Rule("g1")), (std::set<std::string>{Fs(0), Fs(1)}));
  EXPECT_EQ(g->Members(), 2);
  EXPECT_EQ(IdsOf(GetRelationships(*pod_, g->ID)), (std::set<int64_t>{r1->ID, r2->ID}));
  EXPECT_EQ(IdsOf(GetRelationships(*pod_, 0)), (std::set<int64_t>{r1->ID, r2->ID}));
  EXPECT_EQ(IdsOf(GetRelationshipsByVol(*pod_, vols_[0]->ID)), (std::set<int64_t>{r1->ID}));
  EXPECT_EQ(Ids("relationships"), (std::set<int64_t>{r1->ID, r2->ID}));
  // A group with members is refused, so relationships have to be deleted before their group.
  EXPECT_EQ(errors::Code(DeleteVolumeGroup(*pod_, nullptr, g->ID, true)), errors::GRC_INTERNAL_ERROR);

  // A pair whose creation runs gets 12 and nothing.
  const std::string key = fmt::format("/relationship/{}/{}", g->ID, vols_[0]->ID);
  // Plays a creation of this pair in another thread by taking its in-progress key.
  ASSERT_TRUE(pod_->ongoingRes.Add(key));
  pod_->RelationHM2->Del(r1->ID);  // so that the walk does not answer first
  vols_[0]->relationshipsHM->Delete(r1->ID);
  // Unlike the earlier duplicate there is no record to hand back: the other creation has not
  // finished, so the caller gets the code alone.
  auto [none, busy] = NewRel(g->ID, vols_[0]->ID);
  EXPECT_EQ(errors::Code(busy), errors::GRC_OBJECT_EXISTS);
  EXPECT_FALSE(none);
  pod_->ongoingRes.Delete(key);
  // The volume's own map is how the deletion by volume below finds r1. The record dropped from the
  // cache needs no repair, since it is read back from its row.
  vols_[0]->relationshipsHM->Store(r1->ID, true);

  EXPECT_EQ(errors::Code(DeleteRelationshipByVol(*pod_, nullptr, vols_[0]->ID, "OTHER")), errors::GRC_OBJECT_NOT_FOUND);
  ASSERT_FALSE(DeleteRelationshipByVol(*pod_, nullptr, vols_[0]->ID, kVGTypeReplication));
  EXPECT_EQ(Members(Rule("g1")), (std::set<std::string>{Fs(1)}));
  EXPECT_EQ(g->Members(), 1);
  const int deletes = standin_.Received("DELETE SUBRULE");
  // The group's last member: the sub-rule itself is deleted, where the deletion before it just
  // removed one file space.
  ASSERT_FALSE(DeleteRelationship(*pod_, nullptr, r2->ID, false, true));
  EXPECT_EQ(standin_.Received("DELETE SUBRULE"), deletes + 1);
  EXPECT_TRUE(Members(Rule("g1")).empty());
  EXPECT_EQ(g->Members(), 0);
  EXPECT_EQ(g->fsToRelHM->Size(), 0u);
  EXPECT_TRUE(Ids("relationships").empty());
  EXPECT_EQ(errors::Code(DeleteRelationship(*pod_, nullptr, r2->ID, false, true)), errors::GRC_OBJECT_NOT_FOUND);
  // The same unknown id that was refused a moment ago is a success for a self clean-up, which may
  // come second.
  EXPECT_FALSE(DeleteRelationship(*pod_, nullptr, r2->ID, true, true));

  // A sub-rule left behind is reused.
  ASSERT_EQ(Admin(fmt::format("DEFINE SUBRULE {} {} {} filespace={} nametype=fsid ACTION=JORVREPLICATE", Rule("g1"), sub_,
                              node_, Fs(1))),
            0);
  // The group counts no members, which would normally mean a definition. The leftover sub-rule
  // must be noticed and v1 added to it, leaving v2's file space there as well.
  const int defined = standin_.Received("DEFINE SUBRULE");
  auto [r3, e3] = NewRel(g->ID, vols_[0]->ID);
  ASSERT_FALSE(e3) << e3.Message();
  EXPECT_EQ(standin_.Received("DEFINE SUBRULE"), defined);
  EXPECT_EQ(Members(Rule("g1")), (std::set<std::string>{Fs(0), Fs(1)}));

  // A restart brings the group and its relationship back with their count.
  pod_ = StartAccountPod(acct_);
  ASSERT_TRUE(pod_);
  auto back = pod_->VGHM.Load(g->ID);
  ASSERT_TRUE(back);
  // The count comes from relationships, not from file spaces: the sub-rule holds two, but v2 has
  // no relationship.
  EXPECT_EQ((*back)->Members(), 1);
  EXPECT_EQ(IdsOf(GetRelationships(*pod_, g->ID)), (std::set<int64_t>{r3->ID}));
}

TEST_F(ReplOpsTest, AFailedRelationshipCreationUndoesItsServerCommand) {
  auto [g, gerr] = NewGroup("g1");
  ASSERT_FALSE(gerr) << gerr.Message();
  // The first relationship: the sub-rule goes again, also when its own
  // definition was the refused command.
  Fault("DEFINE SUBRULE");
  // Counted after the fault is set and before the attempt, so that the one deletion sent by the
  // rollback stands out.
  int undo = standin_.Received("DELETE SUBRULE");
  EXPECT_EQ(errors::Code(NewRel(g->ID, vols_[0]->ID).second), errors::GRC_KUVO_INTERNAL_ERROR);
  EXPECT_EQ(standin_.Received("DELETE SUBRULE"), undo + 1);
  const std::string trigger = fmt::format(
      "CREATE TRIGGER `{0}`.refuse BEFORE INSERT ON `{0}`.relationships FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'",
      Database(acct_));
  Sql(trigger);
  undo = standin_.Received("DELETE SUBRULE");
  // Here the sub-rule was defined before the row was refused, so the rollback has something real
  // to remove.
  EXPECT_EQ(errors::Code(NewRel(g->ID, vols_[0]->ID).second), errors::GRC_DB_ERROR);
  EXPECT_EQ(standin_.Received("DELETE SUBRULE"), undo + 1);
  EXPECT_TRUE(Members(Rule("g1")).empty());
  Sql(fmt::format("DROP TRIGGER `{}`.refuse", Database(acct_)));
  auto [r1, e1] = NewRel(g->ID, vols_[0]->ID);
  ASSERT_FALSE(e1) << e1.Message();
  // A later one: only its file space leaves.
  Sql(trigger);
  EXPECT_EQ(errors::Code(NewRel(g->ID, vols_[1]->ID).second), errors::GRC_DB_ERROR);
  // The sub-rule is shared with r1 by now. Deleting it as for the first member would stop v1's
  // replication, so the rollback may take out v2's file space and nothing more.
  EXPECT_EQ(Members(Rule("g1")), (std::set<std::string>{Fs(0)}));
  EXPECT_EQ(g->Members(), 1);
  EXPECT_EQ(g->fsToRelHM->Size(), 1u);
  EXPECT_EQ(Ids("relationships"), (std::set<int64_t>{r1->ID}));
  Sql(fmt::format("DROP TRIGGER `{}`.refuse", Database(acct_)));
  // A refused removal changes nothing.
  Fault("UPDATE SUBRULE");
  auto [r2, e2] = NewRel(g->ID, vols_[1]->ID);
  EXPECT_EQ(errors::Code(e2), errors::GRC_KUVO_INTERNAL_ERROR);
  // The same pair succeeds right after its refusal, which shows that the failed attempt gave back
  // its in-progress key and left no relationship behind.
  auto [r3, e3] = NewRel(g->ID, vols_[1]->ID);
  ASSERT_FALSE(e3) << e3.Message();
  Fault("UPDATE SUBRULE");
  EXPECT_EQ(errors::Code(DeleteRelationship(*pod_, nullptr, r3->ID, false, true)), errors::GRC_KUVO_INTERNAL_ERROR);
  // Count, sub-rule and relationship must still agree after the refused command, so that the
  // deletion can be tried again.
  EXPECT_EQ(g->Members(), 2);
  EXPECT_EQ(Members(Rule("g1")), (std::set<std::string>{Fs(0), Fs(1)}));
}

TEST_F(ReplOpsTest, ADeletionKeepsTheRemoteCopyAnotherGroupOfTheVolumeNames) {
  auto [g1, e1] = NewGroup("g1");
  auto [g2, e2] = NewGroup("g2");
  ASSERT_FALSE(e1 || e2);
  auto [a, ea] = NewRel(g1->ID, vols_[0]->ID, 501);
  auto [b, eb] = NewRel(g2->ID, vols_[0]->ID, 502);
  ASSERT_FALSE(ea || eb);
  // The load adds the copies of both relationships, same partner address.
  pod_ = StartAccountPod(acct_);
  ASSERT_TRUE(pod_);
  RegisterPartner();
  ASSERT_EQ(Vol(vols_[0]->ID)->RemoteCopiesA,
            (std::vector<RemoteCopy>{{kPartnerAddr, 501}, {kPartnerAddr, 502}}));
  // Both copies have the same address and differ in the id alone. Removing by address would also
  // take 501, which the relationship in g1 still names.
  ASSERT_FALSE(DeleteRelationship(*pod_, nullptr, b->ID, false, true));
  EXPECT_EQ(Vol(vols_[0]->ID)->RemoteCopiesA, (std::vector<RemoteCopy>{{kPartnerAddr, 501}}));
  EXPECT_EQ(Members(Rule("g1")), (std::set<std::string>{Fs(0)}));
}

TEST_F(ReplOpsTest, AForcedPartnerDeletionTakesItsGroupsAndRelationshipsFirst) {
  auto [g1, e1] = NewGroup("g1");
  auto [g2, e2] = NewGroup("g2");
  ASSERT_FALSE(e1 || e2);
  auto [a, ea] = NewRel(g1->ID, vols_[0]->ID, 501);
  auto [b, eb] = NewRel(g2->ID, vols_[1]->ID, 502);
  ASSERT_FALSE(ea || eb);
  const auto groups = Registered();
  ASSERT_EQ(groups.size(), 2u);

  // Without force the partner stays as long as groups refer to it, and the checks below show that
  // nothing was taken apart before the refusal.
  Error refused = DeletePartner(*pod_, nullptr, kReplPartner, false, "127.0.0.1");
  EXPECT_EQ(errors::Code(refused), errors::GRC_INTERNAL_ERROR) << refused.Message();
  EXPECT_TRUE(pod_->PartnerHM.Load(kReplPartner));
  EXPECT_EQ(Registered(), groups);
  EXPECT_EQ(ServerRows("SELECT * FROM STGRULES").size(), 2u);

  // The scripted partner refuses the background removal: keep its retries short.
  const auto delays = PartnerRemovalRetryDelays();
  PartnerRemovalRetryDelays() = {std::chrono::milliseconds(1)};
  Error forced = DeletePartner(*pod_, nullptr, kReplPartner, true, "127.0.0.1");
  // The removals run in the background with the shared delays, so they must end before the delays
  // are put back and before the partner is stopped.
  WaitForPartnerRemovals();
  // Restored ahead of the ASSERT, so that a failed deletion doesn't leave the short delays to
  // later tests.
  PartnerRemovalRetryDelays() = delays;
  ASSERT_FALSE(forced) << forced.Message();
  EXPECT_FALSE(pod_->PartnerHM.Load(kReplPartner));
  EXPECT_TRUE(Registered().empty());
  for (int64_t g : groups) {
    EXPECT_TRUE(GetRelationships(*pod_, g).empty()) << g;
    EXPECT_FALSE(Ids("volumegroup").count(g)) << g;
  }
  EXPECT_FALSE(Ids("relationships").count(a->ID));
  EXPECT_FALSE(Ids("relationships").count(b->ID));
  EXPECT_TRUE(ServerRows("SELECT * FROM STGRULES").empty());
  EXPECT_TRUE(ServerRows("SELECT * FROM SUBRULES").empty());
  EXPECT_TRUE(Vol(vols_[0]->ID)->RemoteCopiesA.empty());
}

TEST_F(ReplOpsTest, TwoCreationsOfOneNameOrOnePairAtOnce) {
  std::vector<std::pair<std::shared_ptr<VolumeGroup>, Error>> groups(2);
  {
    std::vector<std::jthread> ts;
    // Each thread writes its own element and the vector doesn't grow meanwhile. The threads are
    // joined at the end of the block, so the results are read after both have finished.
    for (auto& out : groups) ts.emplace_back([&] { out = NewGroup("same"); });
  }
  int made = 0;
  for (const auto& [g, err] : groups) {
    if (!err) {
      ++made;
      continue;
    }
    // The loser may meet the other creation while it runs or after it is done; both give the same
    // code, so the test doesn't depend on timing.
    EXPECT_EQ(errors::Code(err), errors::GRC_OBJECT_EXISTS) << err.Message();
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(Registered().size(), 1u);
  EXPECT_EQ(Ids("volumegroup").size(), 1u);
  EXPECT_EQ(ServerRows("SELECT * FROM STGRULES").size(), 1u);

  const int64_t vg = *Registered().begin();
  std::vector<std::pair<std::shared_ptr<Relationship>, Error>> rels(2);
  {
    std::vector<std::jthread> ts;
    for (auto& out : rels) ts.emplace_back([&] { out = NewRel(vg, vols_[0]->ID); });
  }
  made = 0;
  for (const auto& [r, err] : rels) {
    if (!err) {
      ++made;
      continue;
    }
    EXPECT_EQ(errors::Code(err), errors::GRC_OBJECT_EXISTS) << err.Message();
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(Ids("relationships").size(), 1u);
  // One success must also mean one count and one file space: a second pass through the membership
  // step would leave 2 here even with a single row.
  EXPECT_EQ((*pod_->VGHM.Load(vg))->Members(), 1);
  EXPECT_EQ(Members(Rule("same")), (std::set<std::string>{Fs(0)}));
}

// A volume's deletion holds the volume's write chain and takes only the
// group's membership lock, so it neither waits for a creation in the group
// that waits for the volume, nor lets the count, the map and the sub-rule
// part.
TEST_F(ReplOpsTest, ADeletionUnderTheVolumesChainPassesACreationWaitingForIt) {
  auto [g, gerr] = NewGroup("g1");
  ASSERT_FALSE(gerr) << gerr.Message();
  auto [r1, e1] = NewRel(g->ID, vols_[0]->ID);
  ASSERT_FALSE(e1) << e1.Message();
  std::shared_ptr<Volume> v2 = Vol(vols_[1]->ID);
  // Held by this thread until the deletion is done, so the creation below stays stopped between
  // the group's lock and the volume's.
  ASSERT_TRUE(v2->ChainLock(nullptr));
  auto creating = std::async(std::launch::async, [&] { return NewRel(g->ID, vols_[1]->ID); });
  // The creation holds the group's write chain and waits for v2.
  ASSERT_TRUE(testing::Eventually([&] {
    // A lock that can't be had means that the creation has the group's chain. If it is had, it
    // must be given back at once, or the creation itself would be blocked.
    if (!g->rwMutex->try_lock()) return true;
    g->rwMutex->unlock();
    return false;
  }));
  // lockChain is false, as for a volume's deletion. Were the group's chain taken here, the
  // deletion would wait for the creation, the creation for v2, and v2 for this thread: none could
  // go on.
  auto deleting = std::async(std::launch::async, [&] { return DeleteRelationship(*pod_, nullptr, r1->ID, false, false); });
  ASSERT_EQ(deleting.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(deleting.get());
  v2->UnChainLock(nullptr);
  ASSERT_EQ(creating.wait_for(30s), std::future_status::ready);
  auto [r2, e2] = creating.get();
  ASSERT_FALSE(e2) << e2.Message();
  // The count went from 1 to 0 by the deletion and back to 1 by the creation. Map, sub-rule and
  // table must name v2 alone, since a creation that had chosen its command from the old count
  // would have relied on a sub-rule already deleted.
  EXPECT_EQ(g->Members(), 1);
  EXPECT_EQ(g->fsToRelHM->Size(), 1u);
  EXPECT_EQ(g->fsToRelHM->Load(vols_[1]->KuvoId).value_or(0), r2->ID);
  EXPECT_EQ(Members(Rule("g1")), (std::set<std::string>{Fs(1)}));
  EXPECT_EQ(Ids("relationships"), (std::set<int64_t>{r2->ID}));
}

// The refresh from the partner: what the partner's answers leave in the
// relationship's record and row and in the volume's remote copies, and the
// answers that change nothing.
class ReplRefreshTest : public ReplOpsTest {
 protected:
  // Leaves rel_ for v1 with remote id 0, the state before the partner has been asked for the first
  // time.
  void SetUp() override {
    ReplOpsTest::SetUp();
    if (HasFatalFailure()) return;
    auto [g, gerr] = NewGroup("g1");
    ASSERT_FALSE(gerr) << gerr.Message();
    group_ = g;
    auto [r, rerr] = NewRel(g->ID, vols_[0]->ID);
    ASSERT_FALSE(rerr) << rerr.Message();
    rel_ = r;
  }
  // Read from the table, so that a difference between row and record shows.
  int64_t Row() {
    return std::stoll(Sql(fmt::format("SELECT remotevolid FROM `{}`.relationships WHERE id={}", Database(acct_), rel_->ID)));
  }
  std::vector<RemoteCopy> Copies() { return Vol(vols_[0]->ID)->RemoteCopiesA; }
  // Sets the relationship's remote id to id through the partner's answer.
  void Learn(int64_t id) {
    Script(200, fmt::format(R"({{"v1": {}}})", id));
    ASSERT_FALSE(rel_->RefreshVolume());
    ASSERT_EQ(rel_->RemoteVolId, id);
  }

  std::shared_ptr<VolumeGroup> group_;
  std::shared_ptr<Relationship> rel_;
};

TEST_F(ReplRefreshTest, TheRemoteIdGoesToRowRecordAndTheVolumesCopies) {
  // The group's creation has already asked the partner, so the requests are counted from here.
  const size_t asked = Seen().size();
  // No member for the volume: 0, and a placeholder copy.
  Script(200, R"({"other": 5})");
  ASSERT_FALSE(rel_->RefreshVolume());
  ASSERT_EQ(Seen().size(), asked + 1);
  EXPECT_EQ(Seen().back(), fmt::format(R"(/api/v1beta/internal/volume?identifier={} {{"volume_name":"v1","node_name":"{}"}})",
                                       acct_, node_));
  EXPECT_EQ(rel_->RemoteVolId, 0);
  EXPECT_EQ(Row(), 0);
  EXPECT_EQ(Copies(), (std::vector<RemoteCopy>{{"127.0.0.1", 0}}));
  // While the id is 0 the snapshots are not asked for.
  auto none = rel_->RefreshRemoteSnapshotsForVolume();
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(Seen().size(), asked + 1);

  // The learnt id takes the placeholder's place; once.
  Learn(42);
  EXPECT_EQ(Row(), 42);
  // A nonzero id first erases the entries of this address with id 0, then is appended, so the list
  // keeps one element. The second Learn(42) finds an equal entry and leaves the list alone.
  EXPECT_EQ(Copies(), (std::vector<RemoteCopy>{{"127.0.0.1", 42}}));
  Learn(42);
  EXPECT_EQ(Copies(), (std::vector<RemoteCopy>{{"127.0.0.1", 42}}));
  // Another id sits beside it: the copies differ by address and id.
  Learn(43);
  // Just the placeholder is ever replaced: 42 is a real id, so it stays when 43 arrives.
  EXPECT_EQ(Copies(), (std::vector<RemoteCopy>{{"127.0.0.1", 42}, {"127.0.0.1", 43}}));
  EXPECT_EQ(Row(), 43);

  // A volume no longer found: row and record hold the id, code 6.
  auto gone = std::make_shared<Relationship>(*rel_);
  gone->VolId = 9999;
  Script(200, R"({"v1": 44})");
  Error e = gone->RefreshVolume();
  EXPECT_EQ(errors::Code(e), errors::GRC_OBJECT_NOT_FOUND);
  EXPECT_NE(e.Message().find("Volume 9999 not found"), std::string::npos) << e.Message();
  EXPECT_EQ(gone->RemoteVolId, 44);
  EXPECT_EQ(Row(), 44);
}

TEST_F(ReplRefreshTest, RefusedAnswersAndMissingRecordsChangeNothing) {
  Learn(42);
  const auto copies = Copies();
  struct Case {
    std::string name;
    // before takes something away for the call and after puts it back, so that each case starts
    // from the same registries.
    std::function<void()> before, after;
    int status;
    std::string body;
    int64_t code;
    std::string text;
  };
  auto pool = *pod_->PoolsHM.Load(kReplPool);
  auto partner = *pod_->PartnerHM.Load(kReplPartner);
  const int64_t volPool = Vol(vols_[0]->ID)->PoolId;
  // The cases follow the path of RefreshVolume. No status is tolerated there, so the partner's
  // refusals end in TranslateResponse with code 5; a 200 that can't be decoded ends in RemoteIdIn
  // with code 2. Group, partner and pool are looked up before the request. The volume is locked
  // after the reply but before the row is written, which is why that failure changes nothing
  // either.
  const Case cases[] = {
      {"404 is no answer here", {}, {}, 404, "null", errors::GRC_INTERNAL_ERROR, "statuscode(proxy) 404"},
      {"the account unknown there", {}, {}, 400, R"({"error": "no account"})", errors::GRC_INTERNAL_ERROR, "statuscode(proxy) 400"},
      {"a fault there", {}, {}, 500, R"({"error": "down"})", errors::GRC_INTERNAL_ERROR, "statuscode(proxy) 500"},
      {"not JSON", {}, {}, 200, "<html>", errors::GRC_SYSTEM_ERROR, "not JSON"},
      {"an id that is text", {}, {}, 200, R"({"v1": "7"})", errors::GRC_SYSTEM_ERROR, "no 64-bit id"},
      {"group gone", [&] { pod_->VGHM.Delete(group_->ID); }, [&] { pod_->VGHM.Store(group_->ID, group_); }, 200,
       R"({"v1": 7})", errors::GRC_OBJECT_NOT_FOUND, fmt::format("Volume gruop {} not found", group_->ID)},
      {"partner gone", [&] { pod_->PartnerHM.Delete(kReplPartner); }, [&] { pod_->PartnerHM.Store(kReplPartner, partner); },
       200, R"({"v1": 7})", errors::GRC_OBJECT_NOT_FOUND, fmt::format("Partner {} not found", kReplPartner)},
      {"pool gone", [&] { pod_->PoolsHM.Delete(kReplPool); }, [&] { pod_->PoolsHM.Store(kReplPool, pool); }, 200,
       R"({"v1": 7})", errors::GRC_DEPENDENT_OBJECT_NOT_FOUND, fmt::format("Pool {} not found", kReplPool)},
      // The volume's chain cannot be taken: its pool is not registered.
      {"volume unlockable", [&] { Vol(vols_[0]->ID)->PoolId = 99; }, [&] { Vol(vols_[0]->ID)->PoolId = volPool; }, 200,
       R"({"v1": 7})", errors::GRC_INTERNAL_ERROR, fmt::format("Failed to lock volume {}", vols_[0]->ID)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.status, c.body);
    if (c.before) c.before();
    Error e = rel_->RefreshVolume();
    // Put back before the checks, because Copies() looks the volume up in the same pod.
    if (c.after) c.after();
    EXPECT_EQ(errors::Code(e), c.code) << e.Message();
    EXPECT_NE(e.Message().find(c.text), std::string::npos) << e.Message();
    EXPECT_EQ(rel_->RemoteVolId, 42);
    EXPECT_EQ(Row(), 42);
    EXPECT_EQ(Copies(), copies);
  }
  // Every lock taken on the way was given back.
  Learn(45);
}

TEST_F(ReplRefreshTest, SnapshotsSinceTheLastReplicationSeen) {
  Learn(42);
  {
    // The refresh reads TimeUpdated and LastSnapshot under the read chain, so they are changed
    // under the write chain. The block must end before the refresh, which takes the chain itself.
    ReplChain held = rel_->ChainLock();
    rel_->TimeUpdated = jorv::util::Time::FromUnix(1767225600);
  }
  // Nothing mapped yet: every replicated snapshot of the copy is asked for,
  // whatever second the relationship was made in.
  Script(404, "null");
  // LastSnapshot is still 0, so the request carries the zero time instead of TimeUpdated. A 404 is
  // tolerated on this route, and its body "null" means that there is nothing new.
  ASSERT_TRUE(rel_->RefreshRemoteSnapshotsForVolume().ok());
  EXPECT_EQ(Seen().back(), fmt::format(R"(/api/v1beta/internal/volume/42/snapshot?identifier={} {{"last_repl_time":"{}"}})",
                                       acct_, jorv::util::Time().FormatRFC3339Nano()));
  {
    ReplChain held = rel_->ChainLock();
    // Any nonzero id counts as a mapped run; from now on the request carries TimeUpdated.
    rel_->LastSnapshot = 7;
  }
  // With 404 tolerated the body decides: "null" is success without a value, text that is not JSON
  // and an error object are both undecodable and give code 2. A 500 is refused before the body is
  // looked at and gives code 5.
  const struct {
    std::string name;
    int status;
    std::string body;
    int64_t code;  // 0: success
    std::optional<util::RemoteCopies> copies;
  } cases[] = {
      {"two snapshots", 200,
       R"({"s1": {"id": 501, "repl_time": "2026-01-02T03:04:05.5Z"}, "s2": {"id": 502, "repl_time": "2026-01-03T00:00:00Z"}})",
       0,
       util::RemoteCopies{{"s1", {501, *jorv::util::Time::ParseRFC3339("2026-01-02T03:04:05.5Z")}},
                          {"s2", {502, *jorv::util::Time::ParseRFC3339("2026-01-03T00:00:00Z")}}}},
      {"nothing new", 404, "null", 0, std::nullopt},
      {"404 not JSON", 404, "not found", errors::GRC_SYSTEM_ERROR, std::nullopt},
      {"the volume unknown there", 404, R"({"error": "Volume 42 not found"})", errors::GRC_SYSTEM_ERROR, std::nullopt},
      {"a fault there", 500, R"({"error": "down"})", errors::GRC_INTERNAL_ERROR, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.status, c.body);
    auto got = rel_->RefreshRemoteSnapshotsForVolume();
    // Checked before the outcome, so that the cases that end in an error confirm the time sent as
    // well.
    EXPECT_EQ(Seen().back(), fmt::format(R"(/api/v1beta/internal/volume/42/snapshot?identifier={} {{"last_repl_time":"{}"}})",
                                         acct_, jorv::util::Time::FromUnix(1767225600).FormatRFC3339Nano()));
    if (c.code) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(errors::Code(got.error()), c.code) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.copies.has_value());
    if (!c.copies) continue;
    ASSERT_EQ(got->value().size(), c.copies->size());
    for (const auto& [name, copy] : *c.copies) {
      ASSERT_TRUE(got->value().contains(name)) << name;
      EXPECT_EQ(got->value().at(name).ID, copy.ID);
      EXPECT_TRUE(got->value().at(name).ReplTime == copy.ReplTime) << name;
    }
  }
  pod_->VGHM.Delete(group_->ID);
  // The read chain can't be locked without the group. The refresh then looks for the group again,
  // so that the caller learns the cause with code 6 instead of a bare lock failure.
  auto gone = rel_->RefreshRemoteSnapshotsForVolume();
  pod_->VGHM.Store(group_->ID, group_);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(errors::Code(gone.error()), errors::GRC_OBJECT_NOT_FOUND);
  EXPECT_NE(gone.error().Message().find(fmt::format("Volume group {} not found", group_->ID)), std::string::npos);
}

// Refreshes of one relationship at once, beside copies of it and of its
// volume for replies: the record, the row and the volume's list end agreed.
TEST_F(ReplRefreshTest, RefreshesAtOnceBesideCopiesForReplies) {
  // A single reply serves the whole test, so 42 is the one id that can be learnt.
  Script(200, R"({"v1": 42})");
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&] {
        // Twenty refreshes in two threads; an Error converts to true when set, so failed counts
        // those that did not succeed.
        for (int n = 0; n < 10; ++n) failed += static_cast<bool>(rel_->RefreshVolume());
      });
    // The snapshot route is answered with the same body, which is no
    // snapshot list: only its reads of the record count here.
    ts.emplace_back([&] {
      for (int n = 0; n < 10; ++n) (void)rel_->RefreshRemoteSnapshotsForVolume();
    });
    ts.emplace_back([&] {
      // Copies are taken for as long as the other threads work, to meet the refreshes at as many
      // points as possible.
      while (!done) {
        auto copy = rel_->DeepCopy();
        // Either the value from before the first refresh or the learnt one.
        EXPECT_TRUE(copy->RemoteVolId == 0 || copy->RemoteVolId == 42);
        auto v = Vol(vols_[0]->ID)->DeepCopy();
        // Empty before the first refresh, one entry after it. Two would mean that both refreshes
        // had appended 42 without seeing each other's list.
        EXPECT_LE(v->RemoteCopiesA.size(), 1u);
      }
    });
    // The three working threads are joined first and done is set afterwards. The copying thread
    // ends on done alone, so without it the join at the end of the block would never return.
    for (int i = 0; i < 3; ++i) ts[i].join();
    done = true;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(rel_->RemoteVolId, 42);
  EXPECT_EQ(Row(), 42);
  EXPECT_EQ(Copies(), (std::vector<RemoteCopy>{{"127.0.0.1", 42}}));
}

}  // namespace
}  // namespace jorv::controlagent::pod
