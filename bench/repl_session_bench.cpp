// GET session over 1,000 finished replication sessions of 100 snapshot
// mappings each (the record cap), through the primary's HTTPS server
// against the private MariaDB (eval "$(scripts/mariadb env)"), p50 and p99,
// beside one SELECT of the same 100,000 mapping rows from a bare
// Connector/C client.
// Run as a gtest program: the account-pod fixtures set up the stand-in,
// the common pod and the agent's identity.
#include "control-agent/api/testing_account_routes.h"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/pod/replication/repl_session.h"

namespace jorv::controlagent::api {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSessions = 1000, kMappings = 100, kRuns = 30;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Bare {
  explicit Bare(const std::string& database) {
    conn = mysql_init(nullptr);
    const char* pw = std::getenv("JORV_TEST_DB_PASSWORD");
    if (!mysql_real_connect(conn, std::getenv("JORV_TEST_DB_HOST"), std::getenv("JORV_TEST_DB_USER"), pw ? pw : "",
                            database.c_str(), static_cast<unsigned>(std::atoi(std::getenv("JORV_TEST_DB_PORT"))), nullptr, 0))
      ADD_FAILURE() << mysql_error(conn);
  }
  ~Bare() { mysql_close(conn); }
  void Exec(const std::string& q) {
    if (mysql_real_query(conn, q.data(), q.size())) ADD_FAILURE() << mysql_error(conn);
  }
  // The rows of q, read to the end.
  size_t Count(const std::string& q) {
    Exec(q);
    MYSQL_RES* res = mysql_use_result(conn);
    size_t n = 0;
    while (res && mysql_fetch_row(res)) ++n;
    if (res) mysql_free_result(res);
    return n;
  }
  MYSQL* conn = nullptr;
};

class SessionBench : public testing::AccountRoutesTest {
 protected:
  void SetUp() override {
    AccountRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    acct_ = Account("sessbench");
    ASSERT_TRUE(StartPod());
    primary_.Start();
  }
};

TEST_F(SessionBench, GetSessionOverAThousandFinishedSessions) {
  Bare bare(Database(acct_));
  // The rows as finished sessions leave them, and their records as a start
  // loads them.
  for (int s = 1; s <= kSessions; ++s) {
    bare.Exec(fmt::format("insert into sessions (vgid, id, status, ctime, etime, processid, jobid, snapshotsprocessed, "
                          "snapshotstoprocess, starttime) values (1, {}, 'COMPLETED', now(), now(), {}, {}, {}, {}, now())",
                          s, s, s, kMappings, kMappings));
    std::string rows;
    for (int m = 0; m < kMappings; ++m)
      rows += fmt::format("{}({}, {}, {}, {}, {}, {}, now())", m ? "," : "", s, 1 + m % 10, 1 + m % 10, 1000 + m, 500 + m, 90000 + m);
    bare.Exec("insert into snapshotmapping (sessionid, relationid, volid, snapshotid, remotevolid, remotesnapshotid, repltime) values " +
              rows);
    auto rec = std::make_shared<pod::ReplSession>();
    rec->ID = s;
    rec->VGId = 1;
    rec->Status = rec->OutStatus = "COMPLETED";
    rec->TimeCreated = rec->TimeEnded = rec->OutTimeEnded = jorv::util::Time::Now();
    rec->IsDone = 1;
    rec->core->pod = pod_.get();
    pod_->ReplSessionHM.Store(s, rec);
  }

  std::vector<double> gets, selects;
  for (int i = 0; i < kRuns; ++i) {
    auto t = Clock::now();
    auto r = Do("GET", "session");
    gets.push_back(Millis(Clock::now() - t));
    ASSERT_EQ(r.status, 200);
    if (i == 0) {
      auto j = nlohmann::json::parse(r.body);
      ASSERT_EQ(j.size(), static_cast<size_t>(kSessions));
      ASSERT_EQ(j[0]["count_remote_snapshot_copies"], kMappings);
    }
    t = Clock::now();
    const size_t n = bare.Count(
        "select sessionid, relationid, volid, snapshotid, remotevolid, remotesnapshotid, repltime from snapshotmapping order by sessionid");
    selects.push_back(Millis(Clock::now() - t));
    ASSERT_EQ(n, static_cast<size_t>(kSessions * kMappings));
  }
  std::printf("GET session of %d finished sessions x %d mappings: p50 %.1f ms, p99 %.1f ms (%d runs)\n", kSessions, kMappings,
              Percentile(gets, 0.5), Percentile(gets, 0.99), kRuns);
  std::printf("anchor one SELECT of the same %d mapping rows: p50 %.1f ms, p99 %.1f ms\n", kSessions * kMappings,
              Percentile(selects, 0.5), Percentile(selects, 0.99));
}

}  // namespace
}  // namespace jorv::controlagent::api
