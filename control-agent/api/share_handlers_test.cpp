// The share and assignment routes through the primary's HTTPS server with an
// account token, against a started account pod on the private MariaDB, the
// in-process stand-in and a proxy peer over real mutual TLS, registered
// and alive.
// These name jorv::api as "api" from inside jorv::controlagent, so they come
// before anything declares jorv::controlagent::api.
#include "control-agent/api/proxy_routes_test_util.h"

#include "control-agent/api/share_handlers.h"

#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/testing.h"
#include "control-agent/api/auth_token.h"
#include "control-agent/api/testing_primary.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"
#include "control-agent/pod/proxies/proxy_tls.h"
#include "control-agent/pod/shares/share.h"
#include "control-agent/pod/shares/share_cache.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/user/testing_password_check.h"
#include "platform/proxy-peer/peer.h"
#include "security/sec/agent_security.h"
#include "security/sec/ossl.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api {
namespace {

using namespace std::chrono_literals;
namespace http_verb = boost::beast::http;
namespace ht = jorv::http::testing;
namespace pp = jorv::platform::proxypeer;
using Json = nlohmann::json;

using testing::Reply;
using ShareRoutesTest = testing::ProxyRoutesTest;

// Runs with no proxy registered, so each request is refused or does nothing, and the row count at
// the end shows that no share was stored on the way.
TEST_F(ShareRoutesTest, WithoutAProxyVolumesAreRefusedSharesAndAssignmentsAndBodiesAreChecked) {
  const int64_t vol = NewVolume("v1");
  for (const char* type : {"nfs4", "mockup"}) {
    auto r = PostShare(vol, type);
    // A volume without an assignment has proxy id 0, which is the number the message names, for a
    // mockup just as for nfs4.
    EXPECT_EQ(r.status, 404) << type;
    EXPECT_EQ(ErrorOf(r), "proxy agent 0 doesnt exist") << type;
  }
  auto a = Assign(vol, 99);
  EXPECT_EQ(a.status, 406);
  EXPECT_EQ(ErrorOf(a), "Proxy agent 99 not found");
  auto d = Do("DELETE", "assignment", Json{{"volume_id", vol}}.dump());
  EXPECT_EQ(d.status, 406);
  EXPECT_EQ(ErrorOf(d), fmt::format("Volume {} is currently not assigned to any proxy agent", vol));
  // With neither a volume nor a proxy named there is nothing to undo, and the answer is 200; a
  // body of null is refused instead.
  EXPECT_EQ(Do("DELETE", "assignment", "{}").status, 200);
  EXPECT_EQ(Do("DELETE", "assignment", "null").body.find("function only accepts structs; got invalid") != std::string::npos, true);
  EXPECT_EQ(Do("POST", "assignment", "").status, 400);
  EXPECT_EQ(ErrorOf(Do("POST", "assignment", R"({"volume_id": "x"})")), "json decoding failed");

  // Bodies with the exact error each must give; all are sent to the same existing volume, so the
  // body alone decides the answer.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "json decoding failed"},
      {R"({"share_type": 4})", "json decoding failed"},
      {R"({"share_type": "nfs4", "share_options": {"allowed_hosts": []}})", "Options.allowed_hosts: non zero value required"},
      {R"({"share_type": "nfs4"})", "Options.allowed_hosts: non zero value required"},
      {R"({"share_type": "smb", "share_options": {"allowed_hosts": ["h"]}})", "share_type: smb does not validate as in(nfs4|mockup)"},
      {R"({"share_options": {"allowed_hosts": ["h"]}})", "share_type: non zero value required"},
      {"null", "Options.allowed_hosts: non zero value required;share_type: non zero value required"},
      {R"({"SHARE_TYPE": "nfs4", "share_options": {"allowed_hosts": ["ok.host", "bad host", "10.1.1.1", "-bad"]}})",
       "-bad is not valid host name or ip addr"},
  };
  // The null case shows that the messages aren't in the order of the checks: CreateShare tests
  // share_type first, but the text begins with Options. The last case shows that a field name in
  // capitals is accepted and that, of the two bad hosts, the later one is named.
  for (const auto& c : cases) {
    auto r = Do("POST", fmt::format("volume/{}/share", vol), c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }

  EXPECT_EQ(Do("GET", "share").body, "[]");
  // A known volume without a share gives 404 with the body null, while an unknown volume gives 404
  // with an error text.
  auto none = Do("GET", fmt::format("volume/{}/share", vol));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "null");
  auto missing = Do("GET", "volume/999/share");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ErrorOf(missing), "volume not found");
  EXPECT_EQ(Do("GET", "share/5").status, 404);
  // The text abc reads as id 0, so it is refused like any other share that doesn't exist.
  for (const std::string& path : std::vector<std::string>{"share/5", "share/abc", fmt::format("volume/{}/share", vol)}) {
    auto r = Do("DELETE", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_NE(ErrorOf(r).find("doesnt exist"), std::string::npos) << path << r.body;
  }
  auto gone = Do("DELETE", "volume/999/share");
  EXPECT_EQ(gone.status, 406);
  EXPECT_EQ(ErrorOf(gone), "volume 999 does not exist");
  EXPECT_EQ(Rows("shares"), 0);
}

// Follows one volume through its shares: made, asked for again, read back, deleted, then refused
// by the proxy, refused by the table, and asked for twice at once. The proxy's request log shows
// after each step what was really sent.
TEST_F(ShareRoutesTest, SharesAreExportedByTheProxyThatServesTheVolume) {
  int64_t pa = 0;
  auto& peer = NewProxy("p1", pa);
  const int64_t vol = NewVolume(peer, "v1");
  auto assigned = Assign(vol, pa);
  ASSERT_EQ(assigned.status, 200) << assigned.body;

  auto made = PostShare(vol, "nfs4", Json::array({"10.0.0.1", "client.example"}), true);
  ASSERT_EQ(made.status, 200) << made.body;
  // An ordered parse keeps the keys as they were sent, so the comparison below checks their order
  // too.
  auto s = nlohmann::ordered_json::parse(made.body);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "vol_id", "share_type", "shared_options", "time_created", "time_updated"}));
  EXPECT_EQ(s["name"], "v1");
  EXPECT_EQ(s["vol_id"], vol);
  EXPECT_EQ(s["shared_options"], (nlohmann::ordered_json{{"read_only", true}, {"allowed_hosts", {"10.0.0.1", "client.example"}}}));
  const int64_t id = s["id"].get<int64_t>();
  auto posted = peer.RequestsOf("POST", "volume/*/share");
  ASSERT_EQ(posted.size(), 1u);
  // The proxy gets the id the share was given, so that a later DELETE share/{id} names the same
  // share on both sides.
  EXPECT_EQ(Json::parse(posted[0].body),
            (Json{{"share_id", id}, {"share_type", "nfs4"}, {"share_options", {{"read_only", true}, {"allowed_hosts", {"10.0.0.1", "client.example"}}}}}));
  // The column has its own form: read_only true is stored as the permission ro.
  EXPECT_EQ(Json::parse(SqlText(fmt::format("SELECT options FROM `{}`.shares WHERE id={}", Db(), id))),
            (Json{{"permission", "ro"}, {"allowed_hosts", {"10.0.0.1", "client.example"}}}));
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}", vol)).body)["share_id"], id);

  // A share that exists is answered 201 with the same body, although this request names other
  // options than the first, and the proxy isn't called again.
  auto again = PostShare(vol);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, made.body);
  EXPECT_EQ(peer.RequestsOf("POST", "volume/*/share").size(), 1u);
  EXPECT_EQ(Do("GET", fmt::format("share/{}", id)).body, made.body);
  EXPECT_EQ(Do("GET", fmt::format("volume/{}/share", vol)).body, made.body);
  // Read back from the table it is the same.
  pod_->SharesHM2->Del(id);
  // With the cache entry deleted, the lookup has to read the row, and the reply must be equal byte
  // for byte.
  EXPECT_EQ(Do("GET", fmt::format("share/{}", id)).body, made.body);
  EXPECT_EQ(Json::parse(Do("GET", "share").body), Json::array({Json::parse(made.body)}));

  EXPECT_EQ(Do("DELETE", fmt::format("volume/{}/share", vol)).body, "null");
  EXPECT_EQ(peer.RequestsOf("DELETE", fmt::format("share/{}", id)).size(), 1u);
  EXPECT_EQ(Rows("shares"), 0);
  EXPECT_EQ(Do("DELETE", fmt::format("share/{}", id)).status, 404);
  // The volume forgets its share as well, which is what allows a new one below.
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}", vol)).body)["share_id"], 0);

  // A mockup calls nobody.
  peer.ClearRequests();
  auto mock = PostShare(vol, "mockup");
  ASSERT_EQ(mock.status, 200) << mock.body;
  EXPECT_EQ(Do("DELETE", fmt::format("share/{}", Json::parse(mock.body)["id"].get<int64_t>())).status, 200);
  EXPECT_TRUE(peer.Requests().empty());

  // The proxy refuses: nothing is kept.
  peer.Script(Reply("POST", "volume/*/share", 500, Json{{"error", "refused"}}));
  // The proxy's 500 is passed on, and as no row was written there is nothing to take back.
  auto refused = PostShare(vol);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(Rows("shares"), 0);

  // The row is refused: the export is removed again.
  Sql(fmt::format("CREATE TRIGGER `{0}`.refuse BEFORE INSERT ON `{0}`.shares FOR EACH ROW "
                  "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'",
                  Db()));
  peer.ClearRequests();
  // The proxy has already made the export when the insert fails, so exactly one DELETE must follow
  // the one POST, or the proxy would go on exporting a share the pod doesn't know.
  auto rowless = PostShare(vol);
  EXPECT_EQ(rowless.status, 500) << rowless.body;
  // Has to go before the last step, which needs the insert to work.
  Sql(fmt::format("DROP TRIGGER `{}`.refuse", Db()));
  auto dels = peer.RequestsOf("DELETE", "share/*");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(peer.RequestsOf("POST", "volume/*/share").size(), 1u);
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}", vol)).body)["share_id"], 0);

  // Two at once: one makes it, the other is told it is being made.
  peer.ClearScripts();
  // The held reply gives the second request time to arrive while the first is still at the proxy.
  peer.Script(Reply("POST", "volume/*/share", 200, std::nullopt, 3s, true));
  auto first = std::async(std::launch::async, [&] { return PostShare(vol); });
  // The first is at the proxy (its reply held back) while the second comes.
  ASSERT_TRUE(ht::WaitFor([&] { return peer.Scripts().at(0).fired == 1; }));
  // 201 with the body null: the share is being made, but there is nothing to show yet.
  auto second = PostShare(vol);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, "null");
  // Waits for the first request, so the row is counted after both have ended. One row shows that
  // the second made none.
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(Rows("shares"), 1);
}

// Assigning a volume takes two steps at the proxy, the node's credential by POST pool and the
// volume by POST volume, with a row for each in proxynode and proxyvolume. The test checks when
// each step is repeated, skipped or undone.
TEST_F(ShareRoutesTest, AssignmentsHandTheNodeOnceAndFollowTheProxy) {
  int64_t pa = 0, other = 0;
  auto& peer = NewProxy("p1", pa);
  // A second address lets both proxies be registered side by side.
  auto& peer2 = NewProxy("p2", other, "127.0.0.2");
  const int64_t v1 = NewVolume(peer, "v1"), v2 = NewVolume(peer, "v2");
  const std::string node = (*pod_->PoolsHM.Load(3))->PrimaryCredential->User;
  const int32_t nodeId = (*pod_->PoolsHM.Load(3))->PrimaryCredential->ID;

  // A dry run checks and changes nothing.
  peer.ClearRequests();
  auto dry = Assign(v1, pa, true);
  EXPECT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.body, "null");
  EXPECT_TRUE(peer.Requests().empty());
  // Counts of zero in both tables: the dry run wrote neither the node nor the volume.
  EXPECT_EQ(Rows("proxynode") + Rows("proxyvolume"), 0);

  ASSERT_EQ(Assign(v1, pa).status, 200);
  auto pools = peer.RequestsOf("POST", "pool");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].Shown()["node_name"], node);
  EXPECT_EQ(pools[0].Shown()["pool_id"], 3);
  // The server is asked once to synchronize the volume, named by the node's id and the volume's
  // file space id.
  EXPECT_EQ(standin_.Received(fmt::format("synchronize volume nodeid={} fsid={}", nodeId,
                                          (*pod_->VolumesHM2->TimeoutGet(v1))->get()->KuvoId)),
            1);
  EXPECT_EQ(peer.RequestsOf("POST", "volume").size(), 1u);
  EXPECT_EQ(Rows("proxynode", fmt::format("proxyid={} and nodeid={}", pa, nodeId)), 1);
  EXPECT_EQ(Rows("proxyvolume", fmt::format("proxyid={} and volid={}", pa, v1)), 1);
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}", v1)).body)["proxy_addr"], "127.0.0.1");

  // A second volume of the node hands nothing over.
  ASSERT_EQ(Assign(v2, pa).status, 200);
  // Still one POST pool after two volumes: the credential goes over once per node and proxy, not
  // once per volume.
  EXPECT_EQ(peer.RequestsOf("POST", "pool").size(), 1u);
  EXPECT_EQ(Rows("proxynode", fmt::format("proxyid={}", pa)), 1);

  // Repeating an assignment is harmless and answered 201, though with an error text; naming
  // another proxy is refused with 500.
  auto same = Assign(v1, pa);
  EXPECT_EQ(same.status, 201);
  EXPECT_EQ(ErrorOf(same), fmt::format("({}) Volume {} already assigned to proxy server {}", acct_, v1, pa));
  auto elsewhere = Assign(v1, other);
  EXPECT_EQ(elsewhere.status, 500);
  EXPECT_EQ(ErrorOf(elsewhere), fmt::format("({}) Volume {} already assigned to a different proxy server {}, delete "
                                            "assignment first before reassigning volume",
                                            acct_, v1, pa));
  // The dry run answers what the real request would.
  EXPECT_EQ(ErrorOf(Assign(v1, other, true)), ErrorOf(elsewhere));
  EXPECT_EQ(peer2.RequestsOf("POST", "volume").size(), 0u);
  // The credential handed over before the refusal stays, and so does its row.
  EXPECT_EQ(peer2.RequestsOf("POST", "pool").size(), 1u);
  EXPECT_EQ(Rows("proxynode", fmt::format("proxyid={} and nodeid={}", other, nodeId)), 1);

  // The proxy no longer knowing the volume counts as done.
  peer.Script(Reply("DELETE", fmt::format("volume/{}", v2), 404, Json{{"error", "invalid volume id"}}));
  // The proxy's 404 doesn't stop the deletion; the row goes and the volume no longer shows a proxy
  // address.
  EXPECT_EQ(Do("DELETE", "assignment", Json{{"volume_id", v2}}.dump()).status, 200);
  EXPECT_EQ(Rows("proxyvolume", fmt::format("volid={}", v2)), 0);
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}", v2)).body)["proxy_addr"], "");
  // The credential stays with the proxy.
  EXPECT_EQ(Rows("proxynode", fmt::format("proxyid={}", pa)), 1);

  // By proxy: the refusal of the second of three keeps the first undone.
  const int64_t v3 = NewVolume(peer, "v3");
  ASSERT_EQ(Assign(v2, pa).status, 200);
  ASSERT_EQ(Assign(v3, pa).status, 200);
  peer.Script(Reply("DELETE", fmt::format("volume/{}", v2), 500, Json{{"error", "busy"}}));
  // Volume id 0 together with a proxy id means all volumes of that proxy.
  auto byProxy = Do("DELETE", "assignment", Json{{"volume_id", 0}, {"proxy_agent_id", pa}}.dump());
  EXPECT_EQ(byProxy.status, 500) << byProxy.body;
  // v1 was released before v2 was refused, and v3 wasn't touched after it, so one row is gone and
  // two are left. Repeating the request would go on from there.
  EXPECT_EQ(Rows("proxyvolume", fmt::format("volid={}", v1)), 0);
  EXPECT_EQ(Rows("proxyvolume", fmt::format("volid in ({},{})", v2, v3)), 2);
  auto missingProxy = Do("DELETE", "assignment", Json{{"proxy_agent_id", 999}}.dump());
  EXPECT_EQ(missingProxy.status, 500);
  EXPECT_EQ(ErrorOf(missingProxy), "Proxy agent 999 not found");

  // A new start must show the same split, so a half-finished release isn't completed or rolled
  // back at start.
  ASSERT_TRUE(StartPod()) << startErr_.Message();
  EXPECT_EQ(Rows("proxyvolume", fmt::format("volid={}", v1)), 0);
  EXPECT_EQ(Rows("proxyvolume", fmt::format("volid in ({},{})", v2, v3)), 2);
  EXPECT_EQ(Rows("proxynode", fmt::format("proxyid={} and nodeid={}", pa, nodeId)), 1);
}

// A proxy serves one node at a time. It may be handed to another node once its last volume is
// gone, and the old node's credential is then taken away from it.
TEST_F(ShareRoutesTest, AnIdleProxyIsRepurposedAndAVolumeWithoutFilespaceTakesTheProxysId) {
  int64_t pa = 0;
  auto& peer = NewProxy("p1", pa);
  const int64_t v1 = NewVolume(peer, "v1");
  auto pool = *pod_->PoolsHM.Load(3);
  const int32_t nodeA = pool->PrimaryCredential->ID;
  // A second node of the pool, with a volume the server has no file space of yet.
  auto nodeB = std::make_shared<pod::PoolCredential>();
  nodeB->User = "NODEB";
  nodeB->ID = 777;
  ASSERT_FALSE(nodeB->SetPWD("node-b-password"));
  // Stored under its own id, 777, which is also the node id in the volume row below, so the volume
  // leads to this credential.
  pool->Credentials.Store(nodeB->ID, nodeB);
  const int64_t vb = 9001;
  Sql(fmt::format("INSERT INTO `{}`.volumes VALUES ({}, 3, 777, 0, 0, 0, 'vb', 'filesystem', NOW(), NOW(), NOW())", Db(), vb));
  // The file space id the proxy will report for this volume; the last check finds it in the
  // volume's row.
  peer.SetFilespaceId(vb, 4242);

  ASSERT_EQ(Assign(v1, pa).status, 200);
  // v1 still ties the proxy to the first node, so the volume of the other node is refused.
  auto busy = Assign(vb, pa);
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(ErrorOf(busy), fmt::format("Proxy agent {} still has volumes assigned. Please unassign all volumes before "
                                       "repurposing this proxy for another node",
                                       pa));
  ASSERT_EQ(Do("DELETE", "assignment", Json{{"volume_id", v1}}.dump()).status, 200);
  // Drops the requests of the first assignment and its release, so that the log below begins with
  // the change of node.
  peer.ClearRequests();
  auto moved = Assign(vb, pa);
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto reqs = peer.Requests();
  ASSERT_GE(reqs.size(), 3u);
  // The order matters: the old node's credential is withdrawn before the new one is handed over.
  EXPECT_EQ(reqs[0].method + " " + reqs[0].route, "DELETE pool/3");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].route, "POST pool");
  EXPECT_EQ(reqs[1].Shown()["node_name"], "NODEB");
  EXPECT_EQ(Rows("proxynode", fmt::format("proxyid={} and nodeid={}", pa, nodeA)), 0);
  EXPECT_EQ(Rows("proxynode", fmt::format("proxyid={} and nodeid=777", pa)), 1);
  EXPECT_EQ(SqlText(fmt::format("SELECT fsid FROM `{}`.volumes WHERE id={}", Db(), vb)), "4242");
}

TEST_F(ShareRoutesTest, AStartKeepsTheSharesOfKnownVolumesOnly) {
  int64_t pa = 0;
  auto& peer = NewProxy("p1", pa);
  const int64_t v1 = NewVolume(peer, "v1");
  ASSERT_EQ(Assign(v1, pa).status, 200);
  auto made = PostShare(v1, "nfs4", Json::array({"10.0.0.1"}), true);
  ASSERT_EQ(made.status, 200) << made.body;
  // Remembered to tell the share of a known volume from row 8001, whose volume 424242 doesn't
  // exist.
  const int64_t kept = Json::parse(made.body)["id"].get<int64_t>();
  // The share stays with its volume while the volume leaves the proxy.
  ASSERT_EQ(Do("DELETE", "assignment", Json{{"volume_id", v1}}.dump()).status, 200);
  // A row of a volume that is gone, and a permission in capitals.
  Sql(fmt::format("INSERT INTO `{}`.shares VALUES (8001, 424242, 'nfs4', '/b/x', "
                  "'{{\"permission\":\"ro\",\"allowed_hosts\":[\"h\"]}}', NOW(), NOW(), NOW())",
                  Db()));
  // Only the lower-case ro means read only. With RO in the row, the share comes back with
  // read_only false, as checked below.
  Sql(fmt::format("UPDATE `{}`.shares SET options='{{\"permission\":\"RO\",\"allowed_hosts\":[\"10.0.0.1\"]}}' WHERE id={}", Db(), kept));

  ASSERT_TRUE(StartPod()) << startErr_.Message();
  // The start has deleted row 8001 from the table, not just left it out of the list.
  EXPECT_EQ(Rows("shares"), 1);
  auto list = Json::parse(Do("GET", "share").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], kept);
  EXPECT_EQ(list[0]["shared_options"]["read_only"], false);
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}", v1)).body)["share_id"], kept);
  // No proxy serves the volume now: the share is forgotten here.
  peer.ClearRequests();
  EXPECT_EQ(Do("DELETE", fmt::format("share/{}", kept)).status, 200);
  EXPECT_TRUE(peer.RequestsOf("DELETE", "share/*").empty());
  EXPECT_EQ(Rows("shares"), 0);
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}", v1)).body)["share_id"], 0);

  // Options that do not decode fail the start.
  Sql(fmt::format("INSERT INTO `{}`.shares VALUES (8002, {}, 'nfs4', '/b/x', 'not json', NOW(), NOW(), NOW())", Db(), v1));
  // A row that can't be read stops the start instead of being skipped.
  EXPECT_FALSE(StartPod(true));
  EXPECT_EQ(errors::Code(startErr_), errors::GRC_SYSTEM_ERROR) << startErr_.Message();
}

// A hand-over waits for the pool before it takes the agent: with a pool
// writer waiting (writers go first), the agent's lock taken first would
// close a cycle with a volume chain of the pool that holds the pool and
// waits for the agent.
TEST_F(ShareRoutesTest, LockOrderHoldsUnderAssignmentsSharesAndAPoolWriter) {
  // Two volumes of different nodes compete for one proxy, a third volume is shared and unshared,
  // and a pool writer keeps taking the lock. The test passes when the work keeps moving.
  int64_t pa = 0;
  auto& peer = NewProxy("p1", pa);
  auto pool = *pod_->PoolsHM.Load(3);
  auto nodeB = std::make_shared<pod::PoolCredential>();
  nodeB->User = "NODEB";
  nodeB->ID = 777;
  ASSERT_FALSE(nodeB->SetPWD("node-b-password"));
  pool->Credentials.Store(nodeB->ID, nodeB);
  const int64_t va = NewVolume(peer, "va"), vs = NewVolume(peer, "vs"), vb = 9001;
  // Unlike the idle-proxy test, the file space id is already in the row, 5, and the proxy reports
  // the same one.
  Sql(fmt::format("INSERT INTO `{}`.volumes VALUES ({}, 3, 777, 5, 0, 0, 'vb', 'filesystem', NOW(), NOW(), NOW())", Db(), vb));
  peer.SetFilespaceId(vb, 5);

  std::atomic<bool> stop{false};
  // Counts attempts, not successes: an assignment refused because the other node has the proxy is
  // a normal outcome here.
  std::atomic<int> rounds{0};
  std::vector<std::jthread> threads;
  // Each volume's assignment comes and goes; the two nodes take turns.
  for (int64_t vol : {va, vb})
    threads.emplace_back([&, vol] {
      while (!stop) {
        // Only an assignment this thread obtained is undone, so the threads don't release each
        // other's volumes.
        if (Assign(vol, pa).status == 200) {
          EXPECT_EQ(Do("DELETE", "assignment", Json{{"volume_id", vol}}.dump()).status, 200);
        }
        ++rounds;
      }
    });
  threads.emplace_back([&] {
    while (!stop) {
      const bool assigned = Assign(vs, pa).status == 200;
      // Tried whether or not the assignment worked; without a proxy the share is refused and there
      // is nothing to delete.
      if (PostShare(vs).status == 200) {
        EXPECT_EQ(Do("DELETE", fmt::format("volume/{}/share", vs)).status, 200);
      }
      if (assigned) {
        EXPECT_EQ(Do("DELETE", "assignment", Json{{"volume_id", vs}}.dump()).status, 200);
      }
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      // Held for 1 ms and free for 1 ms, so a writer is often waiting just when a hand-over wants
      // the pool.
      pool->ChainLock(nullptr);
      std::this_thread::sleep_for(1ms);
      pool->UnChainLock(nullptr);
      std::this_thread::sleep_for(1ms);
    }
  });
  // An EXPECT and not an ASSERT: returning here would destroy the threads while stop is still
  // false, and their join would never end.
  EXPECT_TRUE(ht::WaitFor([&] { return rounds.load() >= 40; })) << rounds.load();
  stop = true;
  // Destroying the jthreads joins them. They look at stop and not at their own stop token, so the
  // flag has to be set first.
  threads.clear();
  EXPECT_EQ(Do("GET", "share").status, 200);
}

TEST_F(ShareRoutesTest, TraceListsTheRecordsOfTheLiveProxy) {
  int64_t pa = 0;
  auto& peer = NewProxy("p1", pa);
  const int64_t vol = NewVolume(peer, "v1");
  ASSERT_EQ(Assign(vol, pa).status, 200);
  // This route is called with a name and password instead of the account token, so it needs the
  // account the test runs under.
  auto me = user::testing::CurrentAccount();
  ASSERT_TRUE(me);
  user::testing::PasswordCheckService service(JORV_PASSWORD_CHECK, dir_.path() + "/quvdbauth");
  ASSERT_TRUE(service.ok());
  ASSERT_EQ(service.Send("user " + me->name + " instance-pw"), "ok");
  // Points the primary at the test's own password check; it has to be set before the call, which
  // would otherwise ask elsewhere.
  primary_.Env()->passwordCheckSocket = dir_.path() + "/quvdbauth";
  auto r = primary_.Call("GET", testing::PrimaryFixture::API("trace"),
                         {{"Authorization", testing::Primary::Basic(me->name, "instance-pw")}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json::parse(r.body);
  // The fields are joined into one text per record, so whole records are compared and the order of
  // the last two doesn't matter.
  std::set<std::string> got;
  for (const auto& t : j)
    got.insert(t["type"].get<std::string>() + " " + t["trace_classes"].get<std::string>() + " " +
               t["hux_identifier"].get<std::string>() + " " + t["host_addr"].get<std::string>() + " " +
               t["log_path"].get<std::string>());
  ASSERT_EQ(j.size(), 3u) << r.body;
  EXPECT_EQ(j[0]["type"], "centra_ca");
  EXPECT_EQ(got.count(fmt::format("proxy_ca api {} 127.0.0.1 /opt/jorv/log/proxy_ca", acct_)), 1u) << r.body;
  EXPECT_EQ(got.count(fmt::format("ma tbd {} 127.0.0.1 /opt/jorv/log/proxy_ca/ma_3", acct_)), 1u) << r.body;
  // The proxy was asked once, so the records it contributes come from a live call.
  EXPECT_EQ(peer.RequestsOf("GET", "trace").size(), 1u);
}

TEST_F(ShareRoutesTest, TheCacheReadsRowsOnAMissAndExpiresOnlyOnceThePodServes) {
  int64_t pa = 0;
  auto& peer = NewProxy("p1", pa);
  const int64_t vol = NewVolume(peer, "v1");
  ASSERT_EQ(Assign(vol, pa).status, 200);
  auto made = PostShare(vol);
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t id = Json::parse(made.body)["id"].get<int64_t>();

  // Id 0 means no share and gives an empty result without an error, while a negative id is an
  // error.
  auto none = pod::ShareReadFromDB(*pod_, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto negative = pod::ShareReadFromDB(*pod_, -1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(errors::Code(negative.error()), errors::GRC_INTERNAL_ERROR);
  auto read = pod::ShareReadFromDB(*pod_, id);
  ASSERT_TRUE(read.ok() && read->has_value());
  // The proxy id isn't given in the share request; it comes from the assignment of the share's
  // volume.
  EXPECT_EQ((*read)->Value->PAId, pa) << "the proxy of its volume";
  EXPECT_EQ((*read)->Value->Name, "v1");

  // Not before the pod serves (the test's pods serve no HTTPS server);
  // then the removal is queued for the pod's central writer.
  EXPECT_FALSE(pod::ShareExpireAction(*pod_->SharesHM2, *pod_, id));
  EXPECT_TRUE(pod_->SharesHM2->UnsafeCacheGet(id).has_value());
  // The least that counts as a server: HttpSrv has to be set for the pod to be taken as serving,
  // nothing has to listen.
  struct NoServer : pod::HTTPServer {
    void Shutdown(std::chrono::milliseconds) override {}
  };
  // A second pod that is never started, so nothing else takes the queued job and the test can look
  // at it.
  auto serving = *pod::NewPod("serving");
  serving->S.HttpSrv = std::make_shared<NoServer>();
  // An id that isn't in the cache has nothing to expire and must queue nothing; the first job
  // popped below is therefore that of id.
  EXPECT_FALSE(pod::ShareExpireAction(*pod_->SharesHM2, *serving, id + 1000));
  EXPECT_TRUE(pod::ShareExpireAction(*pod_->SharesHM2, *serving, id));
  auto job = serving->RWCh.PopFor(5s);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)->kind, pod::kRWKindHM2);
  EXPECT_EQ((*job)->action, pod::kRWActionHM2Remove);
  EXPECT_EQ(std::any_cast<pod::hm2resource>((*job)->resource).key, id);
  // Does by hand what the queued job asks for, as no writer runs for this pod.
  pod_->SharesHM2->Del(id);
  // Still there for readers: the row is read back.
  EXPECT_EQ(Do("GET", fmt::format("share/{}", id)).body, made.body);
}

}  // namespace
}  // namespace jorv::controlagent::api
