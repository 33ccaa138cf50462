// POST volume/{id}/snapshot through the started primary (token, gate, the
// pod's chain locks, the serving peer's flush, the two administrator
// commands, the row) beside the sum of its parts measured alone: the
// peer's flush round trip, "create snapshot", the size query and one insert
// with its commit. What the request adds to its parts is the REST round
// trip and the pod's own work.
//
// Needs the private MariaDB (eval "$(scripts/mariadb env)"); runs the
// fixture of the snapshot route tests.
#include "control-agent/api/snapshot_routes_test_util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/util/server_values.h"

namespace jorv::controlagent::api {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 200;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double MedianMs(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  return Ms(v[v.size() / 2]);
}
double P90Ms(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  return Ms(v[v.size() * 9 / 10]);
}

class SnapshotBench : public testing::SnapshotRoutesFixture {};

TEST_F(SnapshotBench, PostSnapshotBesideItsParts) {
  const int64_t vol = NewVolume("bench");
  auto v = Vol(vol);
  auto pa = Agent();
  std::vector<Clock::duration> whole, flush, create, size, insert;
  for (int i = 0; i < kRuns; ++i) {
    const auto t = Clock::now();
    auto r = Snap(vol, fmt::format("s{}", i));
    whole.push_back(Clock::now() - t);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = fmt::format("p{}", i);
    auto t = Clock::now();
    ASSERT_FALSE(pod::proxies::FlushVolumeRest(*pa, vol, util::SnapReq{100000 + i, name}));
    flush.push_back(Clock::now() - t);

    t = Clock::now();
    auto [made, err] = pod_->Admc->ExecSync(
        true, fmt::format("create snapshot nodeid={} fsid={} parentid=0 snaptype=0 desc=\"{}\"", v->nodeId, v->KuvoFsid(), name),
        true, true);
    create.push_back(Clock::now() - t);
    ASSERT_FALSE(err);
    std::string digits;
    for (char ch : made.Res->RawTexts.at(0))
      if (ch != '~') digits += ch;
    const int64_t kuvoId = *util::ParseDecimal(digits);

    t = Clock::now();
    auto [sized, serr] = pod_->Admc->ExecSync(
        false,
        fmt::format("select SIZE, CRTDATE from JORVSNAPSHOTS where NODEID={} AND FSID={} AND SNAPID={}", v->nodeId,
                    v->KuvoFsid(), kuvoId),
        true, true, {jorv::api::ADMCMDRC_ITEM_NOT_FOUND});
    size.push_back(Clock::now() - t);
    ASSERT_FALSE(serr);

    t = Clock::now();
    auto begun = pod_->DbHandle->GetTxn(nullptr);
    ASSERT_TRUE(begun.ok());
    auto now = pod::ToDBTime(jorv::util::Time::Now());
    auto row = pod_->DbHandle->ExecStmt(begun->txn.get(), 1,
                                        {pod_->resHWM->NextId(db::KindSnapshot), vol, v->nodeId, v->KuvoId, kuvoId, name,
                                         int64_t{0}, now, db::Value(), now});
    ASSERT_TRUE(row.ok()) << row.error().Message();
    ASSERT_FALSE(begun->txn->Commit());
    insert.push_back(Clock::now() - t);
  }
  const double parts = MedianMs(flush) + MedianMs(create) + MedianMs(size) + MedianMs(insert);
  std::printf("POST volume/{id}/snapshot: %.2f ms median, %.2f ms p90 (%d snapshots of one volume)\n", MedianMs(whole),
              P90Ms(whole), kRuns);
  std::printf("anchor: its parts alone, medians: flush %.2f + create snapshot %.2f + size query %.2f + insert %.2f = "
              "%.2f ms; request / parts = %.2f\n",
              MedianMs(flush), MedianMs(create), MedianMs(size), MedianMs(insert), parts, MedianMs(whole) / parts);
}

}  // namespace
}  // namespace jorv::controlagent::api
