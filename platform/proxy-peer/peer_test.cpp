// The proxy peer over real mutual TLS on loopback: its model, admission,
// scripted replies, the request log, the certificate swap, and the program
// with its control interface.
#include "platform/proxy-peer/peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "common/http/testing.h"
#include "common/logs/logtest.h"
#include "platform/proxy-peer/control.h"
#include "platform/storage-server/control_http_test_util.h"
#include "security/sec/ossl.h"
#include "security/sec/seal.h"

namespace jorv::platform::proxypeer {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace ht = jorv::http::testing;

// Sets just the two fields a script is matched by. Callers fill in status, body, delay or drop on
// the returned value before handing it to Script, because the peer starts using a script from then
// on.
ScriptedReply Scripted(std::string method, std::string route) {
  ScriptedReply s;
  s.method = std::move(method);
  s.route = std::move(route);
  return s;
}

// The identities are made once for the suite, while each test gets a freshly built and started
// peer. Model, scripts and request log therefore start empty of what another test did, and a test
// that needs a running peer has to call Init itself.
class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = ht::MakeCA("primary CA");
    // primary_ is the one identity signed by ca_, and ca_ is the one client CA the peer is given.
    // stranger_ has no issuer passed in, so it stands for a client whose certificate leads to no
    // accepted CA.
    primary_ = ht::MakeLeaf("primary", {}, &ca_);
    stranger_ = ht::MakeLeaf("stranger", {}, nullptr);
    proxy_ = ht::MakeLeaf("proxy", {"127.0.0.1"}, nullptr);
    proxy2_ = ht::MakeLeaf("proxy two", {"127.0.0.1"}, nullptr);
  }
  void SetUp() override {
    PeerOptions o;
    o.certPem = ht::PEM(proxy_.cert.get());
    o.keyPem = ht::KeyPEM(proxy_.key.get());
    o.clientCAPems = {ht::PEM(ca_.cert.get())};
    // Read here, once, when the options are built. A derived fixture must change handlerTimeout_
    // in its constructor, which gtest runs before SetUp; a change in a test body comes too late.
    o.handlerTimeout = handlerTimeout_;
    peer_ = std::make_unique<ProxyPeer>(o);
    // Start returns an error value that is true on failure, so ASSERT_FALSE means it worked. The
    // same reading applies to SwapCertificate below.
    ASSERT_FALSE(peer_->Start());
  }

  // Accepts a server only if it presents the certificate of trusted. A null me is for a client
  // that presents no certificate of its own, as the refusal test needs.
  http::Client ClientFor(const ht::Identity* me, const ht::Identity& trusted) const {
    return ht::ClientWith(ht::ClientContext(me, {trusted.cert.get()}));
  }
  // An HTTP error status is still an ok() result here. A result that is not ok() means no response
  // came back at all, which is how the tests recognise a refused handshake, a dropped reply or a
  // stopped peer.
  Result<http::ClientResponse> Do(const std::string& method, const std::string& route, const std::string& body = "",
                                  const ht::Identity* me = &primary_) const {
    http::ClientRequest r;
    r.method = method;
    r.url = "https://127.0.0.1:" + std::to_string(peer_->port()) + kProxyPrefix + route;
    r.body = body;
    return ClientFor(me, proxy_).Do(r);
  }
  // Checks the status and hands back the parsed body. A failed transport returns a null JSON value
  // after recording the failure, and a body that is not JSON returns a discarded value instead of
  // throwing, so callers can compare without a guard.
  json Call(const std::string& method, const std::string& route, const std::string& body, int want) {
    auto r = Do(method, route, body);
    EXPECT_TRUE(r.ok()) << method << " " << route << ": " << (r.ok() ? "" : r.error().Message());
    if (!r.ok()) return nullptr;
    EXPECT_EQ(r->status, want) << method << " " << route << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  // Moves a new peer out of "init". Until this has been posted, routes such as pool and volume
  // answer 503.
  void Init() { Call("POST", "system", R"({"init":true,"bound_path":"/bound"})", 200); }

  static inline ht::Identity ca_, primary_, stranger_, proxy_, proxy2_;
  std::chrono::milliseconds handlerTimeout_ = 480s;
  std::unique_ptr<ProxyPeer> peer_;
};

TEST_F(PeerTest, InitUntilPostSystemThenRunning) {
  json sys = Call("GET", "system", "", 200);
  EXPECT_EQ(sys["pod_status"], "init");
  EXPECT_FALSE(sys["version"].get<std::string>().empty());
  // Every other route waits for the init.
  for (auto [m, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "trace"}, {"GET", "credentialvote"}, {"POST", "volume"}, {"POST", "shutdown"}}) {
    json e = Call(m, route, "{}", 503);
    EXPECT_EQ(e["error"], "service is not available, please try again later");
  }
  // POST system is handled before the init, so bad JSON gets its own 400 here instead of the 503
  // of the waiting routes.
  Call("POST", "system", "not json", 400);
  Init();
  sys = Call("GET", "system", "", 200);
  EXPECT_EQ(sys["pod_status"], "running");
  EXPECT_EQ(sys["bound_path"], "/bound");
  EXPECT_EQ(Call("GET", "credentialvote", "", 200), json({{"vote", true}}));
  json trace = Call("GET", "trace", "", 200);
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0]["type"], "proxy_ca");
  EXPECT_EQ(trace[0]["hux_identifier"], "*");
}

TEST_F(PeerTest, PoolsVolumesSharesStampsAndPrune) {
  Init();
  const std::string pool =
      R"({"pool_id":3,"pool_name":"p3","domain_name":"d","node_name":"n","node_pwd":"secret-pw","node_id":9})";
  Call("POST", "pool", R"({"pool_id":3})", 400);  // every member must be there
  // The success body is the JSON text null, so is_null() checks the reply itself. A transport
  // failure would give null too, but Call has then already failed the test.
  EXPECT_TRUE(Call("POST", "pool", pool, 200).is_null());
  // On this interface 200 answers the first post and 201 an identical repeat, the reverse of what
  // the HTTP codes suggest.
  EXPECT_EQ(Call("POST", "pool", pool, 201)["error"], "Pool 3 is already registered");
  // The same pool id with another node_id is a conflict with the registered pool and not a repeat,
  // hence 500 instead of 201.
  Call("POST", "pool",
       R"({"pool_id":3,"pool_name":"p3","domain_name":"d","node_name":"n","node_pwd":"x","node_id":8})", 500);
  Call("PATCH", "pool/4", R"({"node_pwd":"x"})", 406);
  // The pause stays in force until the password change further down, where the model is checked
  // for paused both before and after.
  Call("POST", "pool/3/pause", "", 200);
  Call("DELETE", "pool/4/pause", "", 406);

  const std::string vol = R"({"volume_id":7,"volume_name":"v7","volume_type":"fs","pool_id":3})";
  Call("POST", "volume", R"({"volume_id":8,"pool_id":99})", 406);
  json v = Call("POST", "volume", vol, 200);
  // File space ids are handed out from 1001. Volume 7 gets 1001 and keeps it when posted again,
  // and volume 9 gets 1002, so neither the refused volume 8 nor the repeat used up a number.
  EXPECT_EQ(v["kuvo_fsid"], 1001);
  EXPECT_EQ(Call("POST", "volume", vol, 201)["kuvo_fsid"], 1001);
  EXPECT_EQ(Call("POST", "volume", R"({"volume_id":9,"pool_id":3})", 200)["kuvo_fsid"], 1002);
  Call("POST", "volume/7/share", R"({"share_id":70,"share_type":"nfs"})", 200);
  Call("POST", "volume/7/share", R"({"share_id":70,"share_type":"nfs"})", 201);
  Call("POST", "volume/5/share", R"({"share_id":50})", 406);
  // Refused while the pool still has volumes. The same call succeeds near the end, once volume 7
  // has been deleted.
  Call("DELETE", "pool/3", "", 500);
  Call("POST", "volume/7/flush", R"({"snapshot_id":1,"snapshot_name":"s"})", 200);
  Call("POST", "volume/5/flush", R"({"snapshot_id":1})", 406);
  Call("GET", "volume/7/path?path=a%2Fb", "", 200);
  Call("GET", "volume/5/path?path=a", "", 404);

  // A sync time, volume 7 posted again, then the prune: 9 goes, 7 and its share stay.
  Call("POST", "system", R"({"syncup_time":"2030-01-02T03:04:05Z"})", 200);
  // The repeat answers 201 but still renews the volume's stamp, and the next line does the same
  // for share 70. Volume 9 is not posted again after the sync time, so the cleanup removes it.
  Call("POST", "volume", vol, 201);
  Call("POST", "volume/7/share", R"({"share_id":70,"share_type":"nfs"})", 201);
  Call("POST", "system", R"({"cleanup":true})", 200);
  json m = peer_->Model();
  ASSERT_EQ(m["volumes"].size(), 1u);
  EXPECT_EQ(m["volumes"][0]["volume_id"], 7);
  EXPECT_EQ(m["shares"].size(), 1u);
  EXPECT_EQ(m["pools"][0]["node_pwd"], "******");
  EXPECT_EQ(m["pools"][0]["paused"], true);
  // A new password resumes the paused mount agent.
  EXPECT_TRUE(Call("PATCH", "pool/3", R"({"node_pwd":"new-pw"})", 200).is_null());
  EXPECT_EQ(peer_->Model()["pools"][0]["paused"], false);

  Call("DELETE", "share/70", "", 200);
  Call("DELETE", "share/70", "", 404);
  Call("DELETE", "volume/7", "", 200);
  Call("DELETE", "volume/7", "", 404);
  Call("DELETE", "pool/3", "", 200);
  Call("POST", "agent/0/restart", "", 200);
  Call("POST", "agent/5/restart", "", 404);
  // The refused shutdown and the restart of the unknown agent 5 must not be counted. That is why
  // the model shows one restart and one shutdown after two attempts at each.
  Call("POST", "shutdown?resources=all", "", 400);
  Call("POST", "shutdown?resources=logs", "", 200);
  EXPECT_EQ(peer_->Model()["restarts"], 1);
  EXPECT_EQ(peer_->Model()["shutdowns"], 1);
}

TEST_F(PeerTest, ScriptedRepliesDelayDropAndCount) {
  Init();
  ScriptedReply boom = Scripted("GET", "system");
  boom.status = 500;
  boom.body = json{{"error", "boom"}};
  // The script answers the first two GETs with 500 and then stands aside, so the third one reaches
  // the real handler and gets 200.
  boom.count = 2;
  peer_->Script(boom);
  // The star stands for the volume id, so this script catches volume/3/share below.
  ScriptedReply drop = Scripted("POST", "volume/*/share");
  drop.drop = true;
  peer_->Script(drop);
  auto r = Do("GET", "system");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(json::parse(r->body)["error"], "boom");
  EXPECT_EQ(Do("GET", "system")->status, 500);
  EXPECT_EQ(Do("GET", "system")->status, 200);  // the count is spent
  EXPECT_FALSE(Do("POST", "volume/3/share", "{}").ok());  // no reply at all
  ScriptedReply slow = Scripted("GET", "credentialvote");
  slow.delay = 300ms;
  // With passThrough the script adds its delay and then lets the real handler answer, so the 200
  // comes from the peer's own route and not from a scripted status.
  slow.passThrough = true;
  peer_->Script(slow);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Do("GET", "credentialvote")->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  auto scripts = peer_->Scripts();
  // A spent script stays in the list, in the order added. The first one shows fired as 2 although
  // three GETs were sent, because the third was not its to answer.
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0].fired, 2);
}

class ShortPeerTest : public PeerTest {
 protected:
  // Set in the constructor, since SetUp copies the value into the peer's options.
  ShortPeerTest() { handlerTimeout_ = 200ms; }
};

TEST_F(ShortPeerTest, AHandlerPastItsBoundAnswersTimeout) {
  ScriptedReply slow = Scripted("GET", "system");
  // The delay of 5 s is far beyond the 200 ms bound, so the peer must answer by itself with 503
  // and "Timeout". No Init is needed, because GET system also answers during init.
  slow.delay = 5s;
  peer_->Script(slow);
  auto r = Do("GET", "system");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(json::parse(r->body)["error"], "Timeout");
}

TEST_F(PeerTest, LogsFingerprintsAndMasksPasswords) {
  Init();
  Call("POST", "pool",
       R"({"pool_id":3,"pool_name":"p3","domain_name":"d","node_name":"n","node_pwd":"secret-pw","node_id":9})", 200);
  auto reqs = peer_->RequestsOf("POST", "pool");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].status, 200);
  EXPECT_EQ(reqs[0].Shown()["node_pwd"], "******");
  EXPECT_NE(reqs[0].body.find("secret-pw"), std::string::npos);  // kept as received
  std::string der = sec::X509Der(primary_.cert.get());
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  std::string hex;
  // Two digits for each byte, so 0x0a becomes "0a" and the 32 hash bytes always give 64
  // characters. The fingerprint is the SHA-256 of the certificate's DER form in lower case.
  for (unsigned char c : md) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(reqs[0].clientFingerprint, hex);
}

TEST_F(PeerTest, RefusesClientsOutsideItsCAsAndSwapsItsCertificate) {
  EXPECT_FALSE(Do("GET", "system", "", &stranger_).ok());
  EXPECT_FALSE(Do("GET", "system", "", nullptr).ok());
  // A sealed key with its key text.
  std::string sealed;
  // The sealed PEM is written to sealed, and the text needed to open it is the return value.
  // SwapCertificate needs both.
  auto keyText = sec::PEMEncodeStrivelPrivateKey(proxy2_.key.get(), sealed, true);
  ASSERT_TRUE(keyText.ok());
  // A true result is an error: the key cannot be opened with this text. The correct text is tried
  // right after it and must be accepted.
  EXPECT_TRUE(peer_->SwapCertificate(ht::PEM(proxy2_.cert.get()), sealed, "wrong key text"));
  ASSERT_FALSE(peer_->SwapCertificate(ht::PEM(proxy2_.cert.get()), sealed, *keyText));
  http::ClientRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(peer_->port()) + kProxyPrefix + "system";
  EXPECT_FALSE(ClientFor(&primary_, proxy_).Do(r).ok());  // the old one is no longer offered
  EXPECT_TRUE(ClientFor(&primary_, proxy2_).Do(r).ok());
  // Without a third argument no key text is given. Input that is no PEM at all is reported as an
  // error too.
  EXPECT_TRUE(peer_->SwapCertificate("junk", "junk"));
}

TEST_F(PeerTest, StopSilencesThePortAndStartServesItAgain) {
  const uint16_t port = peer_->port();
  peer_->Stop();
  EXPECT_FALSE(Do("GET", "system").ok());
  ASSERT_FALSE(peer_->Start());
  // The restarted peer must listen on the same port, so clients that hold its URL can go on using
  // it.
  EXPECT_EQ(peer_->port(), port);
  EXPECT_TRUE(Do("GET", "system").ok());
}

// The program: certificate files, the ready line, the control interface.
TEST_F(PeerTest, TheProgramServesAndTakesItsControls) {
  logs::testing::TempDir dir;
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the child is started.
  std::ofstream(dir.path() + "/cert.pem") << ht::PEM(proxy_.cert.get());
  std::ofstream(dir.path() + "/key.pem") << ht::KeyPEM(proxy_.key.get());
  std::ofstream(dir.path() + "/ca.pem") << ht::PEM(ca_.cert.get());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    // The environment must name the program's path in PROXY_PEER before this test runs.
    const std::string bin = std::getenv("PROXY_PEER");
    const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem", ca = dir.path() + "/ca.pem";
    execl(bin.c_str(), bin.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--client-ca", ca.c_str(),
          nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which exit would run and flush a second time.
    _exit(127);
  }
  // The parent must give up its write end. Otherwise fgets would wait forever if the child died
  // before printing, because the pipe would never reach its end.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[512] = {};
  // Waits for the ready line, a single JSON object with both port numbers. The requests below
  // depend on it, since the ports are not known before.
  ASSERT_TRUE(fgets(line, sizeof line, f));
  json ready = json::parse(line);
  const uint16_t port = ready["port"], control = ready["controlPort"];
  namespace ctl = storageserver::testing;
  using boost::beast::http::verb;
  EXPECT_EQ(ctl::ControlRequest(control, verb::put, "/status", {{"pod_status", "failedma"}, {"version", "v9"}}).status,
            200u);
  http::ClientRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + kProxyPrefix + "system";
  auto got = ClientFor(&primary_, proxy_).Do(r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(json::parse(got->body)["pod_status"], "failedma");
  EXPECT_EQ(json::parse(got->body)["version"], "v9");
  auto s = ctl::ControlRequest(control, verb::post, "/replies", {{"method", "GET"}, {"route", "system"}, {"status", 418}});
  EXPECT_EQ(s.status, 200u);
  EXPECT_EQ(ClientFor(&primary_, proxy_).Do(r)->status, 418);
  auto log = ctl::ControlRequest(control, verb::get, "/requests");
  // The log holds the two GETs made so far, the plain one and the one scripted to 418. Requests to
  // the control port are not among them.
  ASSERT_EQ(log.body.size(), 2u);
  EXPECT_EQ(log.body[1]["status"], 418);
  EXPECT_EQ(ctl::ControlRequest(control, verb::post, "/init").status, 200u);
  EXPECT_EQ(ctl::ControlRequest(control, verb::get, "/status").body["pod_status"], "init");
  EXPECT_EQ(ctl::ControlRequest(control, verb::post, "/stop").status, 200u);
  // /stop silences the proxy port alone: the next line still gets an answer from the control
  // interface.
  EXPECT_FALSE(ClientFor(&primary_, proxy_).Do(r).ok());
  EXPECT_EQ(ctl::ControlRequest(control, verb::get, "/nowhere").status, 404u);
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  fclose(f);
  // WIFEXITED is false for a process killed by the signal, so this demands that the program
  // handles SIGTERM and ends by itself with code 0.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
}  // namespace jorv::platform::proxypeer
