// Container uploads that the storage server keeps failing, on a real mount:
// what fsync and close acknowledged stays in its local containers however
// many tries fail, reads back from there, is reported while it waits, and
// reaches the server once it takes uploads again. The 30-s wait between
// tries is passed by moving the rows' retry dates back. Needs root.
#include <sys/xattr.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "api/verbs.h"
#include "mount-agent/jorv/fs_services.h"
#include "mount-agent/jorv/journal/journal.h"
#include "mount-agent/jorv/namespace/mb_list_install.h"
#include "mount-agent/jorv/ops/write_mount_test_fixture.h"
#include "platform/storage-server/fault_test_util.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::RandomBytes;
using testing::SparseFile;
namespace ss = ::jorv::platform::storageserver;

class UploadFaults : public testing::WriteMountTest {
 protected:
  UploadFaults() { cntrTuning_.monitorPeriod = 300ms; }

  // File name written with d and closed while the server refuses its
  // container: its one megablock stays queued. Its inode (null on a
  // failure, which is reported).
  std::shared_ptr<inodeInfo> QueuedFile(const std::string& name, const std::string& d) {
    Fd fd = Open(name, O_RDWR | O_CREAT);
    if (!fd.ok() || !WriteAt(fd.get(), 0, d) || fd.Close() != 0) {
      ADD_FAILURE() << "writing " << name << ": " << strerror(errno);
      return nullptr;
    }
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM uploadcache"), 1u);
    return InodeOf(name);
  }
  // The record of file name (null on a failure, which is reported).
  std::shared_ptr<inodeInfo> InodeOf(const std::string& name) {
    struct stat st {};
    if (stat(Path(name).c_str(), &st) != 0) {
      ADD_FAILURE() << "stat " << name << ": " << strerror(errno);
      return nullptr;
    }
    auto [info, err] = fs_->getInodeFromWorkerPool(fs_->recordContext(), st.st_ino, false);
    EXPECT_FALSE(err) << err.Message();
    return info;
  }
};

// The first call of a hook for one inode waits there until Release.
class HookParking {
 public:
  explicit HookParking(uint64_t ino) : ino_(ino) {}
  std::function<void(uint64_t)> Hook() {
    return [this](uint64_t ino) {
      if (ino != ino_ || calls_.fetch_add(1) != 0) return;
      std::unique_lock l(mu_);
      parked_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return go_; });
    };
  }
  bool Parked(std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return parked_; });
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      go_ = true;
    }
    cv_.notify_all();
  }

 private:
  const uint64_t ino_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool parked_ = false, go_ = false;
};

// Every container upload fails, as the server's refusal at the end of the
// exchange or as a connection broken in the middle of it: each failure is
// a try, the containers are kept past their third (no megablock of theirs
// is damaged) and reported as failing, the file reads back from them, and
// once the server takes uploads it is stored there.
TEST_F(UploadFaults, ContainersTheServerKeepsFailingAreKeptReportedAndStoredLater) {
  struct Case {
    const char* name;
    ss::Fault fault;
  } cases[] = {{"refused", RefuseEveryContainer()}, {"dropped mid-stream", ss::DropOn(api::VB_ExtData, 0)}};
  std::map<std::string, SparseFile> model;
  uint64_t seed = 900;
  RetryAger ager(*this);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t fault = server_->faults().Add(c.fault);
    Fd fd = Open(c.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    const std::string d = RandomBytes(6 * kMiB + 3, seed++);
    ASSERT_TRUE(WriteAt(fd.get(), 0, d));
    model[c.name].Write(0, d);
    ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
    ASSERT_EQ(fd.Close(), 0) << strerror(errno);

    // Well past the third failed try of every closed container.
    ASSERT_TRUE(Eventually(
        [&] {
          return CountOf("SELECT COUNT(*) FROM containers WHERE type=1 AND state=1") > 0 &&
                 CountOf("SELECT COUNT(*) FROM containers WHERE type=1 AND state!=2 AND retries<6") == 0;
        },
        90s))
        << "the failed uploads were not all counted as tries";
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM uploadcache WHERE damaged=1"), 0u) << "a container was swept";
    EXPECT_GT(CountOf("SELECT COUNT(*) FROM uploadcache"), 0u);
    for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " while its uploads fail";
    const JournalStats st = fs_->Journal->OverallStats();
    EXPECT_GT(st.Containers.Failing, 0) << st.ToJSON();
    EXPECT_EQ(st.Containers.Failing, st.Containers.Waiting) << st.ToJSON();
    EXPECT_GT(fs_->ns.GetUploadStatus().Cntrs.Failing, 0);

    ASSERT_TRUE(server_->faults().Remove(fault));
    DrainUploads(120s);
    EXPECT_EQ(CountOf("SELECT COUNT(*) FROM containers WHERE type=1 AND state=1"), 0u);
  }
  RemountRebuilt();
  for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " from the server";
}

// A stop while the server refuses every container cannot upload: it gives
// up (the agent exits 3) and says what is left; the data is not lost and
// goes up once the server takes it.
TEST_F(UploadFaults, AStopWhileContainersAreRefusedReportsThem) {
  const uint64_t fault = server_->faults().Add(RefuseEveryContainer());
  RetryAger ager(*this);
  SparseFile m;
  {
    Fd fd = Open("f", O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    const std::string d = RandomBytes(3 * kMiB + 77, 950);
    ASSERT_TRUE(WriteAt(fd.get(), 0, d));
    m.Write(0, d);
    ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  }
  ASSERT_TRUE(Eventually(
      [&] { return CountOf("SELECT COUNT(*) FROM containers WHERE type=1 AND state=1 AND retries>=4") > 0; }, 60s));
  EXPECT_FALSE(DrainForStop(*fs_, 3s)) << "the stop found nothing left to upload";
  const std::string log = logs::testing::ReadFile(log_);
  const size_t at = log.find("\"containers failing\": ");
  ASSERT_NE(at, std::string::npos) << "the stop's give-up does not name the failing containers";
  EXPECT_GT(std::atoll(log.c_str() + at + std::strlen("\"containers failing\": ")), 0);
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM uploadcache WHERE damaged=1"), 0u);
  ASSERT_TRUE(server_->faults().Remove(fault));
  RemountRebuilt();
  EXPECT_TRUE(Matches("f", m)) << "from the server";
}

// Readers that keep a queued megablock's lock shared between them, one
// fill overlapping the next, do not keep its upload out: the batch gets
// its turn while they read, and what they read stays right.
TEST_F(UploadFaults, BusyReadersLetTheUploadGoFirst) {
  // Held back until the readers run.
  const uint64_t fault = server_->faults().Add(RefuseEveryContainer());
  RetryAger ager(*this);
  constexpr uint64_t kSize = 64 * kMiB, kRead = 4 * kMiB;
  const std::string d = RandomBytes(kSize, 990);
  SparseFile m;
  m.Write(0, d);
  {
    Fd fd = Open("busy", O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(WriteAt(fd.get(), 0, d));
    ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  }
  ASSERT_TRUE(Eventually([&] { return CountOf("SELECT COUNT(*) FROM containers WHERE retries>0") > 0; }, 60s));
  std::atomic<uint64_t> reads{0}, wrong{0};
  // Stopped and joined on every way out, a failed assertion's too.
  std::vector<std::jthread> readers;
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&, r](std::stop_token stop) {
      Fd fd = Open("busy", O_RDONLY);
      if (!fd.ok()) return;
      std::mt19937_64 g(static_cast<uint64_t>(r));
      while (!stop.stop_requested()) {
        const uint64_t off = (g() % (kSize / kRead)) * kRead;
        if (ReadAt(fd.get(), off, kRead) != d.substr(off, kRead)) ++wrong;
        ++reads;
      }
    });
  // The readers under way (slow under ThreadSanitizer on a loaded machine).
  ASSERT_TRUE(Eventually([&] { return reads.load() > 40; }, 300s)) << reads.load() << " reads";
  ASSERT_TRUE(server_->faults().Remove(fault));
  const bool drained = Eventually([&] { return Drained(); }, 60s);
  readers.clear();
  EXPECT_TRUE(drained) << "the readers kept the upload out; " << reads.load() << " reads";
  EXPECT_EQ(wrong.load(), 0u);
  RemountRebuilt();
  EXPECT_TRUE(Matches("busy", m)) << "from the server";
}

// A queued megablock whose upload ends while its file's megablock list is
// read from the server is in that list: left out, a write's page fill and
// the next queueing of the megablock took zeros for its stored bytes.
TEST_F(UploadFaults, AnUploadEndingWhileTheListIsReadLeavesNoMegablockOut) {
  RetryAger ager(*this);
  const uint64_t refuse = server_->faults().Add(RefuseEveryContainer());
  SparseFile m;
  const std::string d = RandomBytes(300000, 930);
  const std::shared_ptr<inodeInfo> info = QueuedFile("f", d);
  ASSERT_TRUE(info);
  m.Write(0, d);

  // The list read waits between the server's answer and the queue's check
  // while the upload ends.
  HookParking parking(info->ID);
  fs_->ns.mbListQueriedHook = parking.Hook();
  std::pair<std::shared_ptr<api::MbList>, Error> got;
  std::jthread reader([&] {
    got = fs_->ns.queryMbForObjWithLock(fs_->recordContext(), nullptr, info->Filespace.ID, info->Filespace.SnapID,
                                        info->ID, info->ObjID, true);
  });
  const bool waited = parking.Parked(60s);
  if (waited) {
    server_->faults().Remove(refuse);
    DrainUploads();
  }
  parking.Release();
  reader.join();
  fs_->ns.mbListQueriedHook = nullptr;
  ASSERT_TRUE(waited) << "the list read did not reach the hook";
  ASSERT_FALSE(got.second) << got.second.Message();
  ASSERT_TRUE(got.first);
  const std::optional<uint64_t> id = got.first->Get(0);
  ASSERT_TRUE(id.has_value()) << "the uploaded megablock is missing from the list";
  EXPECT_NE(*id, 0u) << "the uploaded megablock is listed as queued";

  // A writer of the file keeps what the upload stored, before and after a
  // remount over fresh tables.
  Fd fd = Open("f", O_RDWR);
  const std::string w = RandomBytes(1000, 931);
  ASSERT_TRUE(WriteAt(fd.get(), 100000, w));
  m.Write(100000, w);
  EXPECT_TRUE(Same(ReadAt(fd.get(), 0, 300000), m.Read(0, 300000)));
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  EXPECT_TRUE(Matches("f", m));
  RemountRebuilt();
  EXPECT_TRUE(Matches("f", m));
}

// A queued megablock whose upload ends while a writer's first write reads
// the list of the file's new object is in the list the inode keeps: left
// out, the write-back of a write that needs no fill took zeros for the
// megablock's stored bytes.
TEST_F(UploadFaults, AnUploadEndingWhileAWriterLoadsTheListLeavesNoMegablockOut) {
  RetryAger ager(*this);
  const uint64_t refuse = server_->faults().Add(RefuseEveryContainer());
  SparseFile m;
  const std::string d = RandomBytes(3 * kMiB + 77, 940);
  const std::shared_ptr<inodeInfo> info = QueuedFile("f", d);
  ASSERT_TRUE(info);
  m.Write(0, d);
  const uint64_t page = static_cast<uint64_t>(info->PageSize);
  ASSERT_LT(2 * page, d.size());
  // As an inode loaded again over the kept queue has it: no list yet.
  std::atomic_store(&info->MbList, std::shared_ptr<api::MbList>());

  // The writer's list load waits between the queue's check and the store
  // into the inode while the upload ends.
  HookParking parking(info->ID);
  fs_->writeBack.newMbListHook = parking.Hook();
  Fd fd = Open("f", O_RDWR);
  ASSERT_TRUE(fd.ok());
  // A whole page: nothing of the stored copy is read for it.
  const std::string w = RandomBytes(page, 941);
  std::atomic<bool> wrote{false};
  std::jthread writer([&] { wrote = WriteAt(fd.get(), page, w); });
  const bool waited = parking.Parked(60s);
  if (waited) {
    server_->faults().Remove(refuse);
    DrainUploads(120s);
  }
  parking.Release();
  writer.join();
  fs_->writeBack.newMbListHook = nullptr;
  ASSERT_TRUE(waited) << "the write did not reach the hook";
  ASSERT_TRUE(wrote);
  m.Write(page, w);
  const std::shared_ptr<api::MbList> list = std::atomic_load(&info->MbList);
  ASSERT_TRUE(list);
  const std::optional<uint64_t> id = list->Get(0);
  ASSERT_TRUE(id.has_value()) << "the uploaded megablock is missing from the list";
  EXPECT_NE(*id, 0u) << "the uploaded megablock is listed as queued";

  // Written back, the megablock keeps what the upload stored, through the
  // writer and after a remount over fresh tables.
  ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
  EXPECT_TRUE(Same(ReadAt(fd.get(), 0, d.size()), m.Read(0, d.size())));
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  EXPECT_TRUE(Matches("f", m));
  RemountRebuilt();
  EXPECT_TRUE(Matches("f", m));
}

// The extended attribute name's value on path; "" when there is none.
std::string AttrOf(const std::string& path, const char* name) {
  std::string v(64, '\0');
  const ssize_t n = getxattr(path.c_str(), name, v.data(), v.size());
  return n < 0 ? "" : v.substr(0, static_cast<size_t>(n));
}

// A list read afresh while a queued megablock's upload ends holds the
// megablock as queued. Stored over the list the upload set the megablock's
// id on, by a read's page fill, an attribute load or store, or the upload
// of the attribute megablock, it left a writer that took its old list
// while the megablock was queued without the stored bytes: its write-back
// kept only what it wrote, zeros elsewhere.
TEST_F(UploadFaults, AnUploadEndingWhileAFreshListIsStoredLeavesNoMegablockOut) {
  fs_->enableXattr = true;
  RetryAger ager(*this);
  struct Case {
    const char* name;
    bool secondMegablock;  // a stored megablock 1 that the racer reads
    bool attrBefore;       // an attribute stored with the file
    bool listDropped;      // no list on the inode when the racer starts
    std::function<bool(UploadFaults&, const std::string&, const SparseFile&)> racer;
  } cases[] = {
      {"fill", true, false, true,
       [](UploadFaults& t, const std::string& name, const SparseFile& m) {
         return Same(t.ReadFresh(name, kMb, 4096), m.Read(kMb, 4096), kMb);
       }},
      {"attrload", false, true, true,
       [](UploadFaults& t, const std::string& name, const SparseFile&) { return AttrOf(t.Path(name), "user.k") == "v"; }},
      {"attrstore", false, false, false,
       [](UploadFaults& t, const std::string& name, const SparseFile&) {
         return setxattr(t.Path(name).c_str(), "user.k", "w", 1, 0) == 0;
       }},
  };
  std::map<std::string, SparseFile> model;
  uint64_t seed = 960;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseFile& m = model[c.name];
    std::shared_ptr<inodeInfo> info;
    {
      Fd fd = Open(c.name, O_RDWR | O_CREAT);
      ASSERT_TRUE(fd.ok());
      const std::string d = RandomBytes(3 * kMiB + 77, seed++);
      ASSERT_TRUE(WriteAt(fd.get(), 0, d));
      m.Write(0, d);
      if (c.secondMegablock) {
        const std::string d1 = RandomBytes(4096, seed++);
        ASSERT_TRUE(WriteAt(fd.get(), kMb, d1));
        m.Write(kMb, d1);
      }
      if (c.attrBefore) {
        ASSERT_EQ(fsetxattr(fd.get(), "user.k", "v", 1, 0), 0) << strerror(errno);
      }
      ASSERT_EQ(fd.Close(), 0) << strerror(errno);
    }
    DrainUploads(120s);
    // Megablock 0 rewritten and queued while the server refuses it.
    const uint64_t refuse = server_->faults().Add(RefuseEveryContainer());
    {
      const std::string r = RandomBytes(1000, seed++);
      m.Write(100000, r);
      Fd fd = Open(c.name, O_RDWR);
      ASSERT_TRUE(fd.ok());
      ASSERT_TRUE(WriteAt(fd.get(), 100000, r));
      ASSERT_EQ(fd.Close(), 0) << strerror(errno);
    }
    ASSERT_EQ(CountOf("SELECT COUNT(*) FROM uploadcache"), 1u);
    info = InodeOf(c.name);
    ASSERT_TRUE(info);
    // The writer takes the old list while the megablock is queued; a whole
    // page needs nothing of the stored copy.
    const uint64_t page = static_cast<uint64_t>(info->PageSize);
    Fd writer = Open(c.name, O_RDWR);
    ASSERT_TRUE(writer.ok());
    const std::string w = RandomBytes(page, seed++);
    ASSERT_TRUE(WriteAt(writer.get(), page, w));
    m.Write(page, w);
    const uint64_t end0 = 3 * kMiB + 77;
    auto writtenBack = [&] {
      EXPECT_EQ(fsync(writer.get()), 0) << strerror(errno);
      EXPECT_TRUE(Same(ReadAt(writer.get(), 0, end0), m.Read(0, end0))) << "through the writer";
    };
    if (c.listDropped) std::atomic_store(&info->MbList, std::shared_ptr<api::MbList>());
    if (c.attrBefore) {
      std::unique_lock<std::shared_mutex> l(info->extAttrMutex);
      info->ExtAttrMap.reset();
    }

    // The racer's fresh list waits before it is stored while the upload
    // ends.
    HookParking parking(info->ID);
    testing::SetMbListInstallHook(parking.Hook());
    std::atomic<bool> raced{false};
    std::jthread racer([&] { raced = c.racer(*this, c.name, m); });
    const bool waited = parking.Parked(60s);
    if (waited) {
      server_->faults().Remove(refuse);
      DrainUploads(120s);
    }
    parking.Release();
    racer.join();
    testing::SetMbListInstallHook(nullptr);
    server_->faults().Remove(refuse);
    ASSERT_TRUE(waited) << "the racer did not reach the install";
    EXPECT_TRUE(raced);
    const std::shared_ptr<api::MbList> list = std::atomic_load(&info->MbList);
    ASSERT_TRUE(list);
    EXPECT_NE(list->Get(0).value_or(0), 0u) << "the uploaded megablock is listed as queued";

    writtenBack();
    ASSERT_EQ(writer.Close(), 0) << strerror(errno);
    EXPECT_TRUE(Matches(c.name, m));
  }
  RemountRebuilt();
  for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " from the server";
}

// A list read while a stored megablock is not queued names its server copy.
// Stored after a write-back queued the megablock again, by a page fill or
// an attribute load that read it first, it made the queued megablock look
// stored: a fill read its old bytes from the server, and the next
// write-back of the megablock took the old copy for what it did not write.
TEST_F(UploadFaults, AMegablockQueuedWhileAFreshListIsStoredStaysQueued) {
  fs_->enableXattr = true;
  RetryAger ager(*this);
  struct Case {
    const char* name;
    std::function<bool(UploadFaults&, const std::string&, const SparseFile&)> racer;
  } cases[] = {
      {"fill",
       [](UploadFaults& t, const std::string& name, const SparseFile& m) {
         return Same(t.ReadFresh(name, kMb, 4096), m.Read(kMb, 4096), kMb);
       }},
      {"attrload",
       [](UploadFaults& t, const std::string& name, const SparseFile&) { return AttrOf(t.Path(name), "user.k") == "v"; }},
  };
  std::map<std::string, SparseFile> model;
  uint64_t seed = 980;
  const uint64_t end0 = 3 * kMiB + 77;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseFile& m = model[c.name];
    {
      // Megablock 0, a stored megablock 1 the fill reads, an attribute.
      Fd fd = Open(c.name, O_RDWR | O_CREAT);
      ASSERT_TRUE(fd.ok());
      const std::string d = RandomBytes(end0, seed++);
      ASSERT_TRUE(WriteAt(fd.get(), 0, d));
      m.Write(0, d);
      const std::string d1 = RandomBytes(4096, seed++);
      ASSERT_TRUE(WriteAt(fd.get(), kMb, d1));
      m.Write(kMb, d1);
      ASSERT_EQ(fsetxattr(fd.get(), "user.k", "v", 1, 0), 0) << strerror(errno);
      ASSERT_EQ(fd.Close(), 0) << strerror(errno);
    }
    DrainUploads(120s);
    // What the writer queues stays queued while the server refuses it.
    const uint64_t refuse = server_->faults().Add(RefuseEveryContainer());
    Fd writer = Open(c.name, O_RDWR);
    ASSERT_TRUE(writer.ok());
    const std::string r = RandomBytes(1000, seed++);
    ASSERT_TRUE(WriteAt(writer.get(), 100000, r));
    m.Write(100000, r);
    const std::shared_ptr<inodeInfo> info = InodeOf(c.name);
    ASSERT_TRUE(info);
    // As an inode loaded again has it: no list, no attributes yet.
    std::atomic_store(&info->MbList, std::shared_ptr<api::MbList>());
    {
      std::unique_lock<std::shared_mutex> l(info->extAttrMutex);
      info->ExtAttrMap.reset();
    }

    // The racer reads the list while the megablock is not queued and waits
    // before storing it while the writer's write-back queues the megablock.
    HookParking parking(info->ID);
    testing::SetMbListInstallHook(parking.Hook());
    std::atomic<bool> raced{false};
    std::jthread racer([&] { raced = c.racer(*this, c.name, m); });
    const bool racerParked = parking.Parked(60s);
    std::atomic<int> synced{-1};
    std::jthread syncing;
    bool queued = false;
    if (racerParked) {
      syncing = std::jthread([&] { synced = fsync(writer.get()) == 0 ? 0 : errno; });
      queued = Eventually([&] { return CountOf("SELECT COUNT(*) FROM uploadcache") > 0; }, 60s);
    }
    parking.Release();
    racer.join();
    if (syncing.joinable()) syncing.join();
    testing::SetMbListInstallHook(nullptr);
    ASSERT_TRUE(racerParked) << "the racer did not read the list";
    ASSERT_TRUE(queued) << "the write-back queued nothing";
    EXPECT_EQ(synced, 0) << strerror(synced);
    EXPECT_TRUE(raced);
    ASSERT_EQ(CountOf("SELECT COUNT(*) FROM uploadcache"), 1u);
    const std::shared_ptr<api::MbList> list = std::atomic_load(&info->MbList);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Get(0), std::optional<uint64_t>(0)) << "the queued megablock is listed as stored";

    // The queued bytes, through the writer and a fresh reader; then a
    // second write-back of the megablock keeps them.
    EXPECT_TRUE(Same(ReadAt(writer.get(), 0, end0), m.Read(0, end0))) << "through the writer";
    ASSERT_EQ(writer.Close(), 0) << strerror(errno);
    EXPECT_TRUE(Matches(c.name, m));
    {
      const uint64_t page = static_cast<uint64_t>(info->PageSize);
      Fd fd = Open(c.name, O_RDWR);
      ASSERT_TRUE(fd.ok());
      // A whole page: nothing of the stored copy is read for it.
      const std::string w = RandomBytes(page, seed++);
      ASSERT_TRUE(WriteAt(fd.get(), 2 * page, w));
      m.Write(2 * page, w);
      ASSERT_EQ(fd.Close(), 0) << strerror(errno);
    }
    server_->faults().Remove(refuse);
    DrainUploads(120s);
    EXPECT_TRUE(Matches(c.name, m)) << "after the second write-back";
  }
  RemountRebuilt();
  for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " from the server";
}

// An attribute store reads the file's list after its object's update and
// stores it later. The megablock flush job runs without the kernel's inode
// lock, so it can queue a written megablock in between: stored over the
// queueing, that list named the megablock's old server copy, and reads took
// its old bytes for the page the writer wrote (and a megablock written
// anew, with no server copy yet, read as zeros).
TEST_F(UploadFaults, AMegablockQueuedWhileAnAttributeStoreRunsStaysQueued) {
  fs_->enableXattr = true;
  RetryAger ager(*this);
  struct Case {
    const char* name;
    bool stored;  // megablock 0 on the server before the writer's page
  } cases[] = {{"rewritten", true}, {"new", false}};
  std::map<std::string, SparseFile> model;
  uint64_t seed = 980;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseFile& m = model[c.name];
    const uint64_t end = 3 * kMiB + 77;
    {
      Fd fd = Open(c.name, O_RDWR | O_CREAT);
      ASSERT_TRUE(fd.ok());
      if (c.stored) {
        const std::string d = RandomBytes(end, seed++);
        ASSERT_TRUE(WriteAt(fd.get(), 0, d));
        m.Write(0, d);
      }
      ASSERT_EQ(fd.Close(), 0) << strerror(errno);
    }
    if (c.stored) DrainUploads(120s);
    const std::shared_ptr<inodeInfo> info = InodeOf(c.name);
    ASSERT_TRUE(info);
    const uint64_t page = static_cast<uint64_t>(info->PageSize);
    // A whole page over the second: nothing of a stored copy is read for it.
    Fd writer = Open(c.name, O_RDWR);
    ASSERT_TRUE(writer.ok());
    const std::string w = RandomBytes(page, seed++);
    ASSERT_TRUE(WriteAt(writer.get(), page, w)) << strerror(errno);
    m.Write(page, w);
    const uint64_t size = std::max<uint64_t>(c.stored ? end : 0, 2 * page);
    // Queued, the megablock stays so until the server takes containers.
    const uint64_t refuse = server_->faults().Add(RefuseEveryContainer());

    HookParking parking(info->ID);
    testing::SetMbListInstallHook(parking.Hook());
    std::atomic<bool> stored{false};
    std::jthread racer([&] { stored = setxattr(Path(c.name).c_str(), "user.k", "v", 1, 0) == 0; });
    const bool waited = parking.Parked(60s);
    bool queued = false;
    if (waited) {
      // The flush job's write-back of megablock 0, as it runs for idle
      // megablocks beside whatever the kernel holds the inode for (idle at
      // once rather than after its delay).
      for (const std::shared_ptr<Handle>& h : fs_->handleTable.openHandlesOf(info->ID)) {
        h->MbFlushSkipAccessDelay.store(std::chrono::nanoseconds{0});
        const Error e = fs_->writeBack.uploadFileHandle(fs_->recordContext(), h, false, 0, 0, false);
        EXPECT_FALSE(e) << e.Message();
      }
      queued = Eventually([&] { return CountOf("SELECT COUNT(*) FROM uploadcache") == 1; }, 60s);
    }
    parking.Release();
    racer.join();
    testing::SetMbListInstallHook(nullptr);
    ASSERT_TRUE(waited) << "the attribute store did not reach the install";
    EXPECT_TRUE(stored) << strerror(errno);
    ASSERT_TRUE(queued) << "the flush job queued nothing";
    const std::shared_ptr<api::MbList> list = std::atomic_load(&info->MbList);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Get(0), std::optional<uint64_t>(0)) << "the queued megablock is listed as stored";
    EXPECT_TRUE(Same(ReadFresh(c.name, 0, size), m.Read(0, size))) << "while queued";

    server_->faults().Remove(refuse);
    DrainUploads(120s);
    EXPECT_TRUE(Same(ReadAt(writer.get(), 0, size), m.Read(0, size))) << "through the writer";
    ASSERT_EQ(writer.Close(), 0) << strerror(errno);
    EXPECT_TRUE(Matches(c.name, m));
    EXPECT_EQ(AttrOf(Path(c.name), "user.k"), "v");
  }
  RemountRebuilt();
  for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " from the server";
}

}  // namespace
}  // namespace jorv::mountagent::jorv
