// The journal's construction, numbered transactions, ready file spaces,
// event records and statistics, and the order of inode-cache requests,
// against the test MariaDB.
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "common/util/time.h"
#include "fuse/fuseops/ops_json.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
using namespace std::chrono_literals;

// Waits up to a minute for cond.
template <class F>
bool WaitFor(F cond, std::chrono::seconds bound = 60s) {
  // Sleeps 5 ms between looks and stops at the first true one, so a passing test waits little
  // longer than it must.
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (cond()) return true;
  // One more look after the deadline counts a condition that came true during the last sleep.
  return cond();
}

class JournalCoreTest : public NamespaceTest {
 protected:
  Journal& J() { return *fs_->Journal; }
  // Opens another store handle on the test's own database, for a journal built beside the
  // fixture's.
  Result<std::unique_ptr<db::DbHandle>> Store() {
    return db::NewDbHandle(db::testing::Opener(db_, dbName_), dbName_, false);
  }
};

TEST_F(JournalCoreTest, NewJournalFailsWhenReadyFileSpacesCannotBeListed) {
  Result<std::unique_ptr<db::DbHandle>> h = Store();
  ASSERT_TRUE(h.ok()) << h.error().Message();
  Sql("ALTER TABLE uploadcache RENAME TO uploadcache_away");
  Result<std::unique_ptr<Journal>> j = NewJournal(fs_, std::move(*h));
  // The table gets its name back before the first check of the result, since a failing ASSERT
  // leaves the test at once and would leave the table renamed.
  Sql("ALTER TABLE uploadcache_away RENAME TO uploadcache");
  ASSERT_FALSE(j.ok());
  const std::string prefix =
      "failed to initialize journal: failed to query journal for candidate filespaces for cached counts: ";
  // The comparison stops at the fixed prefix because the rest is the store's own error text; the
  // next check makes sure that some cause follows it.
  EXPECT_EQ(j.error().Message().substr(0, prefix.size()), prefix) << j.error().Message();
  EXPECT_GT(j.error().Message().size(), prefix.size()) << "the cause follows";
}

TEST_F(JournalCoreTest, ReadyFileSpacesByRetriesAgeAndDamage) {
  struct Case {
    uint32_t fsID;
    int retries;
    int ageSeconds;
    int damaged;
    bool ready;
  };
  // Each file space has one row, so each verdict rests on that row alone. Two retries pass (2 and
  // 6) and three do not (3); an age of 31 seconds passes (2) and 10 seconds does not (4); a
  // damaged row does not count even when an hour old (5).
  const Case cases[] = {
      {1, 0, 3600, 0, true},  {2, 2, 31, 0, true},   {3, 3, 3600, 0, false},
      {4, 0, 10, 0, false},   {5, 0, 3600, 1, false}, {6, 2, 3600, 0, true},
  };
  // The age is taken off the database's own clock, so the clock of the machine running the test
  // does not shift it.
  for (const Case& c : cases)
    Sql(fmt::format("INSERT INTO uploadcache VALUES ({}, 7, 0, '/', 'f', 1, '{{}}', {}, "
                    "UTC_TIMESTAMP() - INTERVAL {} SECOND, {})",
                    c.fsID, c.retries, c.ageSeconds, c.damaged));
  Result<cachedFsMapType> m = J().buildCachedFsMap();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  for (const Case& c : cases) EXPECT_EQ(m->contains(c.fsID), c.ready) << "fs " << c.fsID;
  Sql("DELETE FROM uploadcache");
  m = J().buildCachedFsMap();
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->empty()) << "an empty upload cache is no error";
}

TEST_F(JournalCoreTest, TransactionsAreNumberedAcrossThreads) {
  constexpr int kThreads = 64;
  // Sized before the threads start: each writes its own element, so the vector needs no lock and
  // does not move.
  std::vector<int64_t> ids(kThreads);
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      auto [tok, err] = J().StartTxn(bg_, {db::IsolationLevel::ReadCommitted, false});
      // Odd threads commit and even ones abort, so both ways of ending a transaction run side by
      // side. A failed begin is counted without trying either.
      if (err || (i % 2 ? J().CommitTxn(*tok) : J().AbortTxn(*tok))) failures++;
      // The token is read even after a failed begin, which relies on StartTxn giving a numbered
      // token in that case too; the end of this test checks that.
      ids[i] = tok->txnId;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> distinct(ids.begin(), ids.end());
  ASSERT_EQ(distinct.size(), size_t{kThreads});
  // 64 distinct numbers whose ends lie 63 apart leave no gap, as with 5 to 68. Another StartTxn on
  // this journal during the run could break this.
  EXPECT_EQ(*distinct.rbegin() - *distinct.begin(), kThreads - 1) << "consecutive numbers";
  // Both a commit and an abort must take the transaction out of the journal's open ones.
  EXPECT_TRUE(J().GetDBTxn().empty());

  // A begin that fails still gives a numbered token, with the store's error;
  // the token then holds no transaction.
  auto [ctx, cancel] = Context::WithCancel(bg_);
  // Cancelled before StartTxn is called, so that the begin has to fail.
  cancel();
  auto [tok, err] = J().StartTxn(ctx, {});
  ASSERT_TRUE(err);
  // The failed begin uses up a number: it gets the one right after the highest above.
  EXPECT_EQ(tok->txnId, *distinct.rbegin() + 1);
  EXPECT_TRUE(J().CommitTxn(*tok)) << "no transaction to commit";
  // The cancelled context spoils its own begin and not the store, which still answers under bg_.
  EXPECT_FALSE(J().CheckDBConnection(bg_));
}

TEST_F(JournalCoreTest, EventRowsOfAnUnlink) {
  fuse::fuseops::UnlinkOp op;
  op.Parent = 40;
  op.Name = "gone.txt";
  op.OpContext.Pid = 4242;
  fuse::fuseops::Json j;
  to_json(j, op);
  // The numbers are pid, fsid, fsinodeid, parentinodeid, inodeid and handleid, in the order the
  // rows are read back below. They all differ, so two swapped columns would show.
  J().InsertEventRecord("UnlinkEntry", 4242, 3, 30, 40, 41, 0, j.dump(), {});
  J().InsertEventRecord("UnlinkExit", 4242, 3, 30, 40, 41, 0, j.dump(), errors::New("no such file"));
  J().InsertEventRecord("MountCloneEntry", 0, 3, 0, 0, 0, 0, "", {});
  // Event rows are stored by the journal's writers after InsertEventRecord returns, so the test
  // waits for them before it reads any.
  ASSERT_TRUE(WaitFor([&] { return Count("eventrecords") == 3; }));
  // CONCAT_WS leaves out NULL values and CONCAT gives NULL for one, so the brackets tell an empty
  // error text, shown as [], from a NULL one, which would vanish from the row.
  const std::string row =
      "CONCAT_WS('|', eventtype, pid, fsid, fsinodeid, parentinodeid, inodeid, handleid, opstring, "
      "CONCAT('[', errstring, ']'))";
  EXPECT_EQ(Sql("SELECT " + row + " FROM eventrecords WHERE eventtype = 'UnlinkEntry'"),
            R"(UnlinkEntry|4242|3|30|40|41|0|{"parentID":40,"name":"gone.txt","opContext":{"pid":4242}}|[])");
  EXPECT_EQ(Sql("SELECT " + row + " FROM eventrecords WHERE eventtype = 'UnlinkExit'"),
            R"(UnlinkExit|4242|3|30|40|41|0|{"parentID":40,"name":"gone.txt","opContext":{"pid":4242}}|[no such file])");
  // An event given an empty operation text is stored with null in its place.
  EXPECT_EQ(Sql("SELECT opstring FROM eventrecords WHERE eventtype = 'MountCloneEntry'"), "null");
}

TEST_F(JournalCoreTest, SameMicrosecondEventsAndOverLongTexts) {
  // Many events of one process, inode and handle at once: the random numbers
  // keep rows of one microsecond apart, so none is lost.
  constexpr int kEvents = 400;
  for (int i = 0; i < kEvents; ++i) J().InsertEventRecord("SyncFileEntry", 9, 1, 1, 1, 5, 6, "{}", {});
  ASSERT_TRUE(WaitFor([&] { return Count("eventrecords", "eventtype = 'SyncFileEntry'") == kEvents; }));

  std::string longType(200, 't');
  std::string longOp;
  for (int i = 0; i < 5000; ++i) longOp += "\xC3\xA9";  // é: two bytes
  std::string longErr = "x" + std::string(700, 'e');
  J().InsertEventRecord(longType, 1, 0, 0, 0, 0, 0, longOp, errors::New(longErr));
  ASSERT_TRUE(WaitFor([&] { return Count("eventrecords", "eventtype LIKE 'ttt%'") == 1; }));
  // The limits count characters, not bytes: of 5000 two-byte letters 4096 stay, which is 8192
  // bytes. The type is cut from 200 to 128 and the error from 701 to 512.
  EXPECT_EQ(Sql("SELECT CONCAT_WS(',', CHAR_LENGTH(eventtype), CHAR_LENGTH(opstring), LENGTH(opstring), "
                "CHAR_LENGTH(errstring)) FROM eventrecords WHERE eventtype LIKE 'ttt%'"),
            "128,4096,8192,512");
  // A limit of 2 keeps two characters in three bytes; a byte limit would split the second. The
  // literal is in two pieces because a b right after \xA9 would be read as another hex digit.
  EXPECT_EQ(cutUTF8("a\xC3\xA9" "b", 2), "a\xC3\xA9");
  EXPECT_EQ(cutUTF8("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC");
}

TEST_F(JournalCoreTest, WriterGenerations) {
  auto drainOld = [&](int64_t want) {
    // Each writer of an ended generation stores one more event and ends.
    return WaitFor([&] {
      // Sending an event on each look, not a fixed number, lets the old writers end however many
      // events the current ones take.
      J().InsertEventRecord("VolumeFlushEntry", 0, 0, 0, 0, 0, 0, "", {});
      return J().liveEventRecordWriters() == want;
    });
  };
  EXPECT_EQ(J().liveEventRecordWriters(), kDefaultEventRecordWriters);
  EXPECT_EQ(fs_->Options->EventRecordWriterCount.load(), kDefaultEventRecordWriters) << "an unset count means 10";
  fs_->Options->EventRecordWriterCount = 20;
  EXPECT_EQ(J().ReconcileEventRecordWriters(), 20);
  // More than 20 may be alive here: the 10 old writers can still run beside the 20 new ones until
  // drainOld has given them events.
  EXPECT_GE(J().liveEventRecordWriters(), 20);
  EXPECT_TRUE(drainOld(20)) << J().liveEventRecordWriters();
  fs_->Options->EventRecordWriterCount = 5;
  EXPECT_EQ(J().ReconcileEventRecordWriters(), 5);
  EXPECT_TRUE(drainOld(5)) << J().liveEventRecordWriters();
  // Zero and negative counts are refused: the 5 writers in force stay, and the option is set back
  // to 5.
  for (int64_t refused : {0, -3}) {
    fs_->Options->EventRecordWriterCount = refused;
    EXPECT_EQ(J().ReconcileEventRecordWriters(), 5);
    EXPECT_EQ(fs_->Options->EventRecordWriterCount.load(), 5);
    EXPECT_EQ(J().liveEventRecordWriters(), 5);
  }
  // Far more events than the queue holds still all go in.
  const int64_t before = Count("eventrecords");
  for (int i = 0; i < 300; ++i) J().InsertEventRecord("FlushFileEntry", 1, 0, 0, 0, 0, i, "{}", {});
  EXPECT_TRUE(WaitFor([&] { return Count("eventrecords") == before + 300; }));
}

TEST_F(JournalCoreTest, PrunerKeepsFourteenDays) {
  struct Case {
    const char* type;
    const char* age;
    bool kept;
  };
  // The age is pasted in after a minus sign, so the first one subtracts 14 days and then one
  // second more, just over the limit.
  const Case cases[] = {{"Old", "INTERVAL 14 DAY - INTERVAL 1 SECOND", false},
                        {"Recent", "INTERVAL 13 DAY", true},
                        {"Older", "INTERVAL 30 DAY", false}};
  // A new file system over rows written just before it: its pruner runs at
  // once.
  Build(false, true, [&](db::DbHandle&) {
    for (const Case& c : cases)
      Sql(fmt::format(
          "INSERT INTO eventrecords VALUES ('{}', 1, UTC_TIMESTAMP(6) - {}, 1, 0, 0, 0, 0, 0, 'null', '')", c.type,
          c.age));
  });
  // One row left means that two are gone; the loop after it checks that the right one stayed.
  ASSERT_TRUE(WaitFor([&] { return Count("eventrecords") == 1; })) << Count("eventrecords");
  for (const Case& c : cases)
    EXPECT_EQ(Count("eventrecords", fmt::format("eventtype = '{}'", c.type)), c.kept ? 1 : 0) << c.type;
}

TEST_F(JournalCoreTest, OverallStatsJSON) {
  EXPECT_EQ(J().OverallStats().ToJSON(),
            "{\n  \"BatchGroupLimit\": 1024,\n  \"BatchBytesLimit\": 33554432,\n  \"CurrentlyUploading\": false,\n"
            "  \"FsMap\": {}\n}");
  // A quarter of a second, to show that the fraction prints as .25 without trailing zeros.
  const auto t = util::Time::Date(2026, 3, 4, 5, 6, 7, 250000000).ToSys();
  cachedFsMapType m;
  // The keys 7 and 12 show that the map prints in the order of the numbers; sorted as text, 12
  // would come first.
  m[7] = std::make_shared<fsItem>(fsItem{t});
  m[12] = std::make_shared<fsItem>(fsItem{t});
  J().setCachedFsMap(std::move(m));
  J().currentlyUploading.Store(1);
  EXPECT_EQ(J().OverallStats().ToJSON(),
            "{\n  \"BatchGroupLimit\": 1024,\n  \"BatchBytesLimit\": 33554432,\n  \"CurrentlyUploading\": true,\n"
            "  \"FsMap\": {\n    \"7\": {\n      \"LastRefresh\": \"2026-03-04T05:06:07.25Z\"\n    },\n"
            "    \"12\": {\n      \"LastRefresh\": \"2026-03-04T05:06:07.25Z\"\n    }\n  }\n}");
}

TEST_F(JournalCoreTest, InodeCacheRequestsKeepTheirOrderPerInode) {
  auto row = [](uint64_t id, std::string ll = "f") {
    auto r = std::make_shared<db::DbCacheInode>();
    r->InodeID = id;
    r->FsInodeID = 3;
    r->ParentInodeID = 3;
    r->ObjSize = 1;
    r->Hl = "/";
    r->Ll = std::move(ll);
    return r;
  };
  // Sets and deletes of the same inodes from several threads at once: every
  // delete follows its set, so no row is left.
  constexpr int kThreads = 8, kPerThread = 150;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread has inodes of its own, 1000 to 1149 for the first and 2050 to 2199 for the
        // last, so the order of an inode's set and delete is fixed by one thread.
        const uint64_t id = 1000 + t * kPerThread + i;
        J().queueInodeCacheSet(row(id));
        J().queueInodeCacheDel(id);
      }
    });
  for (auto& t : ts) t.join();
  // A failing insert (the name is longer than its column) must not enter the
  // journal inode cache.
  J().queueInodeCacheSet(row(500, std::string(300, 'n')));
  // One marker a worker: once all are stored, everything before them ran.
  for (uint64_t m = 100; m < 110; ++m) J().queueInodeCacheSet(row(m));
  // The row counts below mean something only once the markers are stored; before that, an absent
  // row might just be a request still waiting.
  ASSERT_TRUE(WaitFor([&] { return Count("inodecache", "inodeid BETWEEN 100 AND 109") == 10; }));
  EXPECT_EQ(Count("inodecache", "inodeid >= 1000"), 0);
  EXPECT_EQ(Count("inodecache", "inodeid = 500"), 0);
  // Lets the cache finish the stores it still has pending before it is read.
  fs_->JournalInodeCache->Wait();
  EXPECT_FALSE(fs_->JournalInodeCache->Get(500).has_value());
  // A marker that was stored is found, so the missing 500 is not just the sign of a cache that
  // takes nothing.
  EXPECT_TRUE(fs_->JournalInodeCache->Get(105).has_value());
}

}  // namespace
}  // namespace jorv::mountagent::jorv
