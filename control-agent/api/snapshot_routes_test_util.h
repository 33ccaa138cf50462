// Test fixture of the snapshot, clone and path route tests: the volume
// routes' fixture with a proxy peer that the pod's record names alive and
// pinned, serving the volumes a test hands it. For tests and benches only.
#pragma once

#include "control-agent/api/volume_routes_test_util.h"

#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/http/testing.h"
#include "control-agent/pod/core/pod_timings.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"
#include "control-agent/pod/proxies/proxy_rest.h"
#include "control-agent/pod/proxies/proxy_test_util.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "control-agent/pod/volumes/volume.h"
#include "platform/proxy-peer/peer.h"
#include "security/sec/agent_security.h"

namespace jorv::controlagent::api::testing {

namespace pp = jorv::platform::proxypeer;
namespace ht = jorv::http::testing;

inline constexpr int64_t kProxyId = 41;

class SnapshotRoutesFixture : public VolumeRoutesTest {
 protected:
  void SetUp() override {
    // No proxy round during a test: the peer is set alive by hand.
    savedTimes_ = pod::FixedTimes();
    pod::FixedTimes().ProxyHeartbeat = std::chrono::hours(1);
    pod::proxies::InstallProxyAgentOps();
    VolumeRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Do("POST", "pool/3").status, 200);

    pp::PeerOptions o;
    cert_ = ht::MakeLeaf("proxy", {"127.0.0.1"}, nullptr);
    o.certPem = ht::PEM(cert_.cert.get());
    o.keyPem = ht::KeyPEM(cert_.key.get());
    o.clientCAPems = {ht::PEM(sec::GlobalAgentSecurityConfig()->GetX509Certificate())};
    peer_ = std::make_unique<pp::ProxyPeer>(o);
    ASSERT_FALSE(peer_->Start());
    peer_->SetPodStatus("running");  // as after the heartbeat's first sync-up
  }
  void TearDown() override {
    if (peer_) peer_->Stop();
    VolumeRoutesTest::TearDown();
    pod::FixedTimes() = savedTimes_;
    pod::ProxyAgentOps() = {};
  }

  // The pod's record of the peer, alive and pinned, holding the pool.
  std::shared_ptr<pod::ProxyAgent> Agent() {
    if (auto a = pod_->ProxyAgentsHM.Load(kProxyId)) return *a;
    auto pa = pod::proxies::testing::AgentFor(*pod_, kProxyId, *peer_);
    pa->Status = pod::kProxyAlive;
    pod::proxies::testing::AgentAndPeers::Pin(*pod_, kProxyId, cert_);
    auto pool = *pod_->PoolsHM.Load(3);
    EXPECT_FALSE(pod::proxies::AssignPoolRest(*pa, pool, pool->PrimaryCredential));
    pod_->ProxyAgentsHM.Store(kProxyId, pa);
    return pa;
  }
  // Until assignments land: the volume made the peer's through the
  // records an assignment keeps (the agent's volumes, the volume's agent).
  void Serve(int64_t volId) {
    auto pa = Agent();
    auto v = Vol(volId);
    ASSERT_TRUE(v);
    util::VolReq req{v->ID, v->Name, v->Type, v->PoolId, v->SnapId, 0, 0};
    if (v->IsClone) {
      auto snap = pod_->SnapshotsHM2->TimeoutGet(v->SnapId).value().value();
      req.SnapKuvoID = static_cast<int32_t>(snap->KuvoId);
      req.ParentKuvoID = Vol(snap->ParentID)->KuvoId;
    }
    if (!v->IsClone) peer_->SetNextFsid(v->KuvoId);  // the file space its mount agent finds
    auto fsid = pod::proxies::MakeVolumeRest(*pa, req, v->KuvoId, v->nodeId, v->IsClone, false);
    ASSERT_TRUE(fsid.ok()) << fsid.error().Message();
    v->KuvoId = *fsid;
    v->PAId = pa->ID;
    v->ProxyAgentAddr = pa->Addr;
  }
  std::shared_ptr<pod::Volume> Vol(int64_t id) {
    auto v = pod_->VolumesHM2->TimeoutGet(id);
    return v.ok() && v->has_value() ? **v : nullptr;
  }
  int64_t NewVolume(const std::string& name, bool served = true) {
    auto r = PostVolume({{"name", name}, {"volume_type", "filesystem"}, {"pool_id", 3}});
    EXPECT_EQ(r.status, 200) << r.body;
    const int64_t id = Json::parse(r.body)["id"];
    if (served) Serve(id);
    return id;
  }
  http::ClientResponse Snap(int64_t volId, const std::string& name) {
    return Do("POST", fmt::format("volume/{}/snapshot", volId), Json{{"snapshot_name", name}}.dump());
  }
  // The stand-in's snapshots of a volume: id -> name.
  std::map<int64_t, std::string> ServerSnapshots(int64_t volId) {
    const uint32_t fsid = Vol(volId)->KuvoFsid();
    return standin_.server().state().Read([&](const ss::State& s) {
      std::map<int64_t, std::string> out;
      if (auto it = s.snapshots.byFilespace.find(fsid); it != s.snapshots.byFilespace.end())
        for (const auto& [id, snap] : it->second) out[id] = snap.desc.value_or("");
      return out;
    });
  }
  int64_t Rows(const std::string& table, const std::string& where = "") { return Count(Database(acct_), table, where); }
  size_t Flushes() { return peer_->RequestsOf("POST", "volume/*/flush").size(); }
  void Arm(ss::Fault f) {
    f.verb = jorv::api::VB_AdmCmd;
    f.count = 1;
    standin_.server().faults().Add(std::move(f));
  }

  pod::PodTimings savedTimes_;
  ht::Identity cert_;
  std::unique_ptr<pp::ProxyPeer> peer_;
};

}  // namespace jorv::controlagent::api::testing
