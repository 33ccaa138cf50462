// What the control interface sets, read back over an administrator
// session: STATUS's identity and restart date, NODES, ADMINS, BU_COPYGROUPS,
// the password updates, faults aimed at one command (a refused change makes
// none), every session type on one port, and file spaces with their
// snapshots (FILESPACES, JORVSNAPSHOTS, DELETE FILESPACE, CREATE and DELETE
// SNAPSHOT with the command faults that replace or lose their answer).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/admin_command.h"
#include "api/session.h"
#include "api/testing_tls.h"
#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/admin_control_test_util.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/server_settings.h"
#include "platform/storage-server/state.h"
#include "platform/storage-server/standin_test_fixture.h"

namespace jorv::platform::storageserver {
namespace {

namespace http = boost::beast::http;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::ControlRequest;

TEST_F(AdminControlTest, StatusIdentityAndRestartDate) {
  // The four version parts appear as VERSION, RELEASE, LEVEL and SUBLEVEL. The last one is null
  // here, which the table shows as "<nil>".
  auto put = Control(http::verb::put, "/server",
                     {{"machineGuid", "aa.bb"}, {"restartDate", "2024-05-23 08:17:00"}, {"version", {9, 2, 1, nullptr}}});
  ASSERT_EQ(put.status, 200u) << put.body.dump();
  auto [rows, rc] = Rows("SELECT MACHINE_GUID,RESTART_DATE,VERSION,RELEASE,LEVEL,SUBLEVEL FROM STATUS");
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["MACHINE_GUID"], "aa.bb");
  EXPECT_EQ(rows[0]["RESTART_DATE"], "2024-05-23 08:17:00");
  EXPECT_EQ(rows[0]["VERSION"] + "." + rows[0]["RELEASE"] + "." + rows[0]["LEVEL"], "9.2.1");
  EXPECT_EQ(rows[0]["SUBLEVEL"], "<nil>");

  // The date text has whole seconds, so the lower bound is moved back by one. Comparing the texts
  // works because the format runs from year to second with fixed widths, so text order is time
  // order.
  const auto before = std::chrono::system_clock::now() - 1s;
  auto restart = Control(http::verb::post, "/server/restart");
  ASSERT_EQ(restart.status, 200u);
  const std::string date = Rows("SELECT RESTART_DATE FROM STATUS").first.at(0)["RESTART_DATE"];
  EXPECT_GE(date, RestartDateText(before));
  EXPECT_LE(date, RestartDateText(std::chrono::system_clock::now()));

  // Each body breaks one rule: a date in another format, three version parts instead of four, and
  // a number where text is needed.
  for (const json& bad : {json{{"restartDate", "23.05.2024"}}, json{{"version", {1, 2, 3}}}, json{{"machineGuid", 5}}})
    EXPECT_EQ(Control(http::verb::put, "/server", bad).status, 400u) << bad.dump();
}

TEST_F(AdminControlTest, NodesAndCopyGroups) {
  // PUT answers 201 when it creates the account and 200 when it changes one, as the password
  // change further down shows.
  ASSERT_EQ(Control(http::verb::put, "/accounts/node/JORV.A.1", {{"password", "p"}, {"domain", "JORV.D1"}, {"replMode", "SEND"}})
                .status,
            201u);
  ASSERT_EQ(Control(http::verb::put, "/accounts/node/JORV.A.2", {{"password", "p"}, {"domain", "JORV.D2"}}).status, 201u);
  // A domain belongs to nodes only, so an administrator with one is refused.
  EXPECT_EQ(Control(http::verb::put, "/accounts/admin/A9", {{"password", "p"}, {"domain", "X"}}).status, 400u);
  auto [nodes, rc] = Rows("SELECT * FROM NODES WHERE NODE_NAME='JORV.A.1'");
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["DOMAIN_NAME"], "JORV.D1");
  EXPECT_EQ(nodes[0]["REPL_MODE"], "SEND");
  // The id is remembered instead of compared with a fixed number, because it depends on the nodes
  // already in the table.
  const std::string id1 = nodes[0]["NODE_ID"];
  auto two = Rows("SELECT NODE_ID,REPL_MODE FROM NODES WHERE NODE_NAME='JORV.A.2'").first;
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0]["REPL_MODE"], "NONE");
  EXPECT_NE(two[0]["NODE_ID"], id1);
  // A password change keeps the node's id.
  ASSERT_EQ(Control(http::verb::put, "/accounts/node/JORV.A.1", {{"password", "q"}}).status, 200u);
  EXPECT_EQ(Rows("SELECT NODE_ID FROM NODES WHERE NODE_NAME='JORV.A.1'").first.at(0)["NODE_ID"], id1);
  // The administrators are no nodes.
  EXPECT_EQ(Rows("SELECT * FROM NODES WHERE NODE_NAME='ADMIN1'").second, api::ADMCMDRC_ITEM_NOT_FOUND);

  // The first group leaves out the set, class and group names, the second gives just the set. The
  // queries below show what is filled in: ACTIVE for the set and STANDARD for the other two.
  auto put = Control(http::verb::put, "/copygroups",
                     {{"copygroups", {{{"domain", "JORV.D1"}, {"destination", "POOL1"}},
                                      {{"domain", "JORV.D1"}, {"destination", "POOL2"}, {"setName", "INACTIVE"}}}}});
  ASSERT_EQ(put.status, 200u) << put.body.dump();
  EXPECT_EQ(Rows("SELECT 1 FROM BU_COPYGROUPS WHERE DOMAIN_NAME='JORV.D1' AND DESTINATION='POOL1' AND "
                 "SET_NAME='ACTIVE'")
                .second,
            0);
  EXPECT_EQ(Rows("SELECT 1 FROM BU_COPYGROUPS WHERE DOMAIN_NAME='JORV.D1' AND DESTINATION='POOL2' AND "
                 "SET_NAME='ACTIVE'")
                .second,
            api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rows("SELECT DESTINATION FROM BU_COPYGROUPS WHERE DOMAIN_NAME='JORV.D1' AND CLASS_NAME='STANDARD' AND "
                 "COPYGROUP_NAME='STANDARD'")
                .first.size(),
            2u);
  // A group without a destination is refused, and the next line shows that the two groups stored
  // before are still there.
  EXPECT_EQ(Control(http::verb::put, "/copygroups", {{"copygroups", {{{"domain", "D"}}}}}).status, 400u);
  EXPECT_EQ(Control(http::verb::get, "/copygroups").body["copygroups"].size(), 2u);
}

TEST_F(AdminControlTest, PasswordUpdatesTakeEffectAtTheNextSignOn) {
  const struct {
    const char* command;
    const char* name;
    const char* oldPw;
    const char* newPw;
    api::SessionType type;
  } cases[] = {
      {"UPDATE NODE NODE1 n=ew(1)", "NODE1", "node-pw-1", "n=ew(1)", api::JorvAgentSessionType},
      {"update admin ADMIN1 a'new", "ADMIN1", "admin-pw", "a'new", api::AdminGenSessionType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The marker at the end is not part of the password: the sign-on below succeeds with newPw
    // alone.
    auto [res, err] = api::Command(Admin(), bg_, std::string(c.command) + " $$QUV_NOLOGCMD$$", true, true);
    ASSERT_FALSE(err) << err.Message();
    // The old password must fail before the new one is tried, so the change is proven to replace
    // it and not to add a second one.
    EXPECT_FALSE(Open(c.name, c.oldPw, c.type).ok());
    auto s = Open(c.name, c.newPw, c.type);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    (*s)->Close(bg_);
  }
  // The session already signed on goes on; an unknown name and other forms fail.
  EXPECT_EQ(Rows("UPDATE NODE NOSUCH pw").second, api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rows("UPDATE ADMIN NOSUCH pw").second, api::ADMCMDRC_ITEM_NOT_FOUND);
  // No password word follows the name, so the form is wrong and the code is the syntax error,
  // although NODE1 exists.
  EXPECT_EQ(Rows("UPDATE NODE NODE1").second, api::ADMCMDRC_SYNTAX_ERROR);
  // The password is not in the command log.
  for (const auto& e : DefaultAdminEngine().CommandLog()) EXPECT_EQ(e.text.find("n=ew"), std::string::npos);
}

TEST_F(AdminControlTest, FaultsAimedAtOneCommand) {
  // Adds the verb to a fault, posts it and returns the fault as the server echoes it.
  auto arm = [&](json f) {
    f["verb"] = "VB_AdmCmd";
    auto r = Control(http::verb::post, "/faults", f);
    EXPECT_EQ(r.status, 201u) << r.body.dump();
    return r.body;
  };
  // A fault's command is a leading part of the text, compared without regard to case or the number
  // of blanks. It therefore hits the query below, which is in capitals with two blanks after
  // SELECT.
  EXPECT_EQ(arm({{"command", "select machine_guid"}, {"result", 9}, {"count", 1}})["command"], "select machine_guid");
  // Other commands pass; the aimed one gets the code, with its output.
  EXPECT_EQ(Rows("SELECT SERVER_NAME FROM STATUS").second, 0);
  auto [rows, rc] = Rows("SELECT  MACHINE_GUID FROM STATUS");
  EXPECT_EQ(rc, 9);
  EXPECT_EQ(rows.size(), 1u);
  // The fault had a count of 1 and is used up, so the same query is back to code 0.
  EXPECT_EQ(Rows("SELECT MACHINE_GUID FROM STATUS").second, 0);

  arm({{"command", "SELECT RESTART_DATE"}, {"delayMs", 300}, {"count", 1}});
  // Taken before the command is sent, so the measured time covers the whole delay. The steady
  // clock is not moved by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Rows("SELECT RESTART_DATE FROM STATUS").second, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  arm({{"command", "SELECT 1"}, {"drop", true}, {"count", 1}});
  auto [res, err] = api::Command(Admin(), bg_, "SELECT 1 FROM STATUS", true, true);
  EXPECT_TRUE(err);
  // No reply arrived, so the error comes from the connection. AdmCmdFailed would mean that the
  // server had answered with a failing code.
  EXPECT_FALSE(err.Is<api::AdmCmdFailed>());
  admin_.reset();  // the connection is gone
  EXPECT_EQ(Rows("SELECT 1 FROM STATUS").second, 0);

  // Aiming at a command makes sense for VB_AdmCmd alone, so the combination with another verb is
  // refused.
  EXPECT_EQ(Control(http::verb::post, "/faults", {{"verb", "VB_Ping"}, {"command", "X"}, {"drop", true}}).status, 400u);
}

TEST_F(AdminControlTest, AdministratorsTable) {
  ASSERT_EQ(Control(http::verb::put, "/accounts/admin/VARNEL-JORV-ADMIN", {{"password", "p"}}).status, 201u);
  auto [rows, rc] = Rows("SELECT ADMIN_NAME FROM ADMINS");
  ASSERT_EQ(rc, 0);
  std::vector<std::string> names;
  for (auto& r : rows) names.push_back(r["ADMIN_NAME"]);
  // The exact comparison also shows that no node or server has slipped in, and that the rows are
  // in name order. ADMIN1 was there before this test added the second one.
  EXPECT_EQ(names, (std::vector<std::string>{"ADMIN1", "VARNEL-JORV-ADMIN"}));
  // Two administrators exist by now, so a single row shows that the limit is applied.
  EXPECT_EQ(Rows("SELECT 1 FROM ADMINS FETCH FIRST ROW ONLY").first.size(), 1u);
  // Nodes and servers are no administrators.
  EXPECT_EQ(Rows("SELECT 1 FROM ADMINS WHERE ADMIN_NAME='NODE1'").second, api::ADMCMDRC_ITEM_NOT_FOUND);
}

// A failing code on a change must stop the change as well. This differs from the faulted SELECT
// above, which still returned its row along with the code.
TEST_F(AdminControlTest, RefusedChangeMakesNone) {
  Fault f;
  f.verb = api::VB_AdmCmd;
  f.command = "UPDATE ADMIN";
  f.result = api::ADMCMDRC_SYNTAX_ERROR;
  // One use only, so the identical command at the end goes through and shows that the fault alone
  // was in the way.
  f.count = 1;
  server_->faults().Add(f);
  // The default engine's log may already hold entries, so the test compares with the size before
  // instead of expecting one entry.
  const size_t before = DefaultAdminEngine().CommandLog().size();
  auto [res, err] = api::Command(Admin(), bg_, "UPDATE ADMIN ADMIN1 other-pw $$QUV_NOLOGCMD$$", true, true);
  EXPECT_EQ(res.ResultCode, api::ADMCMDRC_SYNTAX_ERROR);
  // The old password still signs on, the new one does not; the command is
  // in the log with its code.
  EXPECT_TRUE(Open("ADMIN1", "admin-pw", api::AdminGenSessionType).ok());
  EXPECT_FALSE(Open("ADMIN1", "other-pw", api::AdminGenSessionType).ok());
  const auto log = DefaultAdminEngine().CommandLog();
  ASSERT_EQ(log.size(), before + 1);
  // rfind with position 0 tests whether the text starts with these words. The rest is not
  // compared, because the password's word is redacted.
  EXPECT_EQ(log.back().text.rfind("UPDATE ADMIN ADMIN1", 0), 0u) << log.back().text;
  EXPECT_EQ(log.back().resultCode, api::ADMCMDRC_SYNTAX_ERROR);
  // Unfaulted, the same change is made.
  EXPECT_EQ(api::Command(Admin(), bg_, "UPDATE ADMIN ADMIN1 other-pw $$QUV_NOLOGCMD$$", true, true).first.ResultCode,
            0);
  EXPECT_TRUE(Open("ADMIN1", "other-pw", api::AdminGenSessionType).ok());
}

// The command log on the control interface: each command answered, a
// password's word redacted.
TEST_F(AdminControlTest, CommandLogShowsCommandsWithoutPasswords) {
  // The order of these two commands matters: the checks below expect them as the last but one and
  // the last entry of the log.
  EXPECT_EQ(Rows("UPDATE ADMIN ADMIN1 log-pw-7 $$QUV_NOLOGCMD$$").second, 0);
  EXPECT_EQ(Rows("SELECT * FROM ADMINS").second, 0);
  auto r = Control(boost::beast::http::verb::get, "/commands");
  ASSERT_EQ(r.status, 200u) << r.body.dump();
  const auto& cmds = r.body["commands"];
  // At least two, since other commands may be in the log before these.
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[cmds.size() - 1], "SELECT * FROM ADMINS");
  EXPECT_EQ(cmds[cmds.size() - 2].get<std::string>().rfind("UPDATE ADMIN ADMIN1", 0), 0u) << cmds.dump();
  // The whole answer is searched, so the password may not turn up in any field of it.
  EXPECT_EQ(r.body.dump().find("log-pw-7"), std::string::npos) << "no password in the log";
  EXPECT_EQ(Control(boost::beast::http::verb::post, "/commands").status, 405u);
}

TEST_F(AdminControlTest, EverySessionTypeOnOnePort) {
  // With one port for both, the kind of a session has to come from its sign-on and not from the
  // port it arrived at.
  EXPECT_EQ(server_->adminPort(), server_->nodePort());
  auto node = Open("NODE1", "node-pw-1", api::JorvAgentSessionType);
  ASSERT_TRUE(node.ok()) << node.error().Message();
  EXPECT_EQ(Rows("SELECT 1 FROM STATUS").second, 0);
  // A node session on the same port is still no administrator.
  auto [res, err] = api::Command(**node, bg_, "SELECT 1 FROM STATUS", true, true);
  // The refusal arrives as a result code in a normal reply, not as a lost connection.
  EXPECT_EQ(res.ResultCode, api::ADMCMDRC_NOT_AUTHORIZED);
  (*node)->Close(bg_);
  // Counts the server's sessions by endpoint label. The node session must not be counted as an
  // administrator, so exactly one is expected under "admin".
  std::map<std::string, int> endpoints;
  for (const auto& s : server_->sessions()) endpoints[s.endpoint]++;
  EXPECT_EQ(endpoints["admin"], 1);
}

TEST_F(AdminControlTest, FilespacesSnapshotsAndTheirDeletion) {
  ASSERT_EQ(Control(http::verb::put, "/accounts/node/JORV.F.1", {{"password", "p"}, {"domain", "JORV.D"}}).status, 201u);
  // The id is needed because JORVSNAPSHOTS is queried by node number, while FILESPACES is queried
  // by node name.
  const std::string nodeId = Rows("SELECT NODE_ID FROM NODES WHERE NODE_NAME='JORV.F.1'").first.at(0)["NODE_ID"];
  EXPECT_EQ(Rows("SELECT * FROM FILESPACES WHERE NODE_NAME='JORV.F.1'").second, api::ADMCMDRC_ITEM_NOT_FOUND);

  // Ids are unsigned 32-bit: one above 2^31 reads back as it is.
  ASSERT_EQ(Control(http::verb::put, "/filespaces/nextid", {{"nextId", 3000000000u}}).status, 200u);
  // The allowed ids run from 1 to 4294967295, so 0, 2^32 and a negative number are each refused.
  for (const json& bad : {json{{"nextId", 0}}, json{{"nextId", 4294967296ull}}, json{{"nextId", -1}}})
    EXPECT_EQ(Control(http::verb::put, "/filespaces/nextid", bad).status, 400u) << bad.dump();
  // Takes the planted next id and moves it on by one: /vol1 becomes 3000000000 and /vol2 becomes
  // 3000000001.
  auto made = Control(http::verb::post, "/filespaces", {{"node", "JORV.F.1"}, {"name", "/vol1"}});
  ASSERT_EQ(made.status, 200u) << made.body.dump();
  EXPECT_EQ(made.body["id"], 3000000000u);
  ASSERT_EQ(Control(http::verb::post, "/filespaces", {{"node", "JORV.F.1"}, {"name", "/vol2"}}).status, 200u);

  auto [fss, rc] = Rows("SELECT FILESPACE_NAME, FILESPACE_ID, LAST_SNAPSHOT_COMPLETE FROM FILESPACES WHERE "
                        "NODE_NAME='JORV.F.1'");
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(fss.size(), 2u);
  EXPECT_EQ(fss[0]["FILESPACE_NAME"], "/vol1");
  EXPECT_EQ(fss[0]["FILESPACE_ID"], "3000000000");
  EXPECT_EQ(fss[1]["FILESPACE_ID"], "3000000001");
  // Without a snapshot there is no completion date, which shows as "<nil>".
  EXPECT_EQ(fss[0]["LAST_SNAPSHOT_COMPLETE"], "<nil>");

  // Planted snapshots, with and without a name and a replication date.
  ASSERT_EQ(Control(http::verb::put, "/filespaces/3000000000/snapshots/7",
                    {{"desc", "daily"}, {"size", "4096"}, {"crtDate", "2026-01-02 00:00:00"}, {"replDate", "2026-01-03 04:05:06"}})
                .status,
            200u);
  // An explicit null description and a missing replication date both read back as "<nil>" below.
  ASSERT_EQ(Control(http::verb::put, "/filespaces/3000000000/snapshots/8",
                    {{"desc", nullptr}, {"crtDate", "2026-01-04 10:00:00"}})
                .status,
            200u);
  // A snapshot needs an existing file space, and 12 was never made.
  EXPECT_EQ(Control(http::verb::put, "/filespaces/12/snapshots/1", {{"crtDate", "2026-01-04 10:00:00"}}).status, 404u);
  // Kept in a variable because it is run again after each deletion, to see the rows go from two to
  // one to none.
  const std::string q = "SELECT * FROM JORVSNAPSHOTS WHERE NODEID=" + nodeId + " AND FSID=3000000000";
  auto [snaps, src] = Rows(q);
  ASSERT_EQ(src, 0);
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0]["SNAPID"], "7");
  EXPECT_EQ(snaps[0]["DESC"], "daily");
  EXPECT_EQ(snaps[0]["SIZE"], "4096");
  EXPECT_EQ(snaps[0]["CRTDATE"], "2026-01-02 00:00:00");
  EXPECT_EQ(snaps[0]["REPLDATE"], "2026-01-03 04:05:06");
  EXPECT_EQ(snaps[1]["DESC"], "<nil>");
  EXPECT_EQ(snaps[1]["REPLDATE"], "<nil>");
  // The table is keyed by FSID: another file space's snapshot is left out of
  // a query for one, listed by a query for all, and an FSID with none finds none.
  ASSERT_EQ(Control(http::verb::put, "/filespaces/3000000001/snapshots/9", {{"crtDate", "2026-01-05 00:00:00"}}).status,
            200u);
  EXPECT_EQ(Rows(q).first.size(), 2u);
  EXPECT_EQ(Rows("SELECT SNAPID FROM JORVSNAPSHOTS WHERE NODEID=" + nodeId).first.size(), 3u);
  EXPECT_EQ(Rows("SELECT SNAPID FROM JORVSNAPSHOTS WHERE FSID=3000000001").first.at(0)["SNAPID"], "9");
  // The ids compare as numbers, and the bound itself is excluded, so just the snapshot of
  // 3000000001 is left.
  EXPECT_EQ(Rows("SELECT SNAPID FROM JORVSNAPSHOTS WHERE FSID>3000000000").first.size(), 1u);
  EXPECT_EQ(Rows("SELECT SNAPID FROM JORVSNAPSHOTS WHERE FSID=12").second, api::ADMCMDRC_ITEM_NOT_FOUND);
  ASSERT_EQ(Control(http::verb::delete_, "/filespaces/3000000001/snapshots/9").status, 200u);
  // The date is that of the latest snapshot: number 8 of January 4th, and not number 7 of January
  // 2nd.
  EXPECT_EQ(Rows("SELECT LAST_SNAPSHOT_COMPLETE FROM FILESPACES WHERE FILESPACE_ID=3000000000").first.at(0)["LAST_SNAPSHOT_COMPLETE"],
            "2026-01-04 10:00:00");
  // Removing number 8 leaves number 7, which must then disappear together with the file space
  // below.
  ASSERT_EQ(Control(http::verb::delete_, "/filespaces/3000000000/snapshots/8").status, 200u);
  EXPECT_EQ(Control(http::verb::delete_, "/filespaces/3000000000/snapshots/8").status, 404u);
  EXPECT_EQ(Rows(q).first.size(), 1u);

  // DELETE FILESPACE: 11 for another node's or an unknown id; the file
  // space goes with its snapshots.
  auto del = [&](const std::string& node, const std::string& id) {
    // Returns the code alone. A refused deletion is an expected outcome here, so err is not
    // checked.
    auto [res, err] = api::Command(Admin(), bg_, "DELETE FILESPACE " + node + " " + id + " nametype=fsid wait=yes jorvdata=yes",
                                   true, false);
    return res.ResultCode;
  };
  EXPECT_EQ(del("JORV.F.2", "3000000000"), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(del("JORV.F.1", "99"), api::ADMCMDRC_ITEM_NOT_FOUND);
  // Succeeds after two refused attempts, which shows that those left the file space alone.
  EXPECT_EQ(del("JORV.F.1", "3000000000"), api::ADMCMDRC_OK);
  EXPECT_EQ(del("JORV.F.1", "3000000000"), api::ADMCMDRC_ITEM_NOT_FOUND);
  // This query still found one snapshot before the deletion, so the snapshots went with their file
  // space.
  EXPECT_EQ(Rows(q).second, api::ADMCMDRC_ITEM_NOT_FOUND);
  auto left = Rows("SELECT FILESPACE_ID FROM FILESPACES WHERE NODE_NAME='JORV.F.1'").first;
  // Only the file space that was named is gone; /vol2 of the same node stays.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["FILESPACE_ID"], "3000000001");
  // The control route removes one as well.
  EXPECT_EQ(Control(http::verb::delete_, "/filespaces/3000000001").status, 200u);
  EXPECT_EQ(Control(http::verb::delete_, "/filespaces/3000000001").status, 404u);
  EXPECT_EQ(Rows("SELECT * FROM FILESPACES WHERE NODE_NAME='JORV.F.1'").second, api::ADMCMDRC_ITEM_NOT_FOUND);
}

TEST_F(AdminControlTest, SnapshotsTakenAndDeletedByCommand) {
  ASSERT_EQ(Control(http::verb::put, "/accounts/node/JORV.S.1", {{"password", "p"}, {"domain", "JORV.D"}}).status, 201u);
  // A second real node, so that its id is valid but does not own the file space. This tests
  // ownership and not just unknown numbers.
  ASSERT_EQ(Control(http::verb::put, "/accounts/node/JORV.S.2", {{"password", "p"}, {"domain", "JORV.D"}}).status, 201u);
  const std::string node = Rows("SELECT NODE_ID FROM NODES WHERE NODE_NAME='JORV.S.1'").first.at(0)["NODE_ID"];
  const std::string other = Rows("SELECT NODE_ID FROM NODES WHERE NODE_NAME='JORV.S.2'").first.at(0)["NODE_ID"];
  auto made = Control(http::verb::post, "/filespaces", {{"node", "JORV.S.1"}, {"name", "/v"}});
  ASSERT_EQ(made.status, 200u);
  const uint32_t fsid = made.body["id"];
  // Two files and a megablock: the files' bytes are what the file space stores.
  server_->state().Write([&](State& s) {
    // The two sizes add up to 1024, the SIZE expected of the snapshot below.
    for (uint64_t size : {1000u, 24u}) {
      StoredObject o;
      o.id = s.objects.NextObjectID();
      o.node = "JORV.S.1";
      o.fsId = fsid;
      o.hl = "/d";
      o.ll = "/f" + std::to_string(size);
      o.size = size;
      s.objects.PutObject(o);
    }
    StoredObject mb;
    mb.id = s.objects.NextObjectID();
    mb.node = "JORV.S.1";
    mb.fsId = fsid;
    // An object of 1048576 bytes that must stay out of the sum. If it were counted, SIZE would
    // read 1049600 instead of 1024.
    mb.megablock = true;
    mb.size = 1 << 20;
    s.objects.PutObject(mb);
  });
  // Keeps the reply and drops the error, since the checks look at the result code and the texts.
  auto run = [&](const std::string& cmd) { return api::Command(Admin(), bg_, cmd, true, true).first; };
  auto create = [&](const std::string& nodeId, const std::string& desc) {
    return run(fmt::format("create snapshot nodeid={} fsid={} parentid=0 snaptype=0 desc=\"{}\"", nodeId, fsid, desc));
  };
  const auto before = std::time(nullptr);
  auto first = create(node, "daily.1");
  ASSERT_EQ(first.ResultCode, 0);
  // Stops the test if there is no reply line, because the id is cut out of it below.
  ASSERT_EQ(first.RawTexts.size(), 1u);
  auto second = create(node, "daily.2");
  ASSERT_EQ(second.RawTexts.size(), 1u);
  // The reply is the snapshot id between two tildes. For "~12~", of length 4, substr(1, 2) gives
  // "12". The check below puts the tildes back on to prove that nothing else was in the line.
  const std::string id1 = first.RawTexts[0].substr(1, first.RawTexts[0].size() - 2);
  const std::string id2 = second.RawTexts[0].substr(1, second.RawTexts[0].size() - 2);
  EXPECT_EQ(first.RawTexts[0], "~" + id1 + "~");
  EXPECT_NE(id1, id2);
  const std::string q = fmt::format("SELECT SIZE, CRTDATE, DESC FROM JORVSNAPSHOTS WHERE NODEID={} AND FSID={} AND SNAPID={}",
                                    node, fsid, id1);
  auto rows = Rows(q).first;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["SIZE"], "1024");
  EXPECT_EQ(rows[0]["DESC"], "daily.1");
  // Starts from zero because strptime sets just the fields named in the format. timegm then reads
  // the result as UTC, so the check fails if CRTDATE is in local time on a machine in another
  // zone.
  std::tm tm{};
  ASSERT_TRUE(strptime(rows[0]["CRTDATE"].c_str(), "%Y-%m-%d %H:%M:%S", &tm)) << rows[0]["CRTDATE"];
  const auto taken = timegm(&tm);
  // One second of slack on either side, since both clocks are read in whole seconds.
  EXPECT_GE(taken, before - 1);
  EXPECT_LE(taken, std::time(nullptr) + 1);

  // Another node's id, an unknown file space, broken syntax.
  EXPECT_EQ(create(other, "x").ResultCode, api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(run(fmt::format("create snapshot nodeid={} fsid=99 parentid=0 snaptype=0 desc=\"x\"", node)).ResultCode,
            api::ADMCMDRC_ITEM_NOT_FOUND);
  // In order: missing words, a node id that is no number, a missing snapid, and a word given
  // twice.
  for (const std::string bad : {"create snapshot nodeid=1 fsid=2", "create snapshot nodeid=a fsid=2 parentid=0 snaptype=0 desc=\"x\"",
                                "delete snapshot nodeid=1 fsid=2", "delete snapshot nodeid=1 nodeid=1 fsid=2 snapid=3"})
    EXPECT_EQ(run(bad).ResultCode, api::ADMCMDRC_SYNTAX_ERROR) << bad;

  auto del = [&](const std::string& nodeId, const std::string& snap) {
    return run(fmt::format("delete snapshot nodeid={} fsid={} snapid={}", nodeId, fsid, snap)).ResultCode;
  };
  // Another node cannot delete the snapshot. The next line succeeds, so the refused attempt left
  // it in place.
  EXPECT_EQ(del(other, id1), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(del(node, id1), 0);
  EXPECT_EQ(del(node, id1), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rows(q).second, api::ADMCMDRC_ITEM_NOT_FOUND);

  // A replaced reply: the snapshot is taken, the answer holds the given
  // lines (or none).
  auto arm = [&](json f) {
    f["verb"] = "VB_AdmCmd";
    f["count"] = 1;
    auto r = Control(http::verb::post, "/faults", f);
    EXPECT_EQ(r.status, 201u) << r.body.dump();
    return r.body;
  };
  EXPECT_EQ(arm({{"command", "CREATE SNAPSHOT"}, {"rawReply", {"no number here"}}})["rawReply"], json{"no number here"});
  auto replaced = create(node, "r1");
  EXPECT_EQ(replaced.ResultCode, 0);
  EXPECT_EQ(replaced.RawTexts, std::vector<std::string>{"no number here"});
  // An empty list is not the same as no rawReply: the command succeeds, but its answer has no
  // lines.
  arm({{"command", "CREATE SNAPSHOT"}, {"rawReply", json::array()}});
  EXPECT_TRUE(create(node, "r2").RawTexts.empty());
  // Four snapshots were taken and daily.1 was deleted, which leaves daily.2, r1 and r2. The two
  // with replaced answers were thus really taken.
  EXPECT_EQ(Rows(fmt::format("SELECT SNAPID FROM JORVSNAPSHOTS WHERE FSID={}", fsid)).first.size(), 3u);

  // A change applied whose answer is lost: the connection closes, the
  // snapshot is gone all the same.
  arm({{"command", "DELETE SNAPSHOT"}, {"dropAfterCommit", true}});
  auto [res, err] = api::Command(Admin(), bg_, fmt::format("delete snapshot nodeid={} fsid={} snapid={}", node, fsid, id2), true, true);
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Is<api::AdmCmdFailed>());
  // The old session lost its connection with the dropped answer, so the next command needs a new
  // one.
  admin_.reset();
  // Not found on the second try proves that the first deletion took effect, although its caller
  // saw an error.
  EXPECT_EQ(del(node, id2), api::ADMCMDRC_ITEM_NOT_FOUND);

  // Both options are for VB_AdmCmd alone, and rawReply has to be a list of strings, so a bare
  // string and a list with a number are refused as well.
  for (const json& bad : {json{{"verb", "VB_Ping"}, {"rawReply", {"x"}}}, json{{"verb", "VB_AdmCmd"}, {"rawReply", "x"}},
                          json{{"verb", "VB_AdmCmd"}, {"rawReply", {1}}}, json{{"verb", "VB_Ping"}, {"dropAfterCommit", true}}})
    EXPECT_EQ(Control(http::verb::post, "/faults", bad).status, 400u) << bad.dump();
}

}  // namespace
}  // namespace jorv::platform::storageserver
