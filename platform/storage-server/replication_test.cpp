// Replication between two stand-ins on loopback: storage rules and sub-rules
// defined and run with administrator commands over real TLS at the source, the copy through the target's control
// interface. Equal file spaces, objects and snapshot rows after a run, each
// missing chunk sent once, a second run that sends only what is new, the
// JOBS, PROCESSES, REPLICATIONVIEW and ACTIVITY_SUMMARY rows at each stage,
// hold, cancel, a failed file space, a missing domain, instant runs without
// summary, a running rule that cannot be deleted, and the control of jobs;
// the SELECT forms the client sends.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/admin_command.h"
#include "api/session.h"
#include "api/testing_tls.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/replication_engine.h"
#include "platform/storage-server/replication_target.h"
#include "platform/storage-server/server.h"

namespace jorv::platform::storageserver {
namespace {

namespace http = boost::beast::http;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::ControlRequest;
using Rows = std::vector<std::map<std::string, std::string>>;

// The control interface works on the server by reference. It is declared second and so destroyed
// first.
struct Site {
  std::unique_ptr<StandinServer> server;
  std::unique_ptr<ControlServer> control;
};

// Start returns an Error that tests true on failure, hence EXPECT_FALSE. Without withNodes the
// server knows no nodes, so a node found there later came through replication.
Site StartSite(const std::string& name, uint64_t firstObjectId, bool withNodes) {
  ServerOptions o;
  o.onePort = true;
  o.firstObjectId = firstObjectId;
  Site s{std::make_unique<StandinServer>(o), nullptr};
  EXPECT_FALSE(s.server->Start());
  s.control = std::make_unique<ControlServer>(*s.server);
  // Port 0 lets the system choose a free one, which the tests then ask for.
  EXPECT_FALSE(s.control->Start(0));
  s.server->state().Write([&](State& st) {
    st.server.serverName = name;
    st.accounts.Put({"ADMIN1", AccountKind::Admin, "admin-pw"});
    if (withNodes)
      for (const char* node : {"NODE1", "NODE2", "NODE3"}) st.accounts.Put({node, AccountKind::Node, "node-pw"});
  });
  return s;
}

// Equal fill and length mean equal bytes and so one SHA-1; tests use this to make objects share a
// chunk.
std::string Chunk(char fill, size_t n) { return std::string(n, fill); }

// a_ is the source and b_ the target, both in this process. Tests plant data straight into the
// source's state, run rules by administrator command, and compare the two states afterwards.
class ReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    a_ = StartSite("SRVA", 2000, true);
    // B numbers its objects from five billion, far above the source's 2000, so a replica's id
    // shows where it came from.
    b_ = StartSite("SRVB", 5'000'000'000ULL, false);
    // The replica routes are reached through controlUrl, which carries the port B's control
    // interface was given.
    ASSERT_EQ(ControlA(http::verb::put, "/servers/SRVB",
                       {{"hlAddress", "127.0.0.1"}, {"llAddress", "1500"},
                        {"controlUrl", "http://127.0.0.1:" + std::to_string(b_.control->port())}})
                  .status,
              201u);
    // The target's domains of the nodes that replicate (NODE3 has none).
    b_.server->state().Write([](State& s) {
      for (const char* n : {"NODE1", "NODE2"}) s.pools.domains[ReplicaDomainOf(n)] = {};
    });
    auto tls = api::testing::TrustingTLS(a_.server->identity().trustPem);
    ASSERT_TRUE(tls.ok());
    tls_ = *tls;
  }
  void TearDown() override {
    // Closed while the server still runs. It is null in a test that sent no command.
    if (admin_) admin_->Close(bg_);
    for (Site* s : {&a_, &b_}) {
      s->control->Stop();
      s->server->Stop();
    }
  }

  testing::ControlReply ControlA(http::verb m, const std::string& t, const json& body = nullptr) {
    return ControlRequest(a_.control->port(), m, t, body);
  }

  // A command at the source: its first table's rows as text, its code.
  std::pair<Rows, uint16_t> Run(const std::string& cmd) {
    // Opened by the first command and then shared by the later ones of the test.
    if (!admin_) {
      auto c = api::NewStrivelClient("ADMIN1", "", "admin-pw", Endpoint(), false, Endpoint());
      auto s = api::NewSession(c, bg_, api::AdminGenSessionType, tls_.get(), api::SimpleAuthentication, false, 1,
                               nullptr);
      EXPECT_TRUE(s.ok()) << s.error().Message();
      // A code that no test expects, so that a failed session also fails the check on the command.
      if (!s.ok()) return {{}, 0xFFFF};
      admin_ = *s;
    }
    auto [res, err] = api::Command(*admin_, bg_, cmd, true, true);
    Rows out;
    if (!res.Tables.empty())
      for (const auto& row : res.Tables[0].Rows) {
        std::map<std::string, std::string> r;
        // Null cells turn into the text <nil>, which is what the tests compare with.
        for (const auto& [k, v] : row) r[k] = api::CellText(v);
        out.push_back(std::move(r));
      }
    return {out, res.ResultCode};
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(a_.server->nodePort()); }

  // The client's own queries of a run.
  std::pair<Rows, uint16_t> Process(const std::string& rule) {
    return Run("SELECT PROCESS_NUM, JOBID FROM PROCESSES WHERE JOBID=(SELECT JOBID FROM JOBS WHERE RULENAME='" + rule +
               "' and STATUS='RUNNING' and TYPE='START_REPLRULE')");
  }
  std::pair<Rows, uint16_t> Job(const std::string& id) {
    return Run("SELECT STARTDATE, ENDDATE, STATUS FROM JOBS  WHERE JOBID=" + id);
  }
  // START_TIME must be later than since, not equal to it. Comparing as text works because the date
  // format sorts in time order.
  std::pair<Rows, uint16_t> View(const std::string& proc, const std::string& since, const std::string& rule) {
    return Run("SELECT FSID,STATE,COMP_STATE,COMP_REASON, COMP_CODE, SNAPSHOTS_TO_REPL,SNAPSHOTS_REPLICATED FROM "
               "REPLICATIONVIEW WHERE PROC_ID=" + proc + " AND START_TIME>'" + since + "' and RULENAME='" + rule + "'");
  }
  // Newest first and one row, so after several runs of a rule this is the outcome of the last one.
  std::pair<Rows, uint16_t> Summary(const std::string& rule) {
    return Run("SELECT START_TIME, END_TIME, SUCCESSFUL FROM ACTIVITY_SUMMARY WHERE ACTIVITY='REPLICATION STORAGE "
               "RULE' AND SCHEDULE_NAME='" + rule + "' AND ADDRESS='SRVB' order by START_TIME desc fetch first row only");
  }
  // Waits until the job has left RUNNING; its status.
  std::string EndOf(const std::string& jobId) {
    for (int i = 0; i < 1000; ++i) {
      auto [rows, rc] = Job(jobId);
      if (rc == 0 && rows.at(0)["STATUS"] != "RUNNING") return rows[0]["STATUS"];
      std::this_thread::sleep_for(10ms);
    }
    return "RUNNING";
  }

  // A file space of node at A with objects; each object's data is the
  // chunks named, by fill byte.
  uint32_t Filespace(const std::string& node, uint32_t id) {
    return a_.server->state().Write([&](State& s) {
      s.objects.SetNextFilespaceID(id);
      StoredFilespace f;
      f.node = node;
      f.name = "/vol-" + node;
      f.type = "API:Jorv";
      return s.objects.AddFilespace(f);
    });
  }
  // Stores the chunks and the object at the source and returns its id, taken from the server's own
  // counter. The object's size is the sum of its chunks.
  uint64_t Object(uint32_t fsid, const std::string& node, const std::string& ll, std::vector<std::string> data,
                  int64_t snapId = 0) {
    return a_.server->state().Write([&](State& s) {
      StoredObject o;
      o.id = s.objects.NextObjectID();
      o.node = node;
      o.fsId = fsid;
      o.hl = "/d";
      o.ll = ll;
      o.snapId = snapId;
      for (const auto& d : data) {
        const std::string sha = Sha1(d);
        s.chunks.Put(sha, d, 0);
        o.chunks.push_back({sha, d.size()});
        o.size += d.size();
      }
      const uint64_t id = o.id;
      // A snapshot's version of a file stands beside the live one.
      if (snapId) s.objects.PutObjectAsIs(std::move(o));
      else s.objects.PutObject(std::move(o));
      return id;
    });
  }
  void Snapshot(uint32_t fsid, int64_t id, const std::string& desc, const std::string& date) {
    a_.server->state().Write([&](State& s) {
      StoredSnapshot snap;
      snap.snapId = id;
      snap.desc = desc;
      // Derived from the id, so a check can work it out again: snapshot 11 has the size "1100".
      snap.size = std::to_string(id * 100);
      snap.crtDate = date;
      s.snapshots.byFilespace[fsid][id] = snap;
    });
  }
  // The rule as the client defines it: one sub-rule a node, its file
  // spaces added one by one.
  void Rule(const std::string& name, int maxSessions, std::vector<ReplicationFilespace> fs) {
    ASSERT_EQ(Run(fmt::format("DEFINE STGRULE {} SRVB ACTION=JORVNOREPLICATING MAXSESSION={}", name, maxSessions)).second, 0);
    std::set<std::string> defined;
    for (const auto& f : fs) {
      // insert reports true the first time a node appears, which makes the sub-rule; a further
      // file space of that node is added to it by UPDATE. Two file spaces of NODE1 thus give one
      // DEFINE and one UPDATE.
      const std::string cmd =
          defined.insert(f.node).second
              ? fmt::format("DEFINE SUBRULE {} SUB_{} {} filespace={} nametype=fsid ACTION=JORVREPLICATE", name, f.node,
                            f.node, f.fsid)
              : fmt::format("UPDATE SUBRULE {} SUB_{} addfilespace={} nametype=fsid", name, f.node, f.fsid);
      ASSERT_EQ(Run(cmd).second, 0) << cmd;
    }
  }
  json RunsOfA() { return ControlA(http::verb::get, "/replication/runs").body.at("runs"); }

  Site a_, b_;
  const Context bg_ = Context::Background();
  sec::SSLCtxPtr tls_;
  api::SessionPtr admin_;
};

// Objects of a file space as comparable text, snapshot ids aside.
std::map<uint64_t, std::string> ObjectsOf(StandinServer& srv, uint32_t fsid) {
  return srv.state().Read([&](const State& s) {
    std::map<uint64_t, std::string> out;
    for (uint64_t id : s.objects.ObjectIDsOf(fsid)) {
      json j = ObjectJSON(*s.objects.FindObject(id));
      // The target stores a snapshot's objects under its own snapshot id, so this field rightly
      // differs between the two servers.
      j.erase("snapId");
      out[id] = j.dump();
    }
    return out;
  });
}

// The first run copies everything and the second just the changes. The chunk counts of the runs
// prove the saving, while the comparison of objects proves that both sides are equal.
TEST_F(ReplicationTest, RunCopiesFilespacesAndSnapshotsAndAgainOnlyWhatIsNew) {
  const uint32_t fs1 = Filespace("NODE1", 7001), fs2 = Filespace("NODE2", 7002);
  // The shared chunk is used in both file spaces. The big one has three million bytes, to send one
  // large body as well.
  const std::string shared = Chunk('s', 5000), big = Chunk('b', 3'000'000);
  EXPECT_EQ(Object(fs1, "NODE1", "/f1", {shared, Chunk('x', 700)}), 2000u);  // the start option's first id
  const uint64_t gone = Object(fs1, "NODE1", "/f2", {big});
  Object(fs2, "NODE2", "/g1", {shared, Chunk('y', 900)});
  Snapshot(fs1, 11, "daily-1", "2026-01-01 10:00:00");
  Snapshot(fs1, 12, "daily-2", "2026-01-02 10:00:00");
  // Has the path of the live /f1 but belongs to snapshot 12, so file space 7001 holds three
  // objects.
  Object(fs1, "NODE1", "/f1", {Chunk('p', 300)}, 12);
  Rule("RULE1", 2, {{"NODE1", fs1}, {"NODE2", fs2}});

  auto [started, rc] = Run("START STGRULE rule1");
  ASSERT_EQ(rc, 0);
  auto [proc, prc] = Process("RULE1");
  std::string jobId;
  // The process may be gone before it can be asked for. The fallback is right because this is the
  // server's first job.
  if (prc == 0) jobId = proc.at(0)["JOBID"];
  else jobId = "1";  // the run may already have ended
  ASSERT_EQ(EndOf(jobId), "COMPLETED");
  auto job = Job(jobId).first.at(0);
  EXPECT_NE(job["ENDDATE"], "<nil>");
  EXPECT_LE(job["STARTDATE"], job["ENDDATE"]);
  EXPECT_EQ(Process("RULE1").second, api::ADMCMDRC_ITEM_NOT_FOUND);
  // The process number comes from the engine's run records, since the PROCESSES row has gone by
  // now. dump() of a number is its bare digits, fit for the query.
  auto [view, vrc] = View(ReplicationEngine::Of(a_.server->state())->Runs()["runs"][0]["processNum"].dump(),
                          "2000-01-01 00:00:00", "RULE1");
  ASSERT_EQ(vrc, 0);
  ASSERT_EQ(view.size(), 2u);
  for (auto& row : view) {
    EXPECT_EQ(row["STATE"], "ENDED");
    EXPECT_EQ(row["COMP_STATE"], "COMPLETE");
    EXPECT_EQ(row["COMP_CODE"], "0");
    // Two snapshots were planted in the first file space and none in the second.
    EXPECT_EQ(row["SNAPSHOTS_TO_REPL"], row["FSID"] == std::to_string(fs1) ? "2" : "0");
    EXPECT_EQ(row["SNAPSHOTS_TO_REPL"], row["SNAPSHOTS_REPLICATED"]);
  }
  auto [summary, src] = Summary("RULE1");
  ASSERT_EQ(src, 0);
  EXPECT_EQ(summary.at(0)["SUCCESSFUL"], "YES");

  // The replicas hold what the source holds, under the same ids.
  for (uint32_t fs : {fs1, fs2}) EXPECT_EQ(ObjectsOf(*b_.server, fs), ObjectsOf(*a_.server, fs)) << fs;
  b_.server->state().Read([&](const State& s) {
    const Account* n = s.accounts.Find(AccountKind::Node, "NODE1");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->replMode, "RECEIVE");
    EXPECT_EQ(n->domain, ReplicaDomainOf("NODE1"));
    // The replica's account is created without the password its node has at the source.
    EXPECT_TRUE(n->password.empty());
    EXPECT_EQ(s.pools.nodes.at("NODE1").replicationPrimaryServer, "SRVA");
    EXPECT_EQ(s.objects.nextObjectID(), 5'000'000'000ULL);  // its own range untouched
    const auto& snaps = s.snapshots.byFilespace.at(fs1);
    ASSERT_EQ(snaps.size(), 2u);
    // Maps the source's snapshot ids to the target's, to check below that the snapshot's object
    // was moved over to the new id.
    std::map<int64_t, int64_t> bySource;
    for (const auto& [id, snap] : snaps) {
      ASSERT_TRUE(snap.sourceSnapId);
      bySource[*snap.sourceSnapId] = id;
      EXPECT_EQ(snap.desc, *snap.sourceSnapId == 11 ? "daily-1" : "daily-2");
      EXPECT_EQ(snap.size, std::to_string(*snap.sourceSnapId * 100));
      EXPECT_TRUE(snap.replDate);
    }
    ASSERT_EQ(bySource.size(), 2u);
    // The snapshot's object carries the target's SNAPID.
    for (uint64_t id : s.objects.ObjectIDsOf(fs1)) {
      const StoredObject* o = s.objects.FindObject(id);
      EXPECT_EQ(o->state, kStateActive);
      if (o->snapId != 0) {
        EXPECT_EQ(o->snapId, bySource[12]);
      }
    }
  });
  // Each chunk the target lacked went once, the shared one included.
  json runs = RunsOfA();
  ASSERT_EQ(runs.size(), 1u);
  // Five different chunks: the shared one, x, the big one, y and p. Six references were planted,
  // so the shared chunk must not have gone twice, although the rule allows two sessions.
  EXPECT_EQ(runs[0]["chunks"], 5);
  EXPECT_EQ(runs[0]["bytes"], 5000 + 700 + 3'000'000 + 900 + 300);
  // Two live files in the first file space, one in the second, and the snapshot's version.
  EXPECT_EQ(runs[0]["objects"], 4);

  // The target's own ids step over the replicas' wherever its counters stand.
  b_.server->state().Write([&](State& s) {
    // Both counters are set right onto ids taken by replicas, to provoke a clash; the id handed
    // out next must be a different one.
    s.objects.SetNextFilespaceID(fs1);
    EXPECT_NE(s.objects.AddFilespace(StoredFilespace{0, "LOCAL", "/own", "API:Jorv", ""}), fs1);
    const uint64_t replicated = s.objects.ObjectIDsOf(fs1).front();
    s.objects.SetNextObjectID(replicated);
    EXPECT_NE(s.objects.NextObjectID(), replicated);
    // Back to the target's own range before the second run.
    s.objects.SetNextObjectID(5'000'000'000ULL);
  });

  // Edits, a deletion and a third snapshot: only the new chunk goes.
  Object(fs1, "NODE1", "/f3", {shared, Chunk('n', 1234)});
  // The object is gone at the source, so the next run has to remove it from the target too.
  a_.server->state().Write([&](State& s) { s.objects.RemoveObject(gone); });
  Snapshot(fs1, 13, "daily-3", "2026-01-03 10:00:00");
  ASSERT_EQ(Run("START STGRULE RULE1").second, 0);
  // The second START on this server, hence job 2.
  ASSERT_EQ(EndOf("2"), "COMPLETED");
  runs = RunsOfA();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["chunks"], 1);
  EXPECT_EQ(runs[1]["bytes"], 1234);
  EXPECT_EQ(runs[1]["deletedObjects"], 1);
  for (uint32_t fs : {fs1, fs2}) EXPECT_EQ(ObjectsOf(*b_.server, fs), ObjectsOf(*a_.server, fs)) << fs;
  EXPECT_EQ(b_.server->state().Read([&](const State& s) { return s.snapshots.byFilespace.at(fs1).size(); }), 3u);
  auto again = View(runs[1]["processNum"].dump(), "2000-01-01 00:00:00", "RULE1").first;
  for (auto& row : again) {
    if (row["FSID"] == std::to_string(fs1)) {
      // Just the snapshot added since the last run is counted, not all three.
      EXPECT_EQ(row["SNAPSHOTS_TO_REPL"], "1");
    }
  }
}

// Holding the run makes its intermediate state observable without a race. The test then cancels it
// and lets a later run finish the copy.
TEST_F(ReplicationTest, HeldRunShowsItsRowsAndCancelStopsIt) {
  const uint32_t fs1 = Filespace("NODE1", 7101);
  Object(fs1, "NODE1", "/f1", {Chunk('a', 100)});
  Rule("RULE2", 1, {{"NODE1", fs1}});
  ASSERT_EQ(ControlA(http::verb::put, "/replication", {{"hold", true}}).status, 200u);
  // Nothing has been started yet, so process 1 is still unknown.
  EXPECT_EQ(Run("CANCEL PROCESS 1").second, api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Run("START STGRULE NOSUCH").second, api::ADMCMDRC_ITEM_NOT_FOUND);

  const auto before = RestartDateText(std::chrono::system_clock::now());
  // The client asks for views started after a minute before its job.
  const auto since = RestartDateText(std::chrono::system_clock::now() - 60s);
  ASSERT_EQ(Run("START STGRULE RULE2").second, 0);
  // A rule has one run at a time, so starting it again is refused while the first is held.
  EXPECT_EQ(Run("START STGRULE RULE2").second, api::ADMCMDRC_ITEM_ALREADY_EXISTS);
  auto [proc, prc] = Process("RULE2");
  ASSERT_EQ(prc, 0);
  ASSERT_EQ(proc.size(), 1u);
  const std::string pn = proc[0]["PROCESS_NUM"], jobId = proc[0]["JOBID"];
  auto job = Job(jobId).first.at(0);
  EXPECT_EQ(job["STATUS"], "RUNNING");
  EXPECT_EQ(job["ENDDATE"], "<nil>");
  EXPECT_GE(job["STARTDATE"], before);  // UTC, as the client reads it
  auto view = View(pn, since, "RULE2").first;
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0]["COMP_STATE"], "INCOMPLETE");
  EXPECT_EQ(view[0]["SNAPSHOTS_TO_REPL"], "0");
  // The summary row is written when a run ends, so a held run has none.
  EXPECT_EQ(Summary("RULE2").second, api::ADMCMDRC_ITEM_NOT_FOUND);

  // The running rule keeps itself and its sub-rule.
  EXPECT_EQ(Run("DELETE SUBRULE RULE2 SUB_NODE1").second, 13);
  EXPECT_EQ(Run("DELETE STGRULE RULE2").second, 13);

  // The cancel answers once the run has stopped: before its first object.
  ASSERT_EQ(Run("CANCEL PROCESS " + pn).second, 0);
  EXPECT_EQ(Job(jobId).first.at(0)["STATUS"], "CANCELLED");
  EXPECT_EQ(Process("RULE2").second, api::ADMCMDRC_ITEM_NOT_FOUND);
  // An ended process cannot be cancelled again, although its job is still listed.
  EXPECT_EQ(Run("CANCEL PROCESS " + pn).second, api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Summary("RULE2").first.at(0)["SUCCESSFUL"], "NO");
  EXPECT_EQ(View(pn, since, "RULE2").first.at(0)["STATE"], "ENDED");
  EXPECT_TRUE(ObjectsOf(*b_.server, fs1).empty());
  EXPECT_EQ(RunsOfA()[0]["objects"], 0);

  // Accepted now that nothing runs. The file space is then added again, or the next run would have
  // nothing to copy.
  EXPECT_EQ(Run("UPDATE SUBRULE RULE2 SUB_NODE1 remfilespace=" + std::to_string(fs1) + " nametype=fsid").second, 0);
  ASSERT_EQ(Run("UPDATE SUBRULE RULE2 SUB_NODE1 addfilespace=" + std::to_string(fs1) + " nametype=fsid").second, 0);

  // Released, the next run copies.
  ASSERT_EQ(ControlA(http::verb::put, "/replication", {{"hold", false}}).status, 200u);
  ASSERT_EQ(Run("START STGRULE RULE2").second, 0);
  // Job 2, not 3: the START that was refused used up no job number.
  EXPECT_EQ(EndOf("2"), "COMPLETED");
  EXPECT_EQ(ObjectsOf(*b_.server, fs1), ObjectsOf(*a_.server, fs1));
}

// A cancel between two objects: what went stays at the target, the rest
// goes with the next run.
TEST_F(ReplicationTest, ACancelAfterSomeObjectsKeepsWhatWentAndTheNextRunCopiesTheRest) {
  const uint32_t fs1 = Filespace("NODE1", 7201);
  Object(fs1, "NODE1", "/o1", {Chunk('p', 300)});
  Object(fs1, "NODE1", "/o2", {Chunk('q', 300)});
  Object(fs1, "NODE1", "/o3", {Chunk('r', 300)});
  Rule("RULE3", 1, {{"NODE1", fs1}});
  // The run pauses by itself once one object has gone, which gives the cancel a fixed place to
  // strike.
  ASSERT_EQ(ControlA(http::verb::put, "/replication", {{"holdAfterObjects", 1}}).status, 200u);
  ASSERT_EQ(Run("START STGRULE RULE3").second, 0);
  auto [proc, prc] = Process("RULE3");
  ASSERT_EQ(prc, 0);
  ASSERT_EQ(proc.size(), 1u);
  const std::string pn = proc[0]["PROCESS_NUM"], jobId = proc[0]["JOBID"];
  // The start is answered before the first object has arrived, so the count is polled, for about
  // ten seconds at most.
  for (int i = 0; i < 1000 && RunsOfA().back()["objects"] != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(RunsOfA().back()["objects"], 1);

  ASSERT_EQ(Run("CANCEL PROCESS " + pn).second, 0);
  EXPECT_EQ(Job(jobId).first.at(0)["STATUS"], "CANCELLED");
  EXPECT_EQ(Summary("RULE3").first.at(0)["SUCCESSFUL"], "NO");
  // Unchanged by the cancel: no second object slipped through on the way out.
  EXPECT_EQ(RunsOfA().back()["objects"], 1);
  EXPECT_EQ(RunsOfA().back()["chunks"], 1);
  EXPECT_EQ(ObjectsOf(*b_.server, fs1).size(), 1u);

  // Null takes the pause away; otherwise the next run would stop after its first object as well.
  ASSERT_EQ(ControlA(http::verb::put, "/replication", {{"holdAfterObjects", nullptr}}).status, 200u);
  ASSERT_EQ(Run("START STGRULE RULE3").second, 0);
  EXPECT_EQ(EndOf(std::to_string(std::stoll(jobId) + 1)), "COMPLETED");
  EXPECT_EQ(ObjectsOf(*b_.server, fs1), ObjectsOf(*a_.server, fs1));
  // Of the three one-chunk objects the cancelled run delivered one, which leaves two chunks to
  // send.
  EXPECT_EQ(RunsOfA().back()["chunks"], 2) << "only the chunks the cancelled run left";
}

// One run with three outcomes: a success, a forced failure and a node without a domain at the
// target. The failures must not keep the good file space from being copied.
TEST_F(ReplicationTest, FailedFilespacesLeaveTheJobIncomplete) {
  const uint32_t ok = Filespace("NODE1", 7201), failing = Filespace("NODE2", 7202), noDomain = Filespace("NODE3", 7203);
  for (auto [fs, node] : {std::pair{ok, "NODE1"}, std::pair{failing, "NODE2"}, std::pair{noDomain, "NODE3"}})
    Object(fs, node, "/f", {Chunk(static_cast<char>('a' + fs % 7), 64)});
  Rule("RULE3", 3, {{"NODE1", ok}, {"NODE2", failing}, {"NODE3", noDomain}});
  ASSERT_EQ(ControlA(http::verb::put, "/replication", {{"failFsid", failing}}).status, 200u);
  ASSERT_EQ(Run("START STGRULE RULE3").second, 0);
  ASSERT_EQ(EndOf("1"), "INCOMPLETE");
  // Keyed by file space, because the order of the rows is not what is tested here.
  std::map<std::string, std::map<std::string, std::string>> byFs;
  for (auto& row : View("1", "2000-01-01 00:00:00", "RULE3").first) byFs[row["FSID"]] = row;
  ASSERT_EQ(byFs.size(), 3u);
  EXPECT_EQ(byFs[std::to_string(ok)]["COMP_STATE"], "COMPLETE");
  EXPECT_EQ(byFs[std::to_string(ok)]["COMP_CODE"], "0");
  EXPECT_EQ(byFs[std::to_string(failing)]["COMP_CODE"], std::to_string(kCompCodeFailed));
  // The target refuses the node for lack of its domain, and that code reaches the source's table
  // unchanged.
  EXPECT_EQ(byFs[std::to_string(noDomain)]["COMP_CODE"], "12");
  for (auto& [fs, row] : byFs) EXPECT_EQ(row["STATE"], "ENDED") << fs;
  EXPECT_NE(byFs[std::to_string(noDomain)]["COMP_REASON"], "<nil>");
  EXPECT_EQ(Summary("RULE3").first.at(0)["SUCCESSFUL"], "NO");
  EXPECT_FALSE(ObjectsOf(*b_.server, ok).empty());
  EXPECT_TRUE(ObjectsOf(*b_.server, failing).empty());
  // The refusal comes before the account is stored, so the target never learns of NODE3.
  EXPECT_FALSE(b_.server->state().Read([](const State& s) { return s.accounts.Find(AccountKind::Node, "NODE3") != nullptr; }));
}

// Two settings are used together: instant makes START return after the run has ended, and
// noActivitySummary leaves out its summary row.
TEST_F(ReplicationTest, InstantRunWithoutSummaryAndTheControlOfJobs) {
  const uint32_t fs1 = Filespace("NODE1", 7301);
  Object(fs1, "NODE1", "/f1", {Chunk('i', 10)});
  Rule("RULE4", 1, {{"NODE1", fs1}});
  ASSERT_EQ(ControlA(http::verb::put, "/replication", {{"instant", true}, {"noActivitySummary", true}}).status, 200u);
  ASSERT_EQ(Run("START STGRULE RULE4").second, 0);
  // Ended before the answer: no process to find, no summary.
  EXPECT_EQ(Process("RULE4").second, api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Job("1").first.at(0)["STATUS"], "COMPLETED");
  EXPECT_EQ(Summary("RULE4").second, api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(ObjectsOf(*b_.server, fs1), ObjectsOf(*a_.server, fs1));

  // Any text is accepted as a status, so a client can be shown states that a real run does not
  // reach here.
  ASSERT_EQ(ControlA(http::verb::put, "/jobs/1", {{"status", "SLEEPING"}}).status, 200u);
  EXPECT_EQ(Job("1").first.at(0)["STATUS"], "SLEEPING");
  EXPECT_EQ(ControlA(http::verb::put, "/jobs/9", {{"status", "X"}}).status, 404u);
  // The file space id to fail must be a number.
  EXPECT_EQ(ControlA(http::verb::put, "/replication", {{"failFsid", "x"}}).status, 400u);
  ASSERT_EQ(ControlA(http::verb::delete_, "/jobs/1").status, 200u);
  EXPECT_EQ(Job("1").second, api::ADMCMDRC_ITEM_NOT_FOUND);
  // The view's rows are kept inside the job, so deleting the job takes them along.
  EXPECT_EQ(View("1", "2000-01-01 00:00:00", "RULE4").second, api::ADMCMDRC_ITEM_NOT_FOUND);
}

// Covers ordering, the first-row limit and scalar subqueries, on rows written straight into the
// state so that no run is needed.
TEST_F(ReplicationTest, SelectOrdersAndTakesScalarSubqueries) {
  a_.server->state().Write([](State& s) {
    // Planted out of time order, so a query that ignored ORDER BY would be caught.
    for (auto [start, ok] : {std::pair{"2026-03-02 09:00:00", "NO"}, std::pair{"2026-03-10 08:00:00", "YES"},
                             std::pair{"2026-03-09 23:59:59", "NO"}})
      s.jobs.activity.push_back({start, start, "REPLICATION STORAGE RULE", 1, "R", "SRVB", ok});
    // Clears the live flag but leaves the status at RUNNING, which is what the JOBS query below
    // expects to read.
    s.jobs.Add("R", "SRVB", "2026-03-10 08:00:00").processLive = false;
  });
  struct Case {
    std::string cmd;
    uint16_t rc;
    std::vector<std::string> firstColumn;
  };
  // Code 11 means that nothing was found. Code 3 is expected for a subquery that yields several
  // rows (three here), a missing closing parenthesis and an unknown column. The condition on March
  // 5 drops the row of March 2 and leaves NO, then YES.
  const std::vector<Case> cases = {
      {"SELECT START_TIME FROM ACTIVITY_SUMMARY ORDER BY START_TIME", 0,
       {"2026-03-02 09:00:00", "2026-03-09 23:59:59", "2026-03-10 08:00:00"}},
      {"SELECT START_TIME FROM ACTIVITY_SUMMARY order by START_TIME desc", 0,
       {"2026-03-10 08:00:00", "2026-03-09 23:59:59", "2026-03-02 09:00:00"}},
      {"SELECT SUCCESSFUL FROM ACTIVITY_SUMMARY WHERE SCHEDULE_NAME='R' ORDER BY START_TIME DESC FETCH FIRST ROW ONLY",
       0, {"YES"}},
      {"SELECT SUCCESSFUL FROM ACTIVITY_SUMMARY WHERE START_TIME>'2026-03-05 00:00:00' ORDER BY START_TIME ASC", 0,
       {"NO", "YES"}},
      {"SELECT STATUS FROM JOBS WHERE JOBID=(SELECT JOBID FROM JOBS WHERE RULENAME='R')", 0, {"RUNNING"}},
      {"SELECT STATUS FROM JOBS WHERE JOBID=(SELECT JOBID FROM JOBS WHERE RULENAME='NONE')", 11, {}},
      {"SELECT START_TIME FROM ACTIVITY_SUMMARY WHERE NUMBER=(SELECT NUMBER FROM ACTIVITY_SUMMARY)", 3, {}},
      {"SELECT STATUS FROM JOBS WHERE JOBID=(SELECT JOBID FROM JOBS", 3, {}},
      {"SELECT STATUS FROM JOBS ORDER BY NOSUCH", 3, {}},
  };
  for (const auto& c : cases) {
    auto [rows, rc] = Run(c.cmd);
    EXPECT_EQ(rc, c.rc) << c.cmd;
    std::vector<std::string> got;
    // The row is a map sorted by column name, so its first entry is the selected column just
    // because each query asks for one.
    for (auto& r : rows) got.push_back(r.begin()->second);
    EXPECT_EQ(got, c.firstColumn) << c.cmd;
  }
}

// Saves one live and one finished job and loads them into a second object: the live one must come
// back closed, the finished one unchanged.
TEST(ReplicationJobsTest, ARunCutShortByAStopReadsBackAsEnded) {
  ReplicationJobs jobs;
  JobRow& running = jobs.Add("R1", "SRVB", "2026-03-01 10:00:00");
  ReplicationViewRow view;
  view.node = "NODE1";
  view.fsid = 7;
  view.startTime = "2026-03-01 10:00:00";
  // Goes into the stored job, since Add returns a reference to the map's element.
  running.filespaces.push_back(view);
  JobRow& done = jobs.Add("R2", "SRVB", "2026-03-01 11:00:00");
  done.status = "COMPLETED";
  done.endDate = "2026-03-01 11:05:00";
  done.processLive = false;
  jobs.activity.push_back({"2026-03-01 11:00:00", "2026-03-01 11:05:00", "REPLICATION STORAGE RULE", 2, "R2", "SRVB", "YES"});

  ReplicationJobs back;
  // An empty Error tests false, so this asserts that loading succeeded.
  ASSERT_FALSE(back.Load(jobs.Save()));
  ASSERT_EQ(back.jobs.size(), 2u);
  EXPECT_EQ(back.jobs.at(1).status, "INTERRUPTED");
  EXPECT_FALSE(back.jobs.at(1).processLive);
  EXPECT_EQ(back.jobs.at(1).filespaces.at(0).fsid, 7u);
  EXPECT_EQ(back.jobs.at(2).status, "COMPLETED");
  EXPECT_EQ(back.jobs.at(2).endDate, "2026-03-01 11:05:00");
  ASSERT_EQ(back.activity.size(), 1u);
  EXPECT_EQ(back.activity[0].successful, "YES");
  // Numbering goes on where it stood.
  EXPECT_EQ(back.Add("R3", "SRVB", "2026-03-02 00:00:00").jobId, 3);
  // A JSON number iterates as a single element, and looking up jobId in it throws; Load has to
  // report that as an error, not let it escape.
  EXPECT_TRUE(back.Load("{\"jobs\": 3}"));
}

}  // namespace
}  // namespace jorv::platform::storageserver
