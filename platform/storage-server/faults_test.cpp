// Injected faults as a client sees them, and transactions: votes, injected
// aborts, and staged changes that apply on commit and vanish on abort.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "api/proto_errors.h"
#include "api/txn_verbs.h"
#include "platform/storage-server/standin_test_fixture.h"
#include "platform/storage-server/transaction.h"

namespace jorv::platform::storageserver {
namespace {

// The count stays 0, so the fault keeps firing until Clear or Remove unless the test sets a count.
Fault On(uint32_t verb) {
  Fault f;
  f.verb = verb;
  return f;
}

// Runs a fresh sign-on against one fault at a time. A fault that cuts or misstates the answer must
// surface as a particular error type, while garbage before a header must be skipped without harm
// to the sign-on.
TEST_F(StandinTest, TransportFaultsGiveTheReadersErrors) {
  struct Case {
    const char* name;
    Fault fault;
    std::function<bool(const Error&)> expected;  // nullptr: the sign-on succeeds
  };
  auto lost = [](const Error& e) { return e.Is<api::LostConnectionError>(); };
  Fault drop = On(api::VB_Identify);
  drop.drop = true;
  Fault shortBody = On(api::VB_Identify);
  shortBody.shortBody = 20;
  Fault oversizeExt = On(api::VB_Negotiate);
  // One more than the largest length allowed, so the reader must refuse it on the announced length
  // alone. The limit is 1048576, hence the 1048577 in the expected message.
  oversizeExt.oversizeLength = api::MaxExtVerbLength + 1;
  Fault oversizeOneByte = On(api::VB_Identify);
  // Announces far more than the answer holds, so the reader is still waiting for the rest when the
  // connection closes, and reports a lost connection rather than a protocol error.
  oversizeOneByte.oversizeLength = 60000;
  Fault shortExt = On(api::VB_Authenticate);
  shortExt.shortBody = 14;
  Fault garbage = On(api::VB_Identify);
  // The length is passed explicitly because the literal starts with a zero byte; without it the
  // string would end there and be empty.
  garbage.garbage = std::string("\x00\x10\x00\xA5\x5A\x01\x7E", 7);  // holds a window with identifier 0
  Fault garbageLater = On(api::VB_SignOn);
  garbageLater.garbage = std::string(300, '\x33');
  const Case cases[] = {
      {"dropped connection", drop, lost},
      {"short body", shortBody, lost},
      {"short extended body", shortExt, lost},
      {"length beyond the protocol's limit",
       oversizeExt,
       [](const Error& e) {
         return e.Is<api::ProtocolError>() && e.Message().find("received verb length 1048577") != std::string::npos;
       }},
      {"length beyond what is sent", oversizeOneByte, lost},
      {"garbage before the header", garbage, nullptr},
      {"garbage before a later header", garbageLater, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // These faults have count 0 and never expire. Without the clear, an older fault on the same
    // verb would fire in place of the one under test.
    server_->faults().Clear();
    server_->faults().Add(tc.fault);
    auto c = Dial();
    ASSERT_TRUE(c);
    auto r = c->SignOn(Identity("NODE1", "node-pw-1"), {});
    if (!tc.expected) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      // A further verb and its answer show that the reader is back in step with the stream after
      // the garbage.
      EXPECT_TRUE(c->PaPing(1).ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(tc.expected(r.error())) << r.error().Message();
      EXPECT_TRUE(c->channel().UnrecoverableError()) << "a broken stream makes the session unusable";
    }
  }
}

TEST_F(StandinTest, DelayHoldsTheAnswerBack) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SignOn(Identity("NODE1", "node-pw-1"), {}).ok());
  Fault f = On(api::VB_Ping);
  f.delay = std::chrono::milliseconds(300);
  f.count = 1;
  server_->faults().Add(f);
  // Taken after the sign-on, so that the ping alone is timed. There is no upper bound, since a
  // loaded machine may take longer than the 300 ms.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Ping());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// With count 2, NODE2's sign-on leaves fired at 0, the first one by NODE1 raises it to 1, and the
// second raises it to 2 and removes the fault. The third by NODE1 then succeeds.
TEST_F(StandinTest, FaultsMatchTheirAccountAndCount) {
  Fault f = On(api::VB_Authenticate);
  f.account = "NODE1";
  f.result = 4;
  f.count = 2;
  uint64_t id = server_->faults().Add(f);
  auto signOn = [&](const char* node, const char* pw) {
    auto c = Dial();
    // An Error that converts to false means success. A failed dial yields a real error, so it
    // cannot pass for a successful sign-on.
    return c ? c->SignOn(Identity(node, pw), {}).error() : errors::New("no connection");
  };
  EXPECT_FALSE(signOn("NODE2", "node-pw-2")) << "another account is not affected";
  EXPECT_TRUE(signOn("NODE1", "node-pw-1").Is<api::SessionError>());
  ASSERT_EQ(server_->faults().List().size(), 1u);
  EXPECT_EQ(server_->faults().List()[0].fired, 1u);
  EXPECT_TRUE(signOn("NODE1", "node-pw-1").Is<api::SessionError>());
  EXPECT_TRUE(server_->faults().List().empty());
  EXPECT_FALSE(signOn("NODE1", "node-pw-1"));
  EXPECT_FALSE(server_->faults().Remove(id)) << "a spent fault is gone";
}

// ---- transactions ----

class TxnTest : public StandinTest {
 protected:
  // The base set-up runs first because Dial needs its server. Each test then starts with a
  // signed-on session that has answered a ping and has no open transaction.
  void SetUp() override {
    StandinTest::SetUp();
    c_ = Dial();
    ASSERT_TRUE(c_);
    ASSERT_TRUE(c_->SignOn(Identity("NODE1", "node-pw-1"), {}).ok());
    ASSERT_TRUE(c_->PaPing(1).ok());
  }
  // Opens a transaction and ends it with the vote; gives the answer's check.
  Error RunTxn(api::VoteType vote, api::AbortReason reason, api::AbortContext ctx, const api::endTxnEnhancedVerb** rec) {
    // The begin verb is written without waiting for an answer; the exchange below reads the one
    // answer, to the end verb. On an early return *rec is left as it was.
    if (auto e = c_->channel().writeVerb(c_->ctx(), api::NewBeginTxnEnhancedVerb({0x100000005ull}))) return e;
    auto r = c_->Exchange(api::NewEndTxnEnhancedVerb(vote, reason));
    if (!r) return r.error();
    EXPECT_EQ(r->VerbIDType(), api::VB_EndTxnEnhanced);
    // Kept in a member so that the record handed out through rec outlives this call. The next
    // RunTxn replaces it, so read the fields of rec before running another transaction.
    last_ = *r;
    *rec = last_.As<api::endTxnEnhancedVerb>();
    return api::CheckTransaction(last_, ctx);
  }
  std::unique_ptr<StandinClient> c_;
  api::VerbWrapper last_;
};

TEST_F(TxnTest, VotesAndInjectedAborts) {
  const api::endTxnEnhancedVerb* rec = nullptr;
  EXPECT_FALSE(RunTxn(api::VoteCommit, api::AbortNone, api::AbortObject, &rec));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Vote, api::VoteCommit);
  EXPECT_EQ(rec->Version, 1);

  // The client's abort is confirmed with the abort vote and no reason.
  RunTxn(api::VoteAbort, api::AbortNone, api::AbortObject, &rec);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Vote, api::VoteAbort);
  EXPECT_EQ(rec->AbortReasonCode, 0);

  // The client votes commit, but the injected reason must turn the answer into an abort. Count 1
  // limits this to the next end verb.
  Fault f = On(api::VB_EndTxnEnhanced);
  f.abortReason = api::AbortNoStorageSpace;
  f.count = 1;
  server_->faults().Add(f);
  Error e = RunTxn(api::VoteCommit, api::AbortNone, api::AbortObject, &rec);
  ASSERT_TRUE(e.Is<api::AbortError>()) << e.Message();
  EXPECT_EQ(e.Message(), "AbortError: Got reason AbortNoStorageSpace in context AbortObject.");

  // A reason without a name must be printed as its number. The same Fault can be added again
  // because Add takes a copy and gives it a new id and a fired count of 0.
  f.abortReason = 300;
  server_->faults().Add(f);
  e = RunTxn(api::VoteCommit, api::AbortNone, api::AbortFilespace, &rec);
  EXPECT_EQ(e.Message(), "AbortError: Got reason AbortReason(300) in context AbortFilespace.");

  // The session stays usable after aborts.
  EXPECT_FALSE(c_->Ping());
  // Both faults are spent by now, so a commit goes through again on the same session.
  EXPECT_FALSE(RunTxn(api::VoteCommit, api::AbortNone, api::AbortObject, &rec));
}

// An end verb with no open transaction gets no answer: the server closes the connection, which the
// client sees as a lost connection.
TEST_F(TxnTest, EndWithoutBeginEndsTheConnection) {
  auto r = c_->Exchange(api::NewEndTxnEnhancedVerb(api::VoteCommit));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is<api::LostConnectionError>()) << r.error().Message();
}

TEST_F(TxnTest, NestedBeginEndsTheConnection) {
  // The first begin is just written, as no answer to it is expected. The second goes through
  // Exchange because waiting for an answer is what reveals the closed connection.
  ASSERT_FALSE(c_->channel().writeVerb(c_->ctx(), api::NewBeginTxnVerb()));
  auto r = c_->Exchange(api::NewBeginTxnVerb());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is<api::LostConnectionError>());
}

TEST_F(TxnTest, OpenTransactionShowsInTheSession) {
  ASSERT_FALSE(c_->channel().writeVerb(c_->ctx(), api::NewBeginTxnVerb()));
  // Polled, since writeVerb can return before the server has handled the verb.
  EXPECT_TRUE(Eventually([&] {
    auto s = server_->sessions();
    return s.size() == 1 && s[0].inTransaction;
  }));
}

// Sets the handshake timeout to one second, so that the blocking read in the test below ends soon.
class HandshakeTimeoutTest : public StandinTest {
  ServerOptions Options() override {
    ServerOptions o;
    o.handshakeTimeout = std::chrono::seconds(1);
    return o;
  }
};

TEST_F(HandshakeTimeoutTest, SilentClientIsDisconnected) {
  // A plain TCP socket is used instead of Dial, so that the connection opens but no byte of a
  // handshake is sent.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server_->nodePort());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  char b;
  // Blocks until the server acts. A result of 0 means an orderly close, whereas an error would
  // give -1.
  EXPECT_EQ(::read(fd, &b, 1), 0) << "the stand-in closes a connection that never starts TLS";
  ::close(fd);
  // The client may see the close before the server has updated its counter, so the count is
  // polled.
  EXPECT_TRUE(Eventually([&] { return server_->counters().liveConnections == 0; }));
}

// Staged changes, with the real store: applied whole on commit, dropped on
// abort, and nothing applied when a check fails.
TEST(TransactionTest, StagedChangesApplyWholeOrNotAtAll) {
  StateStore store;
  // Looks in the store itself, so it sees committed accounts and not staged ones.
  auto has = [&](const char* name) {
    return store.Read([&](const State& s) { return s.accounts.Find(AccountKind::Node, name) != nullptr; });
  };
  // A change with no check, which adds a node account when applied. The lambda captures the name
  // as a std::string, so it does not depend on the caller's pointer.
  auto add = [](const char* name) {
    return MakeChange(std::string("add ") + name, nullptr,
                      [n = std::string(name)](State& s) { s.accounts.Put({n, AccountKind::Node, "pw"}); });
  };
  // A change that applies nothing: its check gives 0 if the account exists and the given reason
  // otherwise, which lets a test make a commit fail at a chosen place.
  auto needs = [](const char* name, uint16_t reason) {
    return MakeChange(std::string("needs ") + name,
                      [n = std::string(name), reason](const State& s) -> uint16_t {
                        return s.accounts.Find(AccountKind::Node, n) ? 0 : reason;
                      },
                      [](State&) {});
  };

  Transaction committed(Transaction::Kind::Plain, 0);
  committed.Stage(add("A"));
  committed.Stage(needs("A", 20));  // sees the change staged before it
  committed.Stage(add("B"));
  // Staging leaves the store untouched; A and B appear together at the commit, which returns 0.
  EXPECT_FALSE(has("A"));
  EXPECT_EQ(committed.staged(), 3u);
  EXPECT_EQ(committed.Commit(store), 0);
  EXPECT_TRUE(has("A"));
  EXPECT_TRUE(has("B"));

  Transaction aborted(Transaction::Kind::Enhanced, 10);
  aborted.Stage(add("C"));
  aborted.Abort();
  // After the abort nothing is left to apply, so the commit reports success and C stays absent.
  EXPECT_EQ(aborted.Commit(store), 0);
  EXPECT_FALSE(has("C"));

  // The failing check sits between two additions. D, staged before it, must not remain and E,
  // staged after it, must not appear, while Commit returns the check's reason, 20.
  Transaction failing(Transaction::Kind::Plain, 0);
  failing.Stage(add("D"));
  failing.Stage(needs("MISSING", 20));
  failing.Stage(add("E"));
  EXPECT_EQ(failing.Commit(store), 20);
  EXPECT_FALSE(has("D"));
  EXPECT_FALSE(has("E"));
  // A failed commit also empties the staged list, so the same changes cannot be applied by a later
  // commit.
  EXPECT_EQ(failing.staged(), 0u);
}

}  // namespace
}  // namespace jorv::platform::storageserver
