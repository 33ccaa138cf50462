// The target pool's figures, set on kuvo-standin through its control
// interface and read over TLS through a real session pool.
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logs/logtest.h"
#include "mount-agent/jorv/containers/stgpool_test_util.h"

namespace jorv::mountagent::jorv {
namespace {

namespace http = boost::beast::http;
using testing::json;
using testing::kPool;

class StgpoolStatsTest : public testing::StandinPoolTest {
 protected:
  struct Figures {
    uint64_t capacity, used, free;
    uint8_t access, compression;
    bool operator==(const Figures&) const = default;
  };
  Figures Read() {
    TargetPool& p = fs_.targetPool;
    std::shared_lock<std::shared_mutex> l(p.targetPoolStateMutex);
    return {p.targetPoolCapacity, p.targetPoolUsedSpace, p.targetPoolFreeSpace, p.targetPoolAccess,
            p.targetPoolCompression};
  }
};

TEST_F(StgpoolStatsTest, FiguresOfTheTargetPool) {
  struct Case {
    const char* name;
    json figures;
    Figures want;
  } cases[] = {
      {"compressing, writable",
       {{"numFiles", 3}, {"capacity", 1000}, {"occupancy", 100}, {"free", 900}, {"access", 0}, {"compress", 1}},
       {1000, 100, 900, 0, 1}},
      {"not compressing, not accessible",
       {{"capacity", 5000}, {"occupancy", 4999}, {"free", 1}, {"access", 2}, {"compress", 0}},
       {5000, 4999, 1, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetPool(c.figures);
    ASSERT_FALSE(fs_.targetPool.refreshStgpoolStats(fs_.SessPool, ctx_));
    EXPECT_EQ(Read(), c.want);
  }
}

// A failed query must not leave zeros behind: an access code of 0 would
// read as writable.
TEST_F(StgpoolStatsTest, AFailedQueryKeepsTheFigures) {
  SetPool({{"capacity", 1000}, {"occupancy", 100}, {"free", 900}, {"access", 3}, {"compress", 1}});
  ASSERT_FALSE(fs_.targetPool.refreshStgpoolStats(fs_.SessPool, ctx_));
  const Figures before = Read();
  ASSERT_EQ(before, (Figures{1000, 100, 900, 3, 1}));
  SetPool({{"capacity", 0}, {"occupancy", 0}, {"free", 0}, {"access", 0}, {"compress", 0}});

  struct Case {
    const char* name;
    json fault;  // on the statistics query; none: no session to be had
  } cases[] = {
      {"connection dropped", {{"verb", "VB_PaQryStgpoolStats"}, {"drop", true}, {"count", 1}}},
      {"answer cut short", {{"verb", "VB_PaQryStgpoolStats"}, {"shortBody", 10}, {"count", 1}}},
      {"no session", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<api::SessionPool> refused;
    if (c.fault.is_null()) {
      refused = Pool("wrong-password");
      fs_.SessPool = refused.get();
    } else {
      ASSERT_EQ(Control(http::verb::post, "/faults", c.fault).status / 100, 2u);
    }
    EXPECT_TRUE(fs_.targetPool.refreshStgpoolStats(fs_.SessPool, ctx_));
    EXPECT_EQ(Read(), before);
    fs_.SessPool = pool_.get();
  }
  EXPECT_NE(logs::testing::ReadFile(log_).find("error getting query session"), std::string::npos);

  // The next good query reads the server's figures again.
  ASSERT_FALSE(fs_.targetPool.refreshStgpoolStats(fs_.SessPool, ctx_));
  EXPECT_EQ(Read(), (Figures{0, 0, 0, 0, 0}));
}

// A pool that takes no writes refuses them with an error-level line that
// names the pool and the refused write; a writable one refuses none.
TEST_F(StgpoolStatsTest, ARefusedWriteIsLoggedAtErrorLevel) {
  auto refusals = [&] {
    logs::PackageLogger().Sync();
    std::vector<std::string> out;
    for (const std::string& l : logs::testing::Lines(logs::testing::ReadFile(log_)))
      if (l.find("write refused") != std::string::npos) out.push_back(l);
    return out;
  };
  SetPool({{"capacity", 1000}, {"occupancy", 100}, {"free", 900}, {"access", 0}, {"compress", 0}});
  ASSERT_FALSE(fs_.targetPool.refreshStgpoolStats(fs_.SessPool, ctx_));
  EXPECT_FALSE(fs_.targetPool.poolRefusesWrites("create file"));
  EXPECT_TRUE(refusals().empty());

  SetPool({{"capacity", 1000}, {"occupancy", 100}, {"free", 900}, {"access", 2}, {"compress", 0}});
  ASSERT_FALSE(fs_.targetPool.refreshStgpoolStats(fs_.SessPool, ctx_));
  EXPECT_TRUE(fs_.targetPool.poolRefusesWrites("create file"));
  const std::vector<std::string> lines = refusals();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\tERROR\t"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("create file"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(std::to_string(kPool)), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace jorv::mountagent::jorv
