// Relationships at scale, against the private MariaDB (eval "$(scripts/mariadb
// env)") and the in-process stand-in over real TLS: 1,000 volumes, each in
// two volume groups (2,000 relationships, every file space in its groups'
// sub-rules on the server).
// - the account pod's start with them, beside the same start without
//   relationship rows, and beside the start's own queries of each
//   relationship (its sub-rule SELECT on the server, its row's stamp) from a
//   bare administrator client and a bare Connector/C client;
// - GET relationship of all 2,000 through the primary's HTTPS server, beside
//   one joined SELECT of the same rows from the bare Connector/C client.
// Run as a gtest program: the account-pod fixtures set up the stand-in,
// the common pod and the agent's identity.
#include "bench/account_pod_bench.h"

#include "bench/bare_mysql.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/db/schema.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/util/names.h"

namespace jorv::controlagent::api {
namespace {

namespace ss = pod::testing::ss;
using ::jorv::bench::Clock;
using ::jorv::bench::Median;
using ::jorv::bench::Seconds;
constexpr int kVolumes = 1000, kGroups = 2, kRuns = 3, kGets = 5;
constexpr int64_t kPartner = 7;

using Bare = ::jorv::bench::BareMysql;

class RelationshipBench : public ::jorv::bench::AccountPodBench {
 protected:
  void SetUp() override {
    SetUpAccount("relbench");
    if (HasFatalFailure()) return;
    ASSERT_EQ(standin_.Control(boost::beast::http::verb::put, "/servers/SRVB", {{"hlAddress", "127.0.0.1"}, {"llAddress", "1500"}}).status,
              201u);
    ServePool();
  }
  void Admin(const std::string& cmd) {
    auto [r, e] = pod_->Admc->ExecSync(false, cmd, true, true, {});
    ASSERT_FALSE(e) << cmd << ": " << e.Message();
  }
};

TEST_F(RelationshipBench, TwoThousandRelationships) {
  const std::string node = (*pod_->PoolsHM.Load(3))->PrimaryCredential->User;
  const int32_t nodeId = (*pod_->PoolsHM.Load(3))->PrimaryCredential->ID;
  standin_.server().state().Write([&](ss::State& s) {
    for (int i = 0; i < kVolumes; ++i) {
      ss::StoredFilespace fs;
      fs.node = node;
      fs.name = fmt::format("/rv{:04}", i);
      fs.type = "API:Jorv";
      s.objects.AddFilespace(fs);
    }
  });
  ASSERT_GE(Start(), 0);
  const std::string db = Database(acct_);
  ASSERT_EQ(Count(db, "volumes"), kVolumes);
  Bare bare(db);
  const auto vols = bare.Pairs("SELECT id, fsid FROM volumes ORDER BY id");
  ASSERT_EQ(vols.size(), static_cast<size_t>(kVolumes));

  // The partner, the groups' rows and rules, every file space in both
  // sub-rules.
  pod::SysInfo sys;
  sys.KuvoServerName = "SRVB";
  auto text = pod::SysInfoRowText(sys);
  ASSERT_TRUE(text.ok());
  const db::Time t = db::testing::NowUTC();
  ASSERT_TRUE(pod_->DbHandle->ExecStmt(nullptr, db::StmtInsertPartner,
                                       {"jorv", kPartner, "127.0.0.1", 3338, t, t, t, "key", *text, "siteb.example"})
                  .ok());
  const std::string sub = util::TranslateUserToSubrule(node);
  std::vector<std::string> rules;
  for (int g = 1; g <= kGroups; ++g) {
    const std::string name = fmt::format("g{}", g), rule = util::TranslateVGToStgrule(name, acct_);
    rules.push_back(rule);
    ASSERT_TRUE(pod_->DbHandle->ExecStmt(nullptr, db::StmtInsertVolumeGroup,
                                         {pod::kVGTypeReplication, kPartner, 100 + g, name, 3, 40, "RP", 60, rule, t, t, t})
                    .ok());
    Admin(fmt::format("DEFINE STGRULE {} SRVB ACTION=JORVNOREPLICATING MAXSESSION=60", rule));
    for (size_t i = 0; i < vols.size(); ++i)
      Admin(i == 0 ? fmt::format("DEFINE SUBRULE {} {} {} filespace={} nametype=fsid ACTION=JORVREPLICATE", rule, sub, node,
                                 vols[i].second)
                   : fmt::format("UPDATE SUBRULE {} {} addfilespace={} nametype=fsid", rule, sub, vols[i].second));
  }
  std::vector<double> without;
  for (int r = 0; r < kRuns; ++r) without.push_back(Start());
  ASSERT_GE(*std::min_element(without.begin(), without.end()), 0);

  std::string insert;
  int64_t relId = 1000;
  for (int g = 1; g <= kGroups; ++g)
    for (const auto& [vol, fs] : vols)
      insert += fmt::format("{}({},{},{},0,0,1,UTC_TIMESTAMP(),UTC_TIMESTAMP(),UTC_TIMESTAMP())", insert.empty() ? "" : ",",
                            100 + g, ++relId, vol);
  bare.Exec("INSERT INTO relationships (vgid, id, volid, remotevolid, lastsnapshot, lastreplstatus, ctime, utime, "
            "starttime) VALUES " + insert);
  std::vector<double> with;
  for (int r = 0; r < kRuns; ++r) {
    with.push_back(Start());
    ASSERT_GE(with.back(), 0);
    ASSERT_EQ(Count(db, "relationships"), kVolumes * kGroups) << "every relationship kept";
  }

  // The start's queries of each relationship from bare clients.
  auto tls = standin_.TLS();
  ASSERT_TRUE(tls.ok());
  auto admc = kuvo::NewKuvoAdmc(pod::testing::kAdmin, pod::testing::kAdminPw, "127.0.0.1", standin_.port(), "", false, {}, 1,
                                *tls);
  ASSERT_TRUE(admc.ok()) << admc.error().Message();
  auto t0 = Clock::now();
  for (const auto& rule : rules)
    for (const auto& [vol, fs] : vols) {
      auto [res, e] = admc->first->ExecSync(
          false,
          fmt::format("SELECT 1 FROM SUBRULES WHERE PARENTRULENAME='{}' and SUBRULENAME='{}' and NODEID={} and FSID={}",
                      rule, sub, nodeId, fs),
          true, true, {});
      ASSERT_FALSE(e) << e.Message();
    }
  const double serverQueries = Seconds(Clock::now() - t0);
  // The stamps write the running pod's own start time back: the listing
  // below streams only the rows this start confirmed, and the fixture's
  // start times run ahead of the clock.
  const auto stamp = bare.Tuples("SELECT starttime FROM relationships LIMIT 1");
  ASSERT_EQ(stamp.size(), 1u);
  t0 = Clock::now();
  bare.Exec("START TRANSACTION");
  for (int64_t id = 1001; id <= relId; ++id)
    bare.Exec(fmt::format("UPDATE relationships SET starttime={} WHERE id={}", stamp[0].substr(1, stamp[0].size() - 2), id));
  bare.Exec("COMMIT");
  const double stamps = Seconds(Clock::now() - t0);

  std::vector<double> gets, selects;
  for (int r = 0; r < kGets; ++r) {
    auto t1 = Clock::now();
    auto list = Do("GET", "relationship");
    gets.push_back(Seconds(Clock::now() - t1));
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(nlohmann::json::parse(list.body).size(), static_cast<size_t>(kVolumes * kGroups));
    t1 = Clock::now();
    const uint64_t rows = bare.Rows(
        "SELECT r.vgid, r.id, r.volid, r.remotevolid, r.lastsnapshot, r.lastreplstatus, r.ctime, r.utime, v.volname, "
        "v.nodeid, v.fsid, vg.type, p.id, p.remoteaddr FROM relationships r JOIN volumes v ON v.id=r.volid "
        "JOIN volumegroup vg ON vg.id=r.vgid JOIN partners p ON p.id=vg.partnerid");
    selects.push_back(Seconds(Clock::now() - t1));
    ASSERT_EQ(rows, static_cast<uint64_t>(kVolumes * kGroups));
  }

  std::printf("pod start with %d volumes in %d groups (%d relationships): %.2f s median of %d\n", kVolumes, kGroups,
              kVolumes * kGroups, Median(with), kRuns);
  std::printf("anchor the same start without relationship rows: %.2f s median of %d\n", Median(without), kRuns);
  std::printf("anchor the start's %d sub-rule SELECTs from a bare administrator client: %.2f s\n", kVolumes * kGroups,
              serverQueries);
  std::printf("anchor the start's %d row stamps from a bare Connector/C client, one transaction: %.2f s\n",
              kVolumes * kGroups, stamps);
  std::printf("GET relationship of %d: %.3f s median of %d\n", kVolumes * kGroups, Median(gets), kGets);
  std::printf("anchor one joined SELECT of the same rows: %.3f s median of %d\n", Median(selects), kGets);
}

}  // namespace
}  // namespace jorv::controlagent::api

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
