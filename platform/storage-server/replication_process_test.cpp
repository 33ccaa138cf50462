// Two kuvo-standin programs replicating: the source's data planted through
// its control interface, the rule defined and started over a real TLS
// administrator session, the copy seen through the target's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/admin_command.h"
#include "api/session.h"
#include "api/testing_tls.h"
#include "platform/storage-server/chunk_store.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/json_text.h"
#include "platform/storage-server/object_store.h"
#include "platform/storage-server/replication_target.h"
#include "platform/storage-server/standin_process.h"

namespace jorv::platform::storageserver {
namespace {

namespace http = boost::beast::http;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::ControlRequest;
using testing::ControlRequestBytes;

// A file that cannot be opened gives empty text, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReplicationProcessTest, OneProgramReplicatesARuleToAnother) {
  // Writing to a connection the other program has closed would otherwise end the test process by
  // signal; ignored, it surfaces as a failed write.
  signal(SIGPIPE, SIG_IGN);
  const char* bin = std::getenv("KUVO_STANDIN");
  ASSERT_NE(bin, nullptr) << "KUVO_STANDIN is not set (the test is run by ctest)";
  // The process id in the name keeps test runs that go on at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("kuvo-repl-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string trustA = (dir / "a.pem").string(), trustB = (dir / "b.pem").string();
  // The two servers number objects from 2000 and from 9000000000, so a copied object that keeps
  // its id cannot be taken for one of the target's own. The second start also needs more than 32
  // bits.
  StandinProcess a(bin, {"--trust-out", trustA, "--one-port", "--first-object-id", "2000"});
  StandinProcess b(bin, {"--trust-out", trustB, "--one-port", "--first-object-id", "9000000000"});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  const uint16_t ca = a.controlPort(), cb = b.controlPort();

  ASSERT_EQ(ControlRequest(ca, http::verb::put, "/server", {{"serverName", "SRVA"}}).status, 200u);
  ASSERT_EQ(ControlRequest(cb, http::verb::put, "/server", {{"serverName", "SRVB"}}).status, 200u);
  ASSERT_EQ(ControlRequest(ca, http::verb::put, "/accounts/admin/ADMIN1", {{"password", "admin-pw"}}).status, 201u);
  ASSERT_EQ(ControlRequest(ca, http::verb::put, "/accounts/node/NODE1", {{"password", "pw"}}).status, 201u);
  // The rule names its target SRVB, and this entry tells the source where that is. The replica
  // routes are served on the control port, hence controlUrl besides the node address.
  ASSERT_EQ(ControlRequest(ca, http::verb::put, "/servers/SRVB",
                           {{"hlAddress", "127.0.0.1"}, {"llAddress", std::to_string(b.nodePort())},
                            {"controlUrl", "http://127.0.0.1:" + std::to_string(cb)}})
                .status,
            201u);
  // Must exist before the run: the target refuses a node whose derived domain is not defined, with
  // completion code 12.
  ASSERT_EQ(ControlRequest(cb, http::verb::put, "/poolmodel/domains/" + ReplicaDomainOf("NODE1"),
                           {{"destination", "POOL1"}})
                .status,
            200u);

  // A file space with one object of two chunks and one snapshot.
  auto fs = ControlRequest(ca, http::verb::post, "/filespaces", {{"node", "NODE1"}, {"name", "/vol"}});
  ASSERT_EQ(fs.status, 200u);
  const uint32_t fsid = fs.body.at("id");
  StoredObject o;
  o.id = 2042;
  o.node = "NODE1";
  o.fsId = fsid;
  o.hl = "/";
  o.ll = "file";
  // Chunks go in before the object, because the object route answers 409 while one of its chunks
  // is not held. The sizes add up to 4000 + 1500 = 5500, the figure expected again at the target
  // and in the source's run record.
  for (const std::string& data : {std::string(4000, 'q'), std::string(1500, 'r')}) {
    ASSERT_EQ(ControlRequestBytes(ca, http::verb::put,
                                  "/replica/chunks/" + HexOf(Sha1(data)) + "/" + std::to_string(data.size()), data)
                  .status,
              200u);
    o.chunks.push_back({Sha1(data), data.size()});
    o.size += data.size();
  }
  ASSERT_EQ(ControlRequest(ca, http::verb::put, "/replica/objects/2042", ObjectJSON(o)).status, 200u);
  // Planted without a replication date; after the run the target's row must have one.
  ASSERT_EQ(ControlRequest(ca, http::verb::put, "/filespaces/" + std::to_string(fsid) + "/snapshots/7",
                           {{"desc", "first"}, {"size", "5500"}, {"crtDate", "2026-02-01 12:00:00"}, {"replDate", nullptr}})
                .status,
            200u);

  // The source wrote its certificate to this file through --trust-out, so the session can verify
  // the server it talks to.
  auto tls = api::testing::TrustingTLS(ReadFile(trustA));
  ASSERT_TRUE(tls.ok());
  const Context bg = Context::Background();
  const std::string at = "127.0.0.1:" + std::to_string(a.nodePort());
  auto session = api::NewSession(api::NewStrivelClient("ADMIN1", "", "admin-pw", at, false, at), bg,
                                 api::AdminGenSessionType, tls->get(), api::SimpleAuthentication, false, 1, nullptr);
  ASSERT_TRUE(session.ok()) << session.error().Message();
  auto run = [&](const std::string& cmd) {
    auto [res, err] = api::Command(**session, bg, cmd, true, true);
    return res;
  };
  // The rule itself carries the non-replicating action and its sub-rule the replicating one, so
  // the file space named there is what gets copied.
  ASSERT_EQ(run("DEFINE STGRULE R1 SRVB ACTION=JORVNOREPLICATING MAXSESSION=2").ResultCode, 0);
  ASSERT_EQ(run("DEFINE SUBRULE R1 S1 NODE1 filespace=" + std::to_string(fsid) + " nametype=fsid ACTION=JORVREPLICATE")
                .ResultCode,
            0);
  ASSERT_EQ(run("START STGRULE R1").ResultCode, 0);
  std::string status;
  // Polls for about ten seconds at most (1000 waits of 10 ms, plus the queries). Job 1 is the
  // right one because a fresh server numbers its jobs from 1.
  for (int i = 0; i < 1000 && status != "COMPLETED"; ++i) {
    auto res = run("SELECT STATUS FROM JOBS WHERE JOBID=1");
    if (res.ResultCode == 0) status = api::CellText(res.Tables.at(0).Rows.at(0).at("STATUS"));
    if (status != "COMPLETED") std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(status, "COMPLETED");
  (*session)->Close(bg);

  // The file space is looked up under the source's id, since replicas keep it.
  auto there = ControlRequest(cb, http::verb::get, "/replica/filespaces/" + std::to_string(fsid));
  ASSERT_EQ(there.status, 200u);
  EXPECT_EQ(there.body.at("objects"), json::array({2042}));
  ASSERT_EQ(there.body.at("snapshots").size(), 1u);
  // The target gives the snapshot an id of its own, so the source's 7 is looked for in
  // sourceSnapId.
  EXPECT_EQ(there.body["snapshots"][0]["sourceSnapId"], 7);
  auto snaps = ControlRequest(cb, http::verb::get, "/filespaces/" + std::to_string(fsid) + "/snapshots");
  ASSERT_EQ(snaps.body.size(), 1u);
  EXPECT_EQ(snaps.body[0]["desc"], "first");
  EXPECT_EQ(snaps.body[0]["crtDate"], "2026-02-01 12:00:00");
  EXPECT_TRUE(snaps.body[0]["replDate"].is_string());
  // Counted over the target's whole chunk store, which was empty before: nothing beyond the two
  // planted chunks may have arrived.
  auto chunks = ControlRequest(cb, http::verb::get, "/chunks");
  EXPECT_EQ(chunks.body["chunks"], 2);
  EXPECT_EQ(chunks.body["rawBytes"], 5500);
  // The source's own record of the run has to agree with what the target holds.
  auto runs = ControlRequest(ca, http::verb::get, "/replication/runs").body.at("runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["chunks"], 2);
  EXPECT_EQ(runs[0]["bytes"], 5500);
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
  // Both programs have ended by now, so nothing writes to the directory any more.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace jorv::platform::storageserver
