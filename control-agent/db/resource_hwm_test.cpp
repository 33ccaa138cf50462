/*
 * Checks the id counters against a real database: where a start resumes, when the stored mark
 * moves, what restarts, resets and failed writes do, and that threads and accounts do not disturb
 * each other. TestPod supplies the step, the handle and the name. Start opens an account's
 * database and replaces the counters, which acts as a restart because only the database carries
 * over. After InitHWM, the tests compare the ids from NextId with the marks read straight from the
 * table.
 */
#include "control-agent/db/resource_hwm.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control-agent/db/fatal.h"
#include "control-agent/db/testdb.h"

namespace jorv::controlagent::db {
namespace {

using testing::DbTest;
using testing::NowUTC;

class TestPod final : public HWMOwner {
 public:
  int64_t IDIncStep() const override { return step; }
  std::shared_ptr<DBHandle> DbHandle() const override { return db; }
  std::string PodUserName() const override { return name; }

  int64_t step = 16;
  std::shared_ptr<DBHandle> db;
  std::string name = "acct";
};

// These are the eight kinds that InitHWM seeds. A kind added there needs an entry here too, as
// AddRow throws for a kind it cannot find.
const std::map<int64_t, std::string> kTables = {
    {KindVolume, "volumes"},   {KindSnapshot, "snapshots"},     {KindShare, "shares"},
    {KindProxyAgent, "proxyattr"}, {KindPartner, "partners"},   {KindVolumeGroup, "volumegroup"},
    {KindRelationship, "relationships"}, {KindReplSession, "sessions"},
};

// pod_ is declared before hwm_, so the counters, which hold a reference to it, are destroyed
// first.
class HWMTest : public DbTest {
 protected:
  // Opens (or reopens: a restart) the account's handle and counters.
  void Start(const std::string& schema) {
    pod_.db.reset();
    Result<std::shared_ptr<DBHandle>> h = Open(schema);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    pod_.db = *h;
    hwm_ = std::make_unique<ResourceHWM>(pod_);
  }
  std::string D() const { return pod_.db->Schema; }
  // A row of the kind's table with this id.
  void AddRow(int64_t kind, int64_t id) {
    const std::string& t = kTables.at(kind);
    std::string cols = t == "shares"  ? "(id, volid, type, path)"
                       : t == "proxyattr" ? "(id, name, addr, port)"
                       : t == "sessions"  ? "(id, snapshotsprocessed, snapshotstoprocess)"
                       : t == "volumes"   ? "(id, poolid, nodeid, fsid, cloneid, snapshotid)"
                       : t == "snapshots" ? "(id, volid, nodeid, fsid, kuvosnapshotid)"
                                          : "(id)";
    std::string vals = t == "shares"  ? "(?, 1, 'nfs', '/x')"
                       : t == "proxyattr" ? "(?, 'p', 'a', 1)"
                       : t == "sessions"  ? "(?, 0, 0)"
                       : t == "volumes"   ? "(?, 1, 1, 1, 0, 0)"
                       : t == "snapshots" ? "(?, 1, 1, 1, 1)"
                                          : "(?)";
    ASSERT_TRUE(pod_.db->Exec(nullptr, fmt::format("insert into {}.{} {} values {}", D(), t, cols, vals), {id}).ok());
  }
  // Reads the stored value past the counters, so it shows what a restart would find. A kind
  // without a row gives -1, which is no mark the counters write.
  int64_t Mark(int64_t kind) {
    std::string m = Sql(fmt::format("select hwm from {}.resourcehwm where type={}", D(), kind));
    return m.empty() ? -1 : std::stoll(m);
  }

  TestPod pod_;
  std::unique_ptr<ResourceHWM> hwm_;
};

// The cases of one start each: the rows and marks it finds, what it hands
// out first and what it leaves stored.
TEST_F(HWMTest, InitSeedsFromMarksAndTables) {
  struct Case {
    const char* name;
    int64_t step;
    int64_t maxId;   // highest volume id, 0 for none
    int64_t stored;  // stored volume mark, -1 for none
    int64_t next;    // first volume id handed out
    int64_t mark;    // stored volume mark after the start
  };
  // With highest id 15 and no row, the next id is 16 and the mark has to lie above it, hence 32.
  // In the last case the stored 40 is no multiple of 16; the counter still resumes exactly there
  // and the mark goes to 48.
  const Case cases[] = {
      {"empty", 16, 0, -1, 1, 16},
      {"id 15 no row", 16, 15, -1, 16, 32},
      {"mark below the table", 16, 40, 32, 41, 48},
      // The restart after ids 1 to 20 (mark 32): 32 next, and the mark moves
      // on so that the ids from 32 are covered.
      {"mark above the table", 16, 20, 32, 32, 48},
      {"mark equal to max+1", 16, 31, 32, 32, 48},
      {"step 1", 1, 5, -1, 6, 7},
      {"step changed", 16, 3, 40, 40, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string schema = NewSchema(fmt::format("init{}", &c - cases));
    Start(schema);
    // The step has to be set before InitHWM, which reads it from the pod once and keeps it for
    // NextId.
    pod_.step = c.step;
    if (c.maxId) AddRow(KindVolume, c.maxId);
    if (c.stored >= 0) Sql(fmt::format("insert into {}.resourcehwm values ({}, {})", D(), KindVolume, c.stored));
    ASSERT_FALSE(hwm_->InitHWM());
    // Read before the call to NextId, which can move the mark itself: with step 1, the call that
    // returns 6 already stores 8.
    EXPECT_EQ(Mark(KindVolume), c.mark);
    EXPECT_EQ(hwm_->NextId(KindVolume), c.next);
    // Every table kind has its row; the five others none.
    EXPECT_EQ(Count(D(), "resourcehwm"), 8);
    for (auto [kind, table] : kTables)
      if (kind != KindVolume) {
        // The other tables are empty, so their counters are 1 and the mark is the first multiple
        // of the step above 1: 16 for step 16, 2 for step 1.
        EXPECT_EQ(Mark(kind), c.step * (1 / c.step + 1)) << table;
      }
  }
  EXPECT_TRUE(Logged("(acct) id hwm is growing at the pace of 16"));
}

TEST_F(HWMTest, MarkMovesOneStepAheadOfTheCounter) {
  Start(NewSchema("step"));
  ASSERT_FALSE(hwm_->InitHWM());
  for (int64_t want = 1; want <= 14; ++want) EXPECT_EQ(hwm_->NextId(KindVolume), want);
  // After id 14 the counter stands at 15 and the mark has not moved. Handing out 15 brings the
  // counter to 16, a multiple of the step, and that call stores 32.
  EXPECT_EQ(Mark(KindVolume), 16);
  EXPECT_EQ(hwm_->NextId(KindVolume), 15);
  EXPECT_EQ(Mark(KindVolume), 32);
  EXPECT_EQ(Mark(KindSnapshot), 16);
  // Kinds without a table count in memory only.
  EXPECT_EQ(hwm_->NextId(1), 1);
  EXPECT_EQ(hwm_->NextId(9), 1);
  EXPECT_EQ(hwm_->NextId(9), 2);
}

TEST_F(HWMTest, IdsOfDeletedResourcesNeverComeBack) {
  std::string schema = NewSchema("restart");
  Start(schema);
  ASSERT_FALSE(hwm_->InitHWM());
  for (int64_t i = 1; i <= 20; ++i) AddRow(KindVolume, hwm_->NextId(KindVolume));
  EXPECT_EQ(Mark(KindVolume), 32);

  std::set<int64_t> handed;
  // The first restart resumes at the stored 32, moves the mark to 48 and hands out 32 to 40.
  // Deleting those rows makes 20 the highest id again, yet the second restart resumes at 48 and
  // hands out 48 to 56. The start after the loop resumes at 64.
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    Start(schema);
    ASSERT_FALSE(hwm_->InitHWM());
    int64_t first = hwm_->NextId(KindVolume);
    if (restart == 1) {
      EXPECT_EQ(first, 32);
    }
    EXPECT_TRUE(handed.insert(first).second) << first;
    // Handed out, stored and deleted again: only the ids up to 20 stay.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(handed.insert(hwm_->NextId(KindVolume)).second);
    for (int64_t id : handed) AddRow(KindVolume, id);
    Sql(fmt::format("delete from {}.volumes where id > 20", D()));
  }
  EXPECT_EQ(*handed.begin(), 32);
  EXPECT_EQ(handed.size(), 18u);
  Start(schema);
  ASSERT_FALSE(hwm_->InitHWM());
  EXPECT_GT(hwm_->NextId(KindVolume), *handed.rbegin());
}

TEST_F(HWMTest, ResetSeedsFromTablesAlone) {
  Start(NewSchema("reset"));
  ASSERT_FALSE(hwm_->InitHWM());
  // The ids are handed out but no volume is stored. The mark moves to 32 at id 15 and to 48 at id
  // 31.
  for (int i = 0; i < 40; ++i) hwm_->NextId(KindVolume);
  AddRow(KindSnapshot, 70);
  Sql(fmt::format("delete from {}.resourcehwm where type={}", D(), KindShare));
  EXPECT_EQ(Mark(KindVolume), 48);

  // Every volume is gone: the ids start over.
  ASSERT_FALSE(hwm_->ResetHWM());
  EXPECT_EQ(hwm_->NextId(KindVolume), 1);
  EXPECT_EQ(Mark(KindVolume), 16);
  // The highest snapshot id 70 makes 71 the next one, and 80 is the first multiple of 16 above it.
  EXPECT_EQ(hwm_->NextId(KindSnapshot), 71);
  EXPECT_EQ(Mark(KindSnapshot), 80);
  // A kind without its row keeps having none.
  EXPECT_EQ(Mark(KindShare), -1);
  EXPECT_EQ(hwm_->NextId(KindShare), 1);
}

TEST_F(HWMTest, AFailedMarkWriteStillHandsOutIds) {
  Start(NewSchema("wfail"));
  ASSERT_FALSE(hwm_->InitHWM());
  for (int64_t want = 1; want <= 10; ++want) EXPECT_EQ(hwm_->NextId(KindVolume), want);
  Sql(fmt::format("create trigger {}.nohwm before update on {}.resourcehwm for each row "
                  "signal sqlstate '45000' set message_text = 'no marks today'",
                  D(), D()));
  // The write due at id 15 is rejected by the trigger, so the mark stays at 16 while the ids go on
  // without a gap. The logged next id is 16 because the counter has already passed 15.
  for (int64_t want = 11; want <= 20; ++want) EXPECT_EQ(hwm_->NextId(KindVolume), want);
  EXPECT_EQ(Mark(KindVolume), 16);
  EXPECT_TRUE(Logged("persisting hwm for resource failed"));
  EXPECT_TRUE(Logged("\"resource type\": 3, \"hwm\": 32, \"next id\": 16"));
}

TEST_F(HWMTest, FailuresOfTheStart) {
  struct Case {
    const char* name;
    const char* setup;  // run after the handle opened; {0} is the database
    const char* text;
    bool fatal;
    int64_t code;
  };
  // The first case drops shares, the third table to be seeded, so the marks for volumes and
  // snapshots are already inserted and have to be rolled back. The last case stores a mark
  // beforehand, so that seeding takes the update path instead of the insert.
  const Case cases[] = {
      {"highest id", "drop table {0}.shares", "Table '{0}.shares' doesn't exist", false, errors::GRC_DB_ERROR},
      {"stored mark", "alter table {0}.resourcehwm change hwm mark bigint not null", "select from resourcehwm failure",
       true, errors::GRC_NO_CODE_FOUND},
      {"insert", "create trigger {0}.noins before insert on {0}.resourcehwm for each row signal sqlstate '45000'",
       "insert into resourcehwm failure", true, errors::GRC_NO_CODE_FOUND},
      {"update",
       "insert into {0}.resourcehwm values (3, 1); create trigger {0}.noupd before update on {0}.resourcehwm for "
       "each row signal sqlstate '45000'",
       "update resourcehwm failure", true, errors::GRC_NO_CODE_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(NewSchema(fmt::format("fail{}", &c - cases)));
    AddRow(KindVolume, 5);
    std::string setup = fmt::format(fmt::runtime(c.setup), D());
    // Splits the setup at each semicolon followed by a space and runs the parts one by one. For
    // the last part end becomes the size of the text, so the next start lies past it and the loop
    // ends.
    for (size_t start = 0, end; start < setup.size(); start = end + 2) {
      end = setup.find("; ", start);
      if (end == std::string::npos) end = setup.size();
      Sql(setup.substr(start, end - start));
    }
    int64_t marksBefore = Count(D(), "resourcehwm");
    Error err = hwm_->InitHWM();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), ::testing::HasSubstr(fmt::format(fmt::runtime(c.text), D())));
    EXPECT_EQ(AsFatal(err) != nullptr, c.fatal);
    EXPECT_EQ(errors::Code(err), c.code);
    // Rolled back: no mark changed.
    EXPECT_EQ(Count(D(), "resourcehwm"), marksBefore);
  }
}

TEST_F(HWMTest, AccountsKeepTheirOwnRowsAndMarks) {
  std::string a = NewSchema("acctA"), b = NewSchema("acctB");
  Start(b);
  ASSERT_FALSE(hwm_->InitHWM());
  for (int i = 0; i < 40; ++i) AddRow(KindVolume, hwm_->NextId(KindVolume));
  std::shared_ptr<DBHandle> dbB = pod_.db;
  Time old = NowUTC() - std::chrono::hours(2);
  // B's rows are made as old as A's, so a removal that reached beyond A's database would delete
  // them and show in the counts.
  ASSERT_TRUE(dbB->Exec(nullptr, WithSchema("update %s.volumes set starttime=?", dbB->Schema), {old}).ok());

  Start(a);
  AddRow(KindVolume, 3);
  ASSERT_TRUE(pod_.db->Exec(nullptr, WithSchema("update %s.volumes set starttime=?", D()), {old}).ok());
  ASSERT_FALSE(hwm_->InitHWM());
  EXPECT_EQ(hwm_->NextId(KindVolume), 4);
  ASSERT_FALSE(pod_.db->RemoveStaleRecords(nullptr, NowUTC() - std::chrono::seconds(1)));
  EXPECT_EQ(Count(D(), "volumes"), 0);
  // B's rows and marks are where B left them.
  EXPECT_EQ(Count(dbB->Schema, "volumes"), 40);
  EXPECT_EQ(Sql(fmt::format("select hwm from {}.resourcehwm where type=3", dbB->Schema)), "48");
  EXPECT_EQ(Sql(fmt::format("select hwm from {}.resourcehwm where type=3", D())), "16");
}

TEST_F(HWMTest, ThreadsGetDistinctIds) {
  Start(NewSchema("threads"));
  ASSERT_FALSE(hwm_->InitHWM());
  constexpr int kThreads = 32, kEach = 200;
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    // Each thread fills only its own vector, so no lock is needed. The threads are joined when the
    // block ends, before the vectors are read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        int64_t kind = t % 2 ? KindVolume : KindSnapshot;
        for (int i = 0; i < kEach; ++i) got[t].push_back(hwm_->NextId(kind));
      });
  }
  for (int64_t kind : {KindSnapshot, KindVolume}) {
    std::vector<int64_t> all;
    for (int t = kind == KindVolume ? 1 : 0; t < kThreads; t += 2) all.insert(all.end(), got[t].begin(), got[t].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t{kThreads / 2 * kEach});
    // Sorted, the 3200 ids of a kind must be exactly 1 to 3200, which rules out duplicates and
    // gaps alike.
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int64_t>(i) + 1) << kind;
    EXPECT_EQ(Mark(kind), 3216);  // counter 3201 reached, the mark one step on
  }
}

TEST(HWMDeathTest, KindsOutsideTheRangeOrBeforeTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pod has no database handle, which is enough here: NextId ends the process before it would
  // use one.
  TestPod pod;
  ResourceHWM hwm(pod);
  for (int64_t kind : {0, 14, -1}) {
    EXPECT_EXIT(
        {
          logs::SetupConsoleLogger();
          hwm.NextId(kind);
        },
        ::testing::ExitedWithCode(1), "FATAL.*unknown kind.*\"kind\": " + std::to_string(kind));
  }
  // A valid kind passes the range check, but without InitHWM the map of counters is empty, so the
  // second message appears.
  EXPECT_EXIT(
      {
        logs::SetupConsoleLogger();
        hwm.NextId(KindVolume);
      },
      ::testing::ExitedWithCode(1), "resource is not initalized in the startup phase");
}

}  // namespace
}  // namespace jorv::controlagent::db
