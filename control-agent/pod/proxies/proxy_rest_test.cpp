// The proxy client against proxy peers over real mutual TLS on loopback:
// the pinned trust, every call of the client table (method, route, body,
// tolerated statuses, effects), the vote triple, the synchronize check
// against the storage-server stand-in, and the path pass-through.
// These name jorv::api as "api" from inside jorv::controlagent, so they come
// before anything declares jorv::controlagent::api.
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/standin_harness_test_util.h"

#include "control-agent/pod/proxies/proxy_rest.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/request.h"
#include "common/http/response.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"
#include "control-agent/pod/proxies/proxy_test_util.h"
#include "control-agent/util/names.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod::proxies {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::AgentAndPeers;
namespace ht = jorv::http::testing;
namespace pp = jorv::platform::proxypeer;

// A ScriptedReply has more settings (rawBody, delay, passThrough, count); they keep their defaults
// here, and a test that needs one sets it on the returned record before handing it to the peer.
pp::ScriptedReply Script(std::string method, std::string route, int status, json body = nullptr) {
  pp::ScriptedReply s;
  s.method = std::move(method);
  s.route = std::move(route);
  s.status = status;
  s.body = std::move(body);
  return s;
}

// One pod, one started peer and one agent record with id 5 whose certificate is pinned, so a call
// through pa_ succeeds unless the test changes something. The agent's identity, the secret store
// and the time-outs are process-wide, which is why SetUp installs the first two anew and TearDown
// puts the third back.
class ProxyRestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFile_ = logs::testing::SetupFileLogger(logDir_.path());
    // Must come before NewPeer, which takes the agent's certificate from this identity as the CA
    // its peer trusts.
    ASSERT_TRUE(agent_.Setup());
    store_ = sec::AgentCommonConfig::New();
    store_->Globalize();
    pod_ = *NewPod("acct1");
    // Needed before Pin: the pin directory is built from pod.Secret, and with it empty the pins
    // would land below the working directory.
    pod_->Secret = agent_.SecretDir();
    peer_ = agent_.NewPeer(cert_);
    ASSERT_TRUE(peer_);
    pa_ = testing::AgentFor(*pod_, 5, *peer_);
    // The peer has to exist by now, because NewPeer is what fills cert_.
    AgentAndPeers::Pin(*pod_, 5, cert_);
    saved_ = ProxyTimes();
  }
  // ProxyTimes() is a reference to the one record of the process, so bounds shortened by a test
  // would otherwise carry over into the tests after it.
  void TearDown() override { ProxyTimes() = saved_; }

  // Sends the init record and then forgets that request, so a test that counts requests starts
  // from zero.
  void Init() {
    util::SysReq init;
    init.Init = true;
    ASSERT_FALSE(UpdateSys(*pa_, init));
    peer_->ClearRequests();
  }
  // Puts a pool with one credential into the pod. With password false the node's password is not
  // stored, which is how a test gets the case of a missing secret.
  std::shared_ptr<Poolv1> AddPool(int64_t id, int32_t nodeId, const std::string& node, bool password = true) {
    if (password) {
      EXPECT_FALSE(ProtectNodeCredential(node, "node-pw-1", jorv::util::Time::Now()));
    }
    auto pool = std::make_shared<Poolv1>();
    pool->ID = id;
    pool->Name = "pool" + std::to_string(id);
    pool->pod = pod_.get();
    pool->PrimaryCredential->User = node;
    pool->PrimaryCredential->ID = nodeId;
    // The map entry and PrimaryCredential are the same shared record, not two copies.
    pool->Credentials.Store(nodeId, pool->PrimaryCredential);
    pod_->PoolsHM.Store(id, pool);
    return pool;
  }

  logs::testing::TempDir logDir_;
  std::string logFile_;
  AgentAndPeers agent_;
  std::shared_ptr<sec::AgentCommonConfig> store_;
  std::shared_ptr<Pod> pod_;
  ht::Identity cert_;
  std::unique_ptr<pp::ProxyPeer> peer_;
  // Holds a plain pointer to *pod_ (set by AgentFor); being declared after pod_, it is released
  // before it.
  std::shared_ptr<ProxyAgent> pa_;
  ProxyCallTimes saved_;
};

// Starts from a ping that works, then breaks one condition at a time: no pin at all, a pin under
// another proxy's id, and a pinned certificate that names another host. Each must fail during the
// handshake, before the peer has seen a request.
TEST_F(ProxyRestTest, OnlyThePinnedCertificateNamingTheHostIsTrusted) {
  EXPECT_TRUE(ping(*pa_).good());
  ASSERT_EQ(peer_->Requests().size(), 1u);

  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // NewPeer writes each peer's certificate into these, so the cases below can pin them later.
  ht::Identity other, otherHost;
  auto peer2 = agent_.NewPeer(other);
  auto peer3 = agent_.NewPeer(otherHost, {"elsewhere.example", "10.9.9.9"});
  std::vector<Case> cases = {
      // Trusted by the agent's CA pool, but pinned nowhere.
      {"unpinned, in CAs/", [&] {
         // Trust by CA is given on purpose, so that the missing pin is what is left to refuse the
         // peer. A failing ASSERT leaves only this lambda, not the test.
         ASSERT_FALSE(agent_.Identity()->OutputCertToCAs(sec::X509Der(other.cert.get()), "other.pem"));
         pa_ = testing::AgentFor(*pod_, 6, *peer2);
       }},
      // Pinned for proxy 7, reached as proxy 8.
      {"pinned to another proxy", [&] {
         AgentAndPeers::Pin(*pod_, 7, other);
         // Pins are kept in a directory per proxy id, so the one written for 7 is not found when
         // the record says 8, although peer and certificate are the same.
         pa_ = testing::AgentFor(*pod_, 8, *peer2);
       }},
      // Pinned, but its certificate does not name 127.0.0.1.
      {"named otherwise", [&] {
         AgentAndPeers::Pin(*pod_, 9, otherHost);
         pa_ = testing::AgentFor(*pod_, 9, *peer3);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    PingResult p = ping(*pa_);
    EXPECT_FALSE(p.good());
    EXPECT_TRUE(p.err);
    // Both peers are checked in each round, as the cases differ in which one they reach.
    EXPECT_TRUE(peer2->Requests().empty());
    EXPECT_TRUE(peer3->Requests().empty());
  }
  // The pins go with RemoveProxyPins.
  ASSERT_FALSE(RemoveProxyPins(*pod_, 5));
  EXPECT_FALSE(std::filesystem::exists(ProxyPinDir(*pod_, 5)));
  // Same id, peer and certificate as in the first ping; the pin directory is the one thing that is
  // gone. The pins are read for each client, so the very next call is refused.
  pa_ = testing::AgentFor(*pod_, 5, *peer_);
  EXPECT_FALSE(ping(*pa_).good());
  // Still the single request of the ping at the start of the test.
  EXPECT_EQ(peer_->Requests().size(), 1u);
  EXPECT_FALSE(RemoveProxyPins(*pod_, 5));  // none there
}

// Runs each row with 200, with its tolerated status if it has one, and with 500, checking method
// and route on the way. The second half drops the scripts and checks bodies and the agent's fields
// against the peer's own answers.
TEST_F(ProxyRestTest, EveryCallOfTheTableWithItsToleratedStatus) {
  Init();
  auto pool = AddPool(3, 9, "ACCT1-NODE");

  struct Case {
    std::string name, method, route;
    int tolerated;  // 0: none
    std::function<Error()> call;
  };
  // Declared outside the table because UpdatePoolRest takes the record by reference and clears its
  // pool id. The row's lambda therefore fills it afresh for each status; a second call with the
  // used record would lack the required id.
  util::PoolReq rotation;
  std::vector<Case> cases = {
      {"AssignPoolRest", "POST", "pool", 201, [&] { return AssignPoolRest(*pa_, pool, pool->PrimaryCredential); }},
      {"DeletePoolRest", "DELETE", "pool/3", 201, [&] { return DeletePoolRest(*pa_, 3, 9); }},
      {"UpdatePoolRest", "PATCH", "pool/3", 201, [&] {
         rotation = {};
         rotation.PoolId = 3;
         rotation.NodeName = "ACCT1-NODE";
         rotation.NodePass = "node-pw-2";
         return UpdatePoolRest(*pa_, rotation);
       }},
      {"PausePoolCredentialRest", "POST", "pool/3/pause", 406, [&] { return PausePoolCredentialRest(*pa_, 3); }},
      {"UnpausePoolCredentialRest", "DELETE", "pool/3/pause", 406, [&] { return UnpausePoolCredentialRest(*pa_, 3); }},
      {"DeleteVolumeRest", "DELETE", "volume/7", 404, [&] { return DeleteVolumeRest(*pa_, 7); }},
      {"UnassignVolume", "DELETE", "volume/7", 404, [&] { return UnassignVolume(*pa_, 7); }},
      {"FlushVolumeRest", "POST", "volume/7/flush", 0, [&] { return FlushVolumeRest(*pa_, 7, util::SnapReq{11, "snap"}); }},
      {"MakeShareRest", "POST", "volume/7/share", 201,
       [&] { return MakeShareRest(*pa_, 7, util::ShareReq{70, "nfs", {true, {"10.0.0.1"}}}); }},
      {"DeleteShareRest", "DELETE", "share/70", 404, [&] { return DeleteShareRest(*pa_, util::ShareReq{70, "nfs", {}}); }},
      {"UpdateSys", "POST", "system", 0, [&] {
         util::SysReq s;
         s.Cleanup = true;
         return UpdateSys(*pa_, s);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 200 and the tolerated status are success; 500 is code 5.
    std::vector<int> ok = {200};
    // DeleteVolumeRest gets {200, 404}, for example, while FlushVolumeRest, with 0, stays at
    // {200}.
    if (c.tolerated) ok.push_back(c.tolerated);
    for (int status : ok) {
      // Cleared for each status, so that a size of 1 below means this call sent exactly one
      // request.
      peer_->ClearRequests();
      peer_->Script(Script(c.method, c.route, status, json{{"error", "scripted"}}));
      EXPECT_FALSE(c.call()) << status;
      auto got = peer_->RequestsOf(c.method, c.route);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].status, status);
    }
    peer_->Script(Script(c.method, c.route, 500, json{{"error", "scripted"}}));
    Error err = c.call();
    EXPECT_EQ(errors::Code(err), errors::GRC_INTERNAL_ERROR);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(err.Message().rfind("statuscode(proxy) 500", 0), 0u) << err.Message();
  }
  // Without this, leftover scripts could answer the calls below, and at(0) would pick up a request
  // of the table.
  peer_->ClearScripts();
  peer_->ClearRequests();

  // Bodies and effects, against the peer's model.
  ASSERT_FALSE(AssignPoolRest(*pa_, pool, pool->PrimaryCredential));
  // Compares pointers: the agent record must share the caller's pool, not hold a copy.
  EXPECT_EQ(pa_->Pool, pool);
  EXPECT_EQ(pa_->Node, pool->PrimaryCredential);
  json sent = json::parse(peer_->RequestsOf("POST", "pool").at(0).body);
  // Compares the whole object, so an additional member in the body fails the test just as a
  // missing one does.
  EXPECT_EQ(sent, json({{"pool_id", 3}, {"pool_name", "pool3"}, {"domain_name", util::ConvertNodeToDomain("ACCT1-NODE")},
                        {"node_name", "ACCT1-NODE"}, {"node_pwd", "node-pw-1"}, {"node_id", 9}}));
  // The raw body carries the password, as the line above shows; the peer's printable form must
  // mask it.
  EXPECT_EQ(peer_->RequestsOf("POST", "pool").at(0).Shown()["node_pwd"], "******");
  EXPECT_EQ(logs::testing::ReadFile(logFile_).find("node-pw-1"), std::string::npos);

  // The table left this record without a pool id, so it is filled again.
  rotation = {};
  rotation.PoolId = 3;
  rotation.NodePass = "node-pw-2";
  ASSERT_FALSE(UpdatePoolRest(*pa_, rotation));
  EXPECT_FALSE(rotation.PoolId);  // the caller's record lost its pool id
  EXPECT_TRUE(json::parse(peer_->RequestsOf("PATCH", "pool/3").at(0).body)["pool_id"].is_null());

  ASSERT_FALSE(CancelPoolRest(*pa_));
  EXPECT_FALSE(pa_->Pool);
  EXPECT_FALSE(pa_->Node);
  // Assigned again after the cancel; otherwise Pool would be empty already and the check after
  // DeletePoolRest would prove nothing.
  ASSERT_FALSE(AssignPoolRest(*pa_, pool, pool->PrimaryCredential));
  ASSERT_FALSE(DeletePoolRest(*pa_, 3, 9));
  EXPECT_FALSE(pa_->Pool);

  // A share of type "mockup" sends nothing.
  peer_->ClearRequests();
  EXPECT_FALSE(MakeShareRest(*pa_, 7, util::ShareReq{71, "mockup", {}}));
  EXPECT_FALSE(DeleteShareRest(*pa_, util::ShareReq{71, "mockup", {}}));
  EXPECT_TRUE(peer_->Requests().empty());

  // A password missing in the store: code 2 before anything is sent.
  auto other = AddPool(4, 10, "ACCT1-NOPW", false);
  EXPECT_EQ(errors::Code(AssignPoolRest(*pa_, other, other->PrimaryCredential)), errors::GRC_SYSTEM_ERROR);
  EXPECT_TRUE(peer_->Requests().empty());
}

// Follows volume 7 from adoption through a mismatch to deletion, with volumes 8, 9 and 10 for an
// unreadable reply, a clone and an unknown pool. Most calls pass skipSync, because this fixture
// sets up no storage-server client.
TEST_F(ProxyRestTest, VolumesAdoptTheFileSpaceIdAndJoinVols) {
  Init();
  AddPool(3, 9, "ACCT1-NODE");
  ASSERT_FALSE(AssignPoolRest(*pa_, pod_->PoolsHM.Load(3).value(), pod_->PoolsHM.Load(3).value()->PrimaryCredential));
  util::VolReq v{7, "v7", "fs", 3, 0, 0, 0};
  // kuvoId 0 is below 1, so the id the peer reports, 1001, is taken over and returned.
  auto fsid = MakeVolumeRest(*pa_, v, 0, 9, false, true);
  ASSERT_TRUE(fsid.ok()) << fsid.error().Message();
  EXPECT_EQ(*fsid, 1001);
  EXPECT_TRUE(pa_->Vols.Contains(7));
  // Known now: 201 with the same id.
  EXPECT_EQ(*MakeVolumeRest(*pa_, v, 1001, 9, false, true), 1001);
  // 55 counts as an id already known, so the peer's 1001 must not replace it: the call fails and
  // names both numbers.
  Error mismatch = MakeVolumeRest(*pa_, v, 55, 9, false, true).error();
  EXPECT_EQ(errors::Code(mismatch), errors::GRC_INTERNAL_ERROR);
  EXPECT_NE(mismatch.Message().find("(acct1) mismatched filespace id 1001 is returned from proxy for volume v7 with fsid 55"),
            std::string::npos);
  // A reply without "kuvo_fsid" reads as 0.
  peer_->Script(Script("POST", "volume", 200, json::object()));
  // 0 is not 55, so a 200 reply without the id is a mismatch and not a success.
  EXPECT_EQ(errors::Code(MakeVolumeRest(*pa_, v, 55, 9, false, true).error()), errors::GRC_INTERNAL_ERROR);
  // Status 200 with a body that is no JSON: code 2, for a reply that cannot be read, rather than
  // code 5, and volume 8 must not join Vols.
  pp::ScriptedReply garbage = Script("POST", "volume", 200);
  garbage.rawBody = "not json";
  peer_->Script(garbage);
  EXPECT_EQ(errors::Code(MakeVolumeRest(*pa_, util::VolReq{8, "v8", "fs", 3}, 0, 9, false, true).error()), errors::GRC_SYSTEM_ERROR);
  EXPECT_FALSE(pa_->Vols.Contains(8));
  // A clone is never synchronised (there is no administrator client here);
  // the clone's snapshot ids travel.
  auto c = MakeVolumeRest(*pa_, util::VolReq{9, "c9", "fs", 3, 12, 34, 1001}, 0, 9, true, false);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Requests have piled up since Init, so the clone's is the last one.
  json body = json::parse(peer_->RequestsOf("POST", "volume").back().body);
  // 34 and 1001 are the last two members of the VolReq above; each has to arrive under its own
  // key.
  EXPECT_EQ(body["snapshot_kuvoid"], 34);
  EXPECT_EQ(body["parent_volume_kuvoid"], 1001);
  // Without skipSync a base volume needs its pool in the pod: code 18.
  EXPECT_EQ(errors::Code(MakeVolumeRest(*pa_, util::VolReq{10, "v10", "fs", 99}, 0, 9, false, false).error()),
            errors::GRC_DEPENDENT_VOL_NOT_FOUND);

  ASSERT_FALSE(DeleteVolumeRest(*pa_, 7));
  EXPECT_FALSE(pa_->Vols.Contains(7));
  // Unknown to the proxy (404): still forgotten.
  pa_->Vols.Store(7, true);
  ASSERT_FALSE(UnassignVolume(*pa_, 7));
  EXPECT_FALSE(pa_->Vols.Contains(7));
}

// Covers four outcomes: a vote, an error status, a 200 reply without a vote, and no reply. The
// stopped peer comes last because it is not started again.
TEST_F(ProxyRestTest, TheCredentialVoteTriple) {
  Init();
  CredUpdateVote v = GetCredUpdateVote(*pa_);
  EXPECT_TRUE(v.vote);
  EXPECT_FALSE(v.commFailure);
  EXPECT_FALSE(v.err);
  // A reply does arrive here, yet an error status still counts as a communication failure, with
  // the same triple as the stopped peer below.
  peer_->Script(Script("GET", "credentialvote", 503, json{{"error", "busy"}}));
  v = GetCredUpdateVote(*pa_);
  EXPECT_FALSE(v.vote);
  EXPECT_TRUE(v.commFailure);
  EXPECT_TRUE(v.err);
  // An array holds no vote, but the exchange itself worked, so err is set and commFailure stays
  // false.
  peer_->Script(Script("GET", "credentialvote", 200, json::array()));
  v = GetCredUpdateVote(*pa_);
  EXPECT_FALSE(v.vote);
  EXPECT_FALSE(v.commFailure);
  EXPECT_TRUE(v.err);
  peer_->Stop();
  v = GetCredUpdateVote(*pa_);
  EXPECT_FALSE(v.vote);
  EXPECT_TRUE(v.commFailure);
  EXPECT_TRUE(v.err);
}

// Shutdown has to return while the peer is still holding back its reply, and has to report success
// even when nobody answers.
TEST_F(ProxyRestTest, ShutdownIsNotAwaited) {
  Init();
  pp::ScriptedReply slow = Script("POST", "shutdown", 200);
  slow.delay = 2s;
  // The scripted request must still reach the peer's model, as the wait for "shutdowns" below
  // depends on that counter.
  slow.passThrough = true;
  peer_->Script(slow);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Shutdown(*pa_));
  // The limit equals the reply's delay: a call that waited for the reply could not finish below 2
  // s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The request is sent from another task, so it may arrive after Shutdown has returned; the count
  // is polled instead of read once.
  EXPECT_TRUE(pod::testing::Eventually([&] { return peer_->Model()["shutdowns"] == 1; }));
  peer_->Stop();
  EXPECT_FALSE(Shutdown(*pa_));  // unreachable: still success
}

// The incoming request has a second query key, a repeated path and a body, none of which may reach
// the proxy.
TEST_F(ProxyRestTest, PathRestForwardsOnlyThePathAndAnswers404BodiesAs200) {
  Init();
  AddPool(3, 9, "ACCT1-NODE");
  ASSERT_FALSE(AssignPoolRest(*pa_, pod_->PoolsHM.Load(3).value(), pod_->PoolsHM.Load(3).value()->PrimaryCredential));
  ASSERT_TRUE(MakeVolumeRest(*pa_, util::VolReq{7, "v7", "fs", 3}, 0, 9, false, true).ok());
  peer_->ClearRequests();
  http::Request in;
  in.method = "GET";
  // The first path value decodes to "dir a/b&c" and is encoded anew as "dir%20a%2Fb%26c": the
  // slash, plain on arrival, leaves as %2F, and the ampersand stays escaped so that it cannot
  // start another parameter.
  in.target = "/api/v1beta/volume/7/path?path=dir%20a/b%26c&other=x&path=second";
  in.body = "a body that must not travel";
  http::Response w;
  PathRest(*pa_, 7, in, w);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(w.Body())["path"], "dir a/b&c");
  auto got = peer_->RequestsOf("GET", "volume/7/path");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "path=dir%20a%2Fb%26c");
  EXPECT_TRUE(got[0].body.empty());

  http::Response missing;
  // in.target still names volume 7. The error about volume 8 shows that the route is built from
  // the argument and not from the incoming target.
  PathRest(*pa_, 8, in, missing);  // the proxy answers 404
  EXPECT_EQ(missing.Status(), 200);
  EXPECT_EQ(json::parse(missing.Body())["error"], "invalid volume id 8");

  in.method = "DELETE";
  peer_->Script(Script("DELETE", "volume/7/path", 500, json{{"error", "busy"}}));
  http::Response failed;
  PathRest(*pa_, 7, in, failed);
  // Only the 404 is turned into 200; with another error status the caller gets a 500 and the text
  // of the translated error instead of the proxy's body.
  EXPECT_EQ(failed.Status(), 500);
  EXPECT_EQ(json::parse(failed.Body())["error"].get<std::string>().rfind("statuscode(proxy) 500", 0), 0u);
}

// The peer holds its reply back for 5 s while the bounds are 300 ms, so the ping has to give up by
// itself. TearDown restores the bounds.
TEST_F(ProxyRestTest, ARoundPastTheShortenedBoundsEnds) {
  Init();
  // Takes effect with the next ping, since the bounds are read when its client is built. Both are
  // shortened, so the test holds for either kind of call.
  ProxyTimes().shortCall = 300ms;
  ProxyTimes().longCall = 300ms;
  pp::ScriptedReply slow = Script("GET", "system", 200);
  slow.delay = 5s;
  slow.count = -1;
  peer_->Script(slow);
  const auto start = std::chrono::steady_clock::now();
  PingResult p = ping(*pa_);
  EXPECT_FALSE(p.good());
  // A status of 200 alone does not mean the ping worked; err tells the two cases apart.
  EXPECT_EQ(p.status, 200);  // no reply
  EXPECT_TRUE(p.err);
  // Far above the 300 ms bound to allow for a slow machine, yet below the 5 s that waiting for the
  // reply would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// "synchronize volume" on the storage-server stand-in over real TLS.
class ProxySyncTest : public ProxyRestTest {
 protected:
  void SetUp() override {
    ProxyRestTest::SetUp();
    ASSERT_TRUE(standin_.Start());
    auto tls = standin_.TLS();
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    auto c = kuvo::NewKuvoAdmc(pod::testing::kAdmin, pod::testing::kAdminPw, "127.0.0.1", standin_.port(), "", false, {},
                               1, *tls);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    pod_->Admc = c->first;
  }
  void SetSync(json body) {
    ASSERT_EQ(standin_.Control(boost::beast::http::verb::put, "/poolmodel/synchronize", body).status, 200u);
  }
  pod::testing::StandinHarness standin_;
};

// Goes through a return code of zero, a non-zero one and a missing one. After either failure
// nothing may be posted to the proxy, which is checked by its list of requests.
TEST_F(ProxySyncTest, TheStorageServerIsAskedFirstAndItsReturnCodeCounts) {
  Init();
  AddPool(3, 9, "ACCT1-NODE");
  ASSERT_FALSE(AssignPoolRest(*pa_, pod_->PoolsHM.Load(3).value(), pod_->PoolsHM.Load(3).value()->PrimaryCredential));
  auto ok = MakeVolumeRest(*pa_, util::VolReq{7, "v7", "fs", 3}, 0, 9, false, false);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The kuvoId argument goes into the command as it is, so a volume without an id yet is asked for
  // with fsid=0.
  EXPECT_EQ(standin_.Received("synchronize volume nodeid=9 fsid=0"), 1);

  SetSync({{"rc", 3}});
  // Drops the POST of volume 7, so that the emptiness checks below speak for volume 8 alone.
  peer_->ClearRequests();
  Error rc = MakeVolumeRest(*pa_, util::VolReq{8, "v8", "fs", 3}, 44, 9, false, false).error();
  EXPECT_EQ(errors::Code(rc), errors::GRC_INTERNAL_ERROR);
  EXPECT_NE(rc.Message().find("Failed to synchronize volume for nodeid 9, fsid 44 with rc 3"), std::string::npos);
  EXPECT_TRUE(peer_->RequestsOf("POST", "volume").empty());

  SetSync({{"noLine", true}});
  // A reply without a return code must count as a failure, not as zero.
  EXPECT_EQ(errors::Code(MakeVolumeRest(*pa_, util::VolReq{8, "v8", "fs", 3}, 44, 9, false, false).error()),
            errors::GRC_INTERNAL_ERROR);
  EXPECT_TRUE(peer_->RequestsOf("POST", "volume").empty());
  // skipSync asks nothing.
  const int asked = standin_.Received("synchronize volume");
  EXPECT_TRUE(MakeVolumeRest(*pa_, util::VolReq{8, "v8", "fs", 3}, 0, 9, false, true).ok());
  EXPECT_EQ(standin_.Received("synchronize volume"), asked);
  // A malformed command is refused by the stand-in.
  auto [res, err] = pod_->Admc->ExecSync(false, "synchronize volume nodeid=x", true, true);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace jorv::controlagent::pod::proxies
