// The node password repairs (RepairNodeCredential, RepairCredentials) of
// started account pods on the private MariaDB against the in-process
// stand-in over real TLS: the new password is in the secret store as in
// progress before the server gets it, and under the node's name after.
#include <gtest/gtest.h>

#include <map>

#include "api/verbs.h"
#include "control-agent/pod/account_pod_test_util.h"
#include "control-agent/pod/pools/node_credential.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_ops.h"
#include "control-agent/pod/volumes/volume_create.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod {
namespace {

namespace http = boost::beast::http;
using testing::ss::AccountKind;
constexpr int64_t kPool = 3;

class CredentialRepairTest : public testing::AccountPodTest {
 protected:
  void SetUp() override {
    AccountPodTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(standin_.Control(http::verb::put, "/poolmodel/pools/P1", {{"id", kPool}}).status, 200u);
  }
  void TearDown() override {
    for (auto& r : registries_)
      for (const auto& p : r->List()) StopAccountPod(*p);
    AccountPodTest::TearDown();
  }

  // Starts the accounts' pods in a new registry (the pods of the one before
  // stopped first), in the order given.
  Pods& StartPods(const std::vector<std::string>& accounts) {
    for (auto& r : registries_)
      for (const auto& p : r->List()) StopAccountPod(*p);
    CommonPod->StartTime = jorv::util::Time::FromUnix(jorv::util::Time::Now().Unix() + 2 * starts_++);
    registries_.push_back(std::make_unique<Pods>(defender_));
    Pods& reg = *registries_.back();
    for (const auto& acct : accounts) {
      const std::string key = "key-" + acct + "-" + std::to_string(starts_);
      EXPECT_FALSE(testing::AddAccountKey(acct, key));
      Error e = reg.AddToGlobalHuxPods(acct, key);
      EXPECT_FALSE(e) << e.Message();
    }
    return reg;
  }
  static std::shared_ptr<Pod> PodOf(Pods& reg, const std::string& acct) { return reg.GetHuxPodByIdentifier(acct).first; }
  static std::shared_ptr<Poolv1> PoolOf(const std::shared_ptr<Pod>& p) {
    auto pool = p ? p->PoolsHM.Load(kPool) : std::nullopt;
    return pool ? *pool : nullptr;
  }
  std::string AddPoolTo(Pod& p) {
    auto added = AddPool(p, kPool);
    EXPECT_TRUE(added.ok() && *added == 200) << (added.ok() ? std::to_string(*added) : added.error().Message());
    auto pool = PoolOf(PodOf(*registries_.back(), p.PUser->Name));
    return pool && pool->PrimaryCredential ? pool->PrimaryCredential->User : "";
  }
  // A replica node of the account in the pool's domain on the stand-in.
  void PlantReplica(const std::string& name, const std::string& primaryNode) {
    standin_.server().state().Write([&](testing::ss::State& s) {
      testing::ss::Account a{name, AccountKind::Node, "partner-pw"};
      a.domain = util::ConvertNodeToDomain(primaryNode);
      a.replMode = "RECEIVE";
      s.accounts.Put(a);
      s.pools.nodes[name].replicationPrimaryServer = "PARTNERSRV";
    });
  }

  // What the server and the store hold for a node.
  struct Held {
    std::string server, stored, inProgress;
    uint64_t signOns = 0;
  };
  Held HeldFor(const std::string& node) {
    Held h;
    standin_.server().state().Read([&](const testing::ss::State& s) {
      if (const auto* a = s.accounts.Find(AccountKind::Node, node)) {
        h.server = a->password;
        h.signOns = a->signOns;
      }
    });
    StoredCredential c = GetNodeCredential(node);
    h.stored = c.password;
    auto store = sec::GlobalAgentCommonConfig();
    const std::string tmp = InProgressCredentialName(node);
    if (store->Exists(tmp, sec::NodeCredType)) {
      StoredCredential t = GetNodeCredential(tmp);
      EXPECT_FALSE(t.err) << "the in-progress entry has its set time";
      h.inProgress = t.password;
    }
    return h;
  }
  // The server refuses the next administrator command starting with these
  // words, changing nothing.
  void Refuse(const std::string& command) {
    testing::ss::Fault f;
    f.verb = api::VB_AdmCmd;
    f.command = command;
    f.result = 15;
    f.count = 1;
    standin_.server().faults().Add(std::move(f));
  }

  int starts_ = 0;
  std::vector<std::unique_ptr<Pods>> registries_;
};

TEST_F(CredentialRepairTest, ANodePasswordIsInProgressUntilTheServerHasIt) {
  const std::string acct = Account("one");
  auto pod = PodOf(StartPods({acct}), acct);
  ASSERT_TRUE(pod);
  const std::string node = AddPoolTo(*pod);
  ASSERT_FALSE(node.empty());
  const Held before = HeldFor(node);
  ASSERT_EQ(before.server, before.stored);
  ASSERT_TRUE(before.inProgress.empty());

  // Refused: the server and the name keep the old password; the new one
  // stays in progress.
  Refuse("UPDATE NODE " + node);
  EXPECT_TRUE(RepairNodeCredential(*pod, node));
  const Held refused = HeldFor(node);
  EXPECT_EQ(refused.server, before.server);
  EXPECT_EQ(refused.stored, before.stored);
  EXPECT_EQ(refused.inProgress.size(), 64u);
  EXPECT_NE(refused.inProgress, before.stored);
  EXPECT_EQ(testing::CountLogged(logFile_, refused.inProgress), 0) << "no password in the log";

  // The next repair completes: one password everywhere, nothing in progress.
  ASSERT_FALSE(RepairNodeCredential(*pod, node));
  const Held done = HeldFor(node);
  EXPECT_EQ(done.server, done.stored);
  EXPECT_NE(done.stored, before.stored);
  EXPECT_NE(done.stored, refused.inProgress);
  EXPECT_TRUE(done.inProgress.empty());
}

TEST_F(CredentialRepairTest, RepairSkipsActiveNodesStopsAPoolAtARefusalAndCompletesNextTime) {
  const std::string a = Account("a"), b = Account("b");
  {
    Pods& first = StartPods({a, b});
    ASSERT_FALSE(AddPoolTo(*PodOf(first, a)).empty());
  }
  const std::string nodeB = AddPoolTo(*PodOf(*registries_.back(), b));
  ASSERT_FALSE(nodeB.empty());
  const std::string replica = "JORV." + b + ".3.PARTNERHASH";
  PlantReplica(replica, nodeB);
  Pods& pods = StartPods({a, b});
  auto podA = PodOf(pods, a), podB = PodOf(pods, b);
  ASSERT_TRUE(podA && podB);
  ASSERT_EQ(PoolOf(podB)->Credentials.Size(), 2u);
  const std::string nodeA = PoolOf(podA)->PrimaryCredential->User;
  // A's node signs on to make a file space and keeps its session open.
  {
    auto [v, err] = CreateVol(*podA, nullptr, "va", kPool, 0, "filesystem");
    ASSERT_FALSE(err) << err.Message();
  }
  std::map<std::string, Held> before;
  for (const auto& n : {nodeA, nodeB, replica}) before[n] = HeldFor(n);
  ASSERT_TRUE(before[replica].stored.empty()) << "a replica's password is its partner's until a repair";

  // The session query failing ends the repair before any change.
  Refuse("SELECT CLIENT_NAME FROM SESSIONS");
  EXPECT_TRUE(RepairCredentials(pods.List()));
  EXPECT_TRUE(Logged("Failed to look up sessions"));
  for (const auto& n : {nodeA, nodeB, replica}) {
    EXPECT_EQ(HeldFor(n).server, before[n].server) << n;
    EXPECT_TRUE(HeldFor(n).inProgress.empty()) << n;
  }

  // The replica's change is refused: that pool's repair ends there, the
  // replica's new password stays in progress.
  Refuse("UPDATE NODE " + replica);
  EXPECT_FALSE(RepairCredentials(pods.List()));
  EXPECT_TRUE(Logged("Node has active session with server, skipping update"));
  EXPECT_TRUE(Logged("Failed to update password on server"));
  const Held activeA = HeldFor(nodeA);
  EXPECT_EQ(activeA.server, before[nodeA].server) << "a node with a session keeps its password";
  EXPECT_EQ(activeA.stored, before[nodeA].stored);
  const Held refused = HeldFor(replica);
  EXPECT_EQ(refused.server, before[replica].server);
  EXPECT_EQ(refused.stored, before[replica].stored);
  EXPECT_EQ(refused.inProgress.size(), 64u);
  const Held other = HeldFor(nodeB);  // before the replica, or skipped after it
  EXPECT_EQ(other.server, other.stored);
  EXPECT_TRUE(other.inProgress.empty());

  // The next repair completes the pool.
  EXPECT_FALSE(RepairCredentials(pods.List()));
  for (const auto& n : {nodeB, replica}) {
    const Held h = HeldFor(n);
    EXPECT_EQ(h.server, h.stored) << n;
    EXPECT_NE(h.stored, before[n].stored) << n;
    EXPECT_TRUE(h.inProgress.empty()) << n;
  }
  EXPECT_EQ(HeldFor(nodeA).server, before[nodeA].server);
  // B's node client signs on with the new password.
  const uint64_t signOns = HeldFor(nodeB).signOns;
  {
    auto [v, err] = CreateVol(*podB, nullptr, "vb", kPool, 0, "filesystem");
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_GT(HeldFor(nodeB).signOns, signOns);
}

// A change stopped between the store and the server: at the next start the
// in-progress password becomes the node's, whichever of the two the server
// took, and the node signs on with it.
TEST_F(CredentialRepairTest, AStartCompletesAnInterruptedChangeWhicheverPasswordTheServerHas) {
  const std::string acct = Account("pend");
  const std::string node = AddPoolTo(*PodOf(StartPods({acct}), acct));
  ASSERT_FALSE(node.empty());
  const std::string old = HeldFor(node).stored;
  for (const bool serverTookIt : {false, true}) {
    SCOPED_TRACE(serverTookIt);
    const std::string pending = serverTookIt ? "pending-Pw-taken-1" : "pending-Pw-not-taken-2";
    ASSERT_FALSE(ProtectNodeCredential(InProgressCredentialName(node), pending, jorv::util::Time::Now()));
    if (serverTookIt)
      standin_.server().state().Write([&](testing::ss::State& st) {
        if (auto* a = st.accounts.Find(AccountKind::Node, node)) a->password = pending;
      });
    auto pod = PodOf(StartPods({acct}), acct);
    ASSERT_TRUE(pod && PoolOf(pod));
    const Held h = HeldFor(node);
    EXPECT_EQ(h.server, pending);
    EXPECT_EQ(h.stored, pending);
    EXPECT_TRUE(h.inProgress.empty());
    EXPECT_NE(h.stored, old);
    EXPECT_EQ(testing::CountLogged(logFile_, pending), 0) << "no password in the log";
    const uint64_t signOns = h.signOns;
    auto [v, err] = CreateVol(*pod, nullptr, serverTookIt ? "v2" : "v1", kPool, 0, "filesystem");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_GT(HeldFor(node).signOns, signOns);
  }
  // Without an entry in progress a start changes nothing.
  const std::string kept = HeldFor(node).server;
  ASSERT_TRUE(PodOf(StartPods({acct}), acct));
  EXPECT_EQ(HeldFor(node).server, kept);
  EXPECT_EQ(HeldFor(node).stored, kept);
}

}  // namespace
}  // namespace jorv::controlagent::pod
