// Snapshots, clones and paths through the primary's HTTPS server with an
// account token, against a started account pod on the private MariaDB, the
// in-process stand-in and a proxy peer serving the volumes, all over real
// TLS; the partner listing of replicated snapshots at pod level.
#include "control-agent/api/snapshot_routes_test_util.h"

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/api/path_handlers.h"
#include "control-agent/pod/volumes/snapshot_create.h"
#include "control-agent/pod/volumes/snapshot_remote.h"

namespace jorv::controlagent::api {
namespace {

namespace http_verb = boost::beast::http;
namespace ss = pod::testing::ss;
namespace pp = jorv::platform::proxypeer;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class SnapshotRoutesTest : public testing::SnapshotRoutesFixture {};

// Follows one snapshot through the peer's flush, the server, the pod's map and the database row,
// then repeats the request, reuses the name on a second volume and restarts the pod. The JSON of
// the first reply, kept in s, is the reference for the later steps.
TEST_F(SnapshotRoutesTest, TakenAfterTheFlushOnceByNameAndOnEveryVolume) {
  const int64_t vol = NewVolume("v1");
  auto made = Snap(vol, "s1");
  ASSERT_EQ(made.status, 200) << made.body;
  auto s = Json::parse(made.body);
  ASSERT_EQ(s.size(), 12u);
  EXPECT_EQ(s["name"], "s1");
  EXPECT_EQ(s["parent_id"], vol);
  EXPECT_EQ(s["parent_name"], "v1");
  EXPECT_EQ(s["pool_id"], 3);
  EXPECT_EQ(s["has_clones"], false);
  // The zero time stands for never replicated, which holds for a snapshot just taken.
  EXPECT_EQ(s["time_replicated"], "0001-01-01T00:00:00Z");
  // The version id is derived from the node and the two names, so it can be computed here without
  // knowing the snapshot's id.
  EXPECT_EQ(s["version_id"], util::SythethizeVersionID(PrimaryNode(), "v1", "s1"));
  const int64_t id = s["id"];
  // The peer flushed first with the snapshot's id and name; the server
  // holds it by name under the id the pod keeps.
  auto flushes = peer_->RequestsOf("POST", fmt::format("volume/{}/flush", vol));
  // An ASSERT, since flushes[0] below would be out of range if no flush had arrived.
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(flushes[0].body), (nlohmann::json{{"snapshot_id", id}, {"snapshot_name", "s1"}}));
  auto server = ServerSnapshots(vol);
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(server.begin()->second, "s1");
  EXPECT_EQ(pod_->SnapshotsHM2->TimeoutGet(id).value().value()->KuvoId, server.begin()->first);
  EXPECT_NE(s["time_created"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(s["time_updated"], s["time_created"]);
  // One row must carry three ids at once: the pod's own, the volume's and the one the server gave,
  // which is the key of the server's map.
  EXPECT_EQ(Rows("snapshots", fmt::format("id={} and volid={} and kuvosnapshotid={}", id, vol, server.begin()->first)), 1);

  // Again: the same snapshot with 201, nothing flushed or sent.
  auto again = Snap(vol, "s1");
  EXPECT_EQ(again.status, 201);
  // Comparing whole bodies proves that the id and the times are the old ones, so the reply
  // describes the existing snapshot and not a second one.
  EXPECT_EQ(again.body, made.body);
  EXPECT_EQ(Flushes(), 1u);
  EXPECT_EQ(standin_.Received("create snapshot"), 1);
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}/snapshot", vol)).body), Json::array({s}));

  // One name on two volumes: two snapshots.
  const int64_t other = NewVolume("v2");
  auto second = Snap(other, "s1");
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_NE(Json::parse(second.body)["id"], id);
  EXPECT_EQ(ServerSnapshots(other).size(), 1u);

  // Read back after a restart, the snapshot is the same.
  ASSERT_TRUE(StartPod());
  EXPECT_EQ(Do("GET", fmt::format("snapshot/{}", id)).status, 200);
  auto listed = Json::parse(Do("GET", fmt::format("volume/{}/snapshot", vol)).body);
  ASSERT_EQ(listed.size(), 1u);
  // Equality with the reply from before the restart covers the times and the version id too, so
  // loading must restore them and not set them anew.
  EXPECT_EQ(listed[0], s);
}

// Holds the first creation inside the server command by a delay and sends the second meanwhile.
// The second finds the name in progress, has no snapshot to show yet and gets 201 with null,
// without a flush of its own.
TEST_F(SnapshotRoutesTest, TwoAtOnceGive200And201Null) {
  const int64_t vol = NewVolume("v1");
  ss::Fault f;
  f.command = "CREATE SNAPSHOT";
  f.delay = 1500ms;
  Arm(f);
  // The future of std::async waits in its destructor, so even if the ASSERT below returns early,
  // the request ends before vol, which the lambda refers to, goes away.
  auto a = std::async(std::launch::async, [&] { return Snap(vol, "twin"); });
  // Once the fault has fired, the first request has passed its flush and sits in the server
  // command. Sending the second one earlier would leave it open which of the two comes first.
  ASSERT_TRUE(pod::testing::Eventually([&] { return standin_.FaultsFired(); }));
  auto b = Snap(vol, "twin");
  EXPECT_EQ(b.status, 201);
  EXPECT_EQ(b.body, "null");
  // get() waits for the first request, so the counts below are taken after both have ended.
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(ServerSnapshots(vol).size(), 1u);
  EXPECT_EQ(Flushes(), 1u);
}

TEST_F(SnapshotRoutesTest, RequestsRefusedBeforeAnythingIsSent) {
  const int64_t vol = NewVolume("v1");
  // The false leaves this volume without a proxy agent, which is why the expected message below
  // names agent 0.
  const int64_t unserved = NewVolume("v2", false);
  // The first six cases fail in the handler, by decoding or by validation; the name of 257 letters
  // is one over the limit. The last two have a valid body and are refused by the pod with 406.
  struct Case {
    int64_t vol;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {vol, "", 400, "json decoding failed"},
      {vol, "{\"snapshot_name\": 5}", 400, "json decoding failed"},
      {vol, "{}", 400, "snapshot_name: non zero value required"},
      {vol, R"({"snapshot_name": ""})", 400, "snapshot_name: non zero value required"},
      {vol, R"({"snapshot_name": "a b"})", 400, "snapshot_name: a b does not validate as alphanumplus"},
      {vol, R"({"snapshot_name": ")" + std::string(257, 'a') + R"("})", 400,
       "snapshot_name: " + std::string(257, 'a') + " does not validate as length(1|256)"},
      {unserved, R"({"snapshot_name": "s"})", 406, fmt::format("proxy agent 0 working on volume id {} is not found", unserved)},
      {999, R"({"snapshot_name": "s"})", 406, "parent volume id 999 not found"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the name of 257 letters does not fill the failure output.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = Do("POST", fmt::format("volume/{}/snapshot", c.vol), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r.body), c.error);
  }
  // The counters are read once after the whole table, so a single case that got as far as a flush,
  // a server command or a row would show here.
  EXPECT_EQ(Flushes(), 0u);
  EXPECT_EQ(standin_.Received("create snapshot"), 0);
  EXPECT_EQ(Rows("snapshots"), 0);

  // An unstaged pool, a proxy not healthy.
  auto pool = *pod_->PoolsHM.Load(3);
  pool->Unstaged = 1;
  auto r = Snap(vol, "s");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r.body), "(" + acct_ + ") Pool 3 unstaged");
  // Staged again before the proxy is marked, so that the next refusal can come from the proxy's
  // state alone.
  pool->Unstaged = 0;
  {
    // The lock ends with this block, before the request is sent; held across Snap, it could block
    // a server thread that needs the agent's status.
    std::lock_guard l(Agent()->statusMutex);
    Agent()->Status = pod::kProxyUnresponsive;
  }
  r = Snap(vol, "s");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r.body), "proxy agent 127.0.0.1 can not be used as it's not in healthy state");
  EXPECT_EQ(Flushes(), 0u);

  // A name of 256 is taken.
  {
    std::lock_guard l(Agent()->statusMutex);
    Agent()->Status = pod::kProxyAlive;
  }
  // Also shows that the earlier refusals left nothing on the volume that would stop a valid
  // request.
  EXPECT_EQ(Snap(vol, std::string(256, 'n')).status, 200);
}

TEST_F(SnapshotRoutesTest, AFailedStepUndoesWhatWasDone) {
  const int64_t vol = NewVolume("v1");
  // The flush refused: no server command.
  pp::ScriptedReply refuse;
  refuse.method = "POST";
  refuse.route = "volume/*/flush";
  refuse.status = 500;
  refuse.body = nlohmann::json{{"error", "flush failed"}};
  // The scripted reply serves one request: the next Snap gets through its flush and reaches the
  // server command. The armed faults are spent in the same way.
  peer_->Script(refuse);
  auto r = Snap(vol, "s1");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(ErrorOf(r.body).find("statuscode(proxy) 500"), std::string::npos) << r.body;
  EXPECT_EQ(standin_.Received("create snapshot"), 0);

  // The size query refused after the server took it: it is deleted again.
  ss::Fault size;
  size.command = "select SIZE, CRTDATE";
  size.result = 9;
  Arm(size);
  r = Snap(vol, "s1");
  EXPECT_EQ(r.status, 500) << r.body;
  // The creation had succeeded on the server, so the pod must send a delete of its own; otherwise
  // the server would keep a snapshot that the pod has no record of.
  EXPECT_EQ(standin_.Received("delete snapshot"), 1);
  EXPECT_TRUE(ServerSnapshots(vol).empty());

  // A reply without a number: nothing to delete, no row.
  ss::Fault raw;
  raw.command = "CREATE SNAPSHOT";
  raw.rawReply = std::vector<std::string>{"no number"};
  Arm(raw);
  r = Snap(vol, "s1");
  EXPECT_EQ(r.status, 500);
  // Still the one delete from the size failure: without a number in the reply the pod has no id to
  // delete by.
  EXPECT_EQ(standin_.Received("delete snapshot"), 1);
  // The second variant is a reply with no lines at all, which must fail just as cleanly as one
  // with unreadable text.
  raw.rawReply = std::vector<std::string>{};
  Arm(raw);
  EXPECT_EQ(Snap(vol, "s1").status, 500);
  EXPECT_EQ(standin_.Received("delete snapshot"), 1);
  EXPECT_EQ(Rows("snapshots"), 0);
  EXPECT_EQ(Do("GET", fmt::format("volume/{}/snapshot", vol)).body, "[]");
  // Four attempts, one flush each: the refused one, the one before the size query and the two
  // before the replies without a number.
  EXPECT_EQ(Flushes(), 4u);

  // The key, the locks and the transaction are free again.
  EXPECT_EQ(Snap(vol, "s1").status, 200);
  EXPECT_EQ(Rows("snapshots"), 1);
}

// Covers four ways a snapshot goes: a normal delete, one already gone on the server, one whose
// answer is lost, and a clean-up of the record alone.
TEST_F(SnapshotRoutesTest, DeletedEverywhereAlsoWhenTheServerHadLostIt) {
  const int64_t vol = NewVolume("v1");
  auto snapId = [&](const std::string& name) { return Json::parse(Snap(vol, name).body)["id"].get<int64_t>(); };
  const int64_t a = snapId("a"), b = snapId("b"), c = snapId("c");
  ASSERT_EQ(ServerSnapshots(vol).size(), 3u);

  EXPECT_EQ(Do("DELETE", fmt::format("snapshot/{}", a)).status, 200);
  EXPECT_EQ(Do("GET", fmt::format("snapshot/{}", a)).status, 404);
  EXPECT_EQ(Rows("snapshots", fmt::format("id={}", a)), 0);
  EXPECT_EQ(ServerSnapshots(vol).size(), 2u);
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}/snapshot", vol)).body).size(), 2u);
  // The pod has no record of this one any more, hence 404. Snapshot b below differs: its record
  // exists and just the server's copy is gone, which counts as success.
  auto again = Do("DELETE", fmt::format("snapshot/{}", a));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(ErrorOf(again.body), fmt::format("snapshot {} is not valid", a));

  // Gone on the server already (removed behind the pod's back, or an
  // earlier answer lost): forgotten with 200.
  const int64_t kuvoB = pod_->SnapshotsHM2->TimeoutGet(b).value().value()->KuvoId;
  ASSERT_EQ(standin_.Control(http_verb::verb::delete_, fmt::format("/filespaces/{}/snapshots/{}", Vol(vol)->KuvoFsid(), kuvoB)).status,
            200u);
  EXPECT_EQ(Do("DELETE", fmt::format("snapshot/{}", b)).status, 200);
  EXPECT_EQ(Rows("snapshots", fmt::format("id={}", b)), 0);
  ss::Fault lost;
  lost.command = "DELETE SNAPSHOT";
  // The server carries out the delete but its answer never arrives, so the pod sees a failure
  // although the snapshot is gone. The record stays for a retry, which then finds nothing on the
  // server and drops the record with 200.
  lost.dropAfterCommit = true;
  Arm(lost);
  EXPECT_EQ(Do("DELETE", fmt::format("snapshot/{}", c)).status, 500);
  EXPECT_EQ(Do("GET", fmt::format("snapshot/{}", c)).status, 200) << "kept while the outcome is unknown";
  EXPECT_EQ(Do("DELETE", fmt::format("snapshot/{}", c)).status, 200);
  EXPECT_EQ(Rows("snapshots"), 0);
  EXPECT_TRUE(ServerSnapshots(vol).empty());

  // A self clean-up forgets the record alone, on an unstaged pool too.
  const int64_t d = snapId("d");
  // Taken as a baseline: neither the refused request nor the clean-up below may send a delete to
  // the server.
  const int deletes = standin_.Received("delete snapshot");
  (*pod_->PoolsHM.Load(3))->Unstaged = 1;
  EXPECT_EQ(Do("DELETE", fmt::format("snapshot/{}", d)).status, 500);
  // The last argument asks for the self clean-up; the handler passes false there. A false Error
  // means success, and the server's copy of d remains, as the count of 1 below shows.
  EXPECT_FALSE(pod::DeleteSnapshot(*pod_, nullptr, d, true, true));
  (*pod_->PoolsHM.Load(3))->Unstaged = 0;
  EXPECT_EQ(standin_.Received("delete snapshot"), deletes);
  EXPECT_EQ(ServerSnapshots(vol).size(), 1u);
  EXPECT_EQ(Rows("snapshots"), 0);
  EXPECT_EQ(Do("GET", fmt::format("snapshot/{}", d)).status, 404);
}

TEST_F(SnapshotRoutesTest, ClonesLiveOnTheSnapshotsNodeWithoutAFileSpace) {
  const int64_t vol = NewVolume("v1");
  const int64_t snap = Json::parse(Snap(vol, "s1").body)["id"];
  // Counted before the clone is made, so that an equal count afterwards proves no file space was
  // created for it.
  const size_t filespaces = Filespaces(PrimaryNode()).size();
  // The pool id given is ignored: the snapshot's pool is taken.
  auto made = PostVolume({{"name", "c1"}, {"volume_type", "filesystem"}, {"pool_id", 4}, {"snapshot_id", snap}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto clone = Json::parse(made.body);
  EXPECT_EQ(clone["is_clone"], true);
  EXPECT_EQ(clone["snapshot_id"], snap);
  EXPECT_EQ(clone["pool_id"], 3);
  EXPECT_EQ(clone["path"], fmt::format("{}/P1/{}/c1", pod_->BoundPath, Vol(vol)->nodeId));
  const int64_t cloneId = clone["id"];
  EXPECT_EQ(Filespaces(PrimaryNode()).size(), filespaces);
  // A clone's row names its own id as cloneid, and fsid stays 0 until a peer serves the volume.
  EXPECT_EQ(Rows("volumes", fmt::format("id={} and cloneid={} and snapshotid={} and fsid=0", cloneId, cloneId, snap)), 1);
  auto detail = Json::parse(Do("GET", fmt::format("snapshot/{}", snap)).body);
  EXPECT_EQ(detail["has_clones"], true);
  EXPECT_EQ(detail["clone_volumes"], Json::array({cloneId}));
  // Repeating the request gives 201 for the existing clone, as with snapshots; the pool id may be
  // left out.
  EXPECT_EQ(PostVolume({{"name", "c1"}, {"volume_type", "filesystem"}, {"snapshot_id", snap}}).status, 201);

  // Assigned, it takes the file-space id the peer gives.
  Serve(cloneId);
  EXPECT_GT(Vol(cloneId)->KuvoId, 0);
  // The parent and the clone are two separate volumes to the peer.
  EXPECT_EQ(peer_->Model()["volumes"].size(), 2u);

  // A snapshot with a clone is not deleted.
  auto refused = Do("DELETE", fmt::format("snapshot/{}", snap));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(ErrorOf(refused.body), fmt::format("snapshot {} has volume clone attached", snap));
  EXPECT_EQ(ServerSnapshots(vol).size(), 1u);

  // A restart keeps the clone with its snapshot.
  ASSERT_TRUE(StartPod());
  auto after = Do("GET", fmt::format("volume/{}", cloneId));
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(Json::parse(after.body)["is_clone"], true);
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("snapshot/{}", snap)).body)["clone_volumes"], Json::array({cloneId}));

  // Unknown snapshots and snapshots whose parent volume is gone refuse.
  auto none = PostVolume({{"name", "c2"}, {"volume_type", "filesystem"}, {"snapshot_id", 999}});
  EXPECT_EQ(none.status, 406);
  EXPECT_EQ(ErrorOf(none.body), "(" + acct_ + ") Snapshot 999 not found");
  Sql(fmt::format("DELETE FROM `{}`.volumes WHERE id={}", Database(acct_), vol));
  // The parent must go from the pod's map as well as from the database, or the running pod would
  // still find it.
  pod_->VolumesHM2->Del(vol);
  auto orphan = PostVolume({{"name", "c3"}, {"volume_type", "filesystem"}, {"snapshot_id", snap}});
  EXPECT_EQ(orphan.status, 406);
  // The snapshot itself still exists, yet the answer is the same as for an unknown id, because it
  // cannot be used without its parent.
  EXPECT_EQ(ErrorOf(orphan.body), fmt::format("({}) Snapshot {} not found", acct_, snap));
}

// Compares two starts: one where a clone's snapshot row is gone, which removes the clone, and one
// where the row is there but cannot be read, which must not.
TEST_F(SnapshotRoutesTest, AtStartAClonePairsWithItsSnapshotOrGoesWhenItsRowIsGone) {
  const int64_t vol = NewVolume("v1");
  const int64_t kept = Json::parse(Snap(vol, "s1").body)["id"];
  const int64_t gone = Json::parse(Snap(vol, "s2").body)["id"];
  auto clone = [&](const std::string& name, int64_t snap) {
    auto r = PostVolume({{"name", name}, {"volume_type", "filesystem"}, {"snapshot_id", snap}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["id"].get<int64_t>();
  };
  const int64_t c1 = clone("c1", kept), c2 = clone("c2", gone);
  // The second snapshot's row vanishes (the server's snapshot stays; the
  // next start brings the row back, after the clone has been dropped).
  Sql(fmt::format("DELETE FROM `{}`.snapshots WHERE id={}", Database(acct_), gone));
  ASSERT_TRUE(StartPod());
  EXPECT_EQ(Do("GET", fmt::format("volume/{}", c1)).status, 200);
  EXPECT_EQ(Do("GET", fmt::format("volume/{}", c2)).status, 404);
  // The clone is removed from the database too, so it cannot return at the next start.
  EXPECT_EQ(Rows("volumes", fmt::format("id={}", c2)), 0);
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("snapshot/{}", kept)).body)["clone_volumes"], Json::array({c1}));
  EXPECT_TRUE(Logged("Snapshot no longer exists on Storage Strivel server, removing clone volume"));

  // A snapshot whose read fails (its row names a volume the pod does not
  // have) is no missing snapshot: its clone stays.
  const std::string db = Database(acct_);
  // The planted rows take the node of a real volume, so that the unknown volume id 9999 is what
  // makes the snapshot unreadable.
  const int32_t node = Vol(vol)->nodeId;
  Sql(fmt::format("INSERT INTO `{}`.snapshots (id, volid, nodeid, fsid, kuvosnapshotid, snapshotname, size, ctime, "
                  "starttime) VALUES (900, 9999, {}, 0, 77, 'x', 0, NOW(), NOW())",
                  db, node));
  // Shaped like the row of a real clone: cloneid equals its own id 901 and snapshotid points to
  // the row 900 above.
  Sql(fmt::format("INSERT INTO `{}`.volumes (id, poolid, nodeid, fsid, cloneid, snapshotid, volname, type, ctime, "
                  "utime, starttime) VALUES (901, 3, {}, 0, 901, 900, 'c9', 'filesystem', NOW(), NOW(), NOW())",
                  db, node));
  ASSERT_TRUE(StartPod());
  EXPECT_EQ(Rows("volumes", "id=901"), 1);
  EXPECT_EQ(Do("GET", "volume/901").status, 200);
}

TEST_F(SnapshotRoutesTest, PathsReachThePeerAndNeverLeaveTheVolume) {
  const int64_t vol = NewVolume("v1");
  const int64_t unserved = NewVolume("v2", false);
  auto r = Do("GET", fmt::format("volume/{}/path?path=/a", vol));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(r.body)["path"], "/a");
  auto got = peer_->RequestsOf("GET", fmt::format("volume/{}/path", vol));
  ASSERT_EQ(got.size(), 1u);
  // The path is encoded anew on its way to the peer, so the slash arrives as %2F.
  EXPECT_EQ(got[0].query, "path=%2Fa");
  // Going up is allowed as long as the path stays inside: a/b/../c comes down to a/c.
  EXPECT_EQ(Do("DELETE", fmt::format("volume/{}/path?path=a/b/../c", vol)).status, 200);
  EXPECT_EQ(peer_->RequestsOf("DELETE", fmt::format("volume/{}/path", vol)).size(), 1u);

  // The peer's 404 comes back as 200 with its body; other statuses 500.
  pp::ScriptedReply missing;
  missing.method = "GET";
  missing.route = "volume/*/path";
  missing.status = 404;
  missing.body = nlohmann::json{{"error", "no such entry"}};
  peer_->Script(missing);
  r = Do("GET", fmt::format("volume/{}/path?path=/nothing", vol));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"error", "no such entry"}}));
  missing.status = 503;
  // Scripted again with the new status, since the first reply was used up by the request before.
  peer_->Script(missing);
  r = Do("GET", fmt::format("volume/{}/path", vol));
  EXPECT_EQ(r.status, 500);
  // rfind with position 0 matches at the start alone, so this is a prefix test; the text after the
  // status is left open.
  EXPECT_EQ(ErrorOf(r.body).rfind("statuscode(proxy) 503", 0), 0u) << r.body;

  // Baseline for the end of the test: the refused requests must leave the peer's request count as
  // it is.
  const size_t forwarded = peer_->Requests().size();
  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {fmt::format("volume/{}/path?path=../..", vol), 400, fmt::format("path ../.. leaves volume {}", vol)},
      {fmt::format("volume/{}/path?path=/a/../../b", vol), 400, fmt::format("path /a/../../b leaves volume {}", vol)},
      {fmt::format("volume/{}/path", unserved), 406, fmt::format("no proxy agent is assigned to volume {} yet", unserved)},
      {"volume/999/path", 404, "no volume is found for id 999"},
  };
  // GET and DELETE must refuse alike, which makes eight requests for the four targets.
  for (const auto& c : cases)
    for (const char* method : {"GET", "DELETE"}) {
      auto x = Do(method, c.target);
      EXPECT_EQ(x.status, c.status) << method << " " << c.target;
      EXPECT_EQ(ErrorOf(x.body), c.error) << method << " " << c.target;
    }
  // An id that is no number gives 500, unlike the unknown number 999, which gives 404.
  EXPECT_EQ(Do("GET", "volume/abc/path").status, 500);
  EXPECT_EQ(peer_->Requests().size(), forwarded) << "nothing refused was forwarded";
}

// What counts is the depth along the way. In /a/b/../../ it runs 1, 2, 1, 0 and stays inside; in
// /a/../.. it runs 1, 0, -1 and leaves. A leading slash does not absorb a step up, so /.. is
// outside.
TEST(PathRule, CleanedPathsStayInsideTheVolume) {
  for (const char* in : {"", "/", "/a", "a/b/../c", "/a/..", "./a/./b/..", "a//b", "/a/b/../../"})
    EXPECT_TRUE(PathStaysInside(in)) << in;
  for (const char* out : {"..", "../", "/..", "../..", "/a/../..", "a/../../b", "./../a"})
    EXPECT_FALSE(PathStaysInside(out)) << out;
}

TEST_F(SnapshotRoutesTest, PartnerListingHasReplicasStrictlyLaterOnly) {
  const int64_t vol = NewVolume("v1", false);
  const uint32_t fsid = Vol(vol)->KuvoFsid();
  auto plant = [&](int snapId, const char* name, nlohmann::json repl) {
    ASSERT_EQ(standin_.Control(http_verb::verb::put, fmt::format("/filespaces/{}/snapshots/{}", fsid, snapId),
                               {{"desc", name}, {"size", "10"}, {"crtDate", "2026-01-01 00:00:00"}, {"replDate", repl}})
                  .status,
              200u);
  };
  plant(1, "early", "2026-01-02 00:00:00");
  plant(2, "late", "2026-01-03 00:00:00");
  plant(3, "local", nullptr);
  // Exactly the replication time of the first snapshot, so the listing shows that an equal time is
  // not later and that just "late" remains.
  const auto early = jorv::util::Time::Date(2026, 1, 2, 0, 0, 0);
  auto v = Vol(vol);
  auto listed = pod::InternalReturnSnapshots(*v, early);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed.count("late"), 1u);
  EXPECT_EQ(listed["late"].ReplTime, jorv::util::Time::Date(2026, 1, 3, 0, 0, 0));
  EXPECT_EQ(v->snapshotsHM->Size(), 3u) << "the refresh added the server's snapshots";
  pod_->ReturnAllReplicaSnapshots = true;
  // The limit lies after both replication times, so without the flag the list would be empty. With
  // it the time is ignored, but "local" stays out for want of a replication.
  listed = pod::InternalReturnSnapshots(*v, jorv::util::Time::Date(2030, 1, 1, 0, 0, 0));
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.count("local"), 0u);
  EXPECT_EQ(listed["early"].ID, listed["early"].ID);
  pod_->ReturnAllReplicaSnapshots = false;
  // With the flag off again the limit applies; it equals the time of "late", which therefore drops
  // out as well.
  EXPECT_TRUE(pod::InternalReturnSnapshots(*v, jorv::util::Time::Date(2026, 1, 3, 0, 0, 0)).empty());
}

}  // namespace
}  // namespace jorv::controlagent::api
