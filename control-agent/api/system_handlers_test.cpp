// The system routes through the primary's HTTPS server: account routes with
// bearer tokens, the instance owner's routes through the password-check
// service, the live access log to websocket clients.
// The trace facilities name jorv::api as "api" from inside
// jorv::controlagent, so they come before anything declares
// jorv::controlagent::api.
#include "api/pctx/trace.h"
#include "control-agent/kuvo/tracer.h"

#include "control-agent/api/system_handlers.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>


#include "common/logs/tracer.h"
#include "common/sync/queue.h"
#include "control-agent/api/auth_token.h"
#include "control-agent/api/live_log.h"
#include "control-agent/api/testing_primary.h"
#include "control-agent/api/testing_websocket.h"
#include "control-agent/api/websocket.h"
#include "control-agent/pod/common_pod.h"
#include "control-agent/pod/core/defaults.h"
#include "control-agent/pod/proxies/network_info.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/user/testing_password_check.h"

namespace jorv::controlagent::api {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

using testing::WsViewer;

// Sends real HTTPS requests to the primary's server and checks the replies together with what they
// change in the pods, the tracer and the list of viewers. To the base fixture it adds a
// password-check service that knows the instance owner, a temporary directory, and a relay from
// the common pod's log channel to connects(). SetUp has to finish before Start, which hands env_
// to the server; accounts may be added before or after. Account routes are called with a signed
// token, owner routes with a Basic header. The tracer, connects(), PATH and the working directory
// belong to the process, so tests that alter them must restore them.
class SystemRoutesTest : public testing::PrimaryFixture {
 protected:
  void SetUp() override {
    PrimaryFixture::SetUp();
    // A write to a connection whose peer has gone then returns an error instead of ending the
    // whole test process; viewers here do go away while the relay writes.
    signal(SIGPIPE, SIG_IGN);
    auto me = user::testing::CurrentAccount();
    ASSERT_TRUE(me);
    // The owner is whichever account runs the tests, so the name is looked up and not fixed.
    osUser_ = me->name;
    service_ = std::make_unique<user::testing::PasswordCheckService>(JORV_PASSWORD_CHECK, dir_.path() + "/quvdbauth");
    ASSERT_TRUE(service_->ok());
    // Owner() sends this same name and password; the two have to change together.
    ASSERT_EQ(service_->Send("user " + osUser_ + " instance-pw"), "ok");
    // Must be the path the service was given above, and must be set before Start passes env_ on.
    env_->passwordCheckSocket = dir_.path() + "/quvdbauth";
    common_->LogPath = dir_.path() + "/log/primary_ca";
    // Needs common_, which the base SetUp makes. From here on, access-log lines put into LogCh
    // reach the viewers.
    relay_ = std::make_unique<LiveLogRelay>(common_->LogCh, connects());
  }
  // The server stops before the relay goes, so the log channel still has its reader while requests
  // are finishing.
  void TearDown() override {
    PrimaryFixture::TearDown();
    relay_.reset();
  }

  // Signs with the key the server itself gets from env_, so the signature matches. The token is
  // valid from the current second for 86400 seconds, one day. A signing failure fails the test and
  // gives an empty token.
  std::string Token(const std::string& identifier, const std::string& key) {
    TokenClaims c{identifier, key, "JORV Control Agent", 0, 0, 0};
    c.iat = c.nbf = jorv::util::Time::Now().Unix();
    c.exp = c.iat + 86400;
    auto t = SignToken(c, *env_->tokenKey());
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : "";
  }
  static Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  Headers Owner() const { return {{"Authorization", Basic(osUser_, "instance-pw")}}; }

  http::ClientResponse Post(const std::string& path, const std::string& body, const Headers& headers) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = URL(path);
    req.body = body;
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    // No client certificate is offered, and the fixture's own CA is the one trusted for the
    // server.
    auto client = http::testing::ClientWith(http::testing::ClientContext(nullptr, {ca_.cert.get()}));
    auto r = client.Do(req);
    EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : http::ClientResponse{};
  }

  // The false argument turns off exceptions: malformed JSON gives a discarded value instead of a
  // parse error thrown through the test.
  static nlohmann::json Parse(const http::ClientResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  // Declared before service_, and therefore destroyed after it: the service's socket lies in this
  // directory.
  logs::testing::TempDir dir_;
  std::string osUser_;
  std::unique_ptr<user::testing::PasswordCheckService> service_;
  std::unique_ptr<LiveLogRelay> relay_;
};

// The server starts with an empty registry and the accounts come later, so each reply has to be
// built from the registry as it is at that request.
TEST_F(SystemRoutesTest, StatusListsTheCommonPodThenEveryAccountWithItsServerStatus) {
  Start();
  auto alone = Call("GET", API("status"), Owner());
  ASSERT_EQ(alone.status, 200) << alone.body;
  EXPECT_EQ(alone.headers.Get("Content-Type"), "application/json");
  auto j = Parse(alone);
  ASSERT_EQ(j.size(), 1u) << j.dump();
  const auto& common = j["common"];
  EXPECT_EQ(common["pod_name"], "JORV Control Agent");
  EXPECT_EQ(common["api_port"], 3337);
  EXPECT_EQ(common["kuvo_host"], "");
  EXPECT_EQ(common["num_proxies"], 0);
  EXPECT_EQ(common["hux_identifier"], "");
  EXPECT_EQ(common["hux_api_key"], "");

  auto beta = AddAccount("beta", "beta-key", "beta-secret-0016");
  auto acme = AddAccount("acme", "acme-key", "acme-secret-0016");
  auto setStatus = [&beta](int64_t status) {
    // Server threads read these fields to answer the status route, so the test changes them under
    // the pod's own mutex.
    std::lock_guard g(beta->KuvoS.Mutex);
    beta->KuvoS.Status = status;
    beta->KuvoS.ServerAddr = "kuvo.example";
  };
  setStatus(1);
  j = Parse(Call("GET", API("status"), Owner()));
  // A parsed nlohmann object iterates in sorted key order, so this compares which entries exist,
  // whatever order the reply wrote them in.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"acme", "beta", "common"}));
  EXPECT_EQ(j["beta"]["kuvo_status"], 1);
  EXPECT_EQ(j["beta"]["kuvo_host"], "kuvo.example");
  EXPECT_EQ(j["beta"]["hux_identifier"], "beta");
  EXPECT_EQ(j["beta"]["hux_api_key"], "beta-key");
  // setStatus touches beta alone; acme still has the status a new pod starts with.
  EXPECT_EQ(j["acme"]["kuvo_status"], 0);

  // GET system: the account's own record (the gate refuses an account
  // whose server is away).
  setStatus(0);
  auto sys = Call("GET", API("system"), Bearer(Token("beta", "beta-key")));
  ASSERT_EQ(sys.status, 200) << sys.body;
  auto s = Parse(sys);
  EXPECT_EQ(s["kuvo_status"], 0);
  // setStatus writes the address on each call, so the host stays while the status returns to 0.
  EXPECT_EQ(s["kuvo_host"], "kuvo.example");
  EXPECT_EQ(s["hux_identifier"], "beta");
  EXPECT_TRUE(s.contains("start_time"));

  auto users = Call("GET", API("user"), Bearer(Token("acme", "acme-key")));
  ASSERT_EQ(users.status, 200) << users.body;
  auto u = Parse(users);
  EXPECT_EQ(u["total"], 1);
  ASSERT_EQ(u["users"].size(), 1u);
  EXPECT_EQ(u["users"][0]["name"], "acme");
  (void)acme;
}

// The refused login has to come first, since it creates the failed attempt that the owner's
// request then lists.
TEST_F(SystemRoutesTest, LoginListsTheDefendersRecordsByAccount) {
  AddAccount("acme", "acme-key", "acme-secret-0016");
  Start();
  // The wrong secret has 16 bytes like the real one, so it differs in value and not in length.
  EXPECT_EQ(Call("POST", API("auth"), {{"Authorization", Basic("acme-key", "wrong-secret-016")}}).status, 401);
  auto r = Call("GET", API("login"), Owner());
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Parse(r);
  ASSERT_TRUE(j.contains("acme-key")) << j.dump();
  EXPECT_EQ(j["acme-key"]["account"], "acme-key");
  EXPECT_EQ(j["acme-key"]["failed_attempts"].size(), 1u) << j.dump();
}

// The trace facilities of the agent, registered once for the process as
// the common pod's start does.
void RegisterTracers() {
  // The initializer of a static local runs on the first call only, so several tests may call this
  // without registering twice.
  static bool done = [] {
    pod::FTracer().Register(logs::PTracer, ::jorv::api::pctx::InstallTraceMgr(), kuvo::specialTracer());
    return true;
  }();
  (void)done;
}

// The cases build on each other, because all act on the one tracer of the process: the first turns
// every class on, the refused ones must leave that alone, the fourth removes lock, and the last
// stops the tracer while the class list stays. Reordering them changes the expected values.
TEST_F(SystemRoutesTest, TraceRequestsAreCheckedWholeBeforeAnyClassChanges) {
  RegisterTracers();
  Start();
  logs::FederalTracer& tracer = pod::FTracer();
  // running is the tracer's state after the request. In the third case lock and api are valid and
  // stand on either side of nosuch, so switching classes while still checking the list would show
  // up as a change. The fourth shows that key names match in another letter case and that text
  // after the object is ignored.
  struct Case {
    std::string body;
    int status;
    std::string error;
    bool running;
  } cases[] = {
      {R"({"traces": ["lock", "all"], "enable": true})", 200, "", true},
      {R"({"traces": ["LOCK"], "enable": false})", 400, "invalid trace class LOCK", true},
      {R"({"traces": ["lock", "nosuch", "api"], "enable": false})", 400, "invalid trace class nosuch", true},
      {R"({"TRACES": ["lock"], "Enable": false} trailing)", 200, "", true},
      {R"({"traces": "lock"})", 400, "json decoding failed", true},
      {"", 400, "json decoding failed", true},
      {R"({"traces": [], "enable": true})", 200, "", false},
  };
  std::string before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Taken anew for each case, since an earlier case may have changed the classes.
    before = tracer.TraceQuery();
    auto r = Post(API("trace"), c.body, Owner());
    EXPECT_EQ(r.status, c.status) << r.body;
    // Success has no data to report, and the body is the JSON literal null.
    if (c.status == 200) EXPECT_EQ(r.body, "null");
    else EXPECT_EQ(ErrorText(r.body), c.error);
    EXPECT_EQ(tracer.IsRunning(), c.running);
    // The body text selects the check: with "all" every known class must be listed, and after a
    // refusal or an empty list the query must read as before.
    if (c.body.find("all") != std::string::npos) {
      const std::string on = tracer.TraceQuery();
      for (const std::string& name : pod::AllTraces()) EXPECT_NE(on.find(name), std::string::npos) << name << " in " << on;
    } else if (c.status != 200 || c.body.find("[]") != std::string::npos) {
      EXPECT_EQ(tracer.TraceQuery(), before) << "nothing changes";
    } else {
      // Reached by the fourth case alone, which turned lock off.
      EXPECT_EQ(tracer.TraceQuery().find("lock"), std::string::npos) << tracer.TraceQuery();
    }
  }
  // The tracer outlives this test, so classes left on would carry over into later ones.
  tracer.TraceEnable("*", false);
}

TEST_F(SystemRoutesTest, TraceListsTheAgentThenTheProxiesOfEveryAccount) {
  Start();
  auto only = Call("GET", API("trace"), Owner());
  ASSERT_EQ(only.status, 200) << only.body;
  auto j = Parse(only);
  ASSERT_EQ(j.size(), 1u) << j.dump();
  // Compared with the live tracer and not with a fixed text, because another test may have run
  // before and left its state.
  EXPECT_EQ(j[0]["trace_classes"], pod::FTracer().TraceQuery());
  EXPECT_EQ(j[0]["log_path"], common_->LogPath);
  EXPECT_EQ(j[0]["hux_identifier"], "*");
  EXPECT_EQ(j[0]["host_addr"], "");
  EXPECT_EQ(j[0]["type"], "centra_ca");

  // A proxy that answers reports its own records; one that does not is
  // listed as the primary knows it.
  auto acme = AddAccount("acme", "acme-key", "acme-secret-0016");
  // This proxy is marked alive, so the handler asks it for its records through CollectTraces.
  auto live = std::make_shared<pod::ProxyAgent>();
  live->ID = 1;
  live->Addr = "proxy-one";
  live->Status = pod::kProxyAlive;
  // Status keeps its default here, so the proxy is not asked. Its record is made from what the
  // primary holds: its address, its LogPath and the class text "all".
  auto gone = std::make_shared<pod::ProxyAgent>();
  gone->ID = 2;
  gone->Addr = "proxy-two";
  gone->LogPath = "/var/log/proxy";
  acme->ProxyAgentsHM.Store(1, live);
  acme->ProxyAgentsHM.Store(2, gone);
  auto saved = pod::ProxyAgentOps().CollectTraces;
  // Stands in for the call to the proxy. The two empty fields are the account and the host; the
  // handler has to fill them in, as the expected "acme proxy-one" below shows.
  pod::ProxyAgentOps().CollectTraces = [](pod::ProxyAgent&) {
    return std::vector<util::TraceRecord>{{"api", "/p/log", "", "", "proxy_ca"}, {"wire", "/p/ma", "", "", "ma"}};
  };
  j = Parse(Call("GET", API("trace"), Owner()));
  // The hook is shared by the whole process. It is put back before the next ASSERT, which could
  // leave the test early.
  pod::ProxyAgentOps().CollectTraces = saved;
  // One record of the agent, two from the proxy that answers and one for the proxy that does not.
  ASSERT_EQ(j.size(), 4u) << j.dump();
  EXPECT_EQ(j[0]["type"], "centra_ca");
  // A set, because the order among the proxies is left open; only the agent's record has a fixed
  // place, the first.
  std::set<std::string> rest;
  for (size_t i = 1; i < j.size(); ++i)
    rest.insert(j[i]["type"].get<std::string>() + " " + j[i]["trace_classes"].get<std::string>() + " " +
                j[i]["hux_identifier"].get<std::string>() + " " + j[i]["host_addr"].get<std::string>() + " " +
                j[i]["log_path"].get<std::string>());
  EXPECT_EQ(rest, (std::set<std::string>{"proxy_ca api acme proxy-one /p/log", "ma wire acme proxy-one /p/ma",
                                         "proxy_ca all acme proxy-two /var/log/proxy"}));
}

// PATH holds a directory of the test's own, with or without an rpcinfo
// that lists NFS version 4.
class PathShim {
 public:
  // Building a std::string from a null pointer is undefined, so an unset PATH is taken as empty.
  explicit PathShim(const std::string& dir) : dir_(dir), old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(dir_);
    ::setenv("PATH", (dir_ + ":" + old_).c_str(), 1);
    // Begins in the failing state, so NFS counts as not ready until a test supplies a listing.
    Listing("");
  }
  ~PathShim() { ::setenv("PATH", old_.c_str(), 1); }
  // rpcinfo prints listing; empty: rpcinfo fails as with no RPC service.
  void Listing(const std::string& listing) {
    // The directory stands first in PATH, so this script is found before an rpcinfo installed on
    // the host.
    const std::string path = dir_ + "/rpcinfo";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it can run. The quoted EOF keeps the shell from expanding the listing, and the listing must
    // end in a newline for the closing EOF to stand on a line of its own.
    std::ofstream(path) << "#!/bin/sh\n"
                        << (listing.empty() ? "echo 'rpcinfo: cannot contact portmapper' >&2\nexit 1\n"
                                            : "cat <<'EOF'\n" + listing + "EOF\n");
    // The file is created without execute permission, and could not be run as a command without
    // this.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

 private:
  std::string dir_, old_;
};

// Goes through both states of the host: first rpcinfo fails and nfs4 is refused, then it lists NFS
// version 4 and nfs4 can be set. The shim can change between requests because the server runs
// rpcinfo again for a new listing.
TEST_F(SystemRoutesTest, NetworksAreListedAndTheirServicesSetWhileNFS4IsReady) {
  AddAccount("acme", "acme-key", "acme-secret-0016");
  PathShim shim(dir_.path() + "/bin");
  Start();
  const Headers acme = Bearer(Token("acme", "acme-key"));

  auto list = Call("GET", API("network"), acme);
  ASSERT_EQ(list.status, 200) << list.body;
  auto j = Parse(list);
  ASSERT_GE(j["total"].get<int>(), 1) << "the host needs an interface that is up and broadcasts: " << j.dump();
  EXPECT_EQ(j["networks"].size(), j["total"].get<size_t>());
  // One byte less is passed, so the last byte stays zero and the name is terminated even if it was
  // cut off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(j["hostname"], host);
  // Without NFS the field is null and not an empty array; the two are told apart again further
  // down.
  EXPECT_TRUE(j["networks"][0]["services"].is_null()) << j.dump();
  const std::string id = j["networks"][0]["ID"];
  const std::string path = API("network/" + id);

  // In the second body the error names smb, although nfs4 stands before it and is not ready
  // either. The last two bodies, a wrong type and no JSON at all, share one error text.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } notReady[] = {
      {R"({"services": ["nfs4"]})", 400, "nfs4 is not ready"},
      {R"({"services": ["nfs3", "nfs4", "smb"]})", 400, "smb is not supported"},
      {R"({"services": 7})", 400, "invalid request"},
      {"not json", 400, "invalid request"},
  };
  for (const Case& c : notReady) {
    auto r = Post(path, c.body, acme);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(ErrorText(r.body), c.error) << c.body;
  }

  // The portmapper row shows version 4 too, so the version column alone does not say that NFS is
  // there; the program has to match as well.
  shim.Listing("   program vers proto   port  service\n    100000    4   tcp    111  portmapper\n"
               "    100003    4   tcp   2049  nfs\n");
  j = Parse(Call("GET", API("network"), acme));
  ASSERT_GE(j["networks"].size(), 1u) << j.dump();
  for (const auto& n : j["networks"]) EXPECT_EQ(n["services"], nlohmann::json::array({"nfs4"})) << n.dump();

  // An empty array clears the services and is returned as an empty array, while a body without the
  // key is accepted and gives null.
  struct Set {
    std::string path, body;
    int status;
    nlohmann::json services;  // of the reply's network, or the error text
  } sets[] = {
      {path, R"({"services": ["nfs4"]})", 200, nlohmann::json::array({"nfs4"})},
      {path, R"({"services": []})", 200, nlohmann::json::array()},
      {path, R"({"other": 1})", 200, nullptr},
      {API("network/00:00:00:00:00:00"), R"({"services": ["nfs4"]})", 404, "not found"},
  };
  for (const Set& c : sets) {
    auto r = Post(c.path, c.body, acme);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    auto got = Parse(r);
    if (c.status == 200) {
      EXPECT_EQ(got["ID"], id);
      EXPECT_EQ(got["services"], c.services) << c.body;
    } else {
      EXPECT_EQ(got["error"], c.services) << c.body;
    }
  }
  // The change lasts until the next listing rebuilds the list.
  j = Parse(Call("GET", API("network"), acme));
  // The last successful request left null; the new listing reads rpcinfo again, which still
  // reports NFS version 4.
  EXPECT_EQ(j["networks"][0]["services"], nlohmann::json::array({"nfs4"}));
}

TEST_F(SystemRoutesTest, EachAccountsViewerSeesTheLinesOfItsOwnRequestsOnly) {
  AddAccount("acme", "acme-key", "acme-secret-0016");
  AddAccount("beta", "beta-key", "beta-secret-0016");
  Start();
  const std::string acmeToken = Token("acme", "acme-key"), betaToken = Token("beta", "beta-key");
  WsViewer acme(srv_->Port(), acmeToken), beta(srv_->Port(), betaToken);
  // A stream joins the list only after its handshake, and lines sent before that would be missed.
  // The list belongs to the process, so the count also relies on earlier tests having left no
  // viewer behind.
  ASSERT_TRUE(http::testing::WaitFor([] { return connects().Size() == 2; }));

  // The two accounts' requests alternate, so a line sent to the wrong viewer would land in the
  // middle of the other's sequence.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Call("GET", API("user?n=acme" + std::to_string(i)), Bearer(acmeToken)).status, 200);
    EXPECT_EQ(Call("GET", API("user?n=beta" + std::to_string(i)), Bearer(betaToken)).status, 200);
    // Neither an unknown path nor a refused token nor the owner's request
    // belongs to an account.
    EXPECT_EQ(Call("GET", API("nothing?n=" + std::to_string(i))).status, 404);
    EXPECT_EQ(Call("GET", API("user?n=forged"), Bearer("forged")).status, 401);
    EXPECT_EQ(Call("GET", API("status?n=owner"), Owner()).status, 200);
  }
  // Marks the end of each account's sequence, so the reading loop below knows when to stop without
  // a timeout.
  EXPECT_EQ(Call("GET", API("user?n=acme-last"), Bearer(acmeToken)).status, 200);
  EXPECT_EQ(Call("GET", API("user?n=beta-last"), Bearer(betaToken)).status, 200);

  for (auto [viewer, own] : {std::pair{&acme, std::string("acme")}, std::pair{&beta, std::string("beta")}}) {
    SCOPED_TRACE(own);
    std::vector<std::string> lines;
    // Each request gives two lines, one on arrival and one with the status. The arrival line of
    // the last request already contains "-last", so the count must be even too: at 7 lines the
    // loop goes on, at 8 it ends.
    while (lines.empty() || lines.back().find(own + "-last") == std::string::npos || lines.size() % 2) {
      auto l = viewer->Next();
      ASSERT_TRUE(l) << "lines so far: " << ::testing::PrintToString(lines);
      // The arrival of the viewer's own stream may reach the relay after
      // the stream joined; it is the account's too.
      if (l->find("\"GET /api/v1beta/logs/wss HTTP/1.1\" 0 0\n") != std::string::npos) continue;
      lines.push_back(*l);
    }
    // Three numbered requests and the last one, at two lines each, make 8. A line from the other
    // account or from a 401, 404 or owner request would raise the count.
    ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(viewer->AllText());
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string n = i < 6 ? own + std::to_string(i / 2) : own + "-last";
      const std::string request = "\"GET /api/v1beta/user?n=" + n + " HTTP/1.1\" ";
      EXPECT_NE(lines[i].find(request + (i % 2 ? "200 " : "0 0\n")), std::string::npos) << lines[i];
      EXPECT_TRUE(lines[i].ends_with("\n")) << lines[i];
    }
  }
}

TEST_F(SystemRoutesTest, AViewerThatStopsReadingStopsNoRequestAndIsDropped) {
  AddAccount("acme", "acme-key", "acme-secret-0016");
  Start();
  const std::string token = Token("acme", "acme-key");
  // A second viewer of the same account that keeps up, to show that dropping one viewer leaves the
  // other in place.
  WsViewer reader(srv_->Port(), token);
  auto stalled = std::make_unique<WsViewer>(srv_->Port(), token, WsViewer::Mode::kStalled);
  ASSERT_TRUE(http::testing::WaitFor([] { return connects().Size() == 2; }));

  // Long lines fill the stalled client's socket, then its queue: the relay
  // drops it; every request is answered meanwhile.
  auto ctx = http::testing::ClientContext(nullptr, {ca_.cert.get()});
  // One connection carries all the requests, which spares a TLS handshake for each of possibly
  // thousands.
  http::testing::RawTLS conn(ctx.get(), srv_->Port());
  ASSERT_TRUE(conn.ok());
  // The access log repeats the request line, so each request sends the viewers two lines of more
  // than 6000 bytes.
  const std::string request = "GET " + API("user?pad=" + std::string(6000, 'p')) +
                              " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  int requests = 0;
  // The limit ends the loop if the viewer is never dropped; the wait below then fails and prints
  // the count.
  for (; connects().Size() == 2 && requests < 20000; ++requests) {
    ASSERT_TRUE(conn.Send(request));
    // The reply is read before the next request goes out, so a server held up by the stalled
    // viewer would fail here.
    ASSERT_TRUE(conn.ReadReply().starts_with("HTTP/1.1 200 ")) << requests;
  }
  ASSERT_TRUE(http::testing::WaitFor([] { return connects().Size() == 1; })) << requests << " requests";
  EXPECT_EQ(Call("GET", API("user?n=after"), Bearer(token)).status, 200);
  // The padded lines come first and have to be read through before the marker shows up.
  for (;;) {
    auto l = reader.Next();
    ASSERT_TRUE(l) << "the reading viewer stays";
    if (l->find("n=after") != std::string::npos) break;
  }
  // Kept until now because closing its socket earlier would take the viewer off the list for
  // another reason than its full queue.
  stalled.reset();
}

// Sends the handshakes as raw text, so that headers can be left out or malformed. All carry a
// valid token, so a refusal comes from the handshake and not from the login.
TEST_F(SystemRoutesTest, HandshakesThatAreNoWebsocketOpeningAreRefused) {
  AddAccount("acme", "acme-key", "acme-secret-0016");
  Start();
  const std::string auth = "Authorization: Bearer " + Token("acme", "acme-key") + "\r\n";
  const std::string good = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Apart from the plain GET, each refused row breaks one rule: the method, the version, the key
  // length or the origin. Some rows also vary letter case and use a list in Connection, forms a
  // client may send.
  struct Case {
    std::string name, method, headers;
    std::string statusLine;
  } cases[] = {
      {"plain GET", "GET", "", "HTTP/1.1 400 Bad Request"},
      {"POST", "POST", good, "HTTP/1.1 405 Method Not Allowed"},
      {"version 8", "GET", "Connection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 8\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "HTTP/1.1 400 Bad Request"},
      {"short key", "GET", "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: c2hvcnQ=\r\n", "HTTP/1.1 400 Bad Request"},
      {"other origin", "GET", good + "Origin: https://elsewhere.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"own origin", "GET", good + "Origin: https://agent:3337\r\n", "HTTP/1.1 101 Switching Protocols"},
  };
  auto ctx = http::testing::ClientContext(nullptr, {ca_.cert.get()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since after a 101 the connection no longer speaks HTTP.
    http::testing::RawTLS raw(ctx.get(), srv_->Port());
    ASSERT_TRUE(raw.ok());
    // The Host header names port 3337 while the server listens on another one, so the accepted
    // origin is matched against this header and not against the real port.
    ASSERT_TRUE(raw.Send(c.method + " " + API("logs/wss") + " HTTP/1.1\r\nHost: agent:3337\r\n" + auth + c.headers +
                         "Content-Length: 0\r\n\r\n"));
    std::string reply = raw.ReadReply();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.statusLine) << reply;
    if (c.statusLine.find("101") != std::string::npos) {
      // Computed from the key in good by the rule of the websocket standard; another key there
      // needs another value here.
      EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << reply;
    } else {
      // The search is case-sensitive, so the spelling with a small s is part of what is checked.
      EXPECT_NE(reply.find("Sec-Websocket-Version: 13\r\n"), std::string::npos) << reply;
      // "HTTP/1.1 400 " is 13 characters long, which leaves the reason, such as "Bad Request"; the
      // body repeats it.
      const std::string text = c.statusLine.substr(13);
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + text)) << reply;
    }
  }
}

TEST(Websocket, FramesCarryTheirLengthInTheSmallestForm) {
  // 0x81 marks a final text frame, and a length up to 125 fits in the second byte. The character
  // after \x02 must not be a hex digit, or it would become part of the escape.
  EXPECT_EQ(WebsocketTextFrame("hi"), std::string("\x81\x02hi"));
  std::string mid(300, 'm');
  // 0x7e announces a 16-bit length, high byte first: 300 is 0x012c.
  EXPECT_EQ(WebsocketTextFrame(mid), std::string("\x81\x7e\x01\x2c", 4) + mid);
  std::string big(70000, 'b');
  // 0x7f announces a 64-bit length: 70000 is 0x11170. The explicit size 10 is needed because the
  // literal contains zero bytes, where the string would otherwise end.
  EXPECT_EQ(WebsocketTextFrame(big), std::string("\x81\x7f\0\0\0\0\0\x01\x11\x70", 10) + big);
}

TEST_F(SystemRoutesTest, TheViewerPageIsServedFromTheWorkingDirectory) {
  AddAccount("acme", "acme-key", "acme-secret-0016");
  Start();
  const Headers acme = Bearer(Token("acme", "acme-key"));
  // The working directory belongs to the process; it is restored before the checks, so a failing
  // check cannot leave it changed.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir_.path() + "/work/api");
  std::filesystem::current_path(dir_.path() + "/work");
  // Asked before the file exists. The next call finds the page without a restart, so it is read at
  // each request.
  auto missing = Call("GET", API("logs/home"), acme);
  std::ofstream(dir_.path() + "/work/api/home.html") << "<html>live log</html>";
  // PUT instead of GET: the route does not insist on one method.
  auto page = Call("PUT", API("logs/home"), acme);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<html>live log</html>");
}

}  // namespace
}  // namespace jorv::controlagent::api
