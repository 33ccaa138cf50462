// Volumes of a started account pod on the private MariaDB and the stand-in
// over real TLS: creation and its rollback, the reconciliation at a restart
// (file spaces, snapshots, batches), incremental passes, the chain locks and
// the cache's iteration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control-agent/pod/account_pod_test_util.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_ops.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "control-agent/pod/volumes/snapshot_cache.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/pod/volumes/volume_cache.h"
#include "control-agent/pod/volumes/volume_create.h"
#include "control-agent/pod/volumes/volume_fetch.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace ss = testing::ss;
using Json = nlohmann::ordered_json;
constexpr int64_t kPool = 3;

// Gives each test a started pod whose one pool, P1, is already added. Tests change the storage
// side through the control requests, then start another pod on the same account and compare its
// cache and tables with what the first pod left.
class VolumeTest : public testing::AccountPodTest {
 protected:
  void SetUp() override {
    AccountPodTest::SetUp();
    // A fatal assertion in the base's SetUp returns only from that function, so the failure has to
    // be asked for here before the account and the pod are made.
    if (HasFatalFailure()) return;
    acct_ = Account("vol");
    ASSERT_EQ(standin_.Control(http::verb::put, "/poolmodel/pools/P1", {{"id", kPool}}).status, 200u);
    pod_ = StartPod();
    ASSERT_TRUE(pod_);
    auto added = AddPool(*pod_, kPool);
    ASSERT_TRUE(added.ok()) << added.error().Message();
    ASSERT_EQ(*added, 200);
    node_ = Pool()->PrimaryCredential->User;
    nodeId_ = Pool()->PrimaryCredential->ID;
  }
  // The account's pod started anew.
  std::shared_ptr<Pod> StartPod() { return StartAccountPod(acct_); }
  // Without an argument the pod is read from pod_ at the time of the call, so a test that assigns
  // a restarted pod to pod_ gets that pod's pool. Null if the pool is not in the map.
  std::shared_ptr<Poolv1> Pool(const std::shared_ptr<Pod>& p = nullptr) {
    auto pool = (p ? p : pod_)->PoolsHM.Load(kPool);
    return pool ? *pool : nullptr;
  }
  // wantCode 0 stands for success: the code must then be GRC_NO_CODE_FOUND and the error itself
  // empty. The volume is handed back in the refused case too, because GRC_VOLUME_EXISTS comes with
  // the volume already there.
  std::shared_ptr<Volume> Create(const std::string& name, int64_t wantCode = 0) {
    auto [v, err] = CreateVol(*pod_, nullptr, name, kPool, 0, "filesystem");
    EXPECT_EQ(errors::Code(err), wantCode == 0 ? errors::GRC_NO_CODE_FOUND : wantCode)
        << name << ": " << (err ? err.Message() : "no error");
    if (wantCode == 0) {
      EXPECT_FALSE(err) << err.Message();
    }
    return v;
  }
  // A volume missing from the cache is read from the tables, so null means that neither has it, or
  // that the lookup failed.
  std::shared_ptr<Volume> Cached(const std::shared_ptr<Pod>& p, int64_t id) {
    auto v = p->VolumesHM2->TimeoutGet(id);
    return v.ok() && v->has_value() ? **v : nullptr;
  }
  // The stand-in's file spaces of the node: name -> id.
  std::map<std::string, uint32_t> Filespaces() {
    return standin_.server().state().Read([&](const ss::State& s) {
      std::map<std::string, uint32_t> out;
      for (const auto& [id, fs] : s.objects.filespaces())
        if (fs.node == node_) out[fs.name] = id;
      return out;
    });
  }
  // Makes a file space without the pod taking part, so that the pod learns of it only in a later
  // FetchVolumes pass or at a restart. A reply without an id gives 0.
  uint32_t Behind(const std::string& name) {
    auto r = standin_.Control(http::verb::post, "/filespaces", {{"node", node_}, {"name", name}});
    EXPECT_EQ(r.status, 200u) << r.body.dump();
    return r.body.value("id", 0u);
  }
  // Planting again under the same fsid and snap replaces the snapshot, which is how the
  // incremental test moves its REPLDATE and size.
  void Plant(uint32_t fsid, int64_t snap, nlohmann::json body) {
    auto r = standin_.Control(http::verb::put, fmt::format("/filespaces/{}/snapshots/{}", fsid, snap), body);
    ASSERT_EQ(r.status, 200u) << r.body.dump();
  }
  std::string Db() { return Database(acct_); }
  // Compares records by value rather than by address: equal texts mean that each field of the
  // reply has the same value in the same order.
  std::string Text(const VolumeDPO& v) { return nlohmann::ordered_json(v).dump(); }

  std::string acct_, node_;
  int32_t nodeId_ = 0;
  std::shared_ptr<Pod> pod_;
};

// Follows one creation through the path, the file space, the table row and the reply, then checks
// that a repeated or refused creation leaves no trace.
TEST_F(VolumeTest, CreationMakesTheFileSpaceOnceAndTheRowReadsBackEqual) {
  auto v = Create("v1");
  ASSERT_TRUE(v);
  // The path is built from the bound directory, the pool name, the node's id and the volume name,
  // so volumes of the same name on two nodes do not collide.
  EXPECT_EQ(v->Path, dir_.path() + "/bound/P1/" + std::to_string(nodeId_) + "/v1");
  EXPECT_EQ(v->Type, "filesystem");
  EXPECT_EQ(v->PoolName, "P1");
  EXPECT_FALSE(v->IsClone);
  auto fss = Filespaces();
  ASSERT_EQ(fss.count("/v1"), 1u);
  EXPECT_EQ(v->KuvoFsid(), fss["/v1"]);
  EXPECT_EQ(standin_.server().state().Read([&](const ss::State& s) { return s.objects.FindFilespace(fss["/v1"])->type; }),
            "API:Jorv");
  EXPECT_EQ(Count(Db(), "volumes", fmt::format("id={} and fsid={} and cloneid=0", v->ID, v->KuvoId)), 1);
  Json j = *v;
  // Pins the number of keys in the reply, so a field added to or lost from the record shows up
  // here.
  ASSERT_EQ(j.size(), 14u);
  EXPECT_EQ(j["remote_copies"], Json::array());
  EXPECT_EQ(j["proxy_addr"], "");

  // Read back from the tables, the record is the same.
  pod_->VolumesHM2->Del(v->ID);
  auto back = Cached(pod_, v->ID);
  ASSERT_TRUE(back);
  // A different object proves that the record was built from the row and not handed out of the
  // cache again.
  EXPECT_NE(back.get(), v.get());
  EXPECT_EQ(Text(*back), Text(*v));

  // Again: the volume there, no new file space, no id used.
  auto again = Create("v1", errors::GRC_VOLUME_EXISTS);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, v->ID);
  EXPECT_EQ(Filespaces().size(), 1u);
  auto w = Create("w1");
  ASSERT_TRUE(w);
  // The refused second v1 took no id, so w1 gets the one right after v1.
  EXPECT_EQ(w->ID, v->ID + 1);

  // Refusals before anything is made.
  EXPECT_EQ(errors::Code(CreateVol(*pod_, nullptr, "x", 99, 0, "filesystem").second), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);
  EXPECT_EQ(errors::Code(CreateVol(*pod_, nullptr, "x", 0, 0, "filesystem").second), errors::GRC_INTERNAL_ERROR);
  // Only /v1 and /w1 exist: neither the unknown pool 99 nor pool 0 got as far as making a file
  // space.
  EXPECT_EQ(Filespaces().size(), 2u);
}

// Runs two creations of the same name side by side. Which thread wins is open, so the test checks
// the pair of results and not each one.
TEST_F(VolumeTest, TwoCreationsOfOneNameAtOnce) {
  auto a = std::async(std::launch::async, [&] { return CreateVol(*pod_, nullptr, "twin", kPool, 0, "filesystem"); });
  auto b = std::async(std::launch::async, [&] { return CreateVol(*pod_, nullptr, "twin", kPool, 0, "filesystem"); });
  std::multiset<int64_t> codes;
  std::set<int64_t> ids;
  for (auto* f : {&a, &b}) {
    auto [v, err] = f->get();
    codes.insert(errors::Code(err));
    // The loser may return no volume or the winner's. Collecting ids in a set accepts both, yet
    // fails if two different volumes were made.
    if (v) ids.insert(v->ID);
  }
  // One made it; the other was refused in progress or found it made.
  EXPECT_EQ(codes.count(errors::GRC_NO_CODE_FOUND), 1u);
  EXPECT_EQ(codes.count(errors::GRC_OBJECT_EXISTS) + codes.count(errors::GRC_VOLUME_EXISTS), 1u);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(Filespaces().size(), 1u);
  EXPECT_EQ(Count(Db(), "volumes", "volname='twin'"), 1);
}

TEST_F(VolumeTest, ARefusedInsertRollsTheFileSpaceBackAlsoAbove2To31) {
  // The trigger lets the creation get as far as the insert and fail there, when the file space
  // already exists and has to be taken back.
  Sql(fmt::format("CREATE TRIGGER `{}`.refuse BEFORE INSERT ON `{}`.volumes FOR EACH ROW "
                  "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'",
                  Db(), Db()));
  for (uint32_t next : {0u, 3000000000u}) {
    SCOPED_TRACE(next);
    if (next) {
      ASSERT_EQ(standin_.Control(http::verb::put, "/filespaces/nextid", {{"nextId", next}}).status, 200u);
    }
    const std::string name = fmt::format("bad{}", next);
    // Taken anew in each round, because the count of received commands runs on from the round
    // before.
    const int before = standin_.Received("DELETE FILESPACE");
    auto v = Create(name, errors::GRC_DB_ERROR);
    EXPECT_FALSE(v);
    EXPECT_EQ(Count(Db(), "volumes"), 0);
    EXPECT_EQ(Filespaces().count("/" + name), 0u) << "deleted again";
    EXPECT_EQ(standin_.Received("DELETE FILESPACE"), before + 1);
    if (next) {
      // The command must carry the id unsigned. Kept in 32 signed bits, 3000000000 is -1294967296,
      // and a deletion sent with that number would not name the file space.
      EXPECT_EQ(standin_.Received(fmt::format("DELETE FILESPACE {} {} nametype=fsid", node_, next)), 1);
    }
    // 0 means that the name is not known, so the failed creation left no name entry behind that
    // could block a later one.
    EXPECT_EQ(VolNameNodeToId(*pod_, name, nodeId_), 0);
  }
  Sql(fmt::format("DROP TRIGGER `{}`.refuse", Db()));
  // The ids went on: nothing cached under them.
  auto good = Create("good");
  ASSERT_TRUE(good);
  // The two ids before good's are those used by the two refused creations.
  EXPECT_FALSE(pod_->VolumesHM2->UnsafeCacheGet(good->ID - 1));
  EXPECT_FALSE(pod_->VolumesHM2->UnsafeCacheGet(good->ID - 2));
  EXPECT_EQ(good->KuvoFsid(), 3000000001u);
  EXPECT_LT(good->KuvoId, 0) << "the 32 bits kept in the signed field";

  // A restart keeps it under its id; the file space is found by its id.
  auto p2 = StartPod();
  ASSERT_TRUE(p2);
  auto again = Cached(p2, good->ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->KuvoFsid(), 3000000001u);
  EXPECT_EQ(Count(Db(), "volumes"), 1);
}

// With FSAdd failing there is nothing to roll back. A deletion sent anyway would be aimed at a
// file space this creation did not make.
TEST_F(VolumeTest, AFailedMakefsSendsNoDeletion) {
  ss::Fault f;
  f.verb = api::VB_FSAdd;
  f.drop = true;
  f.count = 1;
  standin_.server().faults().Add(std::move(f));
  const int before = standin_.Received("DELETE FILESPACE");
  auto v = Create("nofs", errors::GRC_KUVO_INTERNAL_ERROR);
  EXPECT_FALSE(v);
  EXPECT_EQ(standin_.Received("DELETE FILESPACE"), before);
  EXPECT_EQ(Count(Db(), "volumes"), 0);
}

// Sets up one case of each kind before a restart: v1 unchanged, v2 known only to the server, v3
// known only to the pod, a row without file space and a clone without its snapshot.
TEST_F(VolumeTest, ARestartReconcilesFileSpacesSnapshotsAndKeepsOtherRows) {
  auto v1 = Create("v1"), v3 = Create("v3");
  ASSERT_TRUE(v1 && v3);
  // The trailing slash is deliberate: the volume must come out as v2, with neither slash in its
  // name or path.
  const uint32_t behind = Behind("/v2/");
  Plant(v1->KuvoFsid(), 7, {{"desc", "daily"}, {"size", "4096"}, {"crtDate", "2026-01-02 00:00:00"}, {"replDate", "2026-01-03 04:05:06"}});
  // The sparse snapshot: a null desc, a size that is no number and no replDate must load as an
  // empty name, 0 and the zero time instead of failing the volume.
  Plant(v1->KuvoFsid(), 8, {{"desc", nullptr}, {"size", "x"}, {"crtDate", "2026-01-04 10:00:00"}});
  ASSERT_EQ(standin_.Control(http::verb::delete_, fmt::format("/filespaces/{}", v3->KuvoFsid())).status, 200u);
  // A volume without file space stays; a clone of a snapshot the pod
  // does not have goes.
  const int64_t bare = v3->ID + 100, clone = v3->ID + 101;
  // The bare row has 0 for file space, clone and snapshot; the clone has file space 77, its own id
  // and snapshot 5. Both carry a starttime of 2000, before any pass, so they survive only if the
  // restart confirms them.
  for (auto [id, fsid, snap] : {std::tuple{bare, 0, 0}, std::tuple{clone, 77, 5}})
    Sql(fmt::format("insert into `{}`.volumes values ({}, {}, {}, {}, {}, {}, 'r{}', 'filesystem', '2025-03-04 05:06:07', "
                    "'2025-03-04 05:06:07', '2000-01-01 00:00:00')",
                    Db(), id, kPool, nodeId_, fsid, snap ? id : 0, snap, id));

  // pod_ keeps running beside p2, so what is found in p2 comes from the tables and the server and
  // not from the first pod's cache.
  auto p2 = StartPod();
  ASSERT_TRUE(p2);
  auto again = Cached(p2, v1->ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(Text(*again), Text(*v1));
  const int64_t v2 = VolNameNodeToId(*p2, "v2", nodeId_);
  EXPECT_GT(v2, v3->ID) << "a new id, none reused";
  ASSERT_TRUE(Cached(p2, v2));
  EXPECT_EQ(Cached(p2, v2)->KuvoFsid(), behind);
  EXPECT_EQ(Cached(p2, v2)->Path, dir_.path() + "/bound/P1/" + std::to_string(nodeId_) + "/v2");
  EXPECT_EQ(Count(Db(), "volumes", "volname='v3'"), 0) << "its file space is gone";
  EXPECT_FALSE(Cached(p2, v3->ID));
  ASSERT_TRUE(Cached(p2, bare));
  // A starttime later than the planted 2000 shows that the pass confirmed the row, rather than
  // merely failing to delete it.
  EXPECT_EQ(Count(Db(), "volumes", fmt::format("id={} and starttime>'2001-01-01'", bare)), 1);
  // The clone was loaded with the node's volumes, then dropped: its
  // snapshot (5) has no row.
  EXPECT_FALSE(Cached(p2, clone));
  EXPECT_EQ(Count(Db(), "volumes", fmt::format("id={}", clone)), 0);

  // The planted snapshots, with their sizes, times and version ids.
  auto snaps = ReturnSnapshots(*again);
  ASSERT_EQ(snaps.size(), 2u);
  std::map<int64_t, std::shared_ptr<Snapshot>> byKuvo;
  for (auto& s : snaps) byKuvo[s->KuvoId] = s;
  ASSERT_TRUE(byKuvo.count(7) && byKuvo.count(8));
  const auto& daily = *byKuvo[7];
  EXPECT_EQ(daily.Name, "daily");
  EXPECT_EQ(daily.SizeUsed, 4096);
  EXPECT_EQ(daily.TimeCreated, jorv::util::Time::Date(2026, 1, 2, 0, 0, 0));
  EXPECT_EQ(daily.TimeReplicated, jorv::util::Time::Date(2026, 1, 3, 4, 5, 6));
  // The version id is computed from node, volume and snapshot name, so it comes out the same on
  // each load without being planted.
  EXPECT_EQ(daily.VersionId, util::SythethizeVersionID(node_, "v1", "daily"));
  EXPECT_EQ(nlohmann::ordered_json(static_cast<const SnapshotDPO&>(daily))["time_created"], ReplyTime(daily.TimeCreated));
  EXPECT_EQ(byKuvo[8]->Name, "");
  EXPECT_EQ(byKuvo[8]->SizeUsed, 0);
  EXPECT_TRUE(byKuvo[8]->TimeReplicated.IsZero());
  // Only snapshot 8 was planted without a replDate, and its zero time is stored as null.
  EXPECT_EQ(Count(Db(), "snapshots", "rtime is null"), 1);
  EXPECT_EQ(ReturnSnapshots(*p2).size(), 2u);

  // A removed snapshot goes at the next start; the one kept keeps its id.
  ASSERT_EQ(standin_.Control(http::verb::delete_, fmt::format("/filespaces/{}/snapshots/8", v1->KuvoFsid())).status, 200u);
  auto p3 = StartPod();
  ASSERT_TRUE(p3);
  EXPECT_EQ(Count(Db(), "snapshots"), 1);
  auto v1c = Cached(p3, v1->ID);
  ASSERT_TRUE(v1c);
  auto left = ReturnSnapshots(*v1c);
  ASSERT_EQ(left.size(), 1u);
  // Snapshot 7 was matched to its existing row. Deleting and inserting it again would have changed
  // the id that clients hold.
  EXPECT_EQ(left[0]->ID, daily.ID);
}

// A failed query says nothing about which snapshots exist, so the start must keep the rows it has
// instead of taking them for removed.
TEST_F(VolumeTest, ASnapshotQueryFailingAtStartKeepsTheRows) {
  auto v1 = Create("v1");
  ASSERT_TRUE(v1);
  Plant(v1->KuvoFsid(), 7, {{"desc", "daily"}, {"crtDate", "2026-01-02 00:00:00"}});
  auto p2 = StartPod();
  ASSERT_TRUE(p2);
  ASSERT_EQ(Count(Db(), "snapshots"), 1);
  const std::string id = Sql(fmt::format("select id from `{}`.snapshots", Db()));
  const std::string marked = Sql(fmt::format("select starttime from `{}`.snapshots", Db()));

  // The fault is aimed at the snapshot query alone; the other commands of the start still go
  // through, so the pod comes up.
  ss::Fault f;
  f.verb = api::VB_AdmCmd;
  f.command = "SELECT * FROM JORVSNAPSHOTS";
  f.drop = true;
  f.count = 0;
  standin_.server().faults().Add(std::move(f));
  auto p3 = StartPod();
  ASSERT_TRUE(p3);
  // Lifted once the pod is up, so the checks below do not run into it.
  standin_.server().faults().Clear();
  EXPECT_TRUE(Logged("snapshots for volume are not successfully loaded into control agent"));
  EXPECT_EQ(Sql(fmt::format("select id from `{}`.snapshots", Db())), id);
  // The texts compare as times because the database prints them year first in fixed width. Without
  // the new mark, the clean-up of unconfirmed rows would take this one.
  EXPECT_GT(Sql(fmt::format("select starttime from `{}`.snapshots", Db())), marked) << "marked as this run's";
  auto v = Cached(p3, v1->ID);
  ASSERT_TRUE(v);
  ASSERT_EQ(ReturnSnapshots(*v).size(), 1u);
  EXPECT_EQ(std::to_string(ReturnSnapshots(*v)[0]->ID), id);
}

// One unreadable snapshot fails the whole volume's load. The good one goes with it from the table,
// from the volume's list and from the pod's cache, so the three agree.
TEST_F(VolumeTest, AFailedSnapshotLoadLeavesNoCacheEntries) {
  auto v1 = Create("v1");
  ASSERT_TRUE(v1);
  Plant(v1->KuvoFsid(), 1, {{"desc", "good"}, {"crtDate", "2026-01-02 00:00:00"}});
  // The creation date cannot be read as a time, which makes the load fail.
  Plant(v1->KuvoFsid(), 2, {{"desc", "bad"}, {"crtDate", "yesterday"}});
  Error err = v1->QuerySnapshots(*Pool()->PrimaryCredential, false);
  EXPECT_EQ(errors::Code(err), errors::GRC_DB_ERROR) << (err ? err.Message() : "no error");
  EXPECT_EQ(Count(Db(), "snapshots"), 0) << "rolled back";
  EXPECT_EQ(v1->snapshotsHM->Size(), 0u) << "the row that was not kept is not listed";
  EXPECT_TRUE(ReturnSnapshots(*pod_).empty());
}

// 300 file spaces make two full batches of kServerPassBatch and a rest: 128 + 128 + 44.
TEST_F(VolumeTest, ThreeHundredFileSpacesCommitInBatchesOf128) {
  std::vector<uint32_t> fsids;
  for (int i = 0; i < 300; ++i) fsids.push_back(Behind(fmt::format("/b{:03}", i)));
  // Two snapshots each: the snapshot threads of a batch run side by side,
  // each in its own transaction on the one table.
  standin_.server().state().Write([&](ss::State& s) {
    for (uint32_t fsid : fsids)
      for (int64_t k : {1, 2}) {
        ss::StoredSnapshot snap;
        snap.snapId = k;
        snap.desc = fmt::format("s{}", k);
        snap.crtDate = "2026-03-01 00:00:00";
        s.snapshots.byFilespace[fsid][k] = snap;
      }
  });
  auto p2 = StartPod();
  ASSERT_TRUE(p2);
  EXPECT_EQ(Count(Db(), "volumes"), 300);
  EXPECT_EQ(Count(Db(), "snapshots"), 600);
  EXPECT_FALSE(Logged("snapshots for volume are not successfully loaded"));
  // The logged count is the running total at the end of a batch: 128, 256, then 300 for the last
  // 44.
  EXPECT_TRUE(Logged(fmt::format("({}) Reconciled 128 volumes and their associated snapshots with kuvo", acct_)));
  EXPECT_TRUE(Logged(fmt::format("({}) Reconciled 256 volumes and their associated snapshots with kuvo", acct_)));
  EXPECT_TRUE(Logged(fmt::format("({}) Reconciled 300 volumes and their associated snapshots with kuvo", acct_)));
  // Would appear if the total were logged per volume or the batch ran one too long.
  EXPECT_FALSE(Logged("Reconciled 129 volumes"));
  std::set<int64_t> ids;
  for (const auto& v : ListOpenedVols(*p2)) ids.insert(v->ID);
  EXPECT_EQ(ids.size(), 300u);

  // Again with the rows in place: each volume's stale row goes, the rest stay.
  standin_.server().state().Write([&](ss::State& s) {
    for (uint32_t fsid : fsids) s.snapshots.byFilespace[fsid].erase(2);
  });
  // Only the tables are looked at afterwards, so the pod itself need not be kept.
  ASSERT_TRUE(StartPod());
  EXPECT_EQ(Count(Db(), "snapshots"), 300);
  EXPECT_EQ(Count(Db(), "snapshots", "kuvosnapshotid=1"), 300);
  EXPECT_FALSE(Logged("snapshots for volume are not successfully loaded"));
}

TEST_F(VolumeTest, IncrementalPassesAddOnlyNewFileSpacesAndRefreshByName) {
  auto v1 = Create("v1");
  ASSERT_TRUE(v1);
  Plant(v1->KuvoFsid(), 7, {{"desc", "daily"}, {"size", "10"}, {"crtDate", "2026-01-02 00:00:00"}, {"replDate", "2026-01-03 00:00:00"}});
  auto p2 = StartPod();
  ASSERT_TRUE(p2);
  // From here on Pool() gives the restarted pod's pool, the one FetchVolumes is to work on.
  pod_ = p2;
  auto pool = Pool();
  auto cred = pool->PrimaryCredential;
  auto known = Cached(p2, v1->ID);
  ASSERT_TRUE(known);
  ASSERT_EQ(known->snapshotsHM->Size(), 1u);
  const int64_t snapId = known->snapshotsHM->Size() ? [&] {
    int64_t id = 0;
    // The list maps snapshot id to name. Returning false stops after the first entry, which is the
    // only one.
    known->snapshotsHM->Range([&](const int64_t& k, const std::string&) { id = k; return false; });
    return id;
  }() : 0;
  const std::string rowBefore = Sql(fmt::format("select starttime from `{}`.snapshots where id={}", Db(), snapId));

  // volumeOnly: the new file space only, no snapshot query.
  Behind("/n1");
  // The command count before the pass; the volumeOnly pass must leave it unchanged and the one
  // after it must raise it.
  const int queries = standin_.Received("JORVSNAPSHOTS");
  ASSERT_FALSE(FetchVolumes(*pool, *cred, {}, true, true));
  EXPECT_EQ(standin_.Received("JORVSNAPSHOTS"), queries);
  EXPECT_GT(VolNameNodeToId(*p2, "n1", nodeId_), 0);
  // The same object, not just equal values: holders of the volume go on seeing its later
  // snapshots, as the checks on known below rely on.
  EXPECT_EQ(Cached(p2, v1->ID).get(), known.get()) << "the known volume is left as it is";
  EXPECT_EQ(Count(Db(), "volumes"), 2);

  // With snapshots: a later REPLDATE refreshes the record in place of the
  // row's mark; another SNAPID under the name is a second snapshot.
  Plant(v1->KuvoFsid(), 7, {{"desc", "daily"}, {"size", "20"}, {"crtDate", "2026-01-02 00:00:00"}, {"replDate", "2026-01-05 00:00:00"}});
  Plant(v1->KuvoFsid(), 9, {{"desc", "daily"}, {"size", "30"}, {"crtDate", "2026-01-06 00:00:00"}});
  ASSERT_FALSE(FetchVolumes(*pool, *cred, {}, true, false));
  EXPECT_GT(standin_.Received("JORVSNAPSHOTS"), queries);
  EXPECT_TRUE(Logged("found snapshot with duplicate name but different snapid from Storage Strivel server"));
  auto snaps = ReturnSnapshots(*known);
  ASSERT_EQ(snaps.size(), 2u);
  std::map<int64_t, std::shared_ptr<Snapshot>> byKuvo;
  for (auto& s : snaps) byKuvo[s->KuvoId] = s;
  ASSERT_TRUE(byKuvo.count(7) && byKuvo.count(9));
  EXPECT_EQ(byKuvo[7]->ID, snapId);
  EXPECT_EQ(byKuvo[7]->SizeUsed, 20);
  EXPECT_EQ(byKuvo[7]->TimeReplicated, jorv::util::Time::Date(2026, 1, 5, 0, 0, 0));
  EXPECT_EQ(Sql(fmt::format("select size from `{}`.snapshots where id={}", Db(), snapId)), "20");
  // An incremental refresh rewrites the values but leaves starttime, the mark that a full pass
  // uses to tell confirmed rows.
  EXPECT_EQ(Sql(fmt::format("select starttime from `{}`.snapshots where id={}", Db(), snapId)), rowBefore);
  // An older REPLDATE changes nothing.
  Plant(v1->KuvoFsid(), 7, {{"desc", "daily"}, {"size", "99"}, {"crtDate", "2026-01-02 00:00:00"}, {"replDate", "2026-01-04 00:00:00"}});
  ASSERT_FALSE(FetchVolumes(*pool, *cred, {}, true, false));
  EXPECT_EQ(Sql(fmt::format("select size from `{}`.snapshots where id={}", Db(), snapId)), "20");
  EXPECT_EQ(Count(Db(), "snapshots"), 2);
}

// Walks through the chain locks of a base volume, a snapshot and a clone, and checks after each
// failure or release that no mutex of the chain stays held.
TEST_F(VolumeTest, ChainLocksTakeAncestorsFirstAndReleaseWhatTheyTook) {
  auto v = Create("v1");
  ASSERT_TRUE(v);
  auto pool = Pool();
  auto cred = pool->PrimaryCredential;
  // Whether the lock is held in any mode.
  auto taken = [](ChainRWMutex& m) {
    if (!m.try_lock()) return true;
    m.unlock();
    return false;
  };
  // A base volume without an agent: pool, credential, volume.
  ASSERT_TRUE(v->RChainLock(nullptr));
  EXPECT_TRUE(taken(*pool->rwMutex));
  EXPECT_TRUE(taken(*cred->rwMutex));
  EXPECT_TRUE(taken(*v->rwMutex));
  // Two readers go together; a writer waits for both, and holds back a new reader.
  ASSERT_TRUE(v->RChainLock(nullptr));
  std::atomic<bool> wrote{false};
  std::jthread writer([&] {
    ASSERT_TRUE(v->ChainLock(nullptr));
    wrote = true;
    v->UnChainLock(nullptr);
  });
  // Gives the writer time to queue up. The reader started below must find it waiting, or it would
  // simply join the two readers.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(wrote);
  std::atomic<bool> read{false};
  std::jthread reader([&] {
    ASSERT_TRUE(v->RChainLock(nullptr));
    read = true;
    v->RUnChainLock(nullptr);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(read) << "a waiting writer holds back new readers";
  // One release for each of the two RChainLock calls above; the writer can go on only after the
  // second.
  v->RUnChainLock(nullptr);
  v->RUnChainLock(nullptr);
  // Both threads must have released their chains before the mutexes are probed.
  writer.join();
  reader.join();
  EXPECT_TRUE(wrote && read);
  EXPECT_FALSE(taken(*pool->rwMutex));
  EXPECT_FALSE(taken(*v->rwMutex));

  // A release after the pool left the map frees the pool's lock all the same.
  ASSERT_TRUE(v->ChainLock(nullptr));
  // The release must go by the pool that was locked. Looking it up in the map again would find
  // nothing and leave its mutex held.
  pod_->PoolsHM.Delete(kPool);
  v->UnChainLock(nullptr);
  EXPECT_FALSE(taken(*pool->rwMutex));
  EXPECT_FALSE(taken(*cred->rwMutex));
  // Without its pool nothing is locked, and a copy is the record itself.
  EXPECT_FALSE(v->RChainLock(nullptr));
  EXPECT_EQ(v->DeepCopy().get(), v.get());
  pod_->PoolsHM.Store(kPool, pool);

  // A clone whose snapshot is gone: false, nothing held.
  auto c = std::make_shared<Volume>();
  c->ID = 999999;
  c->PoolId = kPool;
  c->SnapId = 424242;
  c->IsClone = true;
  c->pod = pod_.get();
  EXPECT_FALSE(c->RChainLock(nullptr));
  EXPECT_FALSE(c->ChainLock(nullptr));
  // The message is written only with lock tracing on, so its absence counts only then.
  EXPECT_TRUE(Logged("Snapshot not found") || !logs::DebugEnabled(logs::TrLock));
  EXPECT_FALSE(taken(*pool->rwMutex));
  // A deleted volume fails the verified lock and holds nothing.
  auto gone = std::make_shared<Volume>(*v);
  gone->ID = 888888;
  // Locking alone would succeed, since the pool exists. It is the check for the volume's existence
  // that fails, and the locks already taken must be given back.
  EXPECT_FALSE(gone->ChainLockAndVerify(nullptr));
  EXPECT_TRUE(Logged("Volume has already been deleted"));
  EXPECT_FALSE(taken(*pool->rwMutex));
  EXPECT_FALSE(taken(*v->rwMutex));
  // A copy for a reply is another record with the same values.
  auto copy = v->DeepCopy();
  EXPECT_NE(copy.get(), v.get());
  EXPECT_EQ(Text(*copy), Text(*v));

  // A snapshot's chain: pool, credential, parent volume, the snapshot; a
  // clone of it reads both.
  auto s = std::make_shared<Snapshot>();
  s->ID = 5151;
  s->ParentID = v->ID;
  s->PoolId = kPool;
  s->Name = "s";
  s->pod = pod_.get();
  pod_->SnapshotsHM2->Insert(s->ID, s);
  ASSERT_TRUE(s->RChainLock(nullptr));
  EXPECT_TRUE(taken(*pool->rwMutex));
  EXPECT_TRUE(taken(*v->rwMutex));
  EXPECT_TRUE(taken(*s->rwMutex));
  s->RUnChainLock(nullptr);
  EXPECT_FALSE(taken(*v->rwMutex));
  EXPECT_FALSE(taken(*s->rwMutex));
  c->SnapId = s->ID;
  s->cloneVolsHM->Store(c->ID, true);
  s->HasClones = true;
  // Now the whole chain is held: pool, credential, parent volume, snapshot, then the clone itself.
  ASSERT_TRUE(c->ChainLock(nullptr));
  EXPECT_TRUE(taken(*v->rwMutex));
  EXPECT_TRUE(taken(*s->rwMutex));
  EXPECT_TRUE(taken(*c->rwMutex));
  // The snapshot leaves the cache while the clone's chain is held: the
  // release still frees its lock.
  pod_->SnapshotsHM2->Del(s->ID);
  c->UnChainLock(nullptr);
  EXPECT_FALSE(taken(*s->rwMutex));
  EXPECT_FALSE(taken(*v->rwMutex));
  EXPECT_FALSE(taken(*c->rwMutex));
  // Put back so that ChainLockAndVerify below can find it; with no row in the table, the cache is
  // its only proof of existence.
  pod_->SnapshotsHM2->Insert(s->ID, s);
  auto scopy = s->DeepCopy();
  EXPECT_NE(scopy.get(), s.get());
  EXPECT_EQ(scopy->ReturnAssociatedClones(), std::vector<int64_t>{c->ID});
  EXPECT_EQ(SnapshotDetail(*scopy, scopy->ReturnAssociatedClones())["clone_volumes"], Json::array({c->ID}));
  ASSERT_TRUE(s->ChainLockAndVerify(nullptr));
  s->UnChainLock(nullptr);
  pod_->SnapshotsHM2->Del(s->ID);
  EXPECT_FALSE(s->ChainLockAndVerify(nullptr)) << "gone from the cache and the table";
  EXPECT_FALSE(taken(*pool->rwMutex));
}

// Leaving an iteration early must neither block the reader nor spoil a later iteration.
TEST_F(VolumeTest, AnIterationClosedAfterTwoItemsEnds) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Create(fmt::format("it{}", i)));
  auto q = pod_->VolumesHM2->IterSlow();
  auto first = q->Pop(), second = q->Pop();
  ASSERT_TRUE(first && second);
  // Any item can end the iteration it came from; the queue need not be drained first.
  second->CloseIter();
  int more = 0;
  while (q->Pop()) ++more;  // ends: the queue is closed
  EXPECT_LE(more, 2) << "at most the items already on their way";
  EXPECT_EQ(ListOpenedVols(*pod_).size(), 6u);
  // A row whose pool the pod does not have is left out, not the rest.
  Sql(fmt::format("insert into `{0}`.volumes select 777777, 99, nodeid, 0, 0, 0, 'orphan', type, ctime, utime, "
                  "starttime from `{0}`.volumes limit 1",
                  Db()));
  std::set<std::string> names;
  for (const auto& v : ListOpenedVols(*pod_)) names.insert(v->Name);
  EXPECT_EQ(names.size(), 6u);
  EXPECT_FALSE(names.count("orphan"));
  EXPECT_TRUE(Logged("volume left out of the iteration"));
  // An empty list of remote copies must be written as an empty array and not as null or left out.
  EXPECT_EQ(Text(*ListOpenedVols(*pod_)[0]).find("\"remote_copies\":[]") != std::string::npos, true);
}

}  // namespace
}  // namespace jorv::controlagent::pod
