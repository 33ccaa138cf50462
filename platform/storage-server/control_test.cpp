// kuvo-standin as a process, driven through its control interface over
// HTTP while a client signs on over TLS: accounts, faults, the verb log,
// counters, server settings, and state kept across a restart.
#include <thread>
#include <chrono>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/proto_errors.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/standin_client.h"
#include "platform/storage-server/standin_process.h"

namespace jorv::platform::storageserver {
namespace {

namespace http = boost::beast::http;
using json = nlohmann::json;

using testing::ControlRequest;

// A file that cannot be opened reads as an empty string, so a missing file shows up only in what
// the caller checks next.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a connection the other side has closed would otherwise kill the test process;
    // some tests make the server drop the connection on purpose.
    signal(SIGPIPE, SIG_IGN);
    // The process id and the test name together keep tests that run in parallel out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kuvo-standin-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was killed before TearDown may have left a directory
    // of the same name, with old state in it.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    trust_ = (dir_ / "trust.pem").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value. The process object comes back even when the start failed, which is why callers assert
  // ok() before they use its ports.
  std::unique_ptr<StandinProcess> Start(std::vector<std::string> extra = {}) {
    const char* bin = std::getenv("KUVO_STANDIN");
    EXPECT_NE(bin, nullptr) << "KUVO_STANDIN is not set (the test is run by ctest)";
    std::vector<std::string> args{"--trust-out", trust_};
    args.insert(args.end(), extra.begin(), extra.end());
    // Without the environment variable a path that does not exist stands in, so the start fails in
    // the ordinary way instead of building a string from a null pointer.
    auto p = std::make_unique<StandinProcess>(bin ? bin : "/nonexistent/kuvo-standin", args);
    EXPECT_TRUE(p->ok()) << p->error().Message();
    return p;
  }

  std::shared_ptr<api::StrivelClient> Identity(const StandinProcess& p, const char* node, const char* pw) {
    return api::NewStrivelClient(node, "PARTNER", pw, "127.0.0.1:" + std::to_string(p.nodePort()), false,
                                 "127.0.0.1:" + std::to_string(p.adminPort()));
  }

  // The trust file is read again on each call, so a connection made after a restart uses what the
  // current process wrote.
  Result<std::unique_ptr<StandinClient>> Dial(const StandinProcess& p) {
    return StandinClient::Connect(p.nodePort(), {ReadFile(trust_)});
  }

  std::filesystem::path dir_;
  std::string trust_;
};

// Follows one account through creation, a locked sign-on, a password change and a good sign-on,
// then compares what the status, session, account and verb log replies say about it. The counts
// and the tail of the log depend on this exact order of steps.
TEST_F(ControlTest, AccountsSessionsCountersAndVerbLog) {
  auto p = Start();
  ASSERT_TRUE(p->ok());
  uint16_t ctl = p->controlPort();

  // A PUT that creates the account answers 201; the later PUT on the same name changes it and
  // answers 200.
  auto r = ControlRequest(ctl, http::verb::put, "/accounts/node/NODE9", {{"password", "secret-9"}, {"locked", true}});
  EXPECT_EQ(r.status, 201u);
  r = ControlRequest(ctl, http::verb::get, "/accounts");
  ASSERT_EQ(r.status, 200u);
  ASSERT_EQ(r.body["accounts"].size(), 1u);
  EXPECT_EQ(r.body["accounts"][0]["name"], "NODE9");
  EXPECT_TRUE(r.body["accounts"][0]["locked"].get<bool>());
  EXPECT_FALSE(r.body.dump().find("secret-9") != std::string::npos) << "passwords are never shown";

  auto c = Dial(*p);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The password is right here, so the refusal can only come from the lock, and the result code
  // has to say so.
  auto s = (*c)->SignOn(Identity(*p, "NODE9", "secret-9"), {});
  ASSERT_TRUE(s.error().Is<api::SessionError>());
  EXPECT_EQ(s.error().As<api::SessionError>()->ResultCode, api::authIDLocked);

  // One request both unlocks the account and replaces its password.
  EXPECT_EQ(
      ControlRequest(ctl, http::verb::put, "/accounts/node/NODE9", {{"locked", false}, {"password", "rotated"}}).status,
      200u);
  // Each sign-on attempt gets its own connection; assigning to c also destroys the client of the
  // refused attempt.
  c = Dial(*p);
  ASSERT_TRUE(c.ok());
  // The account is unlocked by now, so this refusal shows that the old password stopped working.
  EXPECT_TRUE((*c)->SignOn(Identity(*p, "NODE9", "secret-9"), {}).error().Is<api::SessionError>());
  c = Dial(*p);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->SignOn(Identity(*p, "NODE9", "rotated"), {api::JorvAgentSessionType, 1, true}).ok());
  ASSERT_TRUE((*c)->PaPing(7).ok());

  r = ControlRequest(ctl, http::verb::get, "/status");
  // Three sign-ons were tried and two refused, so a count of 1 shows that refused attempts are not
  // counted.
  EXPECT_EQ(r.body["liveSessions"], 1);
  EXPECT_EQ(r.body["signOns"], 1);
  EXPECT_EQ(r.body["nodePort"], p->nodePort());
  EXPECT_EQ(r.body["uploadBytesHeld"], 0);
  // The pool of an agent ping is recorded after the answer went out.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    // Asks again every 10 ms for up to 10 seconds. Running out of time is not reported here: the
    // loop just ends and the assertions below fail on the last reply. The size is tested before
    // element 0 is looked at.
    r = ControlRequest(ctl, http::verb::get, "/sessions");
    if (r.body["sessions"].size() == 1 && r.body["sessions"][0]["destPool"] == 7) break;
  }
  ASSERT_EQ(r.body["sessions"].size(), 1u);
  EXPECT_EQ(r.body["sessions"][0]["account"], "NODE9");
  EXPECT_EQ(r.body["sessions"][0]["sessionType"], 27);
  EXPECT_EQ(r.body["sessions"][0]["destPool"], 7);
  EXPECT_TRUE(r.body["sessions"][0]["enhanced"].get<bool>());
  auto caps = r.body["sessions"][0]["clientCapabilities"].get<std::vector<int>>();
  EXPECT_EQ(caps.size(), 38u) << "the agents' 37 capabilities and enhancedSignOn";
  EXPECT_NE(std::find(caps.begin(), caps.end(), api::enhancedSignOn), caps.end());
  EXPECT_NE(std::find(caps.begin(), caps.end(), api::clientPASupport), caps.end());
  r = ControlRequest(ctl, http::verb::get, "/accounts/node/NODE9");
  EXPECT_EQ(r.body["signOns"], 1);

  // The log of the last sign-on, with decoded fields and no password.
  r = ControlRequest(ctl, http::verb::get, "/verbs?since=0");
  ASSERT_EQ(r.status, 200u);
  std::vector<std::string> names;
  // Each match overwrites the one before, so after the loop these hold the newest entry of their
  // verb, which for the negotiation is the successful sign-on and not the two refused ones.
  json negotiate, authenticate, paping;
  for (auto& v : r.body["verbs"]) {
    names.push_back(v["verb"]);
    if (v["verb"] == "VB_Negotiate") negotiate = v;
    if (v["verb"] == "VB_Authenticate") authenticate = v;
    if (v["verb"] == "VB_PaPing") paping = v;
  }
  // The refused attempts logged verbs of their own earlier, so only the last six names are
  // compared: five for the sign-on and one for the agent ping.
  std::vector<std::string> lastSignOn(names.end() - 6, names.end());
  EXPECT_EQ(lastSignOn, (std::vector<std::string>{"VB_Identify", "VB_Negotiate", "VB_Authenticate", "VB_SignOn",
                                                  "VB_SignOnEnhanced2", "VB_PaPing"}));
  EXPECT_EQ(negotiate["fields"]["ID"]["text"], "NODE9");
  EXPECT_EQ(negotiate["account"], "NODE9");
  EXPECT_EQ(negotiate["fields"]["SessType"], 27);
  EXPECT_EQ(negotiate["fields"]["SupportedMethods"], "40000000");
  EXPECT_EQ(paping["fields"]["JorvDestPool"], 7);
  EXPECT_FALSE(authenticate["fields"]["Password"].contains("text"));
  // Searches the whole reply, so the password may not turn up under some other field either.
  EXPECT_EQ(r.body.dump().find("rotated"), std::string::npos) << "passwords are never logged";
  uint64_t last = r.body["last"];
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the ping succeeded.
  EXPECT_FALSE((*c)->Ping());
  // The since value is exclusive: asking from the last number seen returns just the ping sent
  // after it, not the entry with that number.
  r = ControlRequest(ctl, http::verb::get, "/verbs?since=" + std::to_string(last));
  ASSERT_EQ(r.body["verbs"].size(), 1u);
  EXPECT_EQ(r.body["verbs"][0]["verb"], "VB_Ping");
  EXPECT_EQ(ControlRequest(ctl, http::verb::delete_, "/verbs").status, 200u);
  EXPECT_TRUE(ControlRequest(ctl, http::verb::get, "/verbs").body["verbs"].empty());
}

// Sets faults through the control interface and checks both how they are listed and what a client
// sees when they fire, then changes server settings between sign-ons. Faults stay in force until
// deleted or used up, so each part clears its own before the next sign-on relies on normal
// behaviour.
TEST_F(ControlTest, FaultsAndServerSettings) {
  auto p = Start();
  ASSERT_TRUE(p->ok());
  uint16_t ctl = p->controlPort();
  ASSERT_EQ(ControlRequest(ctl, http::verb::put, "/accounts/node/NODE1", {{"password", "pw"}}).status, 201u);

  auto r = ControlRequest(ctl, http::verb::post, "/faults", {{"verb", "VB_Authenticate"}, {"result", 32}});
  ASSERT_EQ(r.status, 201u);
  uint64_t id = r.body["id"];
  // The request named the verb by text; the reply adds the number it was resolved to.
  EXPECT_EQ(r.body["verbId"], api::VB_Authenticate);
  r = ControlRequest(ctl, http::verb::get, "/faults");
  ASSERT_EQ(r.body["faults"].size(), 1u);
  auto c = Dial(*p);
  ASSERT_TRUE(c.ok());
  auto s = (*c)->SignOn(Identity(*p, "NODE1", "pw"), {});
  // The injected result 32 reaches the user as this text, although the password given is the right
  // one.
  EXPECT_EQ(s.error().Message(), "Unable to connect to server at 127.0.0.1:" + std::to_string(p->nodePort()) +
                                     " as NODE1 because the password is about to expire.");
  // This fault was set without a count, so it is still listed after firing, with its use counted.
  EXPECT_EQ(ControlRequest(ctl, http::verb::get, "/faults").body["faults"][0]["fired"], 1);
  EXPECT_EQ(ControlRequest(ctl, http::verb::delete_, "/faults/" + std::to_string(id)).status, 200u);
  // The identifier is gone after the first delete, so a second one answers 404, not 200 again.
  EXPECT_EQ(ControlRequest(ctl, http::verb::delete_, "/faults/" + std::to_string(id)).status, 404u);

  // A fault aimed at one container is shown with its key; no upload yet.
  r = ControlRequest(ctl, http::verb::post, "/faults",
                     {{"verb", "VB_PaUploadContainerIdent"}, {"container", 5}, {"result", 2}});
  ASSERT_EQ(r.status, 201u);
  EXPECT_EQ(r.body["container"], 5);
  EXPECT_EQ(ControlRequest(ctl, http::verb::delete_, "/faults/" + std::to_string(r.body["id"].get<uint64_t>())).status,
            200u);
  // With nothing uploaded the reply still carries an empty array, not null or a missing key.
  EXPECT_EQ(ControlRequest(ctl, http::verb::get, "/uploads").body["uploads"], json::array());

  // A recon-order cut is shown with its key.
  r = ControlRequest(ctl, http::verb::post, "/faults", {{"verb", "VB_PaDownloadReconOrderIdent"}, {"cutAt", 230}});
  ASSERT_EQ(r.status, 201u);
  EXPECT_EQ(r.body["cutAt"], 230);
  r = ControlRequest(ctl, http::verb::post, "/faults", {{"verb", "VB_EndTxnEnhanced"}, {"dropAfterCommit", true}});
  EXPECT_EQ(r.status, 201u);
  EXPECT_EQ(r.body["dropAfterCommit"], true);
  EXPECT_EQ(ControlRequest(ctl, http::verb::delete_, "/faults/" + std::to_string(r.body["id"].get<uint64_t>())).status,
            200u);
  // Faults aimed at one answer of a dedup query or chunk request.
  r = ControlRequest(ctl, http::verb::post, "/faults",
                     {{"verb", "VB_PaChunkRequest"}, {"item", 1}, {"itemResult", 4}, {"count", 1}});
  ASSERT_EQ(r.status, 201u);
  EXPECT_EQ(r.body["item"], 1);
  EXPECT_EQ(r.body["itemResult"], 4);
  // Deleting without an identifier removes the faults still set, here the recon-order cut and the
  // chunk request one.
  EXPECT_EQ(ControlRequest(ctl, http::verb::delete_, "/faults").status, 200u);
  // The first body puts the item keys on a verb that does not take them, the second gives
  // itemResult without the item it applies to, and the last two give a seq that is refused for
  // their verb.
  for (const json& bad : {json{{"verb", "VB_Ping"}, {"item", 1}, {"itemResult", 2}},
                          json{{"verb", "VB_PaDedupChunksQry"}, {"itemResult", 2}},
                          json{{"verb", "VB_PaDedupChunksQry"}, {"seq", "sideways"}},
                          json{{"verb", "VB_PaChunkRequest"}, {"seq", "repeat"}}})
    EXPECT_EQ(ControlRequest(ctl, http::verb::post, "/faults", bad).status, 400u) << bad.dump();

  // A drop by numeric identifier, spent after one use.
  r = ControlRequest(ctl, http::verb::post, "/faults", {{"verb", "0x18"}, {"drop", true}, {"count", 1}});
  ASSERT_EQ(r.status, 201u);
  // The number 0x18 is resolved to its verb, and the reply shows the name.
  EXPECT_EQ(r.body["verb"], "VB_Ping");
  c = Dial(*p);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->SignOn(Identity(*p, "NODE1", "pw"), {}).ok());
  // The server closes the connection instead of answering, which the client reports as a lost
  // connection.
  EXPECT_TRUE((*c)->Ping().Is<api::LostConnectionError>());
  // A count of 1 is used up by that ping, and a spent fault leaves the list by itself, unlike the
  // one above that had no count.
  EXPECT_TRUE(ControlRequest(ctl, http::verb::get, "/faults").body["faults"].empty());

  // Capability 71 is one the client insists on: without it the sign-on ends with DownlevelServer.
  // The group limit set in the same request is checked further down.
  r = ControlRequest(ctl, http::verb::put, "/server", {{"clearCapabilities", {71}}, {"txnGroupLimit", 77}});
  ASSERT_EQ(r.status, 200u);
  c = Dial(*p);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->SignOn(Identity(*p, "NODE1", "pw"), {}).error().Is<api::DownlevelServer>());
  // Names only the capability. The limit of 77 from the earlier request has to survive, so a PUT
  // on /server changes just the keys it carries.
  ControlRequest(ctl, http::verb::put, "/server", {{"setCapabilities", {71}}});
  c = Dial(*p);
  ASSERT_TRUE(c.ok());
  auto limit = (*c)->SignOn(Identity(*p, "NODE1", "pw"), {});
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(*limit, 77);
}

// Sends a table of requests that must be refused to a single process, so a case that upset the
// server would also show in the cases after it.
TEST_F(ControlTest, BadRequests) {
  auto p = Start();
  ASSERT_TRUE(p->ok());
  uint16_t ctl = p->controlPort();
  // Unknown paths and names expect 404, a known path with the wrong method 405, and a malformed or
  // ill-fitting body or parameter 400. The last case is well formed down to a 40-character sha1,
  // so only the object number 999999 is left to explain its 404.
  struct Case {
    http::verb method;
    const char* target;
    // A null body sends none. In braces, a list made up only of pairs that start with a string
    // becomes an object, any other list an array: {{"id", 1}} is an object, and one more pair of
    // braces makes an array holding it.
    json body;
    unsigned status;
  } cases[] = {
      {http::verb::get, "/nothing", nullptr, 404},
      {http::verb::post, "/status", nullptr, 405},
      {http::verb::put, "/accounts/robot/X", {{"password", "p"}}, 400},
      {http::verb::put, "/accounts/node/NEW", {{"locked", true}}, 400},
      {http::verb::put, "/accounts/node/NEW", {{"password", 5}}, 400},
      {http::verb::get, "/accounts/node/NOBODY", nullptr, 404},
      {http::verb::post, "/faults", {{"result", 2}}, 400},
      {http::verb::post, "/faults", {{"verb", "VB_Nonsense"}}, 400},
      {http::verb::post, "/faults", {{"verb", "VB_Ping"}, {"garbage", "zz"}}, 400},
      {http::verb::post, "/faults", {{"verb", "VB_Ping"}, {"delayMs", "soon"}}, 400},
      {http::verb::post, "/faults", {{"verb", "VB_Ping"}, {"count", -1}, {"drop", true}}, 400},
      {http::verb::post, "/faults", {{"verb", "VB_EndTxnEnhanced"}, {"abortReason", 70000}}, 400},
      {http::verb::post, "/faults", {{"verb", "VB_Ping"}}, 400},
      {http::verb::delete_, "/faults/abc", nullptr, 400},
      {http::verb::put, "/server", {{"txnGroupLimit", 70000}}, 400},
      {http::verb::put, "/server", {{"clearCapabilities", {200}}}, 400},
      {http::verb::get, "/verbs?since=x", nullptr, 400},
      {http::verb::post, "/faults", {{"verb", "VB_Ping"}, {"drop", true}, {"account", 5}}, 400},
      {http::verb::put, "/policy", {{"classes", {{{"id", 1}}}}}, 400},
      {http::verb::put, "/stgpools/1", {{"numFiles", "many"}}, 400},
      {http::verb::post, "/faults", {{"verb", "VB_Ping"}, {"container", 5}, {"drop", true}}, 400},
      {http::verb::post, "/faults", {{"verb", "VB_PaUploadContainerIdent"}, {"container", -5}, {"result", 2}}, 400},
      {http::verb::post, "/uploads", nullptr, 405},
      {http::verb::post, "/faults", {{"verb", "VB_Ping"}, {"cutAt", 20}}, 400},
      {http::verb::post, "/faults", {{"verb", "VB_PaDownloadReconOrderIdent"}, {"cutAt", -1}}, 400},
      {http::verb::post, "/faults", {{"verb", "VB_Ping"}, {"extraBytes", 20}}, 400},
      {http::verb::post, "/faults", {{"verb", "VB_Ping"}, {"dropAfterCommit", true}}, 400},
      {http::verb::get, "/objects/1/reconorder", nullptr, 405},
      {http::verb::put, "/objects/x/reconorder", {{"entries", json::array()}}, 400},
      {http::verb::put, "/objects/1/reconorder", {{"entries", {{{"offset", 0}, {"size", 1}, {"sha1", "ab"}}}}}, 400},
      {http::verb::put, "/objects/1/reconorder", {{"entries", {{{"offset", "zero"}}}}}, 400},
      {http::verb::put, "/objects/999999/reconorder",
       {{"entries", {{{"offset", 0}, {"size", 4224}, {"chunkType", 1}, {"sha1", std::string(40, 'a')}}}}}, 404},
  };
  for (const auto& tc : cases) {
    // Adds the method and target to any failure below, which would otherwise not tell which row of
    // the table it came from.
    SCOPED_TRACE(std::string(http::to_string(tc.method)) + " " + tc.target);
    auto r = ControlRequest(ctl, tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_TRUE(r.body.contains("error")) << r.body.dump();
    // The library starts its exception texts with this prefix, so finding it would mean that a raw
    // exception message was passed on to the caller.
    EXPECT_EQ(r.body.dump().find("json.exception"), std::string::npos) << "our words, not the library's";
  }
}

TEST_F(ControlTest, StateAndCertificatesSurviveARestart) {
  std::string state = (dir_ / "state").string();
  auto p = Start({"--state-dir", state});
  ASSERT_TRUE(p->ok());
  ASSERT_EQ(ControlRequest(p->controlPort(), http::verb::put, "/accounts/admin/ADM", {{"password", "a-pw"}}).status,
            201u);
  ControlRequest(p->controlPort(), http::verb::put, "/server", {{"serverName", "SITE-A"}});
  // Kept in memory because the second start gets the same trust file path.
  std::string trustBefore = ReadFile(trust_);
  // The first process has to be gone before another opens the same state directory; exit code 0
  // shows that it ended in an orderly way.
  EXPECT_EQ(p->Stop(), 0);
  // Other users may not read the accounts file. A missing file fails here as well: its permissions
  // are reported as unknown, which has this bit set.
  EXPECT_EQ(std::filesystem::status(state + "/accounts.json").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  p = Start({"--state-dir", state});
  ASSERT_TRUE(p->ok());
  EXPECT_EQ(ReadFile(trust_), trustBefore) << "clients that trusted the server keep trusting it";
  EXPECT_EQ(ControlRequest(p->controlPort(), http::verb::get, "/server").body["serverName"], "SITE-A");
  // Connects with the trust read before the restart, and to the administrator port, as the account
  // is an admin one.
  auto c = StandinClient::Connect(p->adminPort(), {trustBefore});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE((*c)->SignOn(Identity(*p, "ADM", "a-pw"), {api::AdminGenSessionType}).ok());
}

// Names are bytes, not always UTF-8: a node name in Latin-1 is added, signs
// on over TLS and shows in every reply that names it (its stray bytes as
// U+FFFD), and it survives a restart byte for byte. None of this may end
// the stand-in.
TEST_F(ControlTest, NamesThatAreNotUtf8) {
  const std::string state = (dir_ / "state").string();
  auto p = Start({"--state-dir", state});
  ASSERT_TRUE(p->ok());
  uint16_t ctl = p->controlPort();
  // The literal is split because a hex escape takes as many hex digits as follow: without the
  // break, D and E would become part of it.
  const std::string latin1 = "N\xD6" "DE";  // "NÖDE" in Latin-1
  const std::string shown = "N\uFFFDDE";

  // The rows run in order, since some read what earlier ones created. Replacement marks are
  // counted per stray byte here: %C0%AF shows as two of them and %ED%A0%80 as three.
  struct Case {
    http::verb method;
    const char* target;
    json body;
    unsigned status;
    const char* name;  // the name the reply shows, or null
  } cases[] = {
      {http::verb::put, "/accounts/node/N%D6DE", {{"password", "pw"}}, 201, "N\uFFFDDE"},
      {http::verb::get, "/accounts/node/N%D6DE", nullptr, 200, "N\uFFFDDE"},
      {http::verb::put, "/accounts/node/ab%FFcd", {{"password", "x"}}, 201, "ab\uFFFDcd"},
      {http::verb::put, "/accounts/admin/%C0%AF", {{"password", "x"}}, 201, "\uFFFD\uFFFD"},      // overlong '/'
      {http::verb::put, "/accounts/admin/%ED%A0%80", {{"password", "x"}}, 201, "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {http::verb::put, "/nodes/N%D6DE/inodehwm", {{"inodeHwm", 9}}, 200, nullptr},
      {http::verb::get, "/nodes/ab%FFcd/inodehwm", nullptr, 200, nullptr},
      {http::verb::get, "/accounts", nullptr, 200, nullptr},
      {http::verb::get, "/%FF", nullptr, 404, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(http::to_string(tc.method)) + " " + tc.target);
    auto r = ControlRequest(ctl, tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body.dump();
    // The parser rejects text that is not valid UTF-8, so a reply with a raw name byte in it would
    // arrive as a discarded value.
    ASSERT_FALSE(r.body.is_discarded()) << "the reply is JSON";
    if (tc.name) {
      EXPECT_EQ(r.body["name"], tc.name);
    }
  }

  {
    // The block destroys both clients before the process is told to stop.
    auto c = Dial(*p);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_TRUE((*c)->SignOn(Identity(*p, latin1.c_str(), "pw"), {}).ok());
    // And one that negotiates with a Latin-1 name the stand-in does not know.
    auto d = Dial(*p);
    ASSERT_TRUE(d.ok());
    // No split is needed in this literal, as t is not a hex digit.
    EXPECT_TRUE((*d)->SignOn(Identity(*p, "\xE9t\xE9", "pw"), {}).error().Is<api::SessionError>());

    auto r = ControlRequest(ctl, http::verb::get, "/sessions");
    ASSERT_EQ(r.status, 200u);
    std::vector<std::string> accounts;
    for (auto& s : r.body["sessions"]) accounts.push_back(s["account"]);
    EXPECT_NE(std::find(accounts.begin(), accounts.end(), shown), accounts.end()) << r.body.dump();
    r = ControlRequest(ctl, http::verb::get, "/verbs?since=0");
    ASSERT_EQ(r.status, 200u);
    std::vector<std::string> negotiated;
    for (auto& v : r.body["verbs"])
      if (v["verb"] == "VB_Negotiate") negotiated.push_back(v["account"]);
    // The refused negotiation is logged too, in order and with its name made printable, so the log
    // holds exactly these two.
    EXPECT_EQ(negotiated, (std::vector<std::string>{shown, "\uFFFDt\uFFFD"}));
    EXPECT_EQ(ControlRequest(ctl, http::verb::get, "/status").status, 200u);
  }
  EXPECT_EQ(p->Stop(), 0);

  p = Start({"--state-dir", state});
  ASSERT_TRUE(p->ok());
  // The restarted process has its own control port, so the old value must not be used again.
  ctl = p->controlPort();
  auto c = Dial(*p);
  ASSERT_TRUE(c.ok());
  // Had the state kept the shown form, the byte D6 would have turned into the three bytes of
  // U+FFFD and this sign-on would name another account.
  EXPECT_TRUE((*c)->SignOn(Identity(*p, latin1.c_str(), "pw"), {}).ok()) << "the name is kept byte for byte";
  // The value 9 was stored under the same raw name before the restart.
  EXPECT_EQ(ControlRequest(ctl, http::verb::get, "/nodes/N%D6DE/inodehwm").body["inodeHwm"], 9);
  EXPECT_EQ(ControlRequest(ctl, http::verb::get, "/accounts/admin/%C0%AF").status, 200u);
  EXPECT_EQ(ControlRequest(ctl, http::verb::get, "/accounts/admin/%ED%A0%80").status, 200u);
}

TEST_F(ControlTest, SelfSignedModeWritesItsCertificate) {
  auto p = Start({"--cert-mode", "self-signed"});
  ASSERT_TRUE(p->ok());
  std::string pem = ReadFile(trust_);
  // Position 0 means that nothing comes before the certificate; the next search starts at 1 to
  // step over this one.
  EXPECT_EQ(pem.find("-----BEGIN CERTIFICATE-----"), 0u);
  EXPECT_EQ(pem.find("-----BEGIN CERTIFICATE-----", 1), std::string::npos) << "exactly one certificate";
  auto c = StandinClient::Connect(p->nodePort(), {pem, ""});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The server presents a chain of one, the certificate itself with no issuer.
  EXPECT_EQ((*c)->peerChain().size(), 1u);
}

// Without a state directory the chunk bytes go to a directory of the
// stand-in's own under $TMPDIR, which it removes when it stops; with one,
// to the state directory's "chunks", which stays.
TEST_F(ControlTest, ChunkFilesDirectoryPerRun) {
  const auto tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  // Has to come before Start, because the child process takes over the environment as it is then.
  // The fixture's own directory was fixed in SetUp and does not move.
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
  // Counts the entries whose name starts with the prefix: rfind from position 0 can match only at
  // the start, and each comparison adds 0 or 1. As tmp lies inside the test's own directory, other
  // processes cannot disturb the count.
  auto chunkDirs = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp))
      n += e.path().filename().string().rfind("kuvo-standin-chunks.", 0) == 0;
    return n;
  };
  auto p = Start();
  ASSERT_TRUE(p->ok());
  EXPECT_EQ(chunkDirs(), 1u);
  EXPECT_EQ(p->Stop(), 0);
  EXPECT_EQ(chunkDirs(), 0u) << "removed at exit";

  const std::string state = (dir_ / "state").string();
  p = Start({"--state-dir", state});
  ASSERT_TRUE(p->ok());
  EXPECT_EQ(p->Stop(), 0);
  EXPECT_EQ(chunkDirs(), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(state + "/chunks"));
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace jorv::platform::storageserver
