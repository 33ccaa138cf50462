// What fsync and close acknowledged, on a real mount, when a commit goes
// wrong: the server commits but its answer is lost, the store refuses a
// commit (a row lock held past the lock wait), or the container pool is
// full while the server refuses uploads. Each time the bytes read back
// identical, after a start over the same tables and from the server; a
// sync that could not store says so, and a later one stores. Needs root.
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "api/verbs.h"
#include "mount-agent/jorv/ops/write_mount_test_fixture.h"
#include "platform/storage-server/fault_test_util.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::RandomBytes;
using testing::SparseFile;
namespace ss = ::jorv::platform::storageserver;

// The first cell of q's first row on c; "" when there is none.
std::string FirstCell(MYSQL* c, const std::string& q) {
  EXPECT_EQ(mysql_query(c, q.c_str()), 0) << q << ": " << mysql_error(c);
  std::string v;
  if (MYSQL_RES* r = mysql_store_result(c)) {
    if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) v = row[0];
    mysql_free_result(r);
  }
  return v;
}

class StoreFaults : public testing::WriteMountTest {
 protected:
  StoreFaults() { cntrTuning_.monitorPeriod = 300ms; }

  // Megablock objects of the volume on the server, and those of them that
  // a file's megablock map names.
  std::pair<size_t, size_t> ServerMegablocks() {
    return server_->state().Read([&](const ss::State& st) {
      std::set<uint64_t> all, named;
      for (const auto& [id, o] : st.objects.objects()) {
        if (o.fsId != vol_.ID) continue;
        if (o.megablock && o.state == ss::kStateActive) all.insert(id);
        for (const auto& [seq, mb] : o.megablocks) named.insert(mb);
      }
      size_t n = 0;
      for (uint64_t id : all) n += named.contains(id);
      return std::pair<size_t, size_t>{all.size(), n};
    });
  }
  // Reads the model back after a start over the same tables and after one
  // over fresh tables (from the server).
  void ReadBackAfterRestarts(const std::map<std::string, SparseFile>& model) {
    for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name;
    Unmount();
    BuildWhole(false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(Volume(vol_), 0u);
    Mount();
    for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " after a start over the same tables";
    RemountRebuilt();
    for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " from the server";
  }
};

// The server commits and the answer never arrives: at the close's object
// update (the close may fail, and the kept handle stores it again) and at
// the commit of an upload batch (the batch is taken for failed). What was
// committed is not committed a second time beside the first: every
// megablock object of the volume is one a file names, and the bytes read
// back identical.
TEST_F(StoreFaults, ACommitWhoseAnswerIsLostIsNotDoneTwice) {
  struct Case {
    const char* name;
    bool atClose;  // the fault meets the close's object update; else the upload batch
  } cases[] = {{"close", true}, {"batch", false}};
  std::map<std::string, SparseFile> model;
  uint64_t seed = 1100;
  RetryAger ager(*this);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ss::Fault lost = ss::FaultOn(::jorv::api::VB_EndTxnEnhanced, 1);
    lost.dropAfterCommit = true;
    // Held back until the fault is armed, so that no batch goes first.
    const uint64_t refused = server_->faults().Add(RefuseEveryContainer());
    Fd fd = Open(c.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    const std::string d = RandomBytes(6 * kMiB + 17, seed++);
    ASSERT_TRUE(WriteAt(fd.get(), 0, d));
    model[c.name].Write(0, d);
    ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
    if (c.atClose) {
      Arm(lost);
      if (fd.Close() != 0) {
        EXPECT_EQ(errno, EIO);
      }
      EXPECT_EQ(Armed(::jorv::api::VB_EndTxnEnhanced), 0u) << "the close sent no commit";
      EXPECT_TRUE(Eventually([&] { return OpenHandles() == 0; }, 90s)) << "the kept handle was not stored";
      ASSERT_TRUE(server_->faults().Remove(refused));
    } else {
      ASSERT_EQ(fd.Close(), 0) << strerror(errno);
      Arm(lost);
      ASSERT_TRUE(server_->faults().Remove(refused));
    }
    DrainUploads(120s);
    EXPECT_EQ(Armed(::jorv::api::VB_EndTxnEnhanced), 0u) << "no commit met the fault";
    const auto [all, named] = ServerMegablocks();
    EXPECT_EQ(all, named) << "megablock objects no file names";
  }
  ReadBackAfterRestarts(model);
}

// The store refuses the commits of a file while a second connection holds
// its recon-order rows past the lock wait: the sync and the close that
// need them fail with EIO and nothing is lost; once the lock goes, a later
// sync (or the kept handle) stores the bytes, never zeros.
class StoreRefusals : public StoreFaults {
 protected:
  StoreRefusals() { lockWaitSecs_ = 2; }

  // Holds the rows of the file's recon order locked while it lives.
  class RowLock {
   public:
    RowLock(StoreRefusals& t, uint64_t inode) {
      auto m = db::testing::Connect(t.db_, t.dbName_);
      EXPECT_TRUE(m.ok()) << m.error().Message();
      if (!m.ok()) return;
      conn_ = *m;
      for (const std::string& q : {std::string("START TRANSACTION"),
                                  "SELECT COUNT(*) FROM reconorder WHERE inodeid=" + std::to_string(inode) + " FOR UPDATE"}) {
        EXPECT_EQ(mysql_query(conn_, q.c_str()), 0) << q << ": " << mysql_error(conn_);
        if (MYSQL_RES* r = mysql_store_result(conn_)) {
          if (MYSQL_ROW row = mysql_fetch_row(r)) rows_ = std::stoull(row[0]);
          mysql_free_result(r);
        }
      }
    }
    ~RowLock() {
      if (!conn_) return;
      mysql_query(conn_, "ROLLBACK");
      mysql_close(conn_);
    }
    uint64_t rows() const { return rows_; }

   private:
    MYSQL* conn_ = nullptr;
    uint64_t rows_ = 0;
  };
};

TEST_F(StoreRefusals, ACommitTheStoreRefusesFailsTheSyncAndALaterOneStores) {
  struct Case {
    const char* name;
    bool syncAgain;  // the open handle syncs again once the lock goes; else only the kept handle retries
  } cases[] = {{"synced", true}, {"released", false}};
  std::map<std::string, SparseFile> model;
  uint64_t seed = 1200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd = Open(c.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    const std::string first = RandomBytes(4 * kMiB + 5, seed++);
    ASSERT_TRUE(WriteAt(fd.get(), 0, first));
    model[c.name].Write(0, first);
    ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    // The same range again: its new order takes the place of the locked rows.
    const std::string again = RandomBytes(4 * kMiB + 5, seed++);
    ASSERT_TRUE(WriteAt(fd.get(), 0, again));
    model[c.name].Write(0, again);
    {
      RowLock lock(*this, st.st_ino);
      ASSERT_GT(lock.rows(), 0u) << "the sync stored no recon order";
      EXPECT_NE(fsync(fd.get()), 0) << "the store could not commit";
      EXPECT_EQ(errno, EIO);
      if (!c.syncAgain) {
        EXPECT_NE(fd.Close(), 0) << "the release could not store either";
        EXPECT_EQ(OpenHandles(), 1u) << "the released handle keeps the bytes";
      }
    }
    if (c.syncAgain) {
      EXPECT_EQ(fsync(fd.get()), 0) << strerror(errno);
      EXPECT_EQ(fd.Close(), 0) << strerror(errno);
    } else {
      EXPECT_TRUE(Eventually([&] { return OpenHandles() == 0; }, 90s)) << "the kept handle was not stored";
    }
  }
  ReadBackAfterRestarts(model);
}

// A shrink whose drop of the queued megablocks past the new end the store
// refuses (their rows held locked past the lock wait) fails with EIO and
// leaves the file as it was: the bytes past the size it did not take read
// back through a fresh descriptor and after the restarts, never as zeros.
// Also when the refusal meets the second of two such megablocks, after the
// drop has deleted the first one's row.
TEST_F(StoreRefusals, AShrinkTheStoreRefusesLeavesTheBytesPastItsEnd) {
  struct Case {
    const char* name;
    std::vector<uint64_t> mbs;  // megablocks written and queued
    uint64_t lockedFrom;        // rows of these megablocks and later are held
  } cases[] = {{"cut", {1}, 1}, {"second", {1, 2}, 2}};
  std::map<std::string, SparseFile> model;
  uint64_t seed = 1300;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SparseFile& m = model[k.name];
    // Held back so that the megablocks stay queued when the shrink comes.
    const uint64_t refused = server_->faults().Add(RefuseEveryContainer());
    Fd fd = Open(k.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    std::vector<std::pair<uint64_t, std::string>> written;
    for (uint64_t mb : k.mbs) {
      const std::string d = RandomBytes(65536, seed++);
      ASSERT_TRUE(WriteAt(fd.get(), mb * kMb + 1000, d));
      m.Write(mb * kMb + 1000, d);
      written.emplace_back(mb * kMb + 1000, d);
    }
    ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(Count("uploadcache", "inodeid=" + std::to_string(st.st_ino)), static_cast<int64_t>(k.mbs.size()))
        << "the megablocks past the new end are not queued";
    {
      auto c = db::testing::Connect(db_, dbName_);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      // Read committed: the rows before lockedFrom stay free.
      FirstCell(*c, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
      FirstCell(*c, "START TRANSACTION");
      EXPECT_EQ(FirstCell(*c, "SELECT COUNT(*) FROM uploadcache WHERE fsid=" + std::to_string(vol_.ID) +
                                  " AND inodeid=" + std::to_string(st.st_ino) +
                                  " AND mbseq>=" + std::to_string(k.lockedFrom) + " FOR UPDATE"),
                "1")
          << "the locked megablock is not queued";
      EXPECT_NE(ftruncate(fd.get(), 1000), 0) << "the store could not drop the queued megablocks";
      EXPECT_EQ(errno, EIO);
      mysql_query(*c, "ROLLBACK");
      mysql_close(*c);
    }
    EXPECT_EQ(Count("uploadcache", "inodeid=" + std::to_string(st.st_ino)), static_cast<int64_t>(k.mbs.size()))
        << "a queued megablock was dropped";
    ASSERT_TRUE(server_->faults().Remove(refused));
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), m.size());
    for (const auto& [at, d] : written)
      EXPECT_TRUE(Same(ReadFresh(k.name, at, d.size()), d, at)) << "after the refused shrink, at " << at;
    EXPECT_EQ(fd.Close(), 0) << strerror(errno);
  }
  ReadBackAfterRestarts(model);
}

// A shrink whose drop of the queued megablocks past the new end the store
// refuses once, with a lock-wait time-out or as a deadlock's victim, is
// tried again and succeeds: the bytes past the new end are gone (zeros once
// the file grows again), those before it read back, also after restarts.
TEST_F(StoreRefusals, AShrinkTheStoreRefusesOnceIsTriedAgain) {
  enum class Refusal { lockWait, deadlock };
  struct Case {
    const char* name;
    Refusal refusal;
  } cases[] = {{"timedout", Refusal::lockWait}, {"deadlocked", Refusal::deadlock}};
  using Conn = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
  auto opened = db::testing::Connect(db_, dbName_);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  const Conn watcher(*opened, &mysql_close);
  // Whether a connection other than holder's runs the drop's delete of an
  // upload-cache row (it only lasts while it waits for the held rows).
  auto dropping = [&](const std::string& holder) {
    return !FirstCell(watcher.get(), "SELECT ID FROM information_schema.PROCESSLIST WHERE ID != " + holder +
                                   " AND INFO LIKE 'delete from uploadcache where%' LIMIT 1")
                .empty();
  };
  std::map<std::string, SparseFile> model;
  uint64_t seed = 1400;
  constexpr uint64_t kNewSize = 5000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SparseFile& m = model[k.name];
    const uint64_t refused = server_->faults().Add(RefuseEveryContainer());
    Fd fd = Open(k.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    for (uint64_t at : {uint64_t{0}, kMb + 1000, 2 * kMb + 1000}) {
      const std::string d = RandomBytes(65536, seed++);
      ASSERT_TRUE(WriteAt(fd.get(), at, d));
      m.Write(at, d);
    }
    ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    const std::string rows = "fsid=" + std::to_string(vol_.ID) + " AND inodeid=" + std::to_string(st.st_ino);
    ASSERT_EQ(Count("uploadcache", rows), 3) << "the megablocks are not queued";

    auto h = db::testing::Connect(db_, dbName_);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    Conn holder(*h, &mysql_close);
    const std::string holderID = FirstCell(holder.get(), "SELECT CONNECTION_ID()");
    FirstCell(holder.get(), "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
    if (k.refusal == Refusal::deadlock) {
      // Heavier than the drop, so that the drop is the deadlock's victim.
      FirstCell(holder.get(), "CREATE TABLE IF NOT EXISTS ballast (n INT PRIMARY KEY) ENGINE=InnoDB");
      FirstCell(holder.get(), "SET SESSION max_recursive_iterations=10000");
      FirstCell(holder.get(), "START TRANSACTION");
      FirstCell(holder.get(), "INSERT INTO ballast WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 5000) "
                   "SELECT n FROM s");
      // The drop takes megablock 1 and waits here for megablock 2.
      EXPECT_EQ(FirstCell(holder.get(), "SELECT COUNT(*) FROM uploadcache WHERE " + rows + " AND mbseq=2 FOR UPDATE"), "1");
    } else {
      FirstCell(holder.get(), "START TRANSACTION");
      EXPECT_EQ(FirstCell(holder.get(), "SELECT COUNT(*) FROM uploadcache WHERE " + rows + " AND mbseq>=1 FOR UPDATE"), "2");
    }
    std::atomic<int> shrunk{-1};
    std::jthread shrink([&] { shrunk = ftruncate(fd.get(), kNewSize) == 0 ? 0 : errno; });
    // The drop's first try waits for the held rows.
    bool waited = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !waited && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
      waited = dropping(holderID);
    EXPECT_TRUE(waited) << "the drop never waited for the held rows";
    if (k.refusal == Refusal::deadlock) {
      // Megablock 1, which the drop holds: the cycle makes the lighter drop
      // the victim, and this gets the row.
      EXPECT_EQ(FirstCell(holder.get(), "SELECT COUNT(*) FROM uploadcache WHERE " + rows + " AND mbseq=1 FOR UPDATE"), "1")
          << "the drop was not the deadlock's victim";
    } else {
      // The try seen waiting ends before the rows are let go: held a
      // second past its lock wait. One of the tries left takes them.
      std::this_thread::sleep_for(std::chrono::seconds(lockWaitSecs_) + 1s);
    }
    EXPECT_EQ(shrunk.load(), -1) << "the shrink ended before the rows were let go";
    FirstCell(holder.get(), "ROLLBACK");
    holder.reset();
    shrink.join();
    EXPECT_EQ(shrunk.load(), 0) << "the shrink failed: " << strerror(shrunk.load());
    m.Resize(kNewSize);
    EXPECT_EQ(Count("uploadcache", rows + " AND mbseq>=1"), 0) << "a queued megablock past the end was kept";
    ASSERT_TRUE(server_->faults().Remove(refused));
    // Grown again: the dropped bytes are zeros.
    ASSERT_EQ(ftruncate(fd.get(), 3 * kMb), 0) << strerror(errno);
    m.Resize(3 * kMb);
    EXPECT_TRUE(Same(ReadFresh(k.name, 0, kNewSize), m.Read(0, kNewSize)));
    EXPECT_TRUE(Same(ReadFresh(k.name, kMb + 1000, 65536), std::string(65536, '\0'), kMb + 1000));
    EXPECT_EQ(fd.Close(), 0) << strerror(errno);
  }
  FirstCell(watcher.get(), "DROP TABLE IF EXISTS ballast");
  ReadBackAfterRestarts(model);
}

// The container pool is full (its tmpfs budget used up by containers the
// server refuses): a sync that needs a container fails with EIO once its
// tries are spent, what was acknowledged before still reads back, and once
// the server takes uploads the pool drains and a later sync stores the rest.
class FullPool : public StoreFaults {
 protected:
  FullPool() {
    cntrTmpfsBytes_ = 48 * kMiB;  // a budget of about 33 MiB
    cntrTuning_.noSpacePause = 200ms;
    cntrTuning_.acquireTries = 10;
  }
};

TEST_F(FullPool, ASyncWaitsOrFailsUntilThePoolDrains) {
  const uint64_t refused = server_->faults().Add(RefuseEveryContainer());
  std::map<std::string, SparseFile> model;
  {
    Fd fd = Open("first", O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    const std::string d = RandomBytes(12 * kMiB + 3, 1300);
    ASSERT_TRUE(WriteAt(fd.get(), 0, d));
    model["first"].Write(0, d);
    ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
    ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  }
  Fd fd = Open("second", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  const std::string d = RandomBytes(28 * kMiB + 9, 1301);
  ASSERT_TRUE(WriteAt(fd.get(), 0, d));
  model["second"].Write(0, d);
  EXPECT_NE(fsync(fd.get()), 0) << "the containers could not hold both files";
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(Matches("first", model["first"])) << "while the pool is full";
  {
    // A read stores the file's writes first: it cannot, and says so.
    Fd rd = Open("second", O_RDONLY);
    ASSERT_TRUE(rd.ok());
    std::string got(kMiB, '\0');
    const ssize_t n = pread(rd.get(), got.data(), got.size(), 0);
    if (n < 0) {
      EXPECT_EQ(errno, EIO);
    } else {
      got.resize(static_cast<size_t>(n));
      EXPECT_TRUE(Same(got, d.substr(0, kMiB))) << "read while the pool is full";
    }
  }

  ASSERT_TRUE(server_->faults().Remove(refused));
  RetryAger ager(*this);
  EXPECT_TRUE(Eventually([&] { return fsync(fd.get()) == 0; }, 180s)) << "no sync stored once the server took uploads";
  EXPECT_EQ(fd.Close(), 0) << strerror(errno);
  ReadBackAfterRestarts(model);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
