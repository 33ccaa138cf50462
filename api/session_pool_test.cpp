#include "api/session_pool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <thread>

#include "api/proto_errors.h"
#include "api/txn_verbs.h"
#include "api/session_test_fixture.h"
#include "api/testing_pool.h"

namespace jorv::api {
namespace {

namespace ss = jorv::platform::storageserver;
using testing::SessionTest;
using namespace std::chrono_literals;

class PoolTest : public SessionTest {
 protected:
  PoolConfiguration Config(int64_t maxSessions = 10) {
    PoolConfiguration c = testing::AgentPoolConfiguration(tls_, 9, maxSessions);
    c.MaxWait = 5s;
    c.MaxRequests = 1000;
    c.OpenTimeout = 5s;
    return c;
  }
  std::unique_ptr<SessionPool> Pool(std::shared_ptr<StrivelClient> client, PoolConfiguration c) {
    return std::make_unique<SessionPool>(std::move(client), std::move(c));
  }
};

TEST_F(PoolTest, EverySessionTypeAndAuthModeThroughThePool) {
  struct Case {
    const char* name;
    SessionType type;
    unsigned mode;
    std::string node, pw;
  } cases[] = {
      {"agent", JorvAgentSessionType, SimpleAuthentication, "NODE1", "node-pw-1"},
      {"node", NodeGenSessionType, SimpleAuthentication, "NODE1", "node-pw-1"},
      {"admin", AdminGenSessionType, SimpleAuthentication, "ADMIN1", "admin-pw"},
      {"server, simple", ObjectAgentSessionType, SimpleAuthentication, "REPLNODE", "repl-pw"},
      {"server, external", ObjectAgentSessionType, ExternalAuthentication, "NODE1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config();
    cfg.SessionType = c.type;
    cfg.AuthMode = c.mode;
    cfg.JorvSess = c.type == JorvAgentSessionType;
    auto pool = Pool(Client(c.node, c.pw), cfg);
    auto s = pool->Session(bg_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->tracking(), pool->tracking());
    EXPECT_EQ((*s)->SessInfo().numRequests, 1);
    EXPECT_EQ((*s)->SessInfo().pool, pool.get());
    EXPECT_EQ((*s)->isJorvSession(), cfg.JorvSess);
    EXPECT_FALSE((*s)->Holder().empty());
    pool->Recycle(bg_, *s);
    // Kept: the next borrower gets the same session, without a new sign-on.
    auto again = pool->Session(bg_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), s->get());
    EXPECT_EQ((*again)->SessInfo().numRequests, 2);
    pool->Recycle(bg_, *again);

    // The pair, whatever the session type, on the node endpoint.
    if (c.type != AdminGenSessionType && c.type != ObjectAgentSessionType) {
      auto pair = pool->EnhancedSession(bg_);
      ASSERT_TRUE(pair.ok()) << pair.error().Message();
      auto [data, query] = *pair;
      auto q = Snapshot(query->GetSessID());
      ASSERT_TRUE(q);
      EXPECT_TRUE(q->enhanced);
      EXPECT_EQ(q->parentAffinityID, data->GetSessID());
      EXPECT_EQ(data->Holder(), query->Holder());
      EXPECT_EQ(pool->NumEnhancedSessions(), 2);
      pool->RecycleEnhanced(bg_, data, query);
    }
    auto list = nlohmann::json::parse(pool->GetSessionListBytes());
    EXPECT_EQ(list.size(), static_cast<size_t>(pool->NumSessions() + pool->NumEnhancedSessions()));
    pool->Shutdown();
    EXPECT_TRUE(NoLiveConnections());
  }
}

TEST_F(PoolTest, LimitsOfSmallPools) {
  {  // MaxSessions 1: nothing is ever opened.
    auto cfg = Config(1);
    cfg.MaxWait = 200ms;
    auto pool = Pool(Client("NODE1", "node-pw-1"), cfg);
    auto s = pool->Session(Context::WithValue(bg_, "StrivelRequestID", std::string("req-7")));
    ASSERT_FALSE(s.ok());
    const auto* t = s.error().As<SessionPoolTimeout>();
    ASSERT_NE(t, nullptr) << s.error().Message();
    EXPECT_EQ(t->requestID, "req-7");
    EXPECT_FALSE(pool->EnhancedSession(bg_).ok());
    EXPECT_EQ(server_->counters().connections, 0u);
  }
  {  // MaxSessions 2: one plain session; a second borrower waits for its return.
    auto cfg = Config(2);
    cfg.MaxWait = 300ms;
    auto pool = Pool(Client("NODE1", "node-pw-1"), cfg);
    auto first = pool->Session(bg_);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(pool->Session(bg_).error().Is<SessionPoolTimeout>());
    EXPECT_TRUE(pool->EnhancedSession(bg_).error().Is<SessionPoolTimeout>());
    std::jthread back([&] {
      std::this_thread::sleep_for(100ms);
      pool->Recycle(bg_, *first);
    });
    auto second = pool->Session(bg_);
    ASSERT_TRUE(second.ok()) << second.error().Message();
    EXPECT_EQ(second->get(), first->get());
    EXPECT_EQ(server_->counters().signOns, 1u);
    pool->Recycle(bg_, *second);
  }
  EXPECT_EQ(SessionPool(Client("NODE1", "x"), Config(100)).sessChanCap(), 70);
}

TEST_F(PoolTest, RetirementRules) {
  struct Case {
    const char* name;
    std::function<void(PoolConfiguration&)> configure;
    std::function<void(SessionPool&, StrivelClient&, SessionPtr&)> beforeReturn;
    bool withError;
    bool replacedWithoutBorrower;
  } cases[] = {
      {"lent too often", [](PoolConfiguration& c) { c.MaxRequests = 1; }, nullptr, false, false},
      {"too old", [](PoolConfiguration& c) { c.MaxTime = 20ms; },
       [](SessionPool&, StrivelClient&, SessionPtr&) { std::this_thread::sleep_for(30ms); }, false, false},
      {"returned with an error", nullptr, nullptr, true, false},
      {"credential changed", nullptr,
       [](SessionPool&, StrivelClient& client, SessionPtr&) { client.UpdateCredential("NODE1", "node-pw-1"); }, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->verbLog().Clear();
    auto cfg = Config();
    if (c.configure) c.configure(cfg);
    auto client = Client("NODE1", "node-pw-1", /*gate=*/true);
    auto pool = Pool(client, cfg);
    auto s = pool->Session(bg_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    std::string oldID = (*s)->SessInfo().sessID;
    uint64_t signOns = server_->counters().signOns;
    if (c.beforeReturn) c.beforeReturn(*pool, *client, *s);
    if (c.withError) {
      pool->RecycleWithErr(bg_, *s, errors::New("broken"));
    } else {
      pool->Recycle(bg_, *s);
    }
    EXPECT_TRUE(Eventually([&] { return (*s)->Closed(); }));
    // An unrecoverable session goes without sign-off.
    EXPECT_EQ(Received(VB_SignOffEnhanced), c.withError ? 0u : 1u);
    if (c.replacedWithoutBorrower) {
      EXPECT_TRUE(Eventually([&] { return server_->counters().signOns == signOns + 1; }));
      EXPECT_EQ(pool->NumSessions(), 1);
    } else {
      EXPECT_TRUE(Eventually([&] { return pool->NumSessions() == 0; }));
      EXPECT_EQ(server_->counters().signOns, signOns);
    }
    auto list = nlohmann::json::parse(pool->GetSessionListBytes());
    EXPECT_FALSE(list.contains(oldID));
    pool->Shutdown();
    EXPECT_TRUE(NoLiveConnections());
  }
}

TEST_F(PoolTest, SessionOfAnotherPoolIsAdoptedAndOfAnotherNodeClosed) {
  auto client = Client("NODE1", "node-pw-1");
  auto a = Pool(client, Config()), b = Pool(client, Config());
  auto s = a->Session(bg_);
  ASSERT_TRUE(s.ok());
  b->Recycle(bg_, *s);
  EXPECT_TRUE(Eventually([&] { return b->NumSessions() == 1; }));
  auto again = b->Session(bg_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), s->get());
  EXPECT_EQ((*again)->tracking(), b->tracking());

  auto other = Pool(Client("NODE2", "node-pw-2"), Config());
  auto foreign = other->Session(bg_);
  ASSERT_TRUE(foreign.ok());
  b->Recycle(bg_, *foreign);
  EXPECT_TRUE(Eventually([&] { return (*foreign)->Closed(); }));
  EXPECT_EQ(b->NumSessions(), 1);
  b->Recycle(bg_, *again);
}

TEST_F(PoolTest, IdleSessionsAreClosedAndReopenedAtTheNextBorrow) {
  auto cfg = Config();
  cfg.Timeout = 200ms;
  auto pool = Pool(Client("NODE1", "node-pw-1"), cfg);
  auto s = pool->Session(bg_);
  ASSERT_TRUE(s.ok());
  auto pair = pool->EnhancedSession(bg_);
  ASSERT_TRUE(pair.ok());
  std::string oldID = (*s)->SessInfo().sessID;
  pool->Recycle(bg_, *s);
  pool->RecycleEnhanced(bg_, pair->first, pair->second);
  EXPECT_TRUE(Eventually([&] { return server_->counters().liveSessions == 0; }));
  // The stand-in can see the socket close before the evictor marks the session.
  EXPECT_TRUE(Eventually([&] { return (*s)->Closed(); }));
  EXPECT_EQ(pool->NumSessions(), 1);  // closed idle sessions keep their place
  EXPECT_EQ(pool->NumEnhancedSessions(), 2);

  auto fresh = pool->Session(bg_);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_NE(fresh->get(), s->get());
  EXPECT_FALSE((*fresh)->Closed());
  EXPECT_FALSE((*fresh)->Ping(bg_));
  auto freshPair = pool->EnhancedSession(bg_);
  ASSERT_TRUE(freshPair.ok()) << freshPair.error().Message();
  EXPECT_FALSE(freshPair->first->Closed());
  EXPECT_EQ(Snapshot(freshPair->second->GetSessID())->parentAffinityID, freshPair->first->GetSessID());
  auto list = nlohmann::json::parse(pool->GetSessionListBytes());
  EXPECT_FALSE(list.contains(oldID));
  EXPECT_TRUE(list.contains((*fresh)->SessInfo().sessID));
  EXPECT_EQ(list.size(), 3u);
  pool->Recycle(bg_, *fresh);
  pool->RecycleEnhanced(bg_, freshPair->first, freshPair->second);
}

TEST_F(PoolTest, IdleSessionsThatFailTheirPingAreReplaced) {
  auto pool = Pool(Client("NODE1", "node-pw-1"), Config());
  auto pairPool = Pool(Client("NODE2", "node-pw-2"), Config());
  auto s = pool->Session(bg_);
  auto pair = pairPool->EnhancedSession(bg_);
  ASSERT_TRUE(s.ok() && pair.ok());
  pool->Recycle(bg_, *s);
  pairPool->RecycleEnhanced(bg_, pair->first, pair->second);
  // The plain session fails its ping; the pair's data session answers its
  // ping, its query session does not.
  auto pass = testing::Fault(VB_Ping, 1), drop = testing::Drop(VB_Ping, 1);
  pass.account = drop.account = "NODE2";
  auto plainDrop = testing::Drop(VB_Ping, 1);
  plainDrop.account = "NODE1";
  server_->faults().Add(plainDrop);
  server_->faults().Add(pass);
  server_->faults().Add(drop);
  std::this_thread::sleep_for(kIdlePingAfter + 300ms);

  auto next = pool->Session(bg_);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_NE(next->get(), s->get());
  auto nextPair = pairPool->EnhancedSession(bg_);
  ASSERT_TRUE(nextPair.ok()) << nextPair.error().Message();
  EXPECT_NE(nextPair->first.get(), pair->first.get());
  EXPECT_TRUE(pair->first->Closed() && pair->second->Closed());
  EXPECT_EQ(Snapshot(nextPair->second->GetSessID())->parentAffinityID, nextPair->first->GetSessID());
  EXPECT_EQ(Received(VB_Ping), 3u);
  EXPECT_EQ(Received(VB_SignOffEnhanced), 0u);  // the failed ones went quietly
  pool->Recycle(bg_, *next);
  pairPool->RecycleEnhanced(bg_, nextPair->first, nextPair->second);
}

TEST_F(PoolTest, FailedReopeningReachesTheBorrowerAndGivesThePlaceBack) {
  auto cfg = Config();
  cfg.Timeout = 100ms;
  auto pool = Pool(Client("NODE1", "node-pw-1"), cfg);
  auto s = pool->Session(bg_);
  ASSERT_TRUE(s.ok());
  pool->Recycle(bg_, *s);
  EXPECT_TRUE(Eventually([&] { return (*s)->Closed(); }));
  server_->state().Write([](ss::State& st) { st.accounts.Put({"NODE1", ss::AccountKind::Node, "changed"}); });
  auto next = pool->Session(bg_);
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().Is<SessionError>()) << next.error().Message();
  EXPECT_EQ(pool->NumSessions(), 0);
  EXPECT_EQ(nlohmann::json::parse(pool->GetSessionListBytes()).size(), 0u);
}

// One evictor watches all idle sessions by deadline: a put made while it
// sleeps for an earlier deadline, or with nothing watched, still closes on
// its own time, and never before it.
TEST_F(PoolTest, EachIdleSessionIsClosedOnItsOwnDeadline) {
  using Clock = std::chrono::steady_clock;
  auto cfg = Config();
  cfg.Timeout = 400ms;
  auto pool = Pool(Client("NODE1", "node-pw-1"), cfg);
  auto a = pool->Session(bg_), b = pool->Session(bg_);
  ASSERT_TRUE(a.ok() && b.ok());
  pool->Recycle(bg_, *a);
  std::this_thread::sleep_for(200ms);
  const auto bBack = Clock::now();
  pool->Recycle(bg_, *b);  // due after a's deadline, which the evictor sleeps until
  EXPECT_TRUE(Eventually([&] { return (*a)->Closed(); }));
  if (Clock::now() - bBack < cfg.Timeout) {
    EXPECT_FALSE((*b)->Closed());
  }
  EXPECT_TRUE(Eventually([&] { return (*b)->Closed(); }));
  EXPECT_GE(Clock::now() - bBack, cfg.Timeout);

  // Nothing is watched now; the next put is closed in its time all the same.
  auto c = pool->Session(bg_);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const auto cBack = Clock::now();
  pool->Recycle(bg_, *c);
  EXPECT_TRUE(Eventually([&] { return (*c)->Closed(); }));
  EXPECT_GE(Clock::now() - cBack, cfg.Timeout);
  EXPECT_EQ(pool->NumSessions(), 2);
}

// Borrowers take sessions as their idle time runs out: a taker that meets
// the eviction gets a reopened session, and a lent session is never closed
// under its borrower.
TEST_F(PoolTest, TakesRacingTheEvictionNeverGetAClosedSession) {
  auto cfg = Config();
  cfg.Timeout = 2ms;
  auto pool = Pool(Client("NODE1", "node-pw-1"), cfg);
  std::vector<std::jthread> borrowers;
  for (int t = 0; t < 4; ++t) {
    borrowers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        auto got = pool->Session(bg_);
        if (!got) {
          ADD_FAILURE() << got.error().Message();
          return;
        }
        EXPECT_FALSE((*got)->Closed());
        std::this_thread::sleep_for(std::chrono::microseconds(((i + t) % 4) * 1000));
        EXPECT_FALSE((*got)->Ping(bg_));
        pool->Recycle(bg_, *got);
        std::this_thread::sleep_for(std::chrono::microseconds(((i * 7 + t) % 5) * 1000));
      }
    });
  }
  borrowers.clear();
  EXPECT_GT(Received(VB_SignOffEnhanced), 0u);  // evictions did meet the borrowers
  EXPECT_LE(pool->NumSessions(), 4);
  EXPECT_TRUE(Eventually([&] { return server_->counters().liveSessions == 0; }));
  pool->Shutdown();
  EXPECT_TRUE(NoLiveConnections());
}

TEST_F(PoolTest, OpeningFailuresReachTheBorrower) {
  {  // A connection cut inside an answer is tried again after a back-off.
    server_->faults().Add(testing::Cut(VB_Identify, 8, 1));
    auto pool = Pool(Client("NODE1", "node-pw-1"), Config());
    auto s = pool->Session(bg_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(server_->counters().connections, 2u);
    pool->Recycle(bg_, *s);
  }
  {  // A refusal is not.
    auto pool = Pool(Client("NODE1", "wrong"), Config());
    auto s = pool->Session(bg_);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is<SessionError>()) << s.error().Message();
    EXPECT_TRUE(Eventually([&] { return pool->NumSessions() == 0; }));
  }
  {  // A silent server holds neither the borrower nor the place for ever.
    testing::SilentServer silent;
    auto cfg = Config();
    cfg.OpenTimeout = 300ms;
    auto pool = Pool(NewStrivelClient("NODE1", "PARTNER", "pw", silent.Endpoint(), false, AdminEndpoint()), cfg);
    auto s = pool->Session(bg_);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is<NetworkError>()) << s.error().Message();
    EXPECT_TRUE(Eventually([&] { return pool->NumSessions() == 0; }));
    auto t0 = std::chrono::steady_clock::now();
    pool->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
}

// A borrower that a returned session served leaves its opening behind; the
// refusal that opening meets is no answer for a borrower that asks once the
// agent installed a new credential.
TEST_F(PoolTest, AnOpeningRefusedBeforeTheBorrowerAskedIsNotItsAnswer) {
  auto client = Client("NODE1", "node-pw-1", /*gate=*/true);
  auto pool = Pool(client, Config());
  auto held = pool->Session(bg_);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  client->PrepareUpdateCredential(false);  // the next opening waits at the gate
  std::optional<Result<SessionPtr>> served;
  std::jthread waiter([&] { served = pool->Session(bg_); });
  ASSERT_TRUE(Eventually([&] { return pool->NumSessions() == 2; }));
  pool->Recycle(bg_, *held);
  waiter.join();
  ASSERT_TRUE(served->ok()) << served->error().Message();
  EXPECT_EQ(served->value().get(), held->get());

  server_->faults().Add(testing::Answer(VB_Authenticate, 4, 1));
  client->CancelCredentialUpdate();
  ASSERT_TRUE(Eventually([&] { return pool->NumSessions() == 1 && server_->faults().List().empty(); }));
  client->UpdateCredential("NODE1", "node-pw-1");
  auto next = pool->Session(bg_);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_NE(next->get(), held->get());
  EXPECT_FALSE((*next)->Ping(bg_));
  pool->Recycle(bg_, served->value());
  pool->Recycle(bg_, *next);
}

// The list is read while borrowers change what it shows: the holder (at
// lending), the transaction starter and times (a transaction on the session)
// and the current file space. Under ThreadSanitizer (scripts/tsan-targets)
// any of them left unguarded is a reported race.
TEST_F(PoolTest, SessionListIsReadWhileBorrowersWork) {
  auto pool = Pool(Client("NODE1", "node-pw-1"), Config(12));
  pool->SetReportCallerLoc(true);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> borrowers;
  for (int t = 0; t < 4; ++t) {
    borrowers.emplace_back([&, t] {
      for (uint32_t i = 1; !stop; ++i) {
        auto got = pool->Session(bg_);
        if (!got) {
          ADD_FAILURE() << got.error().Message();
          return;
        }
        auto& s = **got;
        Filespace fs;
        fs.Node = "NODE1";
        fs.Name = "FS" + std::to_string(t);
        fs.ID = i;
        s.SetCurrentFilespace(fs);
        auto& ch = s.channel();
        Error e = ch.writeVerb(bg_, NewBeginTxnVerb());
        if (!e) e = ch.writeVerb(bg_, NewEndTxnEnhancedVerb(VoteAbort));
        if (!e) {
          auto r = ch.readVerb(bg_);
          if (!r) e = r.error();
          else if (r->VerbIDType() != VB_EndTxnEnhanced) e = errors::New("unexpected answer to the vote");
        }
        EXPECT_FALSE(e) << e.Message();
        pool->RecycleWithErr(bg_, *got, e);
      }
    });
  }
  // Read until the list has shown each field being set by a borrower.
  bool holder = false, starter = false, filespace = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !(holder && starter && filespace) && std::chrono::steady_clock::now() < until;) {
    auto list = nlohmann::json::parse(pool->GetSessionListBytes());
    for (auto& [id, s] : list.items()) {
      holder = holder || !s["Holder"].get<std::string>().empty();
      starter = starter || !s["TxnStarter"].get<std::string>().empty();
      filespace = filespace || s["CurrentFilespace"].is_object();
    }
  }
  stop = true;
  borrowers.clear();
  EXPECT_TRUE(holder && starter && filespace) << holder << starter << filespace;
  pool->Shutdown();
}

TEST_F(PoolTest, ShutdownClosesEverythingAndJoinsItsThreads) {
  size_t threadsBefore = testing::Threads(), fdsBefore = testing::OpenFds();
  auto pool = Pool(Client("NODE1", "node-pw-1"), Config(20));
  auto idle = pool->Session(bg_), lent = pool->Session(bg_);
  ASSERT_TRUE(idle.ok() && lent.ok());
  pool->Recycle(bg_, *idle);
  EXPECT_TRUE(Eventually([&] { return server_->counters().liveSessions == 2; }));
  EXPECT_GT(testing::Threads(), threadsBefore);

  pool->Shutdown();
  pool->Shutdown();  // a second call waits for the same end
  EXPECT_TRUE(pool->closed());
  EXPECT_TRUE((*idle)->Closed());
  EXPECT_FALSE((*lent)->Closed());
  EXPECT_TRUE(pool->Session(bg_).error().Is<ShuttingDown>());

  pool->Recycle(bg_, *lent);  // back to a closed pool: closed, not leaked
  EXPECT_TRUE((*lent)->Closed());
  EXPECT_TRUE(NoLiveConnections());
  // The stand-in's connection threads are gone too now; none of ours is left.
  EXPECT_TRUE(Eventually([&] { return testing::Threads() == threadsBefore; }));
  idle->reset();
  lent->reset();
  pool.reset();
  EXPECT_EQ(testing::OpenFds(), fdsBefore);
}

// A server that never answers a sign-off holds neither lending nor shutdown:
// retired sessions are signed off on the closer, each within a short bound,
// and shutdown closes what is left without waiting for the peer (nor pings
// the idle sessions it takes back).
TEST_F(PoolTest, SilentSignOffHoldsNeitherLendingNorShutdown) {
  auto cfg = Config();
  cfg.MaxRequests = 2;    // the second return retires a session
  cfg.OpenTimeout = 30s;  // the idle ping's bound, as by default
  auto pool = Pool(Client("NODE1", "node-pw-1"), cfg);
  constexpr int kRetired = 4, kHeld = 2;
  auto lendAll = [&](std::vector<SessionPtr>& out) {
    for (int i = 0; i < kRetired + kHeld; ++i) {
      auto s = pool->Session(bg_);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      out.push_back(*s);
    }
  };
  std::vector<SessionPtr> first, all;
  ASSERT_NO_FATAL_FAILURE(lendAll(first));
  for (auto& s : first) pool->Recycle(bg_, s);
  server_->faults().Add(testing::Delay(VB_SignOffEnhanced, 30s, 0));
  server_->faults().Add(testing::Delay(VB_Ping, 30s, 0));

  ASSERT_NO_FATAL_FAILURE(lendAll(all));
  for (int i = 0; i < kRetired; ++i) pool->Recycle(bg_, all[i]);
  ASSERT_TRUE(Eventually([&] { return Received(VB_SignOffEnhanced) >= 1; }));
  // A borrower that needs a new session gets one while the sign-offs hang.
  auto fresh = pool->Session(bg_);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  all.push_back(*fresh);
  pool->Recycle(bg_, *fresh);  // kept: idle at shutdown
  for (int i = kRetired; i < kRetired + kHeld; ++i) pool->Recycle(bg_, all[i]);
  std::this_thread::sleep_for(kIdlePingAfter + 300ms);  // the idle one is due a ping

  auto t0 = std::chrono::steady_clock::now();
  pool->Shutdown();
  // Sequential sign-offs would take (kRetired + kHeld) x 30 s, one idle ping 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);
  for (auto& s : all) EXPECT_TRUE(s->Closed());
  EXPECT_EQ(Received(VB_Ping), 0u);
}

// Many borrowers with faults injected and a password change half-way: the
// stand-in never sees more sessions than the pool's limits, every session
// lent before the change is retired at its return, the ones after sign on
// with the new password, and no descriptor is left behind.
TEST_F(PoolTest, SoakWithFaultsAndAPasswordChange) {
  size_t fdsBefore = testing::OpenFds();
  auto cfg = Config(12);
  cfg.MaxRequests = 25;
  cfg.MaxWait = 10s;
  cfg.Timeout = 300ms;
  auto client = Client("NODE1", "node-pw-1", /*gate=*/true);
  auto pool = Pool(client, cfg);
  const uint64_t limit = static_cast<uint64_t>(cfg.MaxSessions);

  server_->faults().Add(testing::Drop(VB_Ping, 3));
  server_->faults().Add(testing::Cut(VB_Identify, 8, 2));
  server_->faults().Add(testing::Drop(VB_PaPing, 2));

  std::atomic<bool> changed{false}, stop{false};
  std::atomic<int> ok{0}, failed{0}, staleAfterChange{0};
  std::mutex mu;
  std::vector<SessionPtr> returnedStale;  // returned after the change with the old credential
  std::vector<std::jthread> borrowers;
  for (int t = 0; t < 16; ++t) {
    borrowers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        bool pair = (t + i) % 5 == 0;
        auto got = pair ? pool->EnhancedSession(bg_) : [&]() -> Result<std::pair<SessionPtr, SessionPtr>> {
          auto s = pool->Session(bg_);
          if (!s) return s.error();
          return std::pair{*s, SessionPtr()};
        }();
        if (!got) {
          ++failed;
          continue;
        }
        auto [a, b] = *got;
        // A session signed on with the old credential must have been opened
        // before the change.
        if (changed && a->CredentialCaptureTime() < client->CredentialUpdateTime() &&
            a->SessInfo().StartTime >= client->CredentialUpdateTime())
          ++staleAfterChange;
        Error e = a->Ping(bg_);
        if (!e && b) e = b->Ping(bg_);
        e ? ++failed : ++ok;
        if (changed && a->CredentialCaptureTime() < client->CredentialUpdateTime()) {
          std::lock_guard g(mu);
          returnedStale.push_back(a);
        }
        if (b) {
          pool->RecycleEnhancedWithErr(bg_, a, b, e);
        } else {
          pool->RecycleWithErr(bg_, a, (i % 17 == 3) ? errors::New("injected") : e);
        }
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(t % 3));
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  // Two sessions held across the change for certain.
  auto held1 = pool->Session(bg_), held2 = pool->Session(bg_);
  ASSERT_TRUE(held1.ok() && held2.ok());
  // The agent's credential change: hold sign-ons back, change the password
  // at the server, install it.
  client->PrepareUpdateCredential(true);
  server_->state().Write([](ss::State& s) { s.accounts.Put({"NODE1", ss::AccountKind::Node, "node-pw-new"}); });
  client->UpdateCredential("NODE1", "node-pw-new");
  changed = true;
  pool->Recycle(bg_, *held1);
  pool->RecycleWithErr(bg_, *held2, Error());
  EXPECT_TRUE(Eventually([&] { return (*held1)->Closed() && (*held2)->Closed(); }));
  std::this_thread::sleep_for(1500ms);
  stop = true;
  borrowers.clear();

  EXPECT_GT(ok.load(), 100);
  EXPECT_EQ(staleAfterChange.load(), 0);
  EXPECT_LE(server_->counters().peakLiveSessions, limit);
  EXPECT_LE(pool->NumSessions(), pool->sessChanCap());
  EXPECT_LE(pool->NumSessions() + pool->NumEnhancedSessions(), cfg.MaxSessions);
  // Each of them was retired at its return.
  for (auto& st : returnedStale) EXPECT_TRUE(Eventually([&] { return st->Closed(); }));
  returnedStale.clear();
  auto pwNew = server_->state().Read([](const ss::State& s) { return s.accounts.Find(ss::AccountKind::Node, "NODE1")->signOns; });
  EXPECT_GT(pwNew, 0u);  // sign-ons went on after the change, with the new password
  pool->Shutdown();
  EXPECT_TRUE(NoLiveConnections());
  pool.reset();
  EXPECT_EQ(testing::OpenFds(), fdsBefore);
}

}  // namespace
}  // namespace jorv::api
