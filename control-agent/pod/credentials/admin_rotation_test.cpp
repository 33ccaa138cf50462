#include "control-agent/pod/credentials/admin_rotation.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/logs/logtest.h"
#include "common/logs/trace.h"
#include "control-agent/db/fatal.h"
#include "control-agent/kuvo/testing_standin.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/credentials/secret_store.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod {
namespace {

using namespace std::chrono_literals;
namespace kt = kuvo::testing;
namespace ss = jorv::platform::storageserver;
using jorv::util::Time;

// Built from whole Unix seconds because the store keeps set times as text to the second: a time
// with a fraction would not compare equal after being read back.
Time SecondsAgo(int64_t s) { return Time::FromUnix(Time::Now().Unix() - s); }

class AdminRotationTest : public kt::KuvoStandinTest {
 protected:
  void SetUp() override {
    kt::KuvoStandinTest::SetUp();
    logFile_ = logs::testing::SetupFileLogger(logDir_.path());
    logs::TraceFlags.TraceEnable("api", true);
    logs::TraceStatus = true;
    store_ = sec::NewAgentCommonConfiguration();
    // Globalize makes this the store that ProtectAdminCredential and GetAdminCredential find; Bind
    // gives it the files that a test can read again as the next start would.
    store_->Encrypt().Bind(storeDir_.path(), kAPIStoreName).Globalize();
    // The engine's log is the process's: this test's commands come after.
    logBase_ = CommandLog().size();
  }
  // The common pod goes first: its subscriber map is keyed by the account pod's raw address, which
  // must not outlive that pod. Both go before the base fixture is taken down.
  void TearDown() override {
    common_.reset();
    account_.reset();
    logs::TraceStatus = false;
    kt::KuvoStandinTest::TearDown();
  }

  // The common pod with its client signing on with pw, and one account pod
  // subscribed to its administrator changes.
  void MakePods(const std::string& pw, int64_t interval = 1209600) {
    // The empty name makes the common pod, which logs as "(CommonPod)". The default interval of
    // 1209600 seconds is 14 days, so a test that wants a rotation passes a short one.
    common_ = *NewPod("");
    common_->KuvoAdmin->Name = kManagedAdmin;
    common_->S.PWDRotationInterval = interval;
    common_->Admc = Admc(1, pw);
    common_->adminCredSubscribers =
        std::make_shared<hashmap::ConcurrentMap<const Pod*, Pod::CredentialUpdate>>();
    account_ = *NewPod("acct1");
    account_->KuvoAdmin->Name = kManagedAdmin;
    account_->Admc = Admc(1, pw);
    // This subscription is how a rotation on the common pod reaches the account pod's client;
    // without it that client would keep the old password.
    common_->adminCredSubscribers->Store(account_.get(), update_);
  }

  // Read from the server's state instead of by signing on, so it shows what the server holds
  // whatever the clients believe. The managed administrator must exist there, as the lookup is
  // dereferenced unchecked.
  std::string ServerPassword() {
    return server_->state().Read(
        [](const ss::State& s) { return s.accounts.Find(ss::AccountKind::Admin, kManagedAdmin)->password; });
  }
  StoredCredential Main() { return GetAdminCredential(kManagedAdmin); }
  // Looks at the password entry alone, not at the set time stored beside it.
  bool InProgressStored() { return store_->Exists(InProgressAdminName(), sec::AdminCredType); }
  // The client's command with a generous limit, so a gate left closed fails
  // instead of hanging.
  Error Probe(kuvo::KuvoAdmc& c) { return c.ExecSync(false, kAdminCredentialProbe, true, true, {}, 60s).second; }
  // Counts by prefix, since the rest of an "UPDATE ADMIN" command varies, and starts at logBase_
  // so that commands of earlier tests in the same process are left out.
  int CommandsStartingWith(const std::string& lead) {
    int n = 0;
    const auto log = CommandLog();
    for (size_t i = logBase_; i < log.size(); ++i)
      if (log[i].text.rfind(lead, 0) == 0) ++n;
    return n;
  }
  // Synced first, so that records still buffered are in the file before it is read.
  std::string Log() {
    logs::PackageLogger().Sync();
    return logs::testing::ReadFile(logFile_);
  }
  // Polls every 10 ms for up to 60 seconds. The condition is tried once more after the deadline,
  // so a change during the last sleep still counts.
  static bool Eventually(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  logs::testing::TempDir logDir_, storeDir_;
  std::string logFile_;
  size_t logBase_ = 0;
  std::shared_ptr<sec::AgentCommonConfig> store_;
  // Shared ownership lets a rotation thread's lambda hold its own reference to the common pod
  // while it runs.
  std::shared_ptr<Pod> common_, account_;
};

// Checks the ground the other tests stand on: the server lists ADMIN1 and the managed
// administrator in this order, and the reconciliation's probe succeeds with kAdminPw.
TEST_P(AdminRotationTest, AdministratorsAreListed) {
  MakePods(kt::kAdminPw);
  auto [r, e] = common_->Admc->ExecSync(false, "SELECT ADMIN_NAME FROM ADMINS", true, true);
  ASSERT_FALSE(e) << e.Message();
  ASSERT_EQ(r.Res->Tables.size(), 1u);
  std::vector<std::string> names;
  for (const auto& row : r.Res->Tables[0].Rows) names.push_back(api::CellText(row.at("ADMIN_NAME")));
  EXPECT_EQ(names, (std::vector<std::string>{"ADMIN1", kManagedAdmin}));
  EXPECT_FALSE(Probe(*common_->Admc));
}

// The in-progress password is one the server does not hold, so installing it by mistake would show
// in the main entry. The set time must stay too, or the next rotation would shift.
TEST_P(AdminRotationTest, WorkingMainEntryDropsTheInProgressOne) {
  const Time set = SecondsAgo(60);
  ASSERT_FALSE(ProtectAdminCredential(kManagedAdmin, kt::kAdminPw, set));
  ASSERT_FALSE(ProtectAdminCredential(InProgressAdminName(), "never-used", set));
  MakePods(kt::kAdminPw);
  ASSERT_FALSE(common_->reconcileAdminCredentials());
  EXPECT_FALSE(InProgressStored());
  EXPECT_EQ(Main().password, kt::kAdminPw);
  EXPECT_EQ(Main().rotationTime, set);
  // One probe means the reconciliation stopped at the main entry and did not try the other.
  EXPECT_EQ(CommandsStartingWith(kAdminCredentialProbe), 1);
}

// The state after a stop between the server's change and the store's: the server already has the
// in-progress password. Promotion must carry that entry's own set time, 30 seconds ago, and not
// the stale 3600 or the moment of the reconciliation.
TEST_P(AdminRotationTest, InProgressEntryAloneWorkingBecomesTheMainEntry) {
  const Time set = SecondsAgo(30);
  ASSERT_FALSE(ProtectAdminCredential(kManagedAdmin, "stale-main", SecondsAgo(3600)));
  ASSERT_FALSE(ProtectAdminCredential(InProgressAdminName(), kt::kAdminPw, set));
  // The client starts with the stale password, as it would after reading the main entry at start.
  MakePods("stale-main");
  ASSERT_FALSE(common_->reconcileAdminCredentials());
  EXPECT_FALSE(InProgressStored());
  EXPECT_EQ(Main().password, kt::kAdminPw);
  EXPECT_EQ(Main().rotationTime, set);
  // The client goes on with it, and the next start reads it from the files.
  EXPECT_FALSE(Probe(*common_->Admc));
  auto reread = sec::ReadAgentCommonConfigurationFile(storeDir_.path(), kAPIStoreName);
  ASSERT_TRUE(reread.ok()) << reread.error().Message();
  EXPECT_EQ(*(*reread)->UnwrapString(kManagedAdmin, sec::AdminCredType), kt::kAdminPw);
  EXPECT_FALSE((*reread)->Exists(InProgressAdminName(), sec::AdminCredType));
}

// With no password that signs on, the error must be a db::FatalError, since that type is what
// makes the caller end the process. The message tells whether an in-progress entry was tried.
TEST_P(AdminRotationTest, NoWorkingStoredPasswordIsFatal) {
  struct Case {
    const char* name;
    const char* inProgress;  // nullptr: none stored
    const char* fatal;
  } cases[] = {
      {"no in-progress entry", nullptr, "No valid stored credentials, please run service sync-admin"},
      {"in-progress refused too", "also-wrong",
       "No valid stored credentials after trying primary and in progress credentials. Please run service "
       "sync-admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one store, so an entry left by the previous case is cleared; on the first
    // pass there is nothing to remove.
    RemoveAdminCredential(InProgressAdminName());
    ASSERT_FALSE(ProtectAdminCredential(kManagedAdmin, "wrong-main", SecondsAgo(60)));
    if (c.inProgress) {
      ASSERT_FALSE(ProtectAdminCredential(InProgressAdminName(), c.inProgress, SecondsAgo(5)));
    }
    MakePods("wrong-main");
    Error e = common_->reconcileAdminCredentials();
    ASSERT_TRUE(e);
    ASSERT_NE(db::AsFatal(e), nullptr) << e.Message();
    EXPECT_EQ(e.Message(), c.fatal);
    // Nothing was changed.
    EXPECT_EQ(Main().password, "wrong-main");
    EXPECT_EQ(ServerPassword(), kt::kAdminPw);
  }
}

// At 7200 seconds old against an interval of 3, the password is due as soon as the thread starts.
TEST_P(AdminRotationTest, RotationChangesServerClientsAndStoreTogether) {
  ASSERT_FALSE(ProtectAdminCredential(kManagedAdmin, kt::kAdminPw, SecondsAgo(7200)));
  // The interval is short enough that a second rotation may follow.
  MakePods(kt::kAdminPw, 3);
  std::jthread rotator([p = common_](std::stop_token st) { p->rotateAdminCredential(st); });
  ASSERT_TRUE(Eventually([&] { return ServerPassword() != kt::kAdminPw; }));
  // The server changes before the clients and the main entry do. Stopping lets the rotation under
  // way finish, so only after the join do all the places agree.
  rotator.request_stop();
  rotator.join();

  // Read again after the join, because a second rotation may have replaced the password seen by
  // the wait.
  const std::string now = ServerPassword();
  EXPECT_EQ(Main().password, now);
  EXPECT_FALSE(Main().err);
  EXPECT_FALSE(InProgressStored());
  EXPECT_EQ(now.size(), 64u);
  // Both clients sign on with it from now on.
  EXPECT_EQ(common_->Admc->client()->Password(), now);
  EXPECT_EQ(account_->Admc->client()->Password(), now);
  EXPECT_FALSE(Probe(*common_->Admc));
  EXPECT_FALSE(Probe(*account_->Admc));
  // The password reaches no log record.
  EXPECT_EQ(Log().find(now), std::string::npos);
  EXPECT_NE(Log().find("(CommonPod) selected to update admin"), std::string::npos);
  EXPECT_NE(Log().find("(acct1) Suspending new admin sessions"), std::string::npos);
  EXPECT_NE(Log().find("(acct1) Updating admin credentials"), std::string::npos);
  EXPECT_NE(Log().find("(CommonPod) Updated admin credentials"), std::string::npos);
}

// A password 2 seconds old against an interval of 3600 is not due: adminRotate itself declines,
// without an error and without a command to the server.
TEST_P(AdminRotationTest, RotationWaitsUntilThePasswordIsOneIntervalOld) {
  ASSERT_FALSE(ProtectAdminCredential(kManagedAdmin, kt::kAdminPw, SecondsAgo(2)));
  MakePods(kt::kAdminPw, 3600);
  EXPECT_FALSE(common_->adminRotate());
  EXPECT_EQ(ServerPassword(), kt::kAdminPw);
  EXPECT_EQ(CommandsStartingWith("UPDATE ADMIN"), 0);
  // A stopped rotation thread ends its wait at once.
  std::jthread rotator([p = common_](std::stop_token st) { p->rotateAdminCredential(st); });
  rotator.request_stop();
  rotator.join();
  EXPECT_EQ(ServerPassword(), kt::kAdminPw);
}

// Nothing is stored for the administrator, so there is no age to judge. Even an interval of one
// second must not start a rotation.
TEST_P(AdminRotationTest, UnmanagedAdministratorIsNeverRotated) {
  MakePods(kt::kAdminPw, 1);
  EXPECT_FALSE(common_->adminRotate());
  // The rotation thread ends at once: nothing to rotate until the next start.
  std::jthread rotator([p = common_](std::stop_token st) { p->rotateAdminCredential(st); });
  // Joined without a stop request, so this returns only if the body ends by itself.
  rotator.join();
  EXPECT_EQ(ServerPassword(), kt::kAdminPw);
  EXPECT_EQ(CommandsStartingWith("UPDATE ADMIN"), 0);
  EXPECT_FALSE(InProgressStored());
  const std::string log = Log();
  const size_t at = log.find("(CommonPod) Failed to look up admin credential");
  ASSERT_NE(at, std::string::npos) << log;
  // Searched from the message onwards, so that the name in an earlier record does not count.
  EXPECT_NE(log.find(R"("admin": "VARNEL-JORV-ADMIN")", at), std::string::npos);
}

// A refusal must undo what was prepared: the clients go on with the old password and the main
// entry keeps its set time, so the rotation remains due.
TEST_P(AdminRotationTest, RefusedUpdateKeepsTheOldPassword) {
  const Time set = SecondsAgo(7200);
  ASSERT_FALSE(ProtectAdminCredential(kManagedAdmin, kt::kAdminPw, set));
  MakePods(kt::kAdminPw, 60);
  ss::Fault refuse;
  refuse.result = api::ADMCMDRC_SYNTAX_ERROR;
  // One refusal only, so a retry would get through and show up as a changed server password and a
  // second command.
  refuse.count = 1;
  CommandFault("UPDATE ADMIN", refuse);
  Error e = common_->adminRotate();
  ASSERT_TRUE(e);
  EXPECT_EQ(ServerPassword(), kt::kAdminPw);
  EXPECT_EQ(Main().password, kt::kAdminPw);
  EXPECT_EQ(Main().rotationTime, set);
  // The server was asked once; the in-progress entry stays for the next start.
  EXPECT_EQ(CommandsStartingWith("UPDATE ADMIN"), 1);
  EXPECT_TRUE(InProgressStored());
  // The account pod's client resumes with the old password.
  EXPECT_EQ(account_->Admc->client()->Password(), kt::kAdminPw);
  EXPECT_FALSE(Probe(*account_->Admc));
  EXPECT_FALSE(Probe(*common_->Admc));
  const std::string log = Log();
  EXPECT_NE(log.find("(CommonPod) Failed to update password on server"), std::string::npos);
  EXPECT_NE(log.find("(acct1) Resuming admin sessions after failure"), std::string::npos);
  // The next start drops the unused in-progress entry.
  ASSERT_FALSE(common_->reconcileAdminCredentials());
  EXPECT_FALSE(InProgressStored());
  EXPECT_EQ(Main().password, kt::kAdminPw);
}

// The in-progress entry must be stored before the server is asked. If the update went out anyway,
// a stop right after it would leave the new password nowhere on disk.
TEST_P(AdminRotationTest, UnstorableInProgressEntrySendsNoUpdate) {
  const Time set = SecondsAgo(7200);
  ASSERT_FALSE(ProtectAdminCredential(kManagedAdmin, kt::kAdminPw, set));
  MakePods(kt::kAdminPw, 60);
  // The store's directory becomes a file: every write of the store fails.
  std::filesystem::remove_all(storeDir_.path());
  std::ofstream(storeDir_.path()) << "not a directory";
  Error e = common_->adminRotate();
  ASSERT_TRUE(e);
  EXPECT_EQ(CommandsStartingWith("UPDATE ADMIN"), 0);
  EXPECT_EQ(ServerPassword(), kt::kAdminPw);
  EXPECT_EQ(Main().password, kt::kAdminPw);
  // A failed write keeps its change in the store's memory, so this shows that the rotation took
  // the entry out again.
  EXPECT_FALSE(InProgressStored());
  // No client was left waiting.
  EXPECT_FALSE(Probe(*account_->Admc));
  EXPECT_NE(Log().find("(CommonPod) Failed to save in progress admin credential"), std::string::npos);
  std::filesystem::remove(storeDir_.path());
}

// TEST_P bodies run only for the parameters a suite is instantiated with; this line supplies them.
JORV_KUVO_CERT_MODES(AdminRotationTest);

}  // namespace
}  // namespace jorv::controlagent::pod
