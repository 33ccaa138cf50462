/*
 * Tests how client sessions are opened, used, marked failed and closed, checking what the caller
 * gets back against what a test server recorded. Most tests build a client, open with NewSession
 * or GetEnhancedSignOnSession, then compare the result with the server's session list, verb counts
 * and sign-on counter. Faults and state changes go in through server_ and must be armed before the
 * call they are meant to hit. Verb counts add up over a whole test, so tests either expect a total
 * or take a baseline first. Elapsed time is bounded loosely, well above the deadline given but
 * below the delay it has to beat.
 */
#include "api/session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "api/pctx/trace.h"
#include "api/proto_errors.h"
#include "api/random.h"
#include "api/session_pool.h"
#include "api/session_test_fixture.h"
#include "common/logs/logtest.h"

namespace jorv::api {
namespace {

namespace ss = jorv::platform::storageserver;
using testing::SessionTest;
using testing::SilentServer;
using namespace std::chrono_literals;

// The duration is relative, so each open below builds a fresh context at the call instead of
// sharing one whose time has partly run out.
Context WithTimeout(std::chrono::milliseconds d) { return Context::WithTimeout(Context::Background(), d).first; }

// Opens one session per row and checks it from both ends: the client's own fields, then the
// server's record of the same session. Each row closes its session before the next begins, because
// the checks expect exactly one live entry.
TEST_F(SessionTest, EverySessionTypeAndAuthMode) {
  struct Case {
    const char* name;
    SessionType type;
    unsigned mode;
    std::string node, pw;
    std::string endpoint;   // as the stand-in saw it
    // The name the server should record at sign-on. It can differ from the node that
    // authenticates: the REPLNODE row is expected to appear as PARTNER.
    std::string signOnID;
    // Whether opening should leave the session with a server session number. Where this is false,
    // as for the admin row, GetSessID() must be 0.
    bool pinged;
  } cases[] = {
      {"agent", JorvAgentSessionType, SimpleAuthentication, "NODE1", "node-pw-1", "node", "NODE1", true},
      {"node", NodeGenSessionType, SimpleAuthentication, "NODE1", "node-pw-1", "node", "NODE1", true},
      {"admin", AdminGenSessionType, SimpleAuthentication, "ADMIN1", "admin-pw", "admin", "ADMIN1", false},
      {"server, simple", ObjectAgentSessionType, SimpleAuthentication, "REPLNODE", "repl-pw", "admin", "PARTNER", true},
      {"server, external", ObjectAgentSessionType, ExternalAuthentication, "NODE1", "", "admin", "PARTNER", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client(c.node, c.pw);
    auto s = NewSession(client, bg_, c.type, tls_.get(), c.mode, false, 7, nullptr);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto& sess = **s;
    EXPECT_EQ(sess.SessInfo().sessID.size(), 6u);
    EXPECT_EQ(sess.SessInfo().sessionType, c.type);
    EXPECT_EQ(sess.GetTxnGroupLimit(), 4096);
    // Equality shows that the session was opened with the credential the client holds now, not an
    // earlier one.
    EXPECT_EQ(sess.CredentialCaptureTime(), client->CredentialUpdateTime());
    // The stand-in records the sign-on after it has answered, so wait for it.
    ASSERT_TRUE(Eventually([&] {
      auto l = server_->sessions();
      return l.size() == 1 && !l[0].signOnID.empty();
    }));
    auto live = server_->sessions();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].endpoint, c.endpoint);
    EXPECT_EQ(live[0].signOnID, c.signOnID);
    EXPECT_EQ(live[0].authMethod, c.mode);
    EXPECT_FALSE(live[0].enhanced);
    if (c.pinged) {
      EXPECT_NE(sess.GetSessID(), 0);
      EXPECT_EQ(live[0].srvSessNum, sess.GetSessID());
      // The 7 is the number passed to NewSession above. It is polled for because the server may
      // record it after the opener has returned; at(0) relies on the session still being live.
      EXPECT_TRUE(Eventually([&] { return server_->sessions().at(0).destPool == 7; }));
    } else {
      EXPECT_EQ(sess.GetSessID(), 0);
    }
    EXPECT_FALSE(sess.Ping(bg_));
    EXPECT_FALSE(sess.Close(bg_));
    EXPECT_TRUE(sess.Closed());
    // Besides checking the close, this keeps the next row's wait for a list of size 1 from seeing
    // a leftover session.
    EXPECT_TRUE(NoLiveConnections());
  }
  // Totals over the whole table: five rows each sign off once, and four of the five have pinged
  // set.
  EXPECT_EQ(Received(VB_SignOffEnhanced), 5u);
  EXPECT_EQ(Received(VB_PaPing), 4u);
}

// An enhanced sign-on yields two sessions, which the server ties together by number: the data
// session has parent 0, and the query session names the data session's number as its parent. Their
// session IDs must differ while their credential capture times match.
TEST_F(SessionTest, EnhancedPairNamesDataSessionAsParent) {
  auto client = Client("NODE1", "node-pw-1");
  auto pair = GetEnhancedSignOnSession(client, bg_, JorvAgentSessionType, tls_.get(), SimpleAuthentication, false,
                                       3, nullptr);
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  auto [data, query] = *pair;
  // Looks up the server's record of each session by its number. Either may be missing, so both are
  // checked before they are dereferenced.
  auto d = Snapshot(data->GetSessID()), q = Snapshot(query->GetSessID());
  ASSERT_TRUE(d && q);
  EXPECT_TRUE(d->enhanced && q->enhanced);
  EXPECT_EQ(d->parentAffinityID, 0u);
  EXPECT_EQ(q->parentAffinityID, data->GetSessID());
  EXPECT_NE(query->SessInfo().sessID, data->SessInfo().sessID);
  EXPECT_EQ(query->CredentialCaptureTime(), data->CredentialCaptureTime());
  data->Close(bg_);
  query->Close(bg_);
}

// Fails the pair halfway. The data session is already signed on when the query session is refused,
// so the call must close it and return only the error; the caller gets no session it could close.
TEST_F(SessionTest, PairWhoseQuerySessionFailsClosesBoth) {
  // The first authentication passes, the second (the query session's) is refused.
  server_->faults().Add(testing::Answer(VB_Authenticate, authSuccess, 1));
  // Each fault applies once and they are used in the order added, so this one meets the second
  // authentication.
  server_->faults().Add(testing::Answer(VB_Authenticate, authFailure, 1));
  auto pair = GetEnhancedSignOnSession(Client("NODE1", "node-pw-1"), bg_, JorvAgentSessionType, tls_.get(),
                                       SimpleAuthentication, true, 0, nullptr);
  ASSERT_FALSE(pair.ok());
  EXPECT_TRUE(pair.error().Is<SessionError>()) << pair.error().Message();
  EXPECT_TRUE(NoLiveConnections());
  // One sign-on is the data session's; the query session was refused before reaching that step.
  EXPECT_EQ(server_->counters().signOns, 1u);
}

// Makes the opening fail at a different step in each row and checks the error type the caller
// sees. Whatever the step, no connection may stay open.
TEST_F(SessionTest, RefusalsAndProtocolFailures) {
  struct Case {
    const char* name;
    // Sets up the failure just before the open. Rows whose password or mode is already wrong need
    // nothing here.
    std::function<void()> arrange;
    std::string pw;
    unsigned mode;
    std::function<bool(const Error&)> expected;
  } cases[] = {
      {"wrong password", [] {}, "wrong", SimpleAuthentication,
       [](const Error& e) {
         auto* se = e.As<SessionError>();
         return se && se->ResultCode == authFailure;
       }},
      {"password expired", [&] { server_->faults().Add(testing::Answer(VB_Authenticate, authPasswordExpired, 1)); },
       "node-pw-1", SimpleAuthentication,
       [](const Error& e) {
         auto* se = e.As<SessionError>();
         return se && se->ResultCode == authPasswordExpired;
       }},
      {"negotiation refused", [&] { server_->faults().Add(testing::Answer(VB_Negotiate, authIDLocked, 1)); },
       "node-pw-1", SimpleAuthentication, [](const Error& e) { return e.Is<SessionError>(); }},
      {"sign-on answered with a refusal", [&] { server_->faults().Add(testing::Answer(VB_SignOn, 3, 1)); },
       "node-pw-1", SimpleAuthentication,
       [](const Error& e) {
         auto* pe = e.As<ProtocolError>();
         return pe && pe->verbID == VB_SignOnResp;
       }},
      {"server lacks the agent capability",
       [&] { server_->state().Write([](ss::State& s) { s.server.capabilities = {}; }); }, "node-pw-1",
       SimpleAuthentication,
       [](const Error& e) {
         // The error must be a DownlevelServer naming the capability that was missed, not a
         // general session error.
         auto* d = e.As<DownlevelServer>();
         return d && d->MissingCapability == 71;
       }},
      {"connection dropped at identification", [&] { server_->faults().Add(testing::Drop(VB_Identify, 1)); },
       "node-pw-1", SimpleAuthentication, [](const Error& e) { return e.Is<LostConnectionError>() && !isRetryable(e); }},
      {"answer cut short", [&] { server_->faults().Add(testing::Cut(VB_Identify, 8, 1)); },
       "node-pw-1", SimpleAuthentication, [](const Error& e) { return isRetryable(e); }},
      {"unknown authentication mode", [] {}, "node-pw-1", 3, [](const Error& e) { return bool(e); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved before arrange() runs, since one row empties the capabilities and they are put back at
    // the end of the loop.
    auto caps = server_->state().Read([](const ss::State& s) { return s.server.capabilities; });
    c.arrange();
    // Verb counts carry over from earlier rows, so the checks below compare with these values
    // instead of with zero.
    uint64_t negotiations = Received(VB_Negotiate), auths = Received(VB_Authenticate);
    auto s = NewSession(Client("NODE1", c.pw), bg_, JorvAgentSessionType, tls_.get(), c.mode, false, 0, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(c.expected(s.error())) << s.error().Message();
    EXPECT_TRUE(NoLiveConnections());
    if (std::string(c.name) == "server lacks the agent capability") {
      // The missing capability must be noticed before any authentication goes out.
      EXPECT_EQ(Received(VB_Authenticate), auths);
    }
    if (c.mode == 3) {
      // An unknown mode must be rejected before negotiation starts, so the count stays where it
      // was.
      EXPECT_EQ(Received(VB_Negotiate), negotiations);
    }
    // Removes any fault the row did not use up, so that it cannot hit the next row's open. Without
    // the restore that follows, the rows after the capability row would meet a server with no
    // capabilities.
    server_->faults().Clear();
    server_->state().Write([&](ss::State& st) { st.server.capabilities = caps; });
  }
  // Only the sign-on refused in its answer got as far as the server's count.
  EXPECT_EQ(server_->counters().signOns, 1u);
}

// With the gate on, a refused sign-on makes later ones on the same client wait until the
// credential changes or their context ends. The three opens cover the refusal, a wait that runs
// out and a wait that a new password ends.
TEST_F(SessionTest, RefusedSignOnHoldsBackLaterSignOnsOnlyForABoundedTime) {
  // All three opens must share this client, because the refusal is remembered between them.
  auto client = Client("NODE1", "stale", /*gate=*/true);
  auto first = NewSession(client, bg_, JorvAgentSessionType, tls_.get(), SimpleAuthentication, false, 0, nullptr);
  ASSERT_FALSE(first.ok());
  ASSERT_TRUE(first.error().Is<SessionError>());
  // Baseline after the refusal; the held open must leave it unchanged.
  uint64_t tried = Received(VB_Authenticate);

  // No further sign-on goes out with the refused password, and the wait ends.
  auto t0 = std::chrono::steady_clock::now();
  auto held = NewSession(client, WithTimeout(300ms), JorvAgentSessionType, tls_.get(), SimpleAuthentication, false,
                         0, nullptr);
  ASSERT_FALSE(held.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(Received(VB_Authenticate), tried);
  EXPECT_TRUE(NoLiveConnections());

  // A waiting sign-on continues with the credential installed meanwhile.
  std::jthread update([&] {
    std::this_thread::sleep_for(200ms);
    client->UpdateCredential("NODE1", "node-pw-1");
  });
  auto after = NewSession(client, WithTimeout(5s), JorvAgentSessionType, tls_.get(), SimpleAuthentication, false,
                          0, nullptr);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  // Shows that the waiting open used the new credential and not the one in force when it began to
  // wait.
  EXPECT_EQ((*after)->CredentialCaptureTime(), client->CredentialUpdateTime());
  (*after)->Close(bg_);
}

// A context deadline must end an opening whether the peer is silent from the start or goes silent
// later. Both cases must give a NetworkError.
TEST_F(SessionTest, SilentServerCannotHoldAnOpener) {
  SilentServer silent;
  auto client = NewStrivelClient("NODE1", "PARTNER", "node-pw-1", silent.Endpoint(), false, AdminEndpoint());
  auto t0 = std::chrono::steady_clock::now();
  auto s = NewSession(client, WithTimeout(300ms), JorvAgentSessionType, tls_.get(), SimpleAuthentication, false, 0,
                      nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is<NetworkError>()) << s.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // A server that completes TLS but then keeps silent.
  server_->faults().Add(testing::Delay(VB_Identify, 10s, 1));
  t0 = std::chrono::steady_clock::now();
  s = NewSession(Client("NODE1", "node-pw-1"), WithTimeout(300ms), JorvAgentSessionType, tls_.get(),
                 SimpleAuthentication, false, 0, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is<NetworkError>()) << s.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// Runs fn on a thread of its own inside new network and mount namespaces
// (threads it starts share them) where the only name server is a UDP socket
// on the namespace's loopback that never answers; `asked` tells whether a
// question reached it. Needs root.
std::string WithSilentNameServer(const std::function<void()>& fn, bool& asked) {
  std::string failure;
  std::thread([&] {
    // Reads errno, so it has to follow the failed call closely.
    auto sys = [&](const char* what) { failure = fmt::format("{}: {} (needs root)", what, std::strerror(errno)); };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return sys("unshare");
    // Mounts may be shared with the parent namespace. Without making them private first, the bind
    // mount over resolv.conf could spread to the whole machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return sys("mount --make-rprivate /");
    int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    // A new network namespace starts with its loopback down. The current flags are read first and
    // IFF_UP is added to them, so the other flags survive.
    bool up = ::ioctl(ctl, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ::ioctl(ctl, SIOCSIFFLAGS, &lo) == 0);
    ::close(ctl);
    if (!up) return sys("bringing up lo");
    int ns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is bound but never read. Queries therefore queue up unanswered, whereas an
    // unbound port would refuse them and let the resolver fail at once.
    if (::bind(ns, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(ns);
      return sys("binding 127.0.0.1:53");
    }
    // The process id keeps test processes running at the same time from sharing one file.
    auto conf = std::filesystem::temp_directory_path() / fmt::format("jorv-resolv-{}.conf", ::getpid());
    // One attempt of 5 s makes a look-up that ignores the caller's deadline clearly slower than
    // the limits used in the test.
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      sys("bind-mounting resolv.conf");
    } else {
      fn();
      pollfd p{ns, POLLIN, 0};
      // A query already queued makes poll return at once. Otherwise it waits up to 5 s, so a
      // question sent after fn has returned still counts.
      asked = ::poll(&p, 1, 5000) == 1;
    }
    ::close(ns);
    // The mount over resolv.conf disappears with the namespace; the file behind it has to be
    // deleted by name.
    std::filesystem::remove(conf);
  }).join();
  return failure;
}

// The deadline must cover the name look-up as well as the connection. The open runs on the
// helper's thread, so it only stores its result and duration, and the checks follow here after the
// join.
TEST_F(SessionTest, SilentNameServerCannotHoldADial) {
  // Starts as an error, so a setup that never runs the open cannot look like a success.
  Result<SessionPtr> s = errors::New("not dialled");
  std::chrono::steady_clock::duration took{};
  bool asked = false;
  std::string failure = WithSilentNameServer(
      [&] {
        auto client = NewStrivelClient("NODE1", "PARTNER", "node-pw-1", "jorv-unanswered.test:4000", false,
                                       AdminEndpoint());
        auto t0 = std::chrono::steady_clock::now();
        s = NewSession(client, WithTimeout(300ms), JorvAgentSessionType, tls_.get(), SimpleAuthentication, false, 0,
                       nullptr);
        took = std::chrono::steady_clock::now() - t0;
      },
      asked);
  // Checked first because the other values mean nothing when the namespace could not be set up.
  ASSERT_TRUE(failure.empty()) << failure;
  // Guards against a false pass: an open that failed before asking for the name would also be
  // quick.
  EXPECT_TRUE(asked) << "the look-up never reached the name server";
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is<NetworkError>()) << s.error().Message();
  EXPECT_LT(took, 3s) << s.error().Message();  // the resolver itself would wait 5 s
}

// The host dialled must be one the server's certificate names: a stand-in
// whose certificate was issued for another host fails the sign-on.
TEST_F(SessionTest, CertificateMustNameTheHostDialled) {
  struct Case {
    const char* certHost;
    const char* dialled;
    bool signsOn;
  } cases[] = {
      {"localhost", "localhost", true},
      {"localhost", "127.0.0.1", false},  // the certificate names no address
      {"jorv-elsewhere.test", "localhost", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.certHost) + " dialled as " + c.dialled);
    ss::ServerOptions opts;
    // A new server per row is given its own certificate host. Account, password and port handling
    // stay the same, so the host name alone decides the outcome.
    opts.certHost = c.certHost;
    ss::StandinServer other(opts);
    ASSERT_FALSE(other.Start());
    other.state().Write([](ss::State& st) { st.accounts.Put({"NODE1", ss::AccountKind::Node, "node-pw-1"}); });
    // The client trusts this very server's certificate, so a refusal must come from the name and
    // not from missing trust.
    auto trusting = testing::TrustingTLS(other.identity().trustPem);
    ASSERT_TRUE(trusting.ok());
    std::string ep = fmt::format("{}:{}", c.dialled, other.nodePort());
    auto s = NewSession(NewStrivelClient("NODE1", "PARTNER", "node-pw-1", ep, false, ep), bg_, JorvAgentSessionType,
                        trusting->get(), SimpleAuthentication, false, 0, nullptr);
    if (c.signsOn) {
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_FALSE((*s)->Close(bg_));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().Is<NetworkSecurityError>()) << s.error().Message();
      // The name must be rejected while connecting, before any sign-on reaches the server.
      EXPECT_EQ(other.counters().signOns, 0u);
    }
    other.Stop();
  }
}

// Separates a server whose certificate is not trusted, a NetworkSecurityError, from a port nobody
// answers on, a plain NetworkError.
TEST_F(SessionTest, DialFailuresAreClassified) {
  auto other = ss::MakeTlsIdentity(ss::CertMode::CaSigned);
  ASSERT_TRUE(other.ok());
  // Trusts a different identity from the one the fixture's server presents.
  auto untrusting = testing::TrustingTLS(other->trustPem);
  ASSERT_TRUE(untrusting.ok());
  auto s = NewSession(Client("NODE1", "node-pw-1"), bg_, JorvAgentSessionType, untrusting->get(),
                      SimpleAuthentication, false, 0, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is<NetworkSecurityError>()) << s.error().Message();

  // Relies on nothing listening on port 1 of the loopback address.
  auto closedPort = NewStrivelClient("NODE1", "PARTNER", "x", "127.0.0.1:1", false, "127.0.0.1:1");
  s = NewSession(closedPort, bg_, JorvAgentSessionType, tls_.get(), SimpleAuthentication, false, 0, nullptr);
  ASSERT_FALSE(s.ok());
  const auto* ne = s.error().As<NetworkError>();
  ASSERT_NE(ne, nullptr) << s.error().Message();
  // No verb had been sent and no session number assigned when the dial failed, so both fields stay
  // 0.
  EXPECT_EQ(ne->verbID, 0u);
  EXPECT_EQ(ne->SrvSessNum, 0);
}

// The opening's trace fields are built only for a line that is written: with
// the session class on, the entry lines still carry them.
TEST_F(SessionTest, OpeningEntryLinesCarryTheirFields) {
  logs::testing::TempDir dir;
  std::string file = logs::testing::SetupFileLogger(dir.path());
  auto& mgr = pctx::InstallTraceMgr();
  mgr.TraceEnable("entry,session", true);
  mgr.TraceBegin(true);
  auto s = NewSession(Client("NODE1", "node-pw-1"), bg_, JorvAgentSessionType, tls_.get(), SimpleAuthentication,
                      false, 0, nullptr);
  // Tracing is switched off before the first assertion, so a failed open does not leave it on for
  // later tests.
  mgr.TraceBegin(false);
  mgr.TraceEnable("*", false);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  (*s)->Close(bg_);
  std::string log = logs::testing::ReadFile(file);
  // One entry line must carry the client's fields and another the session's; the search covers
  // only the start of each object, so later fields may change.
  EXPECT_NE(log.find(R"("class": "entry", "client": {"node")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("class": "entry", "session": {"CredentialCaptureTime")"), std::string::npos) << log;
}

// Once marked, a session counts as unusable: Close skips the sign-off, succeeds and clears the
// stored error.
TEST_F(SessionTest, CloseAfterMarkErrorSendsNothing) {
  auto s = NewSession(Client("NODE1", "node-pw-1"), bg_, JorvAgentSessionType, tls_.get(), SimpleAuthentication,
                      false, 0, nullptr);
  ASSERT_TRUE(s.ok());
  (*s)->MarkError(bg_);
  EXPECT_TRUE((*s)->UnrecoverableError().Is<NetworkError>());
  EXPECT_FALSE((*s)->Close(bg_));
  EXPECT_TRUE((*s)->Closed());
  EXPECT_FALSE((*s)->UnrecoverableError());
  EXPECT_TRUE(NoLiveConnections());
  EXPECT_EQ(Received(VB_SignOffEnhanced), 0u);
}

// Unlike the marked session above, this one does attempt the sign-off. Losing the connection
// during it is reported to the caller, yet the session still ends up closed.
TEST_F(SessionTest, CloseReportsAFailedSignOffAndStillCloses) {
  auto s = NewSession(Client("NODE1", "node-pw-1"), bg_, JorvAgentSessionType, tls_.get(), SimpleAuthentication,
                      false, 0, nullptr);
  ASSERT_TRUE(s.ok());
  server_->faults().Add(testing::Drop(VB_SignOffEnhanced, 1));
  Error e = (*s)->Close(bg_);
  EXPECT_TRUE(e.Is<LostConnectionError>()) << e.Message();
  EXPECT_TRUE((*s)->Closed());
  EXPECT_TRUE(NoLiveConnections());
}

// Fixes the key order as well as the names, so adding, dropping or moving a field fails here. The
// session is marked failed first to give UnrecoverableError some content.
TEST_F(SessionTest, JsonFormHasTheListedKeysInOrder) {
  auto s = NewSession(Client("NODE1", "node-pw-1"), bg_, JorvAgentSessionType, tls_.get(), SimpleAuthentication,
                      false, 0, nullptr);
  ASSERT_TRUE(s.ok());
  (*s)->MarkError(bg_);
  // ordered_json keeps the keys as they were written; plain json would sort them and hide a change
  // of order.
  auto j = nlohmann::ordered_json::parse((*s)->JSON());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"CredentialCaptureTime", "Created", "Closed", "CurrentFilespace", "Md5hash",
                                            "UnrecoverableError", "SessInfo", "Holder", "TxnStarter", "TxnStartTime",
                                            "TxnEndTime", "LastUseTime", "VerbArena"}));
  EXPECT_TRUE(j["CurrentFilespace"].is_null());
  EXPECT_TRUE(j["Md5hash"].is_null());
  // Compares the whole object, so it must hold the session number and nothing else.
  EXPECT_EQ(j["UnrecoverableError"], nlohmann::ordered_json({{"SrvSessNum", (*s)->GetSessID()}}));
  EXPECT_EQ(j["SessInfo"].size(), 2u);
  EXPECT_EQ(j["SessInfo"]["SrvSessNum"], (*s)->GetSessID());
  // No transaction has begun, and an unset time is written as this year 1 value instead of null.
  EXPECT_EQ(j["TxnStartTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["VerbArena"], nlohmann::ordered_json::object());
  (*s)->Close(bg_);
}

// Both helpers draw random values, so each is sampled many times and checked against its allowed
// range, not against fixed results.
TEST(SessionHelpers, RandomStringAndRetryRule) {
  for (int i = 0; i < 100; ++i) {
    std::string s = RandomString(6);
    ASSERT_EQ(s.size(), 6u);
    for (char c : s) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << s;
  }
  // Builds a lost-connection error that varies only in its cause, which is what decides whether a
  // retry is allowed.
  auto lost = [](Error cause) {
    return Error::Make<LostConnectionError>(1, "here", std::move(cause), ConnectionContext::server);
  };
  // Only a lost connection caused by a stream that ended in mid-answer may be retried. A clean
  // end, a broken pipe, the same cause inside a plain NetworkError and an empty error may not.
  EXPECT_TRUE(isRetryable(lost(Error::Make<UnexpectedEndOfStream>())));
  EXPECT_FALSE(isRetryable(lost(Error::Make<EndOfStream>())));
  EXPECT_FALSE(isRetryable(lost(Errno(EPIPE))));
  EXPECT_FALSE(isRetryable(Error::Make<NetworkError>(0, "", 0, Error::Make<UnexpectedEndOfStream>())));
  EXPECT_FALSE(isRetryable(Error()));
  for (int i = 0; i < 200; ++i) {
    auto j = jitter(2s, 5);
    // The result may stray by a fifth either way: 2 s / 5 is 400 ms, giving 1600 to 2400 ms with
    // both ends allowed.
    EXPECT_GE(j, 1600ms);
    EXPECT_LE(j, 2400ms);
  }
}

}  // namespace
}  // namespace jorv::api
