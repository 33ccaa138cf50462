// Pools against the in-process stand-in over real TLS: discovery, figures,
// adding, staging, replica takeover and the route operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/testing_tls.h"
#include "common/logs/logtest.h"
#include "common/logs/tracer.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/kuvo_nodec.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/pools/node_credential.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_discovery.h"
#include "control-agent/pod/pools/pool_ops.h"
#include "control-agent/util/names.h"
#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/standin_test_fixture.h"
#include "security/sec/agent_security.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod {
namespace {

namespace ss = jorv::platform::storageserver;
using namespace std::chrono_literals;

constexpr const char* kAdmin = "VARNEL-JORV-ADMIN";
constexpr const char* kAdminPw = "adm-Pw_1";
constexpr const char* kAccount = "acct1";
constexpr const char* kGuid = "server-guid-1";
constexpr const char* kHost = "host1.example";

// Runs pods against an in-process server and looks at both ends. The helpers plant pools, read
// accounts and contacts out of the server's state, arm a fault for one command and cut a test's
// own part out of the command log, so a test can check a reply together with the commands behind
// it.
class PoolTest : public ss::StandinTest {
 protected:
  ss::ServerOptions Options() override {
    ss::ServerOptions o;
    // Administrator and node clients both dial nodePort(), so one port has to serve both kinds of
    // session.
    o.onePort = true;
    return o;
  }
  void SetUp() override {
    ss::StandinTest::SetUp();
    server_->state().Write([](ss::State& s) { s.accounts.Put({kAdmin, ss::AccountKind::Admin, kAdminPw}); });
    auto tls = api::testing::TrustingTLS(server_->identity().trustPem, "");
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    tls_ = *tls;
    // The agent's identity trusts the stand-in: node clients use it.
    std::filesystem::create_directories(secDir_.path() + "/CAs");
    // The certificate has to be on disk before the security configuration is made from this
    // directory. The stream is a temporary, so it is flushed and closed at the end of this
    // statement.
    std::ofstream(secDir_.path() + "/CAs/standin.pem") << server_->identity().trustPem;
    auto id = sec::NewAgentSecurityConfig(secDir_.path(), "", {"127.0.0.1"}, false);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    (*id)->Globalize();
    store_ = sec::NewAgentCommonConfiguration();
    // GetNodeCredential takes no store argument, so this store has to be the process-wide one. The
    // fixture keeps a pointer to it so that a test can remove an entry behind the pod's back.
    store_->Encrypt().Bind(storeDir_.path(), "api").Globalize();
    auto key = std::make_shared<sec::APIKey>();
    key->Identifier = kAccount;
    key->Key = "key-1";
    key->Secret = "secret-1";
    // This host name is what a node's contact on the server is expected to show after an add.
    key->Hostname = kHost;
    ASSERT_FALSE(store_->Add("key-1", key, sec::APIKeyType));
    pod_ = NewPod();
  }

  // Each call gives a pod with its own registry on the same server and secret store. A second pod
  // with the same account therefore plays a restart, and one with another account plays a second
  // agent.
  std::shared_ptr<Pod> NewPod(std::string account = kAccount) {
    auto p = pod::NewPod(std::move(account));
    EXPECT_TRUE(p.ok());
    auto pod = *p;
    pod->PUser->SetAPIKey("key-1");
    // The GUID goes into generated node names; NodeName uses the same constant, or the names it
    // expects would not match the pod's.
    pod->KuvoS.ServerGUID = kGuid;
    pod->KuvoS.ServerAddr = "127.0.0.1";
    pod->KuvoS.ServerPort = server_->nodePort();
    auto c = kuvo::NewKuvoAdmc(kAdmin, kAdminPw, "127.0.0.1", server_->nodePort(), "", false, {}, 1, tls_);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) pod->Admc = c->first;
    return pod;
  }

  void PutPool(ss::StgPoolRow p) {
    server_->state().Write([&](ss::State& s) { s.pools.PutPool(std::move(p)); });
  }

  // The name is made from the account, the pool id and the server GUID. The pool's own name is not
  // part of it, so a renamed pool keeps its node.
  std::string NodeName(int64_t poolId, const std::string& account = kAccount) {
    auto n = util::GenerateNodeName(account, poolId, kGuid);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : "";
  }

  std::optional<ss::Account> Node(const std::string& name) {
    return server_->state().Read([&](const ss::State& s) -> std::optional<ss::Account> {
      if (auto* a = s.accounts.Find(ss::AccountKind::Node, name)) return *a;
      return std::nullopt;
    });
  }
  std::string Contact(const std::string& name) {
    return server_->state().Read([&](const ss::State& s) {
      auto it = s.pools.nodes.find(name);
      return it == s.pools.nodes.end() ? std::string("<none>") : it->second.contact;
    });
  }

  // The commands the stand-in received since mark (the log is the process's).
  size_t Mark() { return ss::DefaultAdminEngine().CommandLog().size(); }
  std::vector<std::string> CommandsSince(size_t mark) {
    auto log = ss::DefaultAdminEngine().CommandLog();
    std::vector<std::string> out;
    // Entries before mark belong to earlier steps or to other tests of the process.
    for (size_t i = mark; i < log.size(); ++i) out.push_back(log[i].text);
    return out;
  }

  // The next administrator command that begins with lead is answered with result. The count of 1
  // uses the fault up, so a later try of the same command gets through.
  void CommandFault(const std::string& lead, int64_t result) {
    ss::Fault f;
    f.verb = api::VB_AdmCmd;
    f.command = lead;
    f.result = result;
    f.count = 1;
    server_->faults().Add(std::move(f));
  }

  // Gives the registry's own record and not a copy as ListPools does, so tests can compare
  // identity and see live state. An unknown id gives null.
  std::shared_ptr<Poolv1> Registered(int64_t id) {
    auto p = pod_->PoolsHM.Load(id);
    return p ? *p : nullptr;
  }

  logs::testing::TempDir secDir_, storeDir_;
  std::shared_ptr<sec::AgentCommonConfig> store_;
  sec::SSLCtxPtr tls_;
  std::shared_ptr<Pod> pod_;
};

// With position 0, rfind looks for p at the start only and does not search the rest.
bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// 12.349 becomes 12.34 without rounding up, and -1.234 becomes -1.24 because the cut goes towards
// minus infinity. 0.29 is the case for working on the text: in binary 0.29 * 100 falls just below
// 29, so a floor of that product would give 0.28.
TEST(PoolFigures, PercentIsCutOnItsDecimalText) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {{"12.349", 12.34}, {"99.999", 99.99}, {"0.29", 0.29}, {"100", 100}, {"7.5", 7.5},
               {"0", 0},          {"-1.234", -1.24}, {"1e1", 10}};
  for (const auto& c : cases) {
    auto v = CutPercent(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_DOUBLE_EQ(*v, c.want) << c.text;
  }
  // A decimal comma and an empty text are errors; they must not pass as 12 or 0.
  EXPECT_FALSE(CutPercent("12,5").ok());
  EXPECT_FALSE(CutPercent("").ok());
}

// Free space is the capacity less the used percentage: below 1000 MB is CRITICAL, below 10000 MB
// is WARNING, and the rest is NORMAL. So 20000 at 50 percent leaves 10000 and is NORMAL, 20000 at
// 95 percent leaves 1000 and is WARNING, and a full pool is CRITICAL however large it is.
TEST(PoolFigures, StatusFromFreeSpace) {
  struct Case {
    uint64_t cap;
    double pct;
    const char* want;
  } cases[] = {{999, 0, "CRITICAL"},   {1000, 0, "WARNING"},  {9999, 0, "WARNING"},  {10000, 0, "NORMAL"},
               {20000, 50, "NORMAL"},  {20000, 95, "WARNING"}, {1000000, 100, "CRITICAL"}};
  for (const auto& c : cases) EXPECT_EQ(PoolStatusFor(c.cap, c.pct), c.want) << c.cap << " " << c.pct;
}

// For POOL1 the first line is skipped because the match starts at its first character, and the
// second because the name goes on with a "0", so the third gives 3. POOL5 ends directly at "(" and
// gives 55. POOL9 is in no line and gives 0 without an error, while a non-number (POOL2) and a
// missing ")" (POOL4) are code 25.
TEST(PoolShowSSP, IdOfTheFirstLineNamingThePool) {
  const std::vector<std::string> lines = {"Pool POOL1", "  Pool POOL10 (10) type DIRECTORY",
                                          "  Pool POOL1 (3) type DIRECTORY", "  Pool POOL2 (x) type DIRECTORY",
                                          "  Pool POOL4 (", "  Pool POOL5(55)"};
  struct Case {
    const char* name;
    int64_t id;
    bool code25;
  } cases[] = {{"POOL1", 3, false}, {"POOL10", 10, false}, {"POOL9", 0, false},
               {"POOL2", 0, true},  {"POOL4", 0, true},    {"POOL5", 55, false}};
  for (const auto& c : cases) {
    auto id = findPoolIDFromShowSSP(c.name, lines);
    if (c.code25) {
      ASSERT_FALSE(id.ok()) << c.name;
      EXPECT_EQ(errors::Code(id.error()), 25) << c.name;
    } else {
      ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().Message();
      EXPECT_EQ(*id, c.id) << c.name;
    }
  }
}

TEST_F(PoolTest, ListShowsDirectoryPoolsWithTheirFigures) {
  auto none = ListPools(*pod_);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(GetPools(*pod_).empty());
  // A refresh has just run, but with no pool to stamp there is still no refresh time.
  EXPECT_TRUE(GetLastestRefresh(*pod_).IsZero());

  struct Case {
    const char* name;
    const char* pct;
    const char* cap;
    const char* yes;
    const char* no;
    double wantPct;
    const char* wantStatus;
  } cases[] = {
      {"P1", "12.349", "100000", "YES", "no", 12.34, "NORMAL"},
      {"P2", "99.999", "10000000", "Yes", "No", 99.99, "WARNING"},  // cut to 99.99: 1000 MB free
      {"P3", "0.29", "1000", "yes", "NO", 0.29, "CRITICAL"},         // 997.1 MB free
      {"P4", "0.0", "1000", "TRUE", "false", 0, "WARNING"},
      {"P5", "0.0", "10000", "1", "0", 0, "NORMAL"},
      {"P6", "0.0", "999", "T", "F", 0, "CRITICAL"},
  };
  // Ids follow the order of the cases, so P2 is id 2, which the registry check after its removal
  // relies on. The later P7 takes 7, which is still free.
  int64_t id = 1;
  for (const auto& c : cases)
    PutPool(ss::NewStgPoolRow(c.name, id++, {{"PCT_UTILIZED", c.pct}, {"EST_CAPACITY_MB", c.cap}, {"COMPRESSED", c.yes},
                                   {"DEDUPLICATE", c.no}, {"ENCRYPTED", c.yes}, {"DEDUP_SPACE_SAVED_MB", "1,024"},
                                   {"COMP_SPACE_SAVED_MB", "2"}, {"SPACE_SAVED_MB", "3"}, {"PCT_ENCRYPTED", "45%"}}));
  // Discovery takes DIRECTORY pools only, so this one must not show up in the list.
  PutPool(ss::NewStgPoolRow("FILEPOOL", 20, {{"STG_TYPE", "FILE"}}));

  auto list = ListPools(*pod_);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), std::size(cases));
  std::map<std::string, std::shared_ptr<Poolv1>> byName;
  for (auto& p : *list) byName[p->Name] = p;
  EXPECT_FALSE(byName.count("FILEPOOL"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(byName.count(c.name));
    const Poolv1& p = *byName[c.name];
    EXPECT_DOUBLE_EQ(p.PctUtil, c.wantPct);
    EXPECT_EQ(p.Status, c.wantStatus);
    EXPECT_TRUE(p.IsCompress);
    EXPECT_FALSE(p.IsDedup);
    EXPECT_TRUE(p.IsEncrypt);
    // The server reports savings in megabytes with thousands separators and the pool holds bytes,
    // so "1,024" becomes 1024 * 1048576. The "45%" further down loses its sign and reads 45.
    EXPECT_EQ(p.DedupSaving, 1024 * 1048576LL);
    EXPECT_EQ(p.TotalSpaceSaving, 3 * 1048576LL);
    EXPECT_EQ(p.PctEncrypted, 45);
  }
  // Pins the reply's key count and spellings. A pool that nobody has added still carries
  // node_credential, with an empty node name.
  nlohmann::ordered_json j = *byName["P1"];
  EXPECT_EQ(j.size(), 18u);
  EXPECT_EQ(j["pool_id"], 1);
  EXPECT_EQ(j["is_encrption"], true);
  EXPECT_EQ(j["node_credential"], nlohmann::ordered_json({{"kuvo_pool_node", ""}}));
  EXPECT_TRUE(PoolExists(*pod_, "P1"));
  // Pool names are compared with their case.
  EXPECT_FALSE(PoolExists(*pod_, "p1"));

  // A pool the server no longer reports leaves the list, not the registry.
  server_->state().Write([](ss::State& s) { s.pools.RemovePool("P2"); });
  // P2 keeps the stamp of the earlier refresh, which lies before the time this call starts from,
  // so ListPools leaves it out.
  auto after = ListPools(*pod_);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->size(), std::size(cases) - 1);
  for (auto& p : *after) EXPECT_NE(p->Name, "P2");
  EXPECT_TRUE(Registered(2));

  // A value that does not parse ends the refresh.
  PutPool(ss::NewStgPoolRow("P7", 7, {{"COMPRESSED", "maybe"}}));
  EXPECT_FALSE(ListPools(*pod_).ok());
}

TEST_F(PoolTest, ConcurrentRefreshesListEveryPool) {
  for (int i = 1; i <= 4; ++i) PutPool(ss::NewStgPoolRow("CP" + std::to_string(i), i));
  std::vector<std::future<size_t>> runs;
  for (int t = 0; t < 6; ++t)
    runs.push_back(std::async(std::launch::async, [&] {
      // Keeps the shortest list this thread saw, with a failed refresh counting as 0. Six threads
      // run five refreshes each, so a single pool missing from one of the 30 lists fails the test.
      size_t least = SIZE_MAX;
      for (int k = 0; k < 5; ++k) {
        auto l = ListPools(*pod_);
        least = std::min(least, l.ok() ? l->size() : 0);
      }
      return least;
    }));
  for (auto& r : runs) EXPECT_EQ(r.get(), 4u);
  // Refreshes that meet a new pool at the same time must still end with one record for its id.
  EXPECT_EQ(pod_->PoolsHM.Size(), 4u);
}

TEST_F(PoolTest, RenamedPoolKeepsItsRecord) {
  PutPool(ss::NewStgPoolRow("OLDNAME", 5));
  ASSERT_TRUE(ListPools(*pod_).ok());
  auto before = Registered(5);
  ASSERT_TRUE(before);
  ASSERT_EQ(AddPool(*pod_, 5).value(), 200);
  // Only the name changes on the server. The id stays 5, and the registry is keyed by id.
  server_->state().Write([](ss::State& s) { s.pools.FindPool("OLDNAME")->name = "NEWNAME"; });
  auto list = ListPools(*pod_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->Name, "NEWNAME");
  // Compares pointers: the record has to be rewritten in place, because the credential made by
  // AddPool hangs on it.
  EXPECT_EQ(Registered(5), before);
  EXPECT_EQ(before->PrimaryCredential->User, NodeName(5));
  EXPECT_TRUE(before->IsPrimaryValid());
}

TEST_F(PoolTest, StgdirsAreReadFreshAndUnknownPoolsNotFound) {
  auto p = ss::NewStgPoolRow("DP", 9);
  p.dirs.push_back({"/data/d1", "READWRITE", "1,234", "10,000", "", ""});
  p.dirs.push_back({"/data/d2", "READONLY", "5", "6", "ext4", "/abs/d2"});
  PutPool(p);
  ASSERT_TRUE(ListPools(*pod_).ok());
  auto dirs = ListPoolDirs(*pod_, 9);
  ASSERT_TRUE(dirs.ok()) << dirs.error().Message();
  ASSERT_EQ(dirs->size(), 2u);
  // The separators are dropped and an "M" is added, so "1,234" becomes "1234M".
  EXPECT_EQ((*dirs)[0].FreeCap, "1234M");
  EXPECT_EQ((*dirs)[0].TotalCap, "10000M");
  EXPECT_EQ((*dirs)[0].Filesystem, "");
  EXPECT_EQ((*dirs)[1].Filesystem, "ext4");
  EXPECT_EQ((*dirs)[1].AbsolutePath, "/abs/d2");
  EXPECT_EQ(Registered(9)->NumAssignedDir, 2);

  // The directory disappears on the server after the first read, so the next read has to replace
  // the old list and not add to it.
  server_->state().Write([](ss::State& s) { s.pools.FindPool("DP")->dirs.pop_back(); });
  dirs = ListPoolDirs(*pod_, 9);
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(dirs->size(), 1u);

  auto missing = ListPoolDirs(*pod_, 99);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(errors::TranslateCodeToHTTPStatus(missing.error()), 404);
  EXPECT_EQ(missing.error().Message(), "Pool 99 not found");
  // A null pool is answered with an error and is not dereferenced.
  EXPECT_EQ(RefreshPoolForStgdirs(*pod_, nullptr).Message(), "invalid pool pointer (nil)");
}

TEST_F(PoolTest, AddingRegistersTheNodeOnce) {
  PutPool(ss::NewStgPoolRow("AP", 4));
  PutPool(ss::NewStgPoolRow("BP", 6));
  ASSERT_TRUE(ListPools(*pod_).ok());
  // Taken after the listing, so the first command in the slice is the first one AddPool sends.
  const size_t mark = Mark();
  auto st = AddPool(*pod_, 4);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*st, 200);

  const std::string node = NodeName(4);
  const std::string domain = util::ConvertNodeToDomain(node);
  auto acct = Node(node);
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->domain, domain);
  EXPECT_EQ(Contact(node), kHost);
  auto stored = GetNodeCredential(node);
  ASSERT_FALSE(stored.err) << stored.err.Message();
  EXPECT_EQ(stored.password.size(), 64u);
  // The store and the server must hold the same generated password, or the node could not sign on
  // later.
  EXPECT_EQ(stored.password, acct->password);
  // The domain's copy group is what ties the node to its pool: its destination has to be the
  // pool's name.
  auto dest = server_->state().Read([&](const ss::State& s) {
    for (const auto& r : s.copyGroups.rows)
      if (r.domain == domain) return r.destination;
    return std::string();
  });
  EXPECT_EQ(dest, "AP");
  auto pool = Registered(4);
  EXPECT_TRUE(pool->IsPrimaryValid());
  // The credential takes the server's node id as its ID, and the same number is its key in
  // Credentials.
  EXPECT_EQ(pool->PrimaryCredential->ID, static_cast<int32_t>(acct->nodeId));
  EXPECT_TRUE(pool->Credentials.Contains(pool->PrimaryCredential->ID));
  ASSERT_TRUE(pool->PrimaryCredential->nodeC);
  // A command through the node client shows that a session with the new password works, beyond the
  // client object being there.
  auto fs = pool->PrimaryCredential->nodeC->ExecSync("makefs", std::string("vol1"));
  EXPECT_FALSE(fs.Err) << fs.Err.Message();
  auto cmds = CommandsSince(mark);
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_TRUE(StartsWith(cmds[0], "define jorvdomain " + domain + " destpool=AP"));

  // Again: already added (201), nothing sent.
  const size_t again = Mark();
  st = AddPool(*pod_, 4);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, 201);
  EXPECT_TRUE(CommandsSince(again).empty());

  // A second pool of the pod is refused.
  st = AddPool(*pod_, 6);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "only one pool is supported in this revision");
  EXPECT_EQ(errors::TranslateCodeToHTTPStatus(st.error()), 500);
  EXPECT_FALSE(AddPool(*pod_, 77).ok());
}

TEST_F(PoolTest, TwoAddsAtOnceGiveOneEach) {
  PutPool(ss::NewStgPoolRow("TP", 8));
  ASSERT_TRUE(ListPools(*pod_).ok());
  auto a = std::async(std::launch::async, [&] { return AddPool(*pod_, 8); });
  auto b = std::async(std::launch::async, [&] { return AddPool(*pod_, 8); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  // Which of the two wins is open, so the statuses are compared as an unordered pair. The loser
  // gets 201 whether it finds the add still running or already done.
  std::multiset<int> got{*ra, *rb};
  EXPECT_EQ(got, (std::multiset<int>{200, 201}));
  EXPECT_TRUE(Node(NodeName(8)));
}

TEST_F(PoolTest, RefusedRegistrationIsRolledBack) {
  PutPool(ss::NewStgPoolRow("RP", 3));
  ASSERT_TRUE(ListPools(*pod_).ok());
  // The domain is defined before the registration is refused, so there is something to roll back.
  CommandFault("REGISTER NODE", 4);
  const size_t mark = Mark();
  auto st = AddPool(*pod_, 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(errors::Code(st.error()), 24);
  const std::string node = NodeName(3);
  const std::string domain = util::ConvertNodeToDomain(node);
  auto cmds = CommandsSince(mark);
  // Two commands forward and two back. The node goes before the domain, because a domain that
  // still holds a node cannot be deleted. REMOVE NODE is sent even though the refused registration
  // left no node.
  ASSERT_EQ(cmds.size(), 4u) << fmt::format("{}", fmt::join(cmds, " | "));
  EXPECT_TRUE(StartsWith(cmds[0], "define jorvdomain"));
  EXPECT_TRUE(StartsWith(cmds[1], "REGISTER NODE"));
  EXPECT_TRUE(StartsWith(cmds[2], "REMOVE NODE " + node));
  EXPECT_TRUE(StartsWith(cmds[3], "delete domain " + domain));
  auto pool = Registered(3);
  // The credential has to return to its blank state, or the pool would look added or half added.
  EXPECT_EQ(pool->PrimaryCredential->User, "");
  EXPECT_EQ(pool->PrimaryCredential->ID, 0);
  EXPECT_EQ(pool->PrimaryCredential->isDone.load(), 0);
  EXPECT_FALSE(Node(node));
  EXPECT_EQ(server_->state().Read([&](const ss::State& s) { return s.pools.domains.count(domain); }), 0u);
  // The in-progress key is gone: a retry runs.
  auto retry = AddPool(*pod_, 3);
  ASSERT_TRUE(retry.ok()) << retry.error().Message();
  EXPECT_EQ(*retry, 200);
}

TEST_F(PoolTest, NamesThatCannotBeOursAreRefused) {
  // An identifier with a "." would make a node of five parts.
  auto dotted = NewPod("acct.x");
  PutPool(ss::NewStgPoolRow("NP", 2));
  ASSERT_TRUE(ListPools(*dotted).ok());
  size_t mark = Mark();
  auto st = AddPool(*dotted, 2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(errors::Code(st.error()), 5);
  // The name is checked before the first command, so nothing needs to be undone.
  EXPECT_TRUE(CommandsSince(mark).empty());

  // A node of that name exists already (another account's): it is left alone.
  ASSERT_TRUE(ListPools(*pod_).ok());
  const std::string node = NodeName(2);
  const std::string domain = util::ConvertNodeToDomain(node);
  // The domain and the account go straight into the server's state, so they leave no trace in the
  // command log and the pod has no record of them.
  server_->state().Write([&](ss::State& s) {
    s.pools.domains[domain] = {};
    ss::Account a{node, ss::AccountKind::Node, "their-pw"};
    a.domain = domain;
    s.accounts.Put(a);
  });
  mark = Mark();
  st = AddPool(*pod_, 2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(errors::Code(st.error()), 5);
  EXPECT_EQ(st.error().Message(), "node " + node + " already exists on the server");
  // A rollback may undo only what its own add created. Removing the node or the domain here would
  // destroy something that belongs to another account.
  for (const auto& c : CommandsSince(mark)) {
    EXPECT_FALSE(StartsWith(c, "REMOVE NODE")) << c;
    EXPECT_FALSE(StartsWith(c, "delete domain")) << c;
  }
  ASSERT_TRUE(Node(node));
  EXPECT_EQ(Node(node)->password, "their-pw");
}

TEST_F(PoolTest, UnstageStageAndHardReset) {
  PutPool(ss::NewStgPoolRow("UP", 11));
  ASSERT_TRUE(ListPools(*pod_).ok());
  ASSERT_EQ(AddPool(*pod_, 11).value(), 200);
  const std::string node = NodeName(11);

  ASSERT_FALSE(DeletePool(*pod_, 11, false));
  // The mark lives on the server as a suffix of the contact, which is how a pod started later
  // learns that the pool is unstaged.
  EXPECT_EQ(Contact(node), std::string(kHost) + ";unstaged");
  auto pool = Registered(11);
  EXPECT_TRUE(pool->IsUnstaged());
  EXPECT_FALSE(pool->RChainLockAndVerify(nullptr));

  // The primary no longer counts as valid, so DeletePool takes its last branch and puts the
  // unstaged value 1 into the message.
  Error again = DeletePool(*pod_, 11, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(errors::TranslateCodeToHTTPStatus(again), 400);
  EXPECT_EQ(again.Message(), "Pool 11 cannot be deleted: unstaged 1");

  const size_t mark = Mark();
  ASSERT_EQ(AddPool(*pod_, 11).value(), 200);
  auto cmds = CommandsSince(mark);
  // Adding an unstaged pool stages it again: the contact is read and written back without the
  // suffix. No domain or node is made a second time.
  ASSERT_EQ(cmds.size(), 2u) << fmt::format("{}", fmt::join(cmds, " | "));
  EXPECT_TRUE(StartsWith(cmds[0], "SELECT CONTACT FROM NODES WHERE NODE_ID=")) << cmds[0];
  // The log masks the fourth word of UPDATE NODE, the contact too.
  EXPECT_TRUE(StartsWith(cmds[1], "UPDATE NODE " + node + " ")) << cmds[1];
  EXPECT_EQ(Contact(node), kHost);
  EXPECT_FALSE(pool->IsUnstaged());

  // DeletePool passes 1 to unstage; 2 is refused with code 5.
  Error bad = pool->StageUnstagePool(2);
  EXPECT_EQ(errors::Code(bad), 5);
  EXPECT_EQ(bad.Message(), "unsupported stage value 2");

  // The hard reset is only queued. The test takes the job off the channel itself, and the primary
  // is still valid afterwards.
  ASSERT_FALSE(DeletePool(*pod_, 11, true));
  std::shared_ptr<resourceWrite> job;
  ASSERT_EQ(pod_->RWCh.TryPop(job), sync::QueueStatus::Ok);
  EXPECT_EQ(job->kind, 1);
  EXPECT_EQ(job->action, 1);
  // any_cast needs the exact stored type, so the job must hold a shared_ptr to agentResource; one
  // to Poolv1 would make the cast throw.
  EXPECT_EQ(std::any_cast<std::shared_ptr<agentResource>>(job->resource), pool);
  EXPECT_EQ(std::any_cast<std::shared_ptr<agentResource>>(job->resource)->ResourceName(), "UP");
  EXPECT_TRUE(pool->IsPrimaryValid());
  EXPECT_TRUE(QueryFlagOn("y") && QueryFlagOn("yes") && !QueryFlagOn("Y") && !QueryFlagOn(""));
}

TEST_F(PoolTest, RestartLoadsAddedUnstagedAndReplicaNodes) {
  PutPool(ss::NewStgPoolRow("LA", 21));
  PutPool(ss::NewStgPoolRow("LB", 22));
  PutPool(ss::NewStgPoolRow("LK", 23));
  // Pod one adds LA; pod two (another account) adds LB and unstages it.
  ASSERT_TRUE(ListPools(*pod_).ok());
  ASSERT_EQ(AddPool(*pod_, 21).value(), 200);
  auto other = NewPod("acct2");
  ASSERT_TRUE(ListPools(*other).ok());
  ASSERT_EQ(AddPool(*other, 22).value(), 200);
  ASSERT_FALSE(DeletePool(*other, 22, false));
  // A replica of acct1 on LA, planted as a partner would.
  const std::string replica = "JORV.ACCT1.21.PARTNERHASH";
  const std::string laDomain = util::ConvertNodeToDomain(NodeName(21));
  server_->state().Write([&](ss::State& s) {
    ss::Account a{replica, ss::AccountKind::Node, "partner-pw"};
    a.domain = laDomain;
    // The receive mode and, below, the primary server are what set this node apart from the
    // account's own node in the same domain.
    a.replMode = "RECEIVE";
    s.accounts.Put(a);
    s.pools.nodes[replica].replicationPrimaryServer = "PARTNERSRV";
  });
  // acct1's password is lost from the store: the load repairs it.
  ASSERT_FALSE(store_->Remove(NodeName(21), sec::NodeCredType));

  // This pod begins with nothing registered, as after a restart, so what is checked below was read
  // from the server and the secret store.
  auto again = NewPod();
  ASSERT_FALSE(FetchPoolsFromKuvov1(*again, false));
  // All three pools are registered, although acct1 has nodes in LA alone.
  ASSERT_EQ(again->PoolsHM.Size(), 3u);
  auto la = *again->PoolsHM.Load(21);
  EXPECT_TRUE(la->IsPrimaryValid());
  EXPECT_EQ(la->PrimaryCredential->User, NodeName(21));
  // The account's own node and the replica.
  EXPECT_EQ(la->Credentials.Size(), 2u);
  bool sawReplica = false;
  la->Credentials.Range([&](const int32_t&, const std::shared_ptr<PoolCredential>& c) {
    if (c->IsReplica) {
      sawReplica = true;
      EXPECT_EQ(c->User, replica);
      EXPECT_EQ(c->isDone.load(), 1);
      // A node client is started for the primary only, so the replica is done without having one.
      EXPECT_FALSE(c->nodeC);
    }
    return true;
  });
  EXPECT_TRUE(sawReplica);
  EXPECT_EQ(again->NodeServerMap.Load(replica).value_or(""), "PARTNERSRV");
  auto repaired = GetNodeCredential(NodeName(21));
  ASSERT_FALSE(repaired.err) << repaired.err.Message();
  // After the repair the store and the server have to agree on the password, and the command
  // further down shows that the node client can use it.
  EXPECT_EQ(repaired.password, Node(NodeName(21))->password);
  ASSERT_TRUE(la->PrimaryCredential->nodeC);
  auto fs = la->PrimaryCredential->nodeC->ExecSync("makefs", std::string("vol2"));
  EXPECT_FALSE(fs.Err) << fs.Err.Message();
  // LB is acct2's: for acct1 it is only known; LK nobody's.
  EXPECT_FALSE((*again->PoolsHM.Load(22))->IsPrimaryValid());
  EXPECT_EQ((*again->PoolsHM.Load(23))->PrimaryCredential->User, "");

  // Only the normal mode reconciles volumes, of every done node, and
  // stamps a replica's refresh time; tracing pauses for the load.
  auto third = NewPod();
  std::vector<std::string> loaded;
  VolumeLoader loader = [&](Poolv1&, PoolCredential& c) {
    loaded.push_back(c.User);
    return Error();
  };
  logs::FederalTracer federal;
  // Tracing runs before the load, so finding it running afterwards shows that the pause was ended.
  federal.TraceBegin(true);
  ASSERT_FALSE(FetchPoolsFromKuvov1(*third, true, &federal, loader));
  // With immediateEntryOnly set, the loader is not called even though one was given.
  EXPECT_TRUE(loaded.empty());
  EXPECT_TRUE(federal.IsRunning());
  auto la3 = *third->PoolsHM.Load(21);
  la3->Credentials.Range([&](const int32_t&, const std::shared_ptr<PoolCredential>& c) {
    EXPECT_TRUE(c->LastRefreshTime().IsZero());
    return true;
  });
  auto fourth = NewPod();
  ASSERT_FALSE(FetchPoolsFromKuvov1(*fourth, false, &federal, loader));
  // The order in which Credentials are visited does not matter here, so the names are sorted
  // before the comparison.
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{NodeName(21), replica}));
  (*fourth->PoolsHM.Load(21))->Credentials.Range([&](const int32_t&, const std::shared_ptr<PoolCredential>& c) {
    // The time is zero exactly for the account's own node; the replica alone was stamped.
    EXPECT_EQ(c->LastRefreshTime().IsZero(), !c->IsReplica) << c->User;
    return true;
  });
  auto failing = NewPod();
  // The loader's error ends the load, and pool 21, which was being processed, must not be left in
  // the registry half loaded.
  EXPECT_TRUE(FetchPoolsFromKuvov1(*failing, false, nullptr,
                                   [](Poolv1&, PoolCredential&) { return errors::WithCode(errors::New("db"), 3, false); }));
  EXPECT_FALSE(failing->PoolsHM.Contains(21));

  auto otherAgain = NewPod("acct2");
  ASSERT_FALSE(FetchPoolsFromKuvov1(*otherAgain, true));
  auto lb = *otherAgain->PoolsHM.Load(22);
  // The unstaged state was read back from the contact. The credential is done all the same: its
  // registration is complete although the pool is not in use.
  EXPECT_TRUE(lb->IsUnstaged());
  EXPECT_EQ(lb->PrimaryCredential->isDone.load(), 1);
  // Right after start every loaded pool is listed.
  EXPECT_EQ(GetPools(*otherAgain).size(), 3u);
}

TEST_F(PoolTest, ReplicaTakeoverKeepsTheOldPasswordWhenRefused) {
  PutPool(ss::NewStgPoolRow("RP2", 31));
  ASSERT_TRUE(ListPools(*pod_).ok());
  const std::string replica = "JORV.ACCT1.31.PARTNERHASH";
  server_->state().Write([&](ss::State& s) {
    s.pools.domains["JORV.REPLDOM"] = {};
    ss::Account a{replica, ss::AccountKind::Node, "partner-pw"};
    a.domain = "JORV.REPLDOM";
    a.replMode = "RECEIVE";
    s.accounts.Put(a);
  });
  auto pool = Registered(31);
  auto cred = std::make_shared<PoolCredential>();
  cred->User = replica;
  cred->IsReplica = true;
  // A fixed time, so the credential's refresh stamp can be compared exactly.
  const auto bench = jorv::util::Time::Date(2024, 5, 23, 8, 17, 0);

  // The takeover replaces the partner's password by a generated one on the server and in the
  // store, and marks the credential as done.
  ASSERT_FALSE(pool->CreateReplNodeCredential(cred, bench));
  auto stored = GetNodeCredential(replica);
  ASSERT_FALSE(stored.err);
  EXPECT_EQ(stored.password.size(), 64u);
  EXPECT_EQ(Node(replica)->password, stored.password);
  EXPECT_EQ(cred->isDone.load(), 1);
  EXPECT_EQ(cred->LastRefreshTime(), bench);
  EXPECT_TRUE(CredentialHasPwSet(cred.get()));
  EXPECT_FALSE(CredentialHasPwSet(nullptr));
  // Signs on as the replica with the stored password directly, without going through the pod's own
  // clients.
  auto client = api::NewStrivelClient(replica, "", stored.password, NodeEndpoint(), false, NodeEndpoint());
  auto session = api::NewSession(client, Context::Background(), api::JorvAgentSessionType, tls_.get(),
                                 api::SimpleAuthentication, true, 1, nullptr);
  EXPECT_TRUE(session.ok()) << session.error().Message();
  if (session.ok()) (*session)->Close(Context::Background());

  // A name from a partner enters the command only when it is alphanumplus.
  auto odd = std::make_shared<PoolCredential>();
  // The blank would split the name into two words of the command, so it is refused with code 5
  // before anything is sent.
  odd->User = "JORV.ACCT1.31.H x";
  const size_t mark = Mark();
  EXPECT_EQ(errors::Code(pool->CreateReplNodeCredential(odd, bench)), 5);
  EXPECT_TRUE(CommandsSince(mark).empty());

  // The first takeover left a working password on both sides. When the server refuses the second,
  // both must still hold that one, or the replica could no longer sign on.
  CommandFault("UPDATE NODE", 4);
  Error e = pool->CreateReplNodeCredential(cred, bench);
  ASSERT_TRUE(e);
  EXPECT_EQ(errors::Code(e), 24);
  EXPECT_EQ(GetNodeCredential(replica).password, stored.password);
  EXPECT_EQ(Node(replica)->password, stored.password);
  // No lock is left: the pool's write chain lock is free.
  auto locked = std::async(std::launch::async, [&] {
    pool->ChainLock(nullptr);
    pool->UnChainLock(nullptr);
    pool->ChainLock(cred.get());
    pool->UnChainLock(cred.get());
    return true;
  });
  ASSERT_EQ(locked.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace jorv::controlagent::pod
