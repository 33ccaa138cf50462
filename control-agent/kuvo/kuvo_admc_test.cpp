// KuvoAdmc against the stand-in over TLS, in both certificate modes.
#include "control-agent/kuvo/kuvo_admc.h"

#include <gtest/gtest.h>

#include <future>

#include "common/logs/logtest.h"
#include "control-agent/kuvo/testing_standin.h"
#include "control-agent/kuvo/tracer.h"

namespace jorv::controlagent::kuvo {
namespace {

using namespace std::chrono_literals;
using testing::KuvoStandinTest;
namespace ss = jorv::platform::storageserver;
using Clock = std::chrono::steady_clock;

class KuvoAdmcTest : public KuvoStandinTest {
 protected:
  // The special tracer outlives a test, so its switches are put back before the next one runs.
  void TearDown() override {
    specialTracer().TraceBegin(false);
    specialTracer().TraceEnable("*", false);
    KuvoStandinTest::TearDown();
  }
  uint64_t SignOns() { return server_->counters().signOns; }
};
JORV_KUVO_CERT_MODES(KuvoAdmcTest);

// With count 1 just the first matching command is held up; the parallel test passes 0 and expects
// all four of its commands to be delayed.
ss::Fault Delay(std::chrono::milliseconds d, uint32_t count) {
  ss::Fault f;
  f.delay = d;
  f.count = count;
  return f;
}

// An ordinary command loses the marker once actlog is traced; a password command keeps it, and the
// logged text does not show the password.
TEST_P(KuvoAdmcTest, CommandsCarryTheNoLogMarkerUnlessActlogIsTraced) {
  auto admc = Admc();
  ASSERT_TRUE(admc);
  // N1 must exist, or UPDATE NODE would end with a result code that run does not tolerate.
  server_->state().Write([](ss::State& s) { s.accounts.Put({"N1", ss::AccountKind::Node, "old"}); });
  auto run = [&](const char* c) {
    auto [r, e] = admc->ExecSync(false, c, true, true);
    EXPECT_FALSE(e) << c << ": " << e.Message();
    auto log = CommandLog();
    return log.empty() ? ss::AdminLogEntry{} : log.back();
  };
  // Tracing off; then running without actlog: every command is kept out.
  for (bool running : {false, true}) {
    specialTracer().TraceBegin(running);
    EXPECT_TRUE(run("SELECT SERVER_NAME FROM STATUS").noLog);
    EXPECT_TRUE(run("UPDATE NODE N1 new1").noLog);
  }
  specialTracer().TraceEnable("actlog", true);
  auto shown = run("SELECT SERVER_NAME FROM STATUS");
  EXPECT_FALSE(shown.noLog);
  EXPECT_EQ(shown.text, "SELECT SERVER_NAME FROM STATUS");
  auto update = run("UPDATE NODE N1 new2");
  EXPECT_TRUE(update.noLog);
  EXPECT_EQ(update.text.find("new2"), std::string::npos);
  EXPECT_EQ(update.account, testing::kAdmin);
}

// The same query is judged twice: it finds no node and ends with code 11, which passes with 10 and
// 11 tolerated but not with 10 alone.
TEST_P(KuvoAdmcTest, ResultCodesToleratedOrNot) {
  auto admc = Admc();
  ASSERT_TRUE(admc);
  auto [ok, e0] = admc->ExecSync(false, "SELECT SERVER_NAME FROM STATUS", true, true);
  ASSERT_FALSE(e0) << e0.Message();
  ASSERT_TRUE(ok.Res);
  EXPECT_EQ(api::CellText(ok.Res->Tables.at(0).Rows.at(0).at("SERVER_NAME")), "KUVO-STANDIN");

  const char* none = "SELECT NODE_NAME FROM NODES WHERE NODE_NAME='NOPE'";
  auto [tol, e1] = admc->ExecSync(false, none, true, true, {10, 11});
  EXPECT_FALSE(e1) << e1.Message();
  ASSERT_TRUE(tol.Res);
  EXPECT_EQ(tol.Res->ResultCode, 11);
  EXPECT_FALSE(tol.Res->Messages.empty());

  auto [bad, e2] = admc->ExecSync(false, none, true, true, {10});
  ASSERT_TRUE(e2);
  EXPECT_EQ(errors::Code(e2), errors::GRC_KUVO_INTERNAL_ERROR);
  ASSERT_TRUE(e2.Is<AdmRCError>());
  EXPECT_EQ(e2.As<AdmRCError>()->ResultCode(), 11);
  // The text comes from the command as sent, so the marker added by LogCMD stands before the code.
  EXPECT_EQ(e2.Message(), "command SELECT NODE_NAME FROM NODES WHERE NODE_NAME='NOPE' $$QUV_NOLOGCMD$$: 11");
  ASSERT_TRUE(bad.Res) << "the reply comes back with the error";
  EXPECT_EQ(bad.Res->ResultCode, 11);
}

// Two failure paths are driven, since each writes the command elsewhere: a refused result code
// puts it in ExecSync's error, a dropped connection in the record logged by Serve.
TEST_P(KuvoAdmcTest, PasswordsReachNeitherLogsNorErrors) {
  logs::testing::TempDir dir;
  const std::string logFile = logs::testing::SetupFileLogger(dir.path());
  logs::TraceStatus = true;
  // Without api tracing the debug record that ExecSync writes would not reach the file, and the
  // search for it below would fail.
  logs::TraceFlags.TraceEnable("api", true);
  auto admc = Admc();
  ASSERT_TRUE(admc);
  // An unknown node: a result code nobody tolerates; then a command whose
  // connection drops.
  auto [r1, e1] = admc->ExecSync(false, "update node NOSUCH s3cret-1", true, true, {10});
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.Message(), "command UPDATE NODE NOSUCH ?***? $$QUV_NOLOGCMD$$: 11");
  ss::Fault drop;
  drop.drop = true;
  drop.count = 1;
  CommandFault("UPDATE ADMIN", drop);
  auto [r2, e2] = admc->ExecSync(false, std::string("UPDATE ADMIN ") + testing::kAdmin + " s3cret-2", true, true);
  ASSERT_TRUE(e2);
  EXPECT_EQ(errors::Code(e2), errors::GRC_KUVO_INTERNAL_ERROR);
  logs::TraceStatus = false;
  // Flushes the logger, so that the file holds the records searched below.
  logs::PackageLogger().Sync();
  const std::string log = logs::testing::ReadFile(logFile);
  EXPECT_NE(log.find("Executing Storage Strivel server command"), std::string::npos);
  EXPECT_NE(log.find("Error encountered while executing command"), std::string::npos);
  EXPECT_NE(log.find("?***?"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(e2.Verbose().find("s3cret"), std::string::npos);
}

// The command is delayed 1500 ms but awaited for 200 ms, so ExecSync returns first and sets the
// abandoned flag; Serve sees it about 1300 ms later and the following Borrow renews the pool.
TEST_P(KuvoAdmcTest, TimeOutGivesCode24AndTheNextCommandANewPool) {
  auto admc = Admc();
  ASSERT_TRUE(admc);
  ASSERT_FALSE(admc->ExecSync(false, "SELECT 1 FROM STATUS", true, true).second);
  // Taken after one good command, so the first pool's sign-on is already in it.
  const uint64_t before = SignOns();
  CommandFault("select server_name", Delay(1500ms, 1));
  auto [late, e] = admc->ExecSync(false, "SELECT SERVER_NAME FROM STATUS", true, true, {}, 200ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(errors::Code(e), errors::GRC_KUVO_INTERNAL_ERROR);
  EXPECT_EQ(e.Message(), "Storage Strivel server failed to respond within specified time");
  EXPECT_FALSE(late.Res);
  // The standard thread still serves the late command; the next one comes
  // after it, on a session of a new pool.
  auto [next, e2] = admc->ExecSync(false, "SELECT SERVER_NAME FROM STATUS", true, true);
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(SignOns(), before + 1);
  // Without a failure the pool stays.
  ASSERT_FALSE(admc->ExecSync(false, "SELECT 1 FROM STATUS", true, true).second);
  EXPECT_EQ(SignOns(), before + 1);
}

// The drop is set for one command. Serve reports it without a retry, and the same command sent
// again succeeds on a new pool.
TEST_P(KuvoAdmcTest, DroppedConnectionHealsAtTheNextCommand) {
  auto admc = Admc();
  ASSERT_TRUE(admc);
  ss::Fault drop;
  drop.drop = true;
  drop.count = 1;
  CommandFault("SELECT MACHINE_GUID", drop);
  auto [r, e] = admc->ExecSync(false, "SELECT MACHINE_GUID FROM STATUS", true, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(errors::Code(e), errors::GRC_KUVO_INTERNAL_ERROR);
  auto [again, e2] = admc->ExecSync(false, "SELECT MACHINE_GUID FROM STATUS", true, true);
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(again.Res->Tables.at(0).Rows.size(), 1u);
}

// Each delay is 2000 ms: two commands side by side take at least 2000 and under 4000 ms, two in
// turn at least 4000 ms.
TEST_P(KuvoAdmcTest, OnDemandCommandsRunInParallelStandardOnesInTurn) {
  auto admc = Admc(3);  // the standard thread and two on-demand threads
  ASSERT_TRUE(admc);
  CommandFault("SELECT SERVER_NAME", Delay(2000ms, 0));
  auto pair = [&](bool ondemand) {
    const auto start = Clock::now();
    auto one = [&] { return admc->ExecSync(ondemand, "SELECT SERVER_NAME FROM STATUS", true, true).second; };
    // launch::async is needed: deferred calls would run inside get(), one after the other, and
    // hide the parallel threads.
    auto a = std::async(std::launch::async, one), b = std::async(std::launch::async, one);
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    return Clock::now() - start;
  };
  const auto onDemand = pair(true);
  EXPECT_GE(onDemand, 2000ms);
  EXPECT_LT(onDemand, 4000ms) << "the two on-demand commands ran one after the other";
  EXPECT_GE(pair(false), 4000ms) << "standard commands must run one after the other";
}

// With one server no thread reads OnDemandRequests, so the command waits there until its 300 ms
// are over; the standard queue is unaffected.
TEST_P(KuvoAdmcTest, OneServerLeavesOnDemandCommandsUnserved) {
  auto admc = Admc(1);
  ASSERT_TRUE(admc);
  auto [r, e] = admc->ExecSync(true, "SELECT 1 FROM STATUS", true, true, {}, 300ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "Storage Strivel server failed to respond within specified time");
  EXPECT_FALSE(admc->ExecSync(false, "SELECT 1 FROM STATUS", true, true).second);
}

// Three steps in order: change the password on the server, hand it to the client through update_,
// then break the connection so that a new sign-on has to use it.
TEST_P(KuvoAdmcTest, NewAdministratorPasswordReachesLaterSignOns) {
  auto admc = Admc();
  ASSERT_TRUE(admc);
  const std::string cmd = std::string("UPDATE ADMIN ") + testing::kAdmin + " adm-Pw_2";
  auto [r, e] = admc->ExecSync(false, cmd, true, true, {10});
  ASSERT_FALSE(e) << e.Message();
  update_(testing::kAdmin, "adm-Pw_2");
  // Force a new pool: the next sign-on must use the new password.
  ss::Fault drop;
  drop.drop = true;
  drop.count = 1;
  CommandFault("SELECT 1", drop);
  // This command must fail, as a success would keep the pool and no new sign-on would follow.
  EXPECT_TRUE(admc->ExecSync(false, "SELECT 1 FROM STATUS", true, true).second);
  const uint64_t before = SignOns();
  auto [ok, e2] = admc->ExecSync(false, "SELECT 1 FROM STATUS", true, true);
  EXPECT_FALSE(e2) << e2.Message();
  EXPECT_EQ(SignOns(), before + 1);
}

// ExecASync leaves the result code unjudged, so 11 arrives in the reply with no error.
TEST_P(KuvoAdmcTest, AsyncCommandsQueueOnTheStandardThread) {
  auto admc = Admc();
  ASSERT_TRUE(admc);
  auto q = admc->ExecASync("SELECT NODE_NAME FROM NODES WHERE NODE_NAME='NOPE'", true, true);
  auto r = q->PopFor(30s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Err);
  ASSERT_TRUE(r->Res);
  EXPECT_EQ(r->Res->ResultCode, 11);
  // From here Push refuses commands, so ExecSync answers with code 24 and runs nothing.
  admc->Close();
  auto [closed, e] = admc->ExecSync(false, "SELECT 1 FROM STATUS", true, true, {}, 5s);
  EXPECT_EQ(errors::Code(e), errors::GRC_KUVO_INTERNAL_ERROR);
}

}  // namespace
}  // namespace jorv::controlagent::kuvo
