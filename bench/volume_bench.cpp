// Volumes at scale, against the private MariaDB (eval "$(scripts/mariadb
// env)") and the in-process stand-in over real TLS:
// - the account pod's start-up reconciliation of 10,000 file spaces with
//   three snapshots each, beside plain batched inserts of the same rows
//   (128 rows a statement) into copies of the two tables;
// - GET volume listing those 10,000 volumes through the primary's HTTPS
//   server, beside one joined SELECT of the same rows (the volume with its
//   assignment, share and remote copies) from a bare Connector/C client.
// Run as a gtest program: the account-pod fixtures set up the stand-in,
// the common pod and the agent's identity.
#include "bench/account_pod_bench.h"

#include "bench/bare_mysql.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/api/auth_token.h"
#include "control-agent/api/testing_primary.h"
#include "control-agent/pod/pools/pool.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api {
namespace {

namespace ss = pod::testing::ss;
using ::jorv::bench::Clock;
using ::jorv::bench::Median;
using ::jorv::bench::Seconds;
constexpr int kVolumes = 10000, kSnapshots = 3, kRuns = 5;

class VolumeBench : public ::jorv::bench::AccountPodBench {
 protected:
  void SetUp() override {
    SetUpAccount("bench");
    if (HasFatalFailure()) return;
    ServePool();
  }
};

using Bare = ::jorv::bench::BareMysql;

TEST_F(VolumeBench, TenThousandVolumes) {
  const std::string node = (*pod_->PoolsHM.Load(3))->PrimaryCredential->User;
  standin_.server().state().Write([&](ss::State& s) {
    for (int i = 0; i < kVolumes; ++i) {
      ss::StoredFilespace fs;
      fs.node = node;
      fs.name = fmt::format("/bv{:05}", i);
      fs.type = "API:Jorv";
      const uint32_t id = s.objects.AddFilespace(fs);
      for (int k = 1; k <= kSnapshots; ++k) {
        ss::StoredSnapshot snap;
        snap.snapId = k;
        snap.desc = fmt::format("s{}", k);
        snap.size = std::to_string(1024 * k);
        snap.crtDate = fmt::format("2026-03-0{} 00:00:00", k);
        if (k > 1) snap.replDate = fmt::format("2026-03-0{} 12:00:00", k);
        s.snapshots.byFilespace[id][k] = snap;
      }
    }
  });

  const double reconcile = Start();
  ASSERT_GE(reconcile, 0);
  const std::string db = Database(acct_);
  ASSERT_EQ(Count(db, "volumes"), kVolumes);
  if (Count(db, "snapshots") != kVolumes * kSnapshots) {
    int shown = 0;
    for (const auto& l : LogLines())
      if (l.find("rror") != std::string::npos && ++shown < 8) std::fprintf(stderr, "%s\n", l.substr(0, 600).c_str());
  }
  ASSERT_EQ(Count(db, "snapshots"), kVolumes * kSnapshots);

  Bare bare(db);
  double inserts = 0;
  for (const char* table : {"volumes", "snapshots"}) {
    const std::string copy = std::string("anchor_") + table;
    bare.Exec("DROP TABLE IF EXISTS " + copy);
    bare.Exec(fmt::format("CREATE TABLE {} LIKE {}", copy, table));
    const auto rows = bare.Tuples(fmt::format("SELECT * FROM {}", table));
    const auto t = Clock::now();
    for (size_t i = 0; i < rows.size(); i += 128) {
      std::string q = "INSERT INTO " + copy + " VALUES ";
      for (size_t j = i; j < std::min(rows.size(), i + 128); ++j) q += (j > i ? "," : "") + rows[j];
      bare.Exec(q);
    }
    inserts += Seconds(Clock::now() - t);
    EXPECT_EQ(Count(db, copy), static_cast<int64_t>(rows.size()));
    bare.Exec("DROP TABLE " + copy);
  }

  std::vector<double> gets, selects;
  for (int r = 0; r < kRuns; ++r) {
    auto t = Clock::now();
    auto list = Do("GET", "volume");
    gets.push_back(Seconds(Clock::now() - t));
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(nlohmann::json::parse(list.body).size(), static_cast<size_t>(kVolumes));
    t = Clock::now();
    const uint64_t rows = bare.Rows(
        "SELECT v.id, v.poolid, v.nodeid, v.fsid, v.snapshotid, v.volname, v.type, v.ctime, v.utime, pv.proxyid, "
        "s.id, r.id, r.remotevolid, p.remoteaddr FROM volumes v LEFT JOIN proxyvolume pv ON pv.volid=v.id "
        "LEFT JOIN shares s ON s.volid=v.id LEFT JOIN relationships r ON r.volid=v.id "
        "LEFT JOIN volumegroup vg ON r.vgid=vg.id LEFT JOIN partners p ON vg.partnerid=p.id");
    selects.push_back(Seconds(Clock::now() - t));
    ASSERT_EQ(rows, static_cast<uint64_t>(kVolumes));
  }

  std::printf("start-up reconciliation of %d file spaces x %d snapshots: %.2f s\n", kVolumes, kSnapshots, reconcile);
  std::printf("anchor batched inserts (128 rows a statement) of the same %d + %d rows: %.2f s\n", kVolumes,
              kVolumes * kSnapshots, inserts);
  std::printf("GET volume of %d volumes: %.3f s median of %d\n", kVolumes, Median(gets), kRuns);
  std::printf("anchor one joined SELECT of the same rows: %.3f s median of %d\n", Median(selects), kRuns);
}

}  // namespace
}  // namespace jorv::controlagent::api

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
