// Replication sessions through the primary's routes with an account token:
// a started account pod on the private MariaDB, site A's stand-in in
// process replicating to site B's stand-in through B's control interface,
// and B's primary played by a scripted partner over mutual TLS. Run shapes
// come from A's replication controls, faults from its command faults.
// These name jorv::api as "api" from inside jorv::controlagent, so they come
// before anything declares jorv::controlagent::api.
#include "control-agent/api/testing_account_routes.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/db/schema.h"
#include "control-agent/db/testdb.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/replication/repl_session.h"
#include "control-agent/pod/replication/scripted_partner_test_util.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/names.h"
#include "platform/storage-server/replication_target.h"

namespace jorv::controlagent::api {
namespace {

namespace bv = boost::beast::http;
namespace ss = jorv::platform::storageserver;
using Json = nlohmann::json;
using pod::testing::Eventually;
using namespace std::chrono_literals;
// One id pair serves the whole fixture: the partner row, the scripted partner's start and each
// group request carry kPartner, and node_ is read from pool kPool, so a change here moves them
// together.
constexpr int64_t kPool = 3, kPartner = 7;
constexpr const char* kRefresh = "/api/v1beta/internal/refresh";
// The two blanks before WHERE belong to the text that Received counts. If the command the pod
// sends were spaced differently, the counts would stand still and the waits built on them would
// time out.
constexpr const char* kJobQuery = "FROM JOBS  WHERE JOBID=";

std::string Banner(const std::string& v) { return "Server Version: " + v + "; Build: 3; Commit: ffee"; }

class SessionRoutesTest : public testing::AccountRoutesTest {
 protected:
  void SetUp() override {
    // ReplTimes hands out a reference to process-wide settings, so the values are copied before
    // they are shortened and TearDown puts them back for other tests.
    saved_ = pod::ReplTimes();
    // Set before the pod comes up, so that its follow-up tasks work at this interval and several
    // cycles fit into one Eventually wait.
    pod::ReplTimes().refresh = 150ms;
    AccountRoutesTest::SetUp();
    // A failed ASSERT inside a called function leaves that function alone, so SetUp has to test
    // for it after each helper that may fail.
    if (HasFatalFailure()) return;
    acct_ = Account("sess");
    // The same version goes into the partner's system record in StartPartner, which gives the
    // partnership check two versions it accepts.
    pod::CommonPod->S.Version = Banner("8.1.22.100");
    ASSERT_TRUE(b_.Start());
    b_.server().state().Write([](ss::State& s) { s.server.serverName = "SRVB"; });
    // Site A's server learns of SRVB with B's actual control port, so B has to be started first.
    // 201 says that the definition is new.
    ASSERT_EQ(standin_.Control(bv::verb::put, "/servers/SRVB",
                               {{"hlAddress", "127.0.0.1"},
                                {"llAddress", "1500"},
                                {"controlUrl", "http://127.0.0.1:" + std::to_string(b_.ControlPort())}})
                  .status,
              201u);
    ServePool();
    if (HasFatalFailure()) return;
    // The node name comes from the pool's credential, which exists once ServePool has run; the
    // replica domain below is derived from it.
    node_ = (*pod_->PoolsHM.Load(kPool))->PrimaryCredential->User;
    // B starts with an empty domain for this node, under the name ReplicaDomainOf derives, before
    // the first run replicates into it.
    b_.server().state().Write([&](ss::State& s) { s.pools.domains[ss::ReplicaDomainOf(node_)] = {}; });
    StartPartner();
    if (HasFatalFailure()) return;
    // The order is relied on later: vols_[0] is v1 and vols_[1] is v2, in the local snapshots, in
    // the failing file space and in the relationships.
    for (const char* name : {"v1", "v2"}) {
      vols_.push_back(NewVolume(name));
      ASSERT_GT(vols_.back(), 0);
    }
    auto g = Do("POST", "volumegroup",
                Json{{"volume_group_type", "JORV_REPLICATION"}, {"partner_id", kPartner}, {"name", "g1"}, {"pool_id", kPool},
                     {"remote_pool_id", 40}, {"max_parallel_volumes", 2}}
                    .dump());
    ASSERT_EQ(g.status, 200) << g.body;
    group_ = Json::parse(g.body)["id"].get<int64_t>();
    // Walks vols_ in order, so rels_[i] is the relationship of vols_[i].
    for (int64_t v : vols_) {
      auto r = Do("POST", fmt::format("volume/{}/relationship", v), Json{{"volume_group_id", group_}}.dump());
      ASSERT_EQ(r.status, 200) << r.body;
      rels_.push_back(Json::parse(r.body)["id"].get<int64_t>());
    }
    // B's copies: v1 as 11 with s1, s2 and one A never had, v2 as 12 with
    // s1. A's snapshots of those names.
    const std::string when = jorv::util::Time::FromUnix(jorv::util::Time::Now().Unix() + 5).FormatRFC3339Nano();
    partner_.Route("/api/v1beta/internal/volume", {{200, R"({"v1":11,"v2":12})"}});
    // The partner lists four snapshots over both volumes, but s9 has no local snapshot of its
    // name, so a run maps three pairs.
    partner_.Route("/api/v1beta/internal/volume/11/snapshot",
                   {{200, Json{{"s1", {{"id", 501}, {"repl_time", when}}}, {"s2", {{"id", 502}, {"repl_time", when}}},
                               {"s9", {{"id", 509}, {"repl_time", when}}}}
                              .dump()}});
    partner_.Route("/api/v1beta/internal/volume/12/snapshot", {{200, Json{{"s1", {{"id", 511}, {"repl_time", when}}}}.dump()}});
    LocalSnapshots();
  }
  // A's snapshots of those names, in the running pod's volumes.
  void LocalSnapshots() {
    // Keyed by volume, then by local snapshot id. The entries go into the running pod's own map,
    // so a test that starts the pod again must repeat the call if it expects the full mapping.
    const std::map<int64_t, std::map<int64_t, std::string>> local{{vols_[0], {{601, "s1"}, {602, "s2"}}}, {vols_[1], {{611, "s1"}}}};
    for (const auto& [v, snaps] : local) {
      auto vol = pod_->VolumesHM2->TimeoutGet(v);
      ASSERT_TRUE(vol.ok() && vol->has_value());
      for (const auto& [id, name] : snaps) (**vol)->snapshotsHM->Store(id, name);
    }
  }
  // The mapping of a finished session as its reply shows it: local
  // snapshot -> the partner's.
  static std::map<int64_t, int64_t> Mapped(const Json& reply) {
    // A map makes the comparison independent of the order in the reply. Two entries with the same
    // local id would fall together here, which is why the plain run checks the count as well.
    std::map<int64_t, int64_t> out;
    for (const auto& m : reply["remote_snapshot_copies"]) out[m["snapshot_id"].get<int64_t>()] = m["remote_snapshot_id"].get<int64_t>();
    return out;
  }
  // Pairs are formed by name within one volume: s1 of v1 is 601 and maps to 501, while s1 of v2 is
  // 611 and maps to 511, although both are called s1.
  const std::map<int64_t, int64_t> kMapped{{601, 501}, {602, 502}, {611, 511}};
  void TearDown() override {
    (void)standin_.Control(bv::verb::put, "/replication", {{"hold", false}});
    // The API server goes first so that no request reaches a pod being stopped. The pods follow,
    // then the partner and B they talk to, and the shortened times are restored last because the
    // pods' tasks work by them.
    primary_.TearDown();
    for (const auto& p : pods_.List()) pod::StopAccountPod(*p);
    for (auto& r : restarted_)
      for (const auto& p : r->List()) pod::StopAccountPod(*p);
    partner_.Stop();
    b_.Stop();
    AccountRoutesTest::TearDown();
    pod::ReplTimes() = saved_;
  }

  // B's primary: its row and registry entry as a creation leaves them,
  // answering the partnership check with a system record of a version
  // that may partner.
  void StartPartner() {
    // Has to come before the row is written, since the row carries the port the scripted partner
    // listens on.
    partner_.Start(*pod_, dir_.path() + "/secret", kPartner, "SRVB");
    if (::testing::Test::HasFatalFailure()) return;
    pod::SysInfo sys;
    sys.KuvoServerName = "SRVB";
    sys.System.Version = Banner("8.1.22.100");
    nlohmann::ordered_json j;
    to_json(j, sys);
    partner_.Route("/api/v1beta/internal/partner", {{200, j.dump()}});
    partner_.Route("/api/v1beta/internal/volumegroup", {{200, R"({"pool_name":"PB"})"}});
    partner_.Route(kRefresh, {{200, ""}});
    auto text = pod::SysInfoRowText(sys);
    ASSERT_TRUE(text.ok());
    const db::Time t = db::testing::NowUTC();
    // Address and port must be those of the scripted partner, and the id the one it was started
    // with, or the pod would look for its partner elsewhere.
    auto row = pod_->DbHandle->ExecStmt(nullptr, db::StmtInsertPartner,
                                        {"jorv", kPartner, "127.0.0.1", int64_t{partner_.port()}, t, t, t, "key", *text, "sitea.example"});
    ASSERT_TRUE(row.ok()) << row.error().Message();
  }

  // An empty body becomes JSON null; parsing it would throw.
  Json Body(const http::ClientResponse& r) { return r.body.empty() ? Json() : Json::parse(r.body); }
  // Looks into the pod's registry instead of asking the route, because a read through the route
  // wakes the session's task. Null means that the pod doesn't know the session.
  std::shared_ptr<pod::ReplSession> Registered(int64_t id) {
    auto s = pod_->ReplSessionHM.Load(id);
    return s ? *s : nullptr;
  }
  // Waits, without waking its task, until the session has ended.
  bool Done(int64_t id) {
    // A session missing from the registry counts as not ended, so waiting for an unknown id runs
    // into the timeout and gives false.
    return Eventually([&] {
      auto s = Registered(id);
      return s && s->IsDone.load() == 1;
    });
  }
  // Expects a new session, answered with 200. A start during a run is answered with 201 and fails
  // here, so a test must have ended the earlier run. 0 stands for a failed start.
  int64_t Start() {
    auto r = Do("POST", fmt::format("volumegroup/{}/session", group_));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Body(r)["id"].get<int64_t>() : 0;
  }
  // The session must be registered, as the pointer is used unchecked. A result of 0 means that no
  // job was learnt for the run.
  int64_t JobOf(int64_t id) { return Registered(id)->core->jobId.load(); }
  // No run of the rule is going any more.
  bool Quiet() {
    // Asks the server's process list, since the session's end flag says nothing about whether the
    // server has finished with the process.
    return Eventually([&] { return pod::testing::ServerRows(*pod_, "SELECT PROCESS_NUM FROM PROCESSES").empty(); });
  }
  // The ASSERT returns from this helper alone; the calling test goes on with the failure recorded.
  void Options(const Json& o) { ASSERT_EQ(standin_.Control(bv::verb::put, "/replication", o).status, 200u); }
  Json Relationship(int64_t id) { return Body(Do("GET", fmt::format("relationship/{}", id))); }
  int64_t Rows(const std::string& table, int64_t session) {
    // Starts at -1 so that a query that gave no row can't be taken for a count of 0.
    int64_t n = -1;
    // The sessions table is keyed by its own id, the others by sessionid.
    Error e = pod_->DbHandle->QueryRow(nullptr, fmt::format("select count(*) from {}.{} where {}=?", pod_->DbHandle->Schema, table,
                                                             table == "sessions" ? "id" : "sessionid"),
                                       {session}, [&](const ::jorv::db::Cursor& c) { n = c.Int(0); });
    EXPECT_FALSE(e) << e.Message();
    return n;
  }
  // Gives an empty string when the volume can't be loaded. A caller that turns the text into a
  // number needs a volume that exists, as std::stoll throws on empty text.
  std::string Fs(int64_t volId) {
    auto v = pod_->VolumesHM2->TimeoutGet(volId);
    return v.ok() && v->has_value() ? std::to_string((**v)->KuvoFsid()) : "";
  }

  pod::ReplSessionTimes saved_;
  pod::testing::StandinHarness b_;
  pod::testing::ScriptedPartner partner_;
  std::string node_;
  // Parallel lists: the same index means the same volume in both.
  std::vector<int64_t> vols_, rels_;
  int64_t group_ = 0;
};

// One case of the table: the engine's options and faults before the start,
// what happens while the session is followed, the status it ends with.
struct RunShape {
  const char* name;
  // Laid over the defaults in the loop, so a shape names only what differs from a plain run.
  Json options;
  // Runs between the start and the wait for the end, and may be null. A shape that sets hold has
  // to release it here, unless the session must end while the run is still held.
  std::function<void(int64_t id)> during;
  const char* status;
  // Gets the final reply, for checks beyond the status; null when the status is enough.
  std::function<void(const Json& done)> check;
};

// One session per shape, all in one fixture: set the options, start, run the shape's steps, wait
// for the end, read the reply, then clear faults and hold so the next shape starts from an idle
// server.
TEST_F(SessionRoutesTest, RunShapesEndAsTheServerSaysAndUpdateTheRelationships) {
  auto release = [this] { Options({{"hold", false}}); };
  // The count grows over all shapes, so each shape compares with a value it took itself rather
  // than with a fixed number.
  auto jobQueries = [this] { return standin_.Received(kJobQuery); };
  const std::vector<RunShape> shapes = {
      {"plain run", Json::object(), nullptr, "COMPLETED",
       [&](const Json& done) {
         for (int64_t rel : rels_) EXPECT_EQ(Relationship(rel)["last_replication_successful"], true);
         EXPECT_EQ(Mapped(done), kMapped);
         EXPECT_EQ(done["count_remote_snapshot_copies"], 3);
         EXPECT_EQ(Rows("snapshotmapping", done["id"].get<int64_t>()), 3);
         // Of v1's two mapped snapshots, 601 and 602, the later one is recorded; v2 has 611 alone.
         EXPECT_EQ(Relationship(rels_[0])["last_success_snapshot_id"], 602);
         EXPECT_EQ(Relationship(rels_[0])["remote_volume_id"], 11);
         EXPECT_EQ(Relationship(rels_[1])["last_success_snapshot_id"], 611);
       }},
      {"hold, 425 from the partner, then done", {{"hold", true}},
       [&](int64_t id) {
         // The refresh is answered 425 twice, once with an error text and once with an empty body,
         // and then 200. Neither 425 may end the session.
         partner_.Route(kRefresh, {{425, R"({"error":"Node not created"})"}, {425, ""}, {200, ""}});
         const int before = partner_.Calls(kRefresh);
         // By the second further call at least one 425 has been answered, so the session asked
         // again instead of giving up, and it must still be RUNNING.
         ASSERT_TRUE(Eventually([&] { return partner_.Calls(kRefresh) >= before + 2; }));
         EXPECT_EQ(Body(Do("GET", fmt::format("session/{}", id)))["status"], "RUNNING");
         release();
       },
       "COMPLETED", nullptr},
      {"cancel mid-run", {{"hold", true}},
       [&](int64_t id) {
         // Counted before the request, so that exactly one command can be tied to this cancel.
         // Hold keeps the process alive until then.
         const int cancels = standin_.Received("CANCEL PROCESS");
         auto c = Do("POST", fmt::format("session/{}", id), R"({"action":"cancel"})");
         ASSERT_EQ(c.status, 200) << c.body;
         EXPECT_EQ(Body(c)["message"], "cancel");
         EXPECT_EQ(standin_.Received("CANCEL PROCESS"), cancels + 1);
         release();
       },
       "CANCELLED", nullptr},
      {"instant, without summary", {{"instant", true}, {"noActivitySummary", true}},
       [&](int64_t id) {
         // The run was over before the process lookup, so there is no job to follow, and without
         // an activity summary nothing tells how it ended.
         EXPECT_EQ(JobOf(id), 0);
         const int cancels = standin_.Received("CANCEL PROCESS");
         // The cancel is accepted although no process is left, yet the session ends FAILED and not
         // CANCELLED.
         auto c = Do("POST", fmt::format("session/{}", id), R"({"action":"cancel"})");
         ASSERT_EQ(c.status, 200) << c.body;
         EXPECT_EQ(standin_.Received("CANCEL PROCESS"), cancels);  // no process to cancel
       },
       "FAILED", nullptr},
      {"sleeping, then done", {{"hold", true}},
       [&](int64_t id) {
         // Changes the job's status behind the pod's back while the run is held.
         ASSERT_EQ(standin_.Control(bv::verb::put, fmt::format("/jobs/{}", JobOf(id)), {{"status", "SLEEPING"}}).status, 200u);
         const int seen = jobQueries();
         // Three further queries show that the session goes on polling: SLEEPING is neither an end
         // nor a failure.
         ASSERT_TRUE(Eventually([&] { return jobQueries() >= seen + 3; }));
         EXPECT_EQ(Registered(id)->IsDone.load(), 0);
         EXPECT_EQ(Body(Do("GET", fmt::format("session/{}", id)))["status"], "RUNNING");
         release();
       },
       "COMPLETED", nullptr},
      {"job forgotten", {{"hold", true}},
       [&](int64_t id) {
         ASSERT_EQ(standin_.Control(bv::verb::delete_, fmt::format("/jobs/{}", JobOf(id))).status, 200u);
         // Must come before the release. The run is still held, so the end can only come from the
         // server no longer knowing the job, which counts as COMPLETED.
         ASSERT_TRUE(Done(id));
         release();
       },
       "COMPLETED", nullptr},
      {"a failed file space", Json::object(), nullptr, "FAILED",
       [&](const Json& done) {
         // One failed volume makes the whole session FAILED, but the other volume's relationship
         // still records its success.
         EXPECT_EQ(Relationship(rels_[0])["last_replication_successful"], true);
         EXPECT_EQ(Relationship(rels_[1])["last_replication_successful"], false);
         EXPECT_NE(done["code"], 0);
         EXPECT_NE(done["reason"], "");
       }},
      {"a job query failing once", {{"hold", true}},
       [&](int64_t) {
         // With a count of 1 the fault hits a single status query and is then used up.
         ASSERT_EQ(standin_.Control(bv::verb::post, "/faults",
                                      {{"verb", "VB_AdmCmd"}, {"command", "SELECT STARTDATE, ENDDATE, STATUS FROM JOBS"}, {"result", 4}, {"count", 1}})
                       .status,
                   201u);
         ASSERT_TRUE(Eventually([&] { return standin_.FaultsFired(); }));
         // Taken after the fault has fired, so the next query proves that the session outlived the
         // failure.
         const int seen = jobQueries();
         ASSERT_TRUE(Eventually([&] { return jobQueries() >= seen + 1; }));
         release();
       },
       "COMPLETED", nullptr},
      {"a job query failing thrice", {{"hold", true}},
       [&](int64_t id) {
         // Three failing queries in a row end the session as FAILED while the run is still held;
         // with one failure, as in the shape before, it goes on.
         ASSERT_EQ(standin_.Control(bv::verb::post, "/faults",
                                      {{"verb", "VB_AdmCmd"}, {"command", "SELECT STARTDATE, ENDDATE, STATUS FROM JOBS"}, {"result", 4}, {"count", 3}})
                       .status,
                   201u);
         ASSERT_TRUE(Done(id));
         release();
       },
       "FAILED", nullptr},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Json options{{"hold", false}, {"instant", false}, {"noActivitySummary", false}, {"failFsid", nullptr}};
    for (const auto& [k, v] : shape.options.items()) options[k] = v;
    // Filled in here because the file space id comes from the live volume. The shape is found by
    // its name, so renaming it in the table means renaming it here.
    if (std::string(shape.name) == "a failed file space") options["failFsid"] = std::stoll(Fs(vols_[1]));
    Options(options);
    // Undoes the 425 script of an earlier shape.
    partner_.Route(kRefresh, {{200, ""}});
    // The server's times are whole seconds: a run without a job is told
    // from the one before by its start.
    if (shape.options.contains("instant")) std::this_thread::sleep_for(1100ms);
    const int64_t id = Start();
    ASSERT_NE(id, 0);
    if (shape.during) shape.during(id);
    // A failed ASSERT inside the shape's lambda leaves just the lambda, so the loop has to stop by
    // itself.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Done(id));
    auto r = Do("GET", fmt::format("session/{}", id));
    ASSERT_EQ(r.status, 200) << r.body;
    const Json done = Body(r);
    EXPECT_EQ(done["status"], shape.status);
    // That text is the zero time, which would mean that no end was recorded.
    EXPECT_NE(done["time_ended"], "0001-01-01T00:00:00Z");
    if (shape.check) shape.check(done);
    // The row holds the final status; the run is over before the next one.
    EXPECT_EQ(Rows("sessions", id), 1);
    (void)standin_.Control(bv::verb::delete_, "/faults");
    Options({{"hold", false}});
    // The next Start must find no run of the rule, or it would be answered with 201 and the
    // session already there.
    ASSERT_TRUE(Quiet());
  }
}

TEST_F(SessionRoutesTest, AStartWhileARunGoesAnswersThatSessionAndItsGroupStays) {
  Options({{"hold", true}});
  const int64_t id = Start();
  ASSERT_NE(id, 0);
  // Taken after the first start; an unchanged count below shows that the second request sent no
  // command to the server.
  const int starts = standin_.Received("START STGRULE");
  auto again = Do("POST", fmt::format("volumegroup/{}/session", group_));
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(Body(again)["id"], id);
  EXPECT_EQ(Body(again)["status"], "RUNNING");
  EXPECT_EQ(standin_.Received("START STGRULE"), starts);
  EXPECT_EQ(Do("POST", "volumegroup/999/session").status, 404);

  // A group with an unfinished session stays (a group without members
  // here: a running rule keeps its members).
  auto g2 = Do("POST", "volumegroup",
               Json{{"volume_group_type", "JORV_REPLICATION"}, {"partner_id", kPartner}, {"name", "g2"}, {"pool_id", kPool},
                    {"remote_pool_id", 40}}
                   .dump());
  ASSERT_EQ(g2.status, 200) << g2.body;
  const int64_t other = Body(g2)["id"].get<int64_t>();
  // A session made by hand, in the registry alone: it has no row, no task and no run, so its state
  // changes only when the test sets IsDone.
  auto unfinished = std::make_shared<pod::ReplSession>();
  unfinished->ID = 9000;
  unfinished->VGId = other;
  unfinished->core->pod = pod_.get();
  pod_->ReplSessionHM.Store(unfinished->ID, unfinished);
  auto held = Do("DELETE", fmt::format("volumegroup/{}", other));
  EXPECT_EQ(held.status, 500) << held.body;
  EXPECT_EQ(ErrorOf(held), fmt::format("({}) Replication session of volume group {} not finished", acct_, other));
  // With the end flag set, the same deletion goes through and takes the session out of the
  // registry too.
  unfinished->IsDone = 1;
  EXPECT_EQ(Do("DELETE", fmt::format("volumegroup/{}", other)).status, 200);
  EXPECT_FALSE(Registered(9000));

  // The routes' own refusals.
  EXPECT_EQ(ErrorOf(Do("POST", fmt::format("session/{}", id), R"({"action":"Cancel"})")), "Unsupported action");
  // Id 0 is a bad request and an id nobody has is not found, but both are answered with the body
  // null and no error text.
  auto zero = Do("POST", "session/0", R"({"action":"cancel"})");
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(zero.body, "null");
  auto unknown = Do("POST", "session/999", R"({"action":"cancel"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "null");
  EXPECT_EQ(Do("GET", "session/999").status, 404);

  Options({{"hold", false}});
  ASSERT_TRUE(Done(id));
  // A finished session can't be cancelled, and the message names the status it ended with.
  auto finished = Do("POST", fmt::format("session/{}", id), R"({"action":"cancel"})");
  EXPECT_EQ(finished.status, 500);
  EXPECT_EQ(ErrorOf(finished), "Session(COMPLETED) cannot be cancelled");
  // A finished session's group goes, and its sessions with it.
  for (int64_t v : vols_)
    ASSERT_EQ(Do("DELETE", fmt::format("volume/{}/relationship", v), R"({"relationship_type":"JORV_REPLICATION"})").status, 200);
  EXPECT_EQ(Do("DELETE", fmt::format("volumegroup/{}", group_)).status, 200);
  EXPECT_FALSE(Registered(id));
  EXPECT_EQ(Rows("sessions", id), 0);
  // The list is an empty array, not null, when no session is left.
  EXPECT_EQ(Body(Do("GET", "session")), Json::array());
}

// The rule runs once START STGRULE has answered: a process lookup that
// fails still records the session, which learns the run's end from the
// activity summary.
TEST_F(SessionRoutesTest, AFailedProcessLookupStillRecordsTheRun) {
  ASSERT_EQ(standin_.Control(bv::verb::post, "/faults",
                             {{"verb", "VB_AdmCmd"}, {"command", "SELECT PROCESS_NUM, JOBID FROM PROCESSES"}, {"result", 4}, {"count", 1}})
                .status,
            201u);
  const int64_t id = Start();
  ASSERT_NE(id, 0);
  // Without the lookup both ids stay 0, but the row is there. No hold is set, so the run ends by
  // itself.
  EXPECT_EQ(JobOf(id), 0);
  EXPECT_EQ(Registered(id)->core->processId.load(), 0);
  EXPECT_EQ(Rows("sessions", id), 1);
  ASSERT_TRUE(Done(id));
  EXPECT_EQ(Body(Do("GET", fmt::format("session/{}", id)))["status"], "COMPLETED");
}

// Hold keeps the server's run alive while the pod is started again, so the new pod finds an
// unfinished session and has to take it up.
TEST_F(SessionRoutesTest, ARestartMidRunFollowsTheSessionAgain) {
  Options({{"hold", true}});
  const int64_t id = Start();
  ASSERT_NE(id, 0);
  const int64_t job = JobOf(id);
  ASSERT_TRUE(StartPod());
  LocalSnapshots();
  // Looked up anew, since the registry asked is now that of the pod just started.
  auto s = Registered(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->IsDone.load(), 0);
  // The job id survives the restart, which lets the session follow the same job instead of
  // starting a second run.
  EXPECT_EQ(s->core->jobId.load(), job);
  EXPECT_EQ(Body(Do("GET", fmt::format("session/{}", id)))["status"], "RUNNING");
  Options({{"hold", false}});
  ASSERT_TRUE(Done(id));
  const Json done = Body(Do("GET", fmt::format("session/{}", id)));
  EXPECT_EQ(done["status"], "COMPLETED");
  EXPECT_EQ(Mapped(done), kMapped);
  for (int64_t rel : rels_) EXPECT_EQ(Relationship(rel)["last_replication_successful"], true);
  // Finished sessions come back finished, their mapping read from the rows.
  EXPECT_EQ(Rows("snapshotmapping", id), 3);
  // LocalSnapshots isn't repeated after this start, so the mapping in the reply can't come from
  // matching names again.
  ASSERT_TRUE(StartPod());
  ASSERT_TRUE(Registered(id));
  EXPECT_EQ(Registered(id)->IsDone.load(), 1);
  EXPECT_EQ(Body(Do("GET", fmt::format("session/{}", id))), done);
}

// A row left RUNNING with its mapping (a stop between the two writes of an
// earlier version): the reloaded session replaces its own rows at the end.
TEST_F(SessionRoutesTest, AReloadedSessionReplacesItsOwnMappingRows) {
  const int64_t id = 777;
  const db::Time t = db::testing::NowUTC();
  // The row stands for a run whose job, 424242, the server has never had.
  ASSERT_TRUE(pod_->DbHandle
                  ->ExecStmt(nullptr, db::StmtInsertSession,
                             {group_, id, "RUNNING", t, t, int64_t{0}, int64_t{424242}, int64_t{0}, int64_t{0}, t})
                  .ok());
  ASSERT_TRUE(pod_->DbHandle
                  ->ExecStmt(nullptr, db::StmtInsertSnapshotMapping, {id, rels_[0], vols_[0], int64_t{601}, int64_t{11}, int64_t{501}, t})
                  .ok());
  ASSERT_TRUE(StartPod());
  auto s = Registered(id);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Done(id));  // its job is unknown to the server: completed
  const Json done = Body(Do("GET", fmt::format("session/{}", id)));
  EXPECT_EQ(done["status"], "COMPLETED");
  // LocalSnapshots isn't called after the start, so the stored pair is the one expected. One pair
  // and one row mean that the session neither doubled nor lost it when it wrote its end.
  EXPECT_EQ(Mapped(done), (std::map<int64_t, int64_t>{{601, 501}}));
  EXPECT_EQ(Rows("snapshotmapping", id), 1);
  std::string stored;
  // Reads the table itself, because the reply could show an end that was never written.
  ASSERT_FALSE(pod_->DbHandle->QueryRow(nullptr, fmt::format("select status from {}.sessions where id=?", pod_->DbHandle->Schema), {id},
                                        [&](const ::jorv::db::Cursor& c) { stored = c.Text(0); }));
  EXPECT_EQ(stored, "COMPLETED");
}

// The zone is changed for the whole process, so everything that needs it runs first, and the
// checks wait until the old value is back.
TEST_F(SessionRoutesTest, EastOfUTCTheRunIsSeenAsAtUTC) {
  const char* old = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer from getenv. Later the pointer is
  // just tested for null, to tell an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  const int64_t id = Start();
  // EXPECTs and plain flags are used up to the restore; an ASSERT here would return with the zone
  // still changed. A failed start, id 0, skips the wait.
  const bool done = id != 0 && Done(id);
  Json reply = done ? Body(Do("GET", fmt::format("session/{}", id))) : Json();
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(done);
  EXPECT_EQ(reply["status"], "COMPLETED");
  // Tokyo is nine hours ahead of UTC, so the offset shows that the run really was handled under
  // the changed zone.
  EXPECT_TRUE(reply["time_created"].get<std::string>().ends_with("+09:00")) << reply["time_created"];
  // The replication view's rows were found: the relationships learnt the run.
  for (int64_t rel : rels_) EXPECT_EQ(Relationship(rel)["last_replication_successful"], true);
}

// With a limit of 3, five finished sessions and one running, the two oldest finished ones must go,
// with their mapping rows, and the running one must not count against the limit.
TEST_F(SessionRoutesTest, RetentionKeepsTheNewestFinishedAndEveryRunningSession) {
  // Shortened before the pod is started again, so that its clean-up works at this interval.
  pod::ReplTimes().retention = 300ms;
  {
    std::ifstream in(pod::CommonPod->ConfigPath);
    Json cfg = Json::parse(in);
    cfg["pod"]["max_replsession_records"] = 3;
    in.close();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // StartPod.
    std::ofstream(pod::CommonPod->ConfigPath) << cfg.dump();
  }
  ASSERT_TRUE(StartPod());
  std::vector<int64_t> finished;
  for (int i = 0; i < 5; ++i) {
    const int64_t id = Start();
    ASSERT_NE(id, 0);
    ASSERT_TRUE(Done(id));
    finished.push_back(id);
    // A mapping row of its own, to go with it.
    ASSERT_TRUE(pod_->DbHandle
                    ->ExecStmt(nullptr, db::StmtInsertSnapshotMapping, {id, rels_[0], vols_[0], int64_t{100 + i}, int64_t{9}, int64_t{200 + i},
                                                                        db::testing::NowUTC()})
                    .ok());
    std::this_thread::sleep_for(1100ms);  // distinct start times
  }
  Options({{"hold", true}});
  const int64_t running = Start();
  ASSERT_NE(running, 0);
  ASSERT_TRUE(Eventually([&] {
    for (size_t i = 0; i < 2; ++i)
      if (Registered(finished[i])) return false;
    return true;
  }));
  // At 300 ms per pass, about two more passes go by, which would show a clean-up that takes more
  // than the surplus.
  std::this_thread::sleep_for(700ms);  // passes more
  for (size_t i = 0; i < finished.size(); ++i) {
    SCOPED_TRACE(i);
    // 5 finished less the 3 to keep leaves 2 to drop: indexes 0 and 1 go, 2 to 4 stay.
    const bool kept = i >= 2;
    EXPECT_EQ(static_cast<bool>(Registered(finished[i])), kept);
    EXPECT_EQ(Rows("sessions", finished[i]), kept ? 1 : 0);
    EXPECT_EQ(Rows("snapshotmapping", finished[i]), kept ? 1 : 0);
  }
  ASSERT_TRUE(Registered(running));
  EXPECT_EQ(Rows("sessions", running), 1);
  // The three kept sessions and the running one.
  EXPECT_EQ(Body(Do("GET", "session")).size(), 4u);
  auto one = Body(Do("GET", fmt::format("session/{}", finished[4])));
  // The pod was started again without LocalSnapshots, so the only mapping is the row inserted
  // above: for i = 4 its local snapshot is 100 + 4 = 104.
  EXPECT_EQ(one["count_remote_snapshot_copies"], 1);
  EXPECT_EQ(one["remote_snapshot_copies"][0]["snapshot_id"], 104);
  Options({{"hold", false}});
  ASSERT_TRUE(Done(running));
}

// Reads of a running session from many threads while its task cycles and
// is woken; a cancel among them; every reply is whole.
TEST_F(SessionRoutesTest, ReadsWakeTheFollowUpWithoutWaitingForIt) {
  Options({{"hold", true}});
  const int64_t id = Start();
  ASSERT_NE(id, 0);
  const int seen = standin_.Received(kJobQuery);
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  // Four threads with 15 reads each; odd ones read the session itself, even ones the list.
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto r = Do("GET", t % 2 ? fmt::format("session/{}", id) : std::string("session"));
        // Parses without exceptions: text that is cut off gives a discarded value, which is no
        // object and so counts as bad.
        Json j = r.status == 200 ? Json::parse(r.body, nullptr, false) : Json();
        // The list holds this one session, so its first entry is compared. The conditional yields
        // a value, and the reference keeps it alive for the check below.
        const Json& s = j.is_array() ? (j.empty() ? Json() : j[0]) : j;
        if (r.status != 200 || !s.is_object() || s["status"] != "RUNNING") ++bad;
      }
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  // The wake-ups asked the server more often than the interval alone.
  EXPECT_GT(standin_.Received(kJobQuery), seen);
  auto c = Do("POST", fmt::format("session/{}", id), R"({"action":"cancel"})");
  EXPECT_EQ(c.status, 200) << c.body;
  Options({{"hold", false}});
  ASSERT_TRUE(Done(id));
  EXPECT_EQ(Body(Do("GET", fmt::format("session/{}", id)))["status"], "CANCELLED");
}

// The run is held, so the deletion itself has to end it: one cancel goes to the server, and
// afterwards the rule, the registered session and its row are gone.
TEST_F(SessionRoutesTest, AForcedPartnerDeletionCancelsItsRunsFirst) {
  Options({{"hold", true}});
  const int64_t id = Start();
  ASSERT_NE(id, 0);
  const int cancels = standin_.Received("CANCEL PROCESS");
  auto r = Do("DELETE", fmt::format("partner/{}?force=yes", kPartner));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(standin_.Received("CANCEL PROCESS"), cancels + 1);
  EXPECT_TRUE(pod::testing::ServerRows(*pod_, "SELECT * FROM STGRULES").empty());
  EXPECT_FALSE(Registered(id));
  EXPECT_EQ(Rows("sessions", id), 0);
}

TEST(ReplSessionWake, AWakeUpReachesOnlyAWaitingTask) {
  pod::ReplSessionCore core;
  EXPECT_FALSE(core.Trigger());  // nobody waits: dropped
  std::stop_source stop;
  // -1 is replaced by whichever outcome the waiter gets.
  std::atomic<int> wake{-1};
  std::thread waiter([&] {
    wake = static_cast<int>(core.WaitForTrigger(std::chrono::steady_clock::now() + 60s, stop.get_token()));
  });
  // Repeated until it succeeds, because the thread may not be waiting yet and a trigger sent too
  // early is dropped.
  ASSERT_TRUE(Eventually([&] { return core.Trigger(); }));
  waiter.join();
  EXPECT_EQ(wake.load(), static_cast<int>(pod::ReplSessionCore::Wake::Trigger));
  std::thread stopped([&] {
    wake = static_cast<int>(core.WaitForTrigger(std::chrono::steady_clock::now() + 60s, stop.get_token()));
  });
  // May come before or after the thread begins to wait; both orders must give Stop, well ahead of
  // the 60 s deadline.
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(wake.load(), static_cast<int>(pod::ReplSessionCore::Wake::Stop));
  // An empty stop token can't be stopped and nobody triggers, so the deadline is the one way out.
  EXPECT_EQ(core.WaitForTrigger(std::chrono::steady_clock::now() + 10ms, std::stop_token()), pod::ReplSessionCore::Wake::Interval);
}

}  // namespace
}  // namespace jorv::controlagent::api
