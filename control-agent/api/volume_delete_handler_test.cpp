// DELETE volume/{id} through the primary's HTTPS server against a started
// account pod, the in-process stand-in and a proxy peer serving the volumes:
// what hangs on a volume goes with it, clones hold their snapshots' volume,
// a proxy that is down is left behind and one that refuses is not; the self
// clean-up at pod level.
#include "control-agent/api/snapshot_routes_test_util.h"

#include <functional>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/pod/volume_delete.h"

namespace jorv::controlagent::api {
namespace {

namespace pp = jorv::platform::proxypeer;
namespace ht = jorv::http::testing;
using Json = nlohmann::ordered_json;

// Looked for in the log lines, not in a reply. It has to match the deletion's log text exactly, or
// the counts taken before and after would not move.
constexpr const char* kProxyDown = "Proceed with delete volume as the proxy agent is down.";

class VolumeDeleteTest : public testing::SnapshotRoutesFixture {
 protected:
  // Assigned over REST: the peer serves it, a proxyvolume row says so.
  void Assign(int64_t vol) {
    Agent();
    // The peer is told which fsid comes next, so that it serves the volume under the volume's own
    // KuvoId. A clone has no file space of its own and skips this.
    if (!Vol(vol)->IsClone) peer_->SetNextFsid(Vol(vol)->KuvoId);
    auto r = Do("POST", "assignment", Json{{"volume_id", vol}, {"proxy_agent_id", testing::kProxyId}}.dump());
    // ASSERT leaves only this helper, not the test that called it; the test goes on and fails at
    // its later checks.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Uses EXPECT since ASSERT does not compile in a function that returns a value. After a failed
  // request the missing id makes the JSON conversion throw, which ends the test.
  int64_t SnapId(int64_t vol, const std::string& name) {
    auto r = Snap(vol, name);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["id"];
  }
  // Sends a snapshot id and no pool id: CreateVolume asks for at least one of the two.
  int64_t Clone(int64_t snap, const std::string& name) {
    auto r = PostVolume({{"name", name}, {"volume_type", "filesystem"}, {"snapshot_id", snap}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["id"];
  }
  // The query is appended as it stands, so callers include the leading "?".
  http::ClientResponse Delete(int64_t vol, const std::string& query = "") {
    return Do("DELETE", fmt::format("volume/{}{}", vol, query));
  }
  size_t PeerDeletes(int64_t vol) { return peer_->RequestsOf("DELETE", fmt::format("volume/{}", vol)).size(); }
  // Errors raised by the deletion itself carry the pod's log label and are compared through this.
  // One passed on from elsewhere, such as "Relationship 77 not found", is compared bare.
  std::string Labelled(const std::string& msg) const { return pod_->PodLog(msg); }
  // Whether the stand-in still has the file space.
  bool HasFilespace(uint32_t fsid) {
    // The map runs from name to id, so finding an fsid means walking all entries.
    for (const auto& [name, id] : Filespaces(PrimaryNode()))
      if (id == fsid) return true;
    return false;
  }
  // Counts lines, not matches: a line that holds the text twice adds one.
  size_t Occurrences(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : LogLines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

// Makes the peer answer the DELETE with an error. The word "busy" is what the test later looks for
// in the REST reply, to show that the peer's reason reaches the caller.
pp::ScriptedReply Refusal(int64_t vol) {
  pp::ScriptedReply r;
  r.method = "DELETE";
  r.route = fmt::format("volume/{}", vol);
  r.status = 500;
  r.body = nlohmann::json{{"error", "busy"}};
  return r;
}

// Runs the refusals first, on one fully equipped volume, and checks after them that nothing was
// touched; only then comes the deletion that succeeds. The order matters because the refusals need
// the share and the snapshots still there.
TEST_F(VolumeDeleteTest, GoesWithItsSnapshotsShareAndAssignment) {
  const int64_t vol = NewVolume("v1", false);
  Assign(vol);
  const int64_t s1 = SnapId(vol, "s1"), s2 = SnapId(vol, "s2");
  auto share = Do("POST", fmt::format("volume/{}/share", vol),
                  Json{{"share_type", "nfs4"}, {"share_options", {{"read_only", false}, {"allowed_hosts", {"10.0.0.1"}}}}}.dump());
  ASSERT_EQ(share.status, 200) << share.body;
  const int64_t shareId = Json::parse(share.body)["id"];
  // Read now, because the volume can no longer be looked up once it is deleted.
  const uint32_t fsid = Vol(vol)->KuvoFsid();
  const std::string node = PrimaryNode();
  ASSERT_TRUE(HasFilespace(fsid));

  // Only "yes" and "y" delete the share; refused, nothing is gone.
  for (const char* query : {"", "?delete_shares=no", "?delete_shares=YES", "?delete_shares=", "?delete_relationships=yes"}) {
    // Each of the five queries leaves the share flag off. The last turns on only the relationship
    // flag, which does not cover the share.
    auto r = Delete(vol, query);
    EXPECT_EQ(r.status, 500) << query;
    EXPECT_EQ(ErrorOf(r), Labelled("Volume deletion failed, volume share is still attached")) << query;
  }
  // No request reached the peer, so the share check comes before the proxy is asked.
  EXPECT_EQ(PeerDeletes(vol), 0u);
  EXPECT_EQ(Rows("snapshots", fmt::format("volid={}", vol)), 2);
  EXPECT_EQ(Rows("shares"), 1);
  EXPECT_EQ(ServerSnapshots(vol).size(), 2u);

  // A relationship is never deleted unasked.
  Vol(vol)->relationshipsHM->Store(77, true);
  // With the share flag on, the share no longer stops the deletion, so the relationship check is
  // the one that answers.
  auto rel = Delete(vol, "?delete_shares=y");
  EXPECT_EQ(rel.status, 500);
  EXPECT_EQ(ErrorOf(rel), Labelled("Volume deletion failed, volume relationship still exists"));
  // Asked to, it deletes them first: the first failure ends it as it came.
  auto gone = Delete(vol, "?delete_relationships=yes&delete_shares=yes");
  // Relationship 77 was put straight into the volume's map and has nothing behind it, so deleting
  // it fails with 404.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(ErrorOf(gone), "Relationship 77 not found");
  // Taken out by hand so that the next deletion passes the relationship check without the flag.
  Vol(vol)->relationshipsHM->Delete(77);
  // Both flags were on, yet the share is still there: relationships are deleted before the share,
  // and the failure stopped the rest.
  EXPECT_EQ(Rows("shares"), 1);
  EXPECT_EQ(PeerDeletes(vol), 0u);

  // Baseline for the counter, so that the check below sees only what this deletion sends.
  const int filespaceDeletes = standin_.Received("DELETE FILESPACE");
  auto done = Delete(vol, "?delete_shares=y");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, "null");
  EXPECT_EQ(peer_->RequestsOf("DELETE", fmt::format("share/{}", shareId)).size(), 1u);
  EXPECT_EQ(PeerDeletes(vol), 1u);
  // The file space is named by its fsid, not by its name. Together with the baseline plus one on
  // the next line, this shows that exactly one such command went out.
  EXPECT_EQ(standin_.Received(fmt::format("DELETE FILESPACE {} {} nametype=fsid wait=yes jorvdata=yes", node, fsid)), 1);
  EXPECT_EQ(standin_.Received("DELETE FILESPACE"), filespaceDeletes + 1);
  EXPECT_FALSE(HasFilespace(fsid));
  EXPECT_EQ(Rows("volumes", fmt::format("id={}", vol)), 0);
  EXPECT_EQ(Rows("proxyvolume"), 0);
  EXPECT_EQ(Rows("snapshots"), 0);
  EXPECT_EQ(Rows("shares"), 0);
  // The agent's in-memory set has to lose the volume too, not just the proxyvolume table.
  EXPECT_FALSE(Agent()->Vols.Contains(vol));
  EXPECT_EQ(Do("GET", fmt::format("volume/{}", vol)).status, 404);
  EXPECT_EQ(Do("GET", fmt::format("snapshot/{}", s1)).status, 404);
  EXPECT_EQ(Do("GET", fmt::format("snapshot/{}", s2)).status, 404);
  EXPECT_EQ(peer_->Model()["volumes"].size(), 0u);

  auto again = Delete(vol);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(ErrorOf(again), Labelled(fmt::format("Invalid volume {}", vol)));
}

// Walks the only order that works: the clones first, then their snapshot, then the volume. Trying
// the snapshot or the volume earlier gives 500 and changes nothing.
TEST_F(VolumeDeleteTest, ClonesHoldTheirSnapshotsVolumeUntilTheLastIsGone) {
  const int64_t vol = NewVolume("v1");
  const int64_t snap = SnapId(vol, "s1");
  const int64_t c1 = Clone(snap, "c1"), c2 = Clone(snap, "c2");
  // The peer serves c1, so its deletion has to show up there.
  Serve(c1);

  auto refused = Delete(vol);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(ErrorOf(refused), Labelled(fmt::format("Volume deletion failed, active clone vols with snapshot {}", snap)));
  EXPECT_EQ(Do("DELETE", fmt::format("snapshot/{}", snap)).status, 500);
  EXPECT_EQ(Rows("snapshots", fmt::format("id={}", snap)), 1);
  EXPECT_EQ(PeerDeletes(vol), 0u);

  // A clone has no file space: the proxy drops it, the server is not asked.
  const int filespaceDeletes = standin_.Received("DELETE FILESPACE");
  ASSERT_EQ(Delete(c1).status, 200);
  EXPECT_EQ(PeerDeletes(c1), 1u);
  auto detail = Json::parse(Do("GET", fmt::format("snapshot/{}", snap)).body);
  EXPECT_EQ(detail["has_clones"], true);
  // The snapshot's clone list follows each deletion without a restart: with c1 gone it holds c2
  // alone, and has_clones turns false only with the last one.
  EXPECT_EQ(detail["clone_volumes"], Json::array({c2}));
  ASSERT_EQ(Delete(c2).status, 200);
  // The baseline was taken before both clone deletions, so this covers c1 and c2.
  EXPECT_EQ(standin_.Received("DELETE FILESPACE"), filespaceDeletes);
  detail = Json::parse(Do("GET", fmt::format("snapshot/{}", snap)).body);
  EXPECT_EQ(detail["has_clones"], false);
  EXPECT_EQ(detail["clone_volumes"], Json::array());
  EXPECT_EQ(Rows("volumes", fmt::format("id in ({},{})", c1, c2)), 0);

  EXPECT_EQ(Do("DELETE", fmt::format("snapshot/{}", snap)).status, 200);
  EXPECT_EQ(Delete(vol).status, 200);
  EXPECT_EQ(Rows("volumes"), 0);
}

// Tells three cases apart: a proxy that answers and refuses, one the pod already holds unhealthy,
// and one believed healthy that does not answer. Only the first stops the deletion.
TEST_F(VolumeDeleteTest, AProxyThatIsDownIsLeftBehindOneThatRefusesIsNot) {
  const int64_t v1 = NewVolume("v1", false), v2 = NewVolume("v2", false);
  Assign(v1);
  Assign(v2);
  const uint32_t fs1 = Vol(v1)->KuvoFsid(), fs2 = Vol(v2)->KuvoFsid();

  // It answers its ping: its refusal stands and the volume stays assigned.
  peer_->Script(Refusal(v1));
  const int filespaceDeletes = standin_.Received("DELETE FILESPACE");
  const size_t downs = Occurrences(kProxyDown);
  auto refused = Delete(v1);
  EXPECT_EQ(refused.status, 500);
  // The peer's text is wrapped in a longer message, hence a search and not an equality.
  EXPECT_NE(ErrorOf(refused).find("busy"), std::string::npos) << refused.body;
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}", v1)).body)["proxy_addr"], "127.0.0.1");
  EXPECT_TRUE(Agent()->Vols.Contains(v1));
  EXPECT_EQ(Rows("volumes", fmt::format("id={}", v1)), 1);
  EXPECT_EQ(Rows("proxyvolume", fmt::format("volid={}", v1)), 1);
  // The server's file space goes only after the proxy step, so a refusal there leaves the data in
  // place.
  EXPECT_EQ(standin_.Received("DELETE FILESPACE"), filespaceDeletes);
  EXPECT_TRUE(HasFilespace(fs1));

  // An agent the pod holds unhealthy is not pinged: the deletion goes on.
  peer_->Script(Refusal(v2));
  // The peer is in fact running and scripted to refuse v2, so the 200 below shows that the pod's
  // own view of the agent decides.
  Agent()->UpdateStatus(pod::kProxyUnresponsive);
  // Drops the earlier traffic, pings included, so that the check for GET system covers this
  // deletion alone.
  peer_->ClearRequests();
  ASSERT_EQ(Delete(v2).status, 200);
  EXPECT_TRUE(peer_->RequestsOf("GET", "system").empty());
  EXPECT_FALSE(Agent()->Vols.Contains(v2));
  EXPECT_EQ(Rows("volumes", fmt::format("id={}", v2)), 0);
  EXPECT_EQ(Rows("proxyvolume", fmt::format("volid={}", v2)), 0);
  EXPECT_FALSE(HasFilespace(fs2));

  // A healthy agent that no longer answers its ping is left behind.
  Agent()->UpdateStatus(pod::kProxyAlive);
  // The status was set back to alive just before, since otherwise v1 would take the same unpinged
  // path as v2.
  peer_->Stop();
  ASSERT_EQ(Delete(v1).status, 200);
  EXPECT_FALSE(Agent()->Vols.Contains(v1));
  EXPECT_EQ(Rows("volumes"), 0);
  EXPECT_EQ(Rows("proxyvolume"), 0);
  EXPECT_FALSE(HasFilespace(fs1));
  EXPECT_EQ(standin_.Received("DELETE FILESPACE"), filespaceDeletes + 2);
  // One line each for v2 and the second try on v1; the refused try logged none.
  EXPECT_EQ(Occurrences(kProxyDown), downs + 2);
  // The peer is already stopped, so the fixture lets go of it here.
  peer_.reset();
}

TEST_F(VolumeDeleteTest, ASecondDeletionWaitsForTheFirstAndFindsTheVolumeGone) {
  const int64_t vol = NewVolume("v1", false);
  Assign(vol);
  pp::ScriptedReply slow;
  slow.method = "DELETE";
  slow.route = fmt::format("volume/{}", vol);
  // Holds the first deletion at the proxy for half a second; passThrough then lets the peer handle
  // the request as usual, so it succeeds.
  slow.delay = std::chrono::milliseconds(500);
  slow.passThrough = true;
  peer_->Script(slow);
  auto first = std::async(std::launch::async, [&] { return Delete(vol).status; });
  // Starting the second deletion only once the script has fired makes sure that the first is under
  // way, whatever the thread timing.
  ASSERT_TRUE(ht::WaitFor([&] { return peer_->Scripts().at(0).fired == 1; }));
  auto second = Delete(vol);
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.status, 500);
  // The second had already found the volume and was waiting for its lock, hence this error and not
  // the 404 "Invalid volume" that a deletion started afterwards gets.
  EXPECT_EQ(ErrorOf(second), Labelled(fmt::format("Failed to lock volume {}", vol)));
  EXPECT_EQ(PeerDeletes(vol), 1u);
  EXPECT_EQ(standin_.Received("DELETE FILESPACE"), 1);
  EXPECT_EQ(Rows("volumes"), 0);
}

TEST_F(VolumeDeleteTest, RefusedBeforeAnythingIsDeleted) {
  const int64_t vol = NewVolume("v1", false);
  // Copies the shared pointer, so the cases below change the live pool and not a copy of it.
  auto pool = *pod_->PoolsHM.Load(3);
  // set puts one obstacle in place and reset removes it, so each case meets exactly one.
  struct Case {
    const char* what;
    std::function<void()> set, reset;
    int status;
    std::string error;
  } cases[] = {
      {"unstaged", [&] { pool->Unstaged = 1; }, [&] { pool->Unstaged = 0; }, 500, "Pool 3 unstaged"},
      {"inconsistent", [&] { pool->Inconsistent = 1; }, [&] { pool->Inconsistent = 0; }, 500, "pool 3 in inconsistent state"},
      {"proxy unknown", [&] { Vol(vol)->PAId = 999; }, [&] { Vol(vol)->PAId = 0; }, 406, "Proxy agent 999 not found"},
  };
  // Compared again after the loop, to show that no refusal sent the server a command.
  const int commands = standin_.Received("");
  for (auto& c : cases) {
    c.set();
    // Both flags are on, so neither shares nor relationships can be the cause of the refusal.
    auto r = Delete(vol, "?delete_shares=yes&delete_relationships=yes");
    c.reset();
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(ErrorOf(r), Labelled(c.error)) << c.what;
  }
  EXPECT_EQ(standin_.Received(""), commands);
  EXPECT_EQ(Rows("volumes", fmt::format("id={}", vol)), 1);
  // Without a proxy the server's file space and the rows go.
  EXPECT_EQ(Delete(vol).status, 200);
  EXPECT_EQ(standin_.Received("DELETE FILESPACE"), 1);
  EXPECT_EQ(Rows("volumes"), 0);
}

// Calls the pod function directly: the volume was assigned, shared and snapshotted, yet neither
// the peer nor the server may hear of its removal.
TEST_F(VolumeDeleteTest, ASelfCleanupForgetsTheVolumeWithoutAskingAnybody) {
  const int64_t vol = NewVolume("v1", false);
  Assign(vol);
  const int64_t snap = SnapId(vol, "s1");
  ASSERT_EQ(Do("POST", fmt::format("volume/{}/share", vol),
               Json{{"share_type", "nfs4"}, {"share_options", {{"read_only", false}, {"allowed_hosts", {"10.0.0.1"}}}}}.dump())
                .status,
            200);
  const uint32_t fsid = Vol(vol)->KuvoFsid();
  // Taken after the set-up, which itself talks to the server and the peer.
  const int commands = standin_.Received("");
  peer_->ClearRequests();
  (*pod_->PoolsHM.Load(3))->Unstaged = 1;  // no obstacle to a self clean-up
  Vol(vol)->relationshipsHM->Store(77, true);  // already gone: forgotten

  // Refused like the REST path without the force flags.
  EXPECT_TRUE(pod::DeleteVol(*pod_, nullptr, vol, false, true, nullptr));
  // The flags are shares, then relationships, as the REST handler fills them. DeleteVol returns an
  // Error that tests true on failure, so EXPECT_FALSE on the next line means success.
  const pod::ForceDelete force{true, true};
  EXPECT_FALSE(pod::DeleteVol(*pod_, nullptr, vol, false, true, &force));
  (*pod_->PoolsHM.Load(3))->Unstaged = 0;
  EXPECT_TRUE(peer_->Requests().empty());
  EXPECT_EQ(standin_.Received(""), commands);
  // Only the pod's records go; the file space stays on the server.
  EXPECT_TRUE(HasFilespace(fsid));
  // Row counts cannot be negative, so a sum of 0 means that each table is empty.
  EXPECT_EQ(Rows("volumes") + Rows("proxyvolume") + Rows("snapshots") + Rows("shares"), 0);
  EXPECT_EQ(Do("GET", fmt::format("volume/{}", vol)).status, 404);
  EXPECT_EQ(Do("GET", fmt::format("snapshot/{}", snap)).status, 404);
}

}  // namespace
}  // namespace jorv::controlagent::api
