// Writes, syncs, flushes and closes through a real mount of the whole file
// system (chunk store, journal and uploads over kuvo-standin and MariaDB),
// checked against a model of each file: every read through a fresh or an
// open descriptor with the kernel's page cache dropped, and every file
// again after an unmount, a rebuild over fresh tables and a mount. Needs
// root.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "mount-agent/jorv/ops/write_model_test_util.h"
#include "mount-agent/jorv/pages/page_pool.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::ModelRun;
using testing::RandomBytes;
using testing::SparseFile;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kMbBytes = testing::WriteMountTest::kMb;

class WriteMount : public testing::WriteMountTest {
 protected:
  // Runs the model over three files for each seed, then checks every file
  // again after a remount. JORV_MODEL_SEEDS ("1,2,3") names other seeds to
  // run in place of the test's own.
  void RunModel(std::vector<uint64_t> seeds, bool sizeChanges);
  void TimesMoveWithChanges();
};

TEST_F(WriteMount, WrittenFilesReadBackBeforeAndAfterClose) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> writes;  // offset, length
  };
  const Case cases[] = {
      {"small", {{0, 5}}},
      {"pages", {{0, 3 * kMiB + 17}}},
      // Past the first megablock, the gap before it a hole.
      {"sparse", {{kMbBytes + 4096, 70000}}},
      // Across the first and the second megablock boundary.
      {"across", {{kMbBytes - 5000, 10000}, {2 * kMbBytes - 3, 7}}},
      // Past 256 MiB, with bytes at the start.
      {"far", {{0, 100}, {2 * kMbBytes + 5 * kMiB + 1, 300000}}},
      // More than 8 MiB unfed at once: fingerprinted while written.
      {"stream", {{0, 9 * kMiB}, {9 * kMiB, 2 * kMiB + 1}}},
  };
  std::map<std::string, SparseFile> model;
  uint64_t seed = 1;
  for (const Case& c : cases) {
    Fd fd = Open(c.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    for (auto [off, len] : c.writes) {
      const std::string d = RandomBytes(len, seed++);
      ASSERT_TRUE(WriteAt(fd.get(), off, d));
      model[c.name].Write(off, d);
    }
    EXPECT_TRUE(Matches(c.name, model[c.name])) << c.name << " before close";
    ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
    ASSERT_EQ(fd.Close(), 0) << strerror(errno);
    EXPECT_TRUE(Matches(c.name, model[c.name])) << c.name;
  }
  RemountRebuilt();
  for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " after the remount";
}

// A file written front to back past the first megablock, far more than the
// page pool holds: its pages are taken again and again, ranges start
// fingerprinting on the way (64 MiB is a point where one may start), and
// the first megablock closes at 128 MiB. Read back whole through a fresh
// descriptor while the writer is open, after the close and after a remount.
TEST_F(WriteMount, SequentialWritePastTheFirstMegablockReadsBack) {
  constexpr uint64_t kSize = 131 * kMiB;
  const std::string data = RandomBytes(kSize, 500);
  SparseFile m;
  m.Write(0, data);
  Fd fd = Open("seq", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  for (uint64_t off = 0; off < kSize; off += kMiB) ASSERT_TRUE(WriteAt(fd.get(), off, data.substr(off, kMiB)));
  auto readAll = [&](const char* when) {
    SCOPED_TRACE(when);
    Fd r = Open("seq", O_RDONLY);
    ASSERT_TRUE(r.ok());
    for (uint64_t off = 0; off < kSize; off += 8 * kMiB) {
      const uint64_t len = std::min<uint64_t>(8 * kMiB, kSize - off);
      if (!Same(ReadAt(r.get(), off, len), m.Read(off, len), off)) return;
    }
    EXPECT_EQ(ReadAt(r.get(), kSize, 4096), "");
  };
  readAll("writer open");
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  readAll("closed");
  RemountRebuilt();
  readAll("after the remount");
}

// Descriptors writing into one page in turn, each read back through every
// descriptor and a fresh one: a handle made before another grew the file
// reads that one's bytes back before writing next to them, and a handle's
// copy of a page goes when another handle writes into it.
TEST_F(WriteMount, DescriptorsWritingOnePageInTurnSeeEachOther) {
  SparseFile m;
  Fd fds[3] = {Open("turns", O_RDWR | O_CREAT), Open("turns", O_RDWR), Open("turns", O_RDWR)};
  for (const Fd& fd : fds) ASSERT_TRUE(fd.ok());
  struct Step {
    int fd;
    uint64_t off;
    size_t len;
  };
  const Step steps[] = {
      {0, 0, 200000},      // the file grows through the first descriptor
      {1, 43462, 802},     // the second, made while it was empty, writes inside
      {0, 68, 62830},      // the first rewrites over the second's bytes
      {2, 70000, 10},      // the third writes after all of them
      {1, 100, 10},        // the second again, its page changed by the others
  };
  uint64_t seed = 400;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "fd " << s.fd << " at " << s.off);
    const std::string d = RandomBytes(s.len, seed++);
    ASSERT_TRUE(WriteAt(fds[s.fd].get(), s.off, d));
    m.Write(s.off, d);
    for (const Fd& fd : fds) EXPECT_TRUE(Same(ReadAt(fd.get(), 0, 300000), m.Read(0, 300000)));
    EXPECT_TRUE(Same(ReadFresh("turns", 0, 300000), m.Read(0, 300000)));
  }
  for (Fd& fd : fds) ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  EXPECT_TRUE(Matches("turns", m));
  RemountRebuilt();
  EXPECT_TRUE(Matches("turns", m)) << "after the remount";
}

// Rewrites of bytes no fingerprinter has reached yet join their range;
// rewrites of bytes fed already, or queued, replace the stored chunks.
TEST_F(WriteMount, RewritesOfUnfedAndFedRangesReadBack) {
  SparseFile m;
  Fd fd = Open("re", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  auto write = [&](uint64_t off, size_t len, uint64_t seed) {
    const std::string d = RandomBytes(len, seed);
    ASSERT_TRUE(WriteAt(fd.get(), off, d));
    m.Write(off, d);
  };
  struct Step {
    const char* what;
    uint64_t off;
    size_t len;
    bool fsyncAfter;
  };
  const Step steps[] = {
      {"1 MiB, unfed", 0, kMiB, false},
      {"inside the unfed bytes", 1000, 5000, false},
      {"overlapping the unfed end", kMiB - 100, 300, false},
      // 10 MiB unfed: the range is fingerprinted from here on.
      {"append past 8 MiB unfed", kMiB + 200, 10 * kMiB, false},
      {"inside the fed bytes", 4096, 20000, false},
      {"across fed and unfed bytes", 10 * kMiB, 2 * kMiB, false},
      {"queued by the fsync", 0, 100, true},
      {"inside the queued megablock", 3 * kMiB + 7, 123456, true},
      {"into a second megablock, then back", kMbBytes + 10, 1000, false},
      {"the first megablock again", 5 * kMiB, 4096, true},
  };
  uint64_t seed = 100;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    write(s.off, s.len, seed++);
    if (HasFatalFailure()) return;
    if (s.fsyncAfter) {
      ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
    }
    const uint64_t from = s.off > 5000 ? s.off - 5000 : 0;
    EXPECT_TRUE(Same(ReadAt(fd.get(), from, s.len + 10000), m.Read(from, s.len + 10000), from));
    EXPECT_TRUE(Same(ReadFresh("re", 0, 16 * kMiB), m.Read(0, 16 * kMiB)));
  }
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  EXPECT_TRUE(Matches("re", m));
  RemountRebuilt();
  EXPECT_TRUE(Matches("re", m)) << "after the remount";
}

// Writes of parts of a page, read back before the handle closes through the
// writing descriptor and through others; the reads through the others make
// the writer's handle queue its megablock again and again while the upload
// monitor sends the versions before.
TEST_F(WriteMount, PartialPageWritesReadBeforeClose) {
  SparseFile m;
  Fd w = Open("part", O_RDWR | O_CREAT);
  Fd other = Open("part", O_RDWR);
  ASSERT_TRUE(w.ok() && other.ok());
  struct Step {
    uint64_t off;
    size_t len;
  };
  const Step steps[] = {
      {0, 1},                    // one byte
      {4095, 2},                 // across a data page
      {kMiB - 50, 100},          // across a base page
      {3 * kMiB + 333, 4000},    // a page no write touched before, after a hole
      {10, 20},                  // inside the first write's page
      {kMiB + 1, 1},             // beyond the first bytes of the second page
      {kMbBytes - 1, 2},         // across the megablock boundary
  };
  uint64_t seed = 200;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.off);
    const std::string d = RandomBytes(s.len, seed++);
    ASSERT_TRUE(WriteAt(w.get(), s.off, d));
    m.Write(s.off, d);
    const uint64_t from = s.off > 4096 ? s.off - 4096 : 0;
    EXPECT_TRUE(Same(ReadAt(w.get(), from, s.len + 8192), m.Read(from, s.len + 8192), from));
    EXPECT_TRUE(Same(ReadAt(other.get(), from, s.len + 8192), m.Read(from, s.len + 8192), from));
    EXPECT_TRUE(Same(ReadFresh("part", from, s.len + 8192), m.Read(from, s.len + 8192), from));
  }
  ASSERT_EQ(other.Close(), 0);
  ASSERT_EQ(w.Close(), 0);
  EXPECT_TRUE(Matches("part", m));
  RemountRebuilt();
  EXPECT_TRUE(Matches("part", m)) << "after the remount";
}

// Threads sharing a descriptor write the pieces of one region at once, the
// pieces of each page from several threads; and a write into a new page past
// its start leaves zeros before it, though the pool's memory was used
// before (a file larger than the page pool went through it first).
TEST_F(WriteMount, ConcurrentWritesOfOneDescriptorAndGapsBeforeAWrite) {
  std::map<std::string, SparseFile> model;
  {
    Fd big = Open("big", O_RDWR | O_CREAT);
    ASSERT_TRUE(big.ok());
    for (uint64_t off = 0; off < 64 * kMiB; off += 4 * kMiB) {
      const std::string d = RandomBytes(4 * kMiB, off + 1);
      ASSERT_TRUE(WriteAt(big.get(), off, d));
      model["big"].Write(off, d);
    }
    ASSERT_EQ(fsync(big.get()), 0) << strerror(errno);
    ASSERT_EQ(big.Close(), 0);
  }
  {
    Fd gaps = Open("gaps", O_RDWR | O_CREAT);
    ASSERT_TRUE(gaps.ok());
    for (auto [off, len] : {std::pair<uint64_t, size_t>{100, 10}, {2 * kMiB + 300, 5000}, {2 * kMiB + 9000, 7}}) {
      const std::string d = RandomBytes(len, off + 7);
      ASSERT_TRUE(WriteAt(gaps.get(), off, d));
      model["gaps"].Write(off, d);
    }
    EXPECT_TRUE(Matches("gaps", model["gaps"])) << "before close";
    ASSERT_EQ(gaps.Close(), 0);
  }
  {
    constexpr uint64_t kRegion = 24 * kMiB, kPiece = 64 << 10;
    constexpr int kThreads = 8;
    Fd shared = Open("shared", O_RDWR | O_CREAT);
    ASSERT_TRUE(shared.ok());
    const std::string data = RandomBytes(kRegion, 99);
    model["shared"].Write(0, data);
    // Piece i goes to thread i % kThreads, each thread in its own order.
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::vector<uint64_t> mine;
        for (uint64_t i = static_cast<uint64_t>(t); i * kPiece < kRegion; i += kThreads) mine.push_back(i);
        std::shuffle(mine.begin(), mine.end(), std::mt19937_64(static_cast<uint64_t>(t)));
        for (uint64_t i : mine)
          if (pwrite(shared.get(), data.data() + i * kPiece, kPiece, static_cast<off_t>(i * kPiece)) !=
              static_cast<ssize_t>(kPiece))
            failed.fetch_add(1);
      });
    for (auto& th : threads) th.join();
    ASSERT_EQ(failed.load(), 0) << strerror(errno);
    EXPECT_TRUE(Matches("shared", model["shared"])) << "before close";
    ASSERT_EQ(fsync(shared.get()), 0) << strerror(errno);
    ASSERT_EQ(shared.Close(), 0);
  }
  for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name;
  RemountRebuilt();
  for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " after the remount";
}

// An unlinked file stays writable and readable through its open descriptor;
// once it closes nothing of it is left, and its name is free for a new file.
TEST_F(WriteMount, WritesAfterUnlinkKeepGoingThroughTheOpenDescriptor) {
  SparseFile m;
  Fd fd = Open("gone", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  uint64_t seed = 300;
  auto write = [&](uint64_t off, size_t len) {
    const std::string d = RandomBytes(len, seed++);
    ASSERT_TRUE(WriteAt(fd.get(), off, d));
    m.Write(off, d);
  };
  write(0, 2 * kMiB);
  ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
  write(2 * kMiB, 1000);
  ASSERT_EQ(unlink(Path("gone").c_str()), 0) << strerror(errno);
  struct stat st {};
  EXPECT_NE(stat(Path("gone").c_str(), &st), 0);
  write(100, 5000);
  write(kMbBytes + 3, 4096);
  EXPECT_TRUE(Same(ReadAt(fd.get(), 0, 3 * kMiB), m.Read(0, 3 * kMiB)));
  EXPECT_TRUE(Same(ReadAt(fd.get(), kMbBytes, kMiB), m.Read(kMbBytes, kMiB)));
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), m.size());
  EXPECT_EQ(fsync(fd.get()), 0) << strerror(errno);
  write(50, 10);
  EXPECT_TRUE(Same(ReadAt(fd.get(), 0, 4096), m.Read(0, 4096)));
  EXPECT_EQ(fd.Close(), 0) << strerror(errno);

  // A new file of the same name starts empty.
  Fd again = Open("gone", O_RDWR | O_CREAT);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(fstat(again.get(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_TRUE(WriteAt(again.get(), 0, "new"));
  ASSERT_EQ(again.Close(), 0);
  RemountRebuilt();
  SparseFile fresh;
  fresh.Write(0, "new");
  EXPECT_TRUE(Matches("gone", fresh));
}

void WriteMount::RunModel(std::vector<uint64_t> seeds, bool sizeChanges) {
  std::vector<std::unique_ptr<ModelRun>> runs;
  for (uint64_t seed : testing::ModelSeeds(std::move(seeds))) {
    runs.push_back(std::make_unique<ModelRun>(
        *this, seed,
        std::vector<std::string>{fmt::format("m{}a", seed), fmt::format("m{}b", seed), fmt::format("m{}c", seed)},
        sizeChanges));
    runs.back()->Run(120);
    if (::testing::Test::HasFailure()) return;
    runs.back()->Verify("after its run");
  }
  RemountRebuilt();
  for (auto& r : runs) r->Verify("after the remount");
}

TEST_F(WriteMount, SeededOperationsMatchTheModel) { RunModel({7, 8}, false); }

TEST_F(WriteMount, SeededOperationsWithSizeChangesMatchTheModel) { RunModel({7, 8}, true); }

// Six descriptors over three files write small pieces into 60 pages, ten
// writes each: every page stays on its handle, written within the last 25
// writes of it or under one of its newest ranges, which flushes keep. The
// pool has 48 page records: writes, and reads through fresh descriptors,
// need records all the same, and get them once the handles give theirs up.
TEST_F(WriteMount, PagesHeldByEveryDescriptorAreGivenUpToWaitingTakers) {
  // A taker waiting for ever fails the test rather than hanging it.
  watchdog_ = std::make_unique<fuse::fuseutil::testutil::Watchdog>(dir_, std::chrono::seconds(150));
  constexpr int kFiles = 3, kFdsPerFile = 2, kPages = 60;
  std::vector<std::string> names;
  std::vector<Fd> fds;
  for (int f = 0; f < kFiles; ++f) {
    names.push_back(fmt::format("held{}", f));
    for (int d = 0; d < kFdsPerFile; ++d) {
      fds.push_back(Open(names.back(), O_RDWR | O_CREAT));
      ASSERT_TRUE(fds.back().ok());
    }
  }
  std::vector<SparseFile> model(kFiles);
  for (int p = 0; p < kPages; ++p) {
    const int f = p % kFiles, d = (p / kFiles) % kFdsPerFile;
    const uint64_t off = static_cast<uint64_t>(p / kFiles) * kMiB + 100;
    const std::string data = RandomBytes(1000, 700 + static_cast<uint64_t>(p));
    ASSERT_TRUE(WriteAt(fds[static_cast<size_t>(f * kFdsPerFile + d)].get(), off, data)) << "page " << p;
    model[static_cast<size_t>(f)].Write(off, data);
  }
  for (int f = 0; f < kFiles; ++f) {
    const SparseFile& m = model[static_cast<size_t>(f)];
    EXPECT_TRUE(Same(ReadFresh(names[static_cast<size_t>(f)], 0, 4 * kMiB), m.Read(0, 4 * kMiB))) << names[f];
    EXPECT_TRUE(Matches(names[static_cast<size_t>(f)], m)) << names[f] << " while written";
  }
  for (Fd& fd : fds) EXPECT_EQ(fd.Close(), 0) << strerror(errno);
  RemountRebuilt();
  for (int f = 0; f < kFiles; ++f)
    EXPECT_TRUE(Matches(names[static_cast<size_t>(f)], model[static_cast<size_t>(f)])) << names[f] << " after the remount";
}

// Three descriptors write 15 pages each and sync: the 45 pages stay on their
// handles, written within the last 25 writes of each, which is 90 % to 95 %
// of the pool. Writes blocked there (as an exhausted taker leaves them) wait
// for less than 90 %, which flushes that keep recent pages never reach: the
// handles give them up once a check finds that nothing was freed.
TEST_F(WriteMount, WritesBlockedAtNinetyPercentGoOnOnceTheHandlesGiveUpTheirPages) {
  watchdog_ = std::make_unique<fuse::fuseutil::testutil::Watchdog>(dir_, std::chrono::seconds(150));
  constexpr int kFiles = 3, kPages = 15;
  std::vector<Fd> fds;
  std::vector<SparseFile> model(kFiles);
  for (int f = 0; f < kFiles; ++f) {
    fds.push_back(Open(fmt::format("kept{}", f), O_RDWR | O_CREAT));
    ASSERT_TRUE(fds.back().ok());
    for (int p = 0; p < kPages; ++p) {
      const uint64_t off = static_cast<uint64_t>(p) * kMiB + 100;
      const std::string data = RandomBytes(1000, 800 + static_cast<uint64_t>(f * kPages + p));
      ASSERT_TRUE(WriteAt(fds.back().get(), off, data));
      model[static_cast<size_t>(f)].Write(off, data);
    }
    ASSERT_EQ(fsync(fds.back().get()), 0) << strerror(errno);
  }
  const PagePoolStats s = fs_->pages.pagePool->GetPagePoolStats();
  const int64_t pct = s.InusePageCount * 100 / s.PoolSize;
  ASSERT_TRUE(pct >= 90 && pct < 95) << s.InusePageCount << " of " << s.PoolSize << " data pages in use";
  fs_->pages.NewWriteBlocked.store(1);
  const std::string data = RandomBytes(1000, 899);
  auto write = std::async(std::launch::async, [&] { return WriteAt(fds[0].get(), 20 * kMiB, data); });
  const bool done = write.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(done) << "the write still waits for unblocking";
  if (!done) fs_->pages.NewWriteBlocked.store(0);
  EXPECT_TRUE(write.get());
  model[0].Write(20 * kMiB, data);
  for (Fd& fd : fds) EXPECT_EQ(fd.Close(), 0) << strerror(errno);
  RemountRebuilt();
  for (int f = 0; f < kFiles; ++f)
    EXPECT_TRUE(Matches(fmt::format("kept{}", f), model[static_cast<size_t>(f)])) << f;
}

// A sync covers the file's bytes whichever descriptor wrote them: on the
// server after it returns.
TEST_F(WriteMount, SyncStoresWhatAnotherDescriptorWrote) {
  SparseFile m;
  Fd a = Open("other", O_RDWR | O_CREAT);
  Fd b = Open("other", O_RDWR);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string d = RandomBytes(10000, 600);
  ASSERT_TRUE(WriteAt(b.get(), 0, d));
  m.Write(0, d);
  ASSERT_EQ(fsync(a.get()), 0) << strerror(errno);
  EXPECT_EQ(ServerSize("other"), m.size()) << "after the sync";
  // A size change alone, through either descriptor.
  for (const auto& [fd, size] : {std::pair<int, uint64_t>{a.get(), 3 * kMiB}, {b.get(), 5000}}) {
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << strerror(errno);
    m.Resize(size);
    ASSERT_EQ(fsync(a.get()), 0) << strerror(errno);
    EXPECT_EQ(ServerSize("other"), size) << "after the sync of a size change to " << size;
  }
  ASSERT_EQ(b.Close(), 0);
  ASSERT_EQ(a.Close(), 0);
  RemountRebuilt();
  EXPECT_TRUE(Matches("other", m));
}

// Mounted with the kernel's write-back cache on ("disableWritebackCaching"
// off).
class WritebackCacheMount : public WriteMount {
 protected:
  WritebackCacheMount() { writebackCache_ = true; }
};

// With the write-back cache the kernel sends a descriptor's pages through
// the newest writable handle of the file, then syncs or flushes the
// descriptor itself: what it sent is on the server when the sync, and the
// close, return.
TEST_F(WritebackCacheMount, SyncAndCloseStoreWhatTheKernelSentThroughAnotherHandle) {
  SparseFile m;
  Fd a = Open("routed", O_RDWR | O_CREAT);
  Fd b = Open("routed", O_RDWR);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string d1 = RandomBytes(10000, 601), d2 = RandomBytes(10000, 602);
  ASSERT_TRUE(WriteAt(a.get(), 0, d1));
  m.Write(0, d1);
  ASSERT_EQ(fsync(a.get()), 0) << strerror(errno);
  EXPECT_EQ(ServerSize("routed"), m.size()) << "after the sync";
  // A size change goes through the descriptor's own handle, which the
  // kernel sent no bytes through.
  ASSERT_EQ(ftruncate(a.get(), 3 * kMiB), 0) << strerror(errno);
  m.Resize(3 * kMiB);
  ASSERT_EQ(fsync(a.get()), 0) << strerror(errno);
  EXPECT_EQ(ServerSize("routed"), m.size()) << "after the sync of a size change";
  ASSERT_TRUE(WriteAt(a.get(), 5000, d2));
  m.Write(5000, d2);
  ASSERT_EQ(a.Close(), 0) << strerror(errno);
  EXPECT_EQ(ServerSize("routed"), m.size()) << "after the close";
  ASSERT_EQ(b.Close(), 0);
  RemountRebuilt();
  EXPECT_TRUE(Matches("routed", m));
}

// The kernel merges writes into pages it sends later, through any writable
// handle, after a descriptor's flush, and keeps the size itself.
TEST_F(WritebackCacheMount, SeededOperationsWithSizeChangesMatchTheModel) { RunModel({7}, true); }

// A file's modification and change times move with a write and a size
// change, a directory's with an entry made, moved or removed in it, as stat
// and fstat show them; a read, a sync and a close move neither. Before each
// step the clock the kernel stamps times with has passed the last stamp
// seen.
void WriteMount::TimesMoveWithChanges() {
  WriteMount& t = *this;
  auto stamp = [](const timespec& ts) { return std::pair(ts.tv_sec, ts.tv_nsec); };
  std::pair<time_t, long> last{0, 0};
  auto seen = [&](const struct stat& st) { last = std::max({last, stamp(st.st_mtim), stamp(st.st_ctim)}); };
  auto clockPasses = [&] {
    timespec now{};
    do clock_gettime(CLOCK_REALTIME_COARSE, &now);
    while (stamp(now) <= last);
  };
  auto statOf = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(t.Path(name).c_str(), &st), 0) << name << ": " << strerror(errno);
    seen(st);
    return st;
  };
  ASSERT_EQ(mkdir(t.Path("dir").c_str(), 0755), 0) << strerror(errno);
  Fd fd = t.Open("dir/file", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(t.WriteAt(fd.get(), 0, RandomBytes(10000, 901)));
  Fd earlier, later;
  struct Step {
    const char* name;
    std::function<void()> act;
    const char* target;  // whose times move
    bool moves;
  };
  const std::vector<Step> steps = {
      {"write", [&] { ASSERT_TRUE(t.WriteAt(fd.get(), 4096, RandomBytes(5000, 902))); }, "dir/file", true},
      {"read", [&] { EXPECT_EQ(t.ReadAt(fd.get(), 0, 100).size(), 100u); }, "dir/file", false},
      {"ftruncate", [&] { ASSERT_EQ(ftruncate(fd.get(), 3000), 0) << strerror(errno); }, "dir/file", true},
      {"truncate", [&] { ASSERT_EQ(truncate(t.Path("dir/file").c_str(), 7000), 0) << strerror(errno); },
       "dir/file", true},
      {"open with O_TRUNC", [&] { ASSERT_TRUE(t.Open("dir/file", O_RDWR | O_TRUNC).ok()); }, "dir/file", true},
      {"writes through two more descriptors, the second's later",
       [&] {
         earlier = t.Open("dir/file", O_RDWR);
         ASSERT_TRUE(earlier.ok() && t.WriteAt(earlier.get(), 0, RandomBytes(2000, 903)));
         statOf("dir/file");
         clockPasses();
         later = t.Open("dir/file", O_RDWR);
         ASSERT_TRUE(later.ok() && t.WriteAt(later.get(), 100, RandomBytes(3000, 904)));
       },
       "dir/file", true},
      // Each close writes its own bytes back: the earlier writer's keeps the
      // later write's times.
      {"close of the later writer", [&] { ASSERT_EQ(later.Close(), 0) << strerror(errno); }, "dir/file", false},
      {"close of the earlier writer", [&] { ASSERT_EQ(earlier.Close(), 0) << strerror(errno); }, "dir/file", false},
      {"create", [&] { ASSERT_TRUE(t.Open("dir/other", O_RDWR | O_CREAT).ok()); }, "dir", true},
      {"mkdir", [&] { ASSERT_EQ(mkdir(t.Path("dir/sub").c_str(), 0755), 0) << strerror(errno); }, "dir", true},
      {"rename",
       [&] { ASSERT_EQ(rename(t.Path("dir/other").c_str(), t.Path("dir/moved").c_str()), 0) << strerror(errno); },
       "dir", true},
      {"rename into a sub-directory",
       [&] { ASSERT_EQ(rename(t.Path("dir/moved").c_str(), t.Path("dir/sub/moved").c_str()), 0) << strerror(errno); },
       "dir/sub", true},
      {"rename out of it",
       [&] { ASSERT_EQ(rename(t.Path("dir/sub/moved").c_str(), t.Path("dir/other").c_str()), 0) << strerror(errno); },
       "dir/sub", true},
      {"unlink", [&] { ASSERT_EQ(unlink(t.Path("dir/other").c_str()), 0) << strerror(errno); }, "dir", true},
      {"rmdir", [&] { ASSERT_EQ(rmdir(t.Path("dir/sub").c_str()), 0) << strerror(errno); }, "dir", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const struct stat before = statOf(s.target);
    clockPasses();
    s.act();
    if (::testing::Test::HasFatalFailure()) return;
    const struct stat after = statOf(s.target);
    if (s.moves) {
      EXPECT_GT(stamp(after.st_mtim), stamp(before.st_mtim)) << "mtime";
      EXPECT_GT(stamp(after.st_ctim), stamp(before.st_ctim)) << "ctime";
    } else {
      EXPECT_EQ(stamp(after.st_mtim), stamp(before.st_mtim)) << "mtime";
      EXPECT_EQ(stamp(after.st_ctim), stamp(before.st_ctim)) << "ctime";
    }
    if (std::string(s.target) == "dir/file") {
      struct stat own {};
      ASSERT_EQ(fstat(fd.get(), &own), 0);
      EXPECT_EQ(stamp(own.st_mtim), stamp(after.st_mtim)) << "fstat shows what stat shows";
      EXPECT_EQ(stamp(own.st_ctim), stamp(after.st_ctim));
    }
  }
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  // The times the close stored come back after a remount.
  const struct stat closed = statOf("dir/file");
  t.RemountRebuilt();
  const struct stat again = statOf("dir/file");
  EXPECT_EQ(stamp(again.st_mtim).first, stamp(closed.st_mtim).first);
}

TEST_F(WriteMount, TimesMoveWithWritesSizeChangesAndEntries) { TimesMoveWithChanges(); }
TEST_F(WritebackCacheMount, TimesMoveWithWritesSizeChangesAndEntries) { TimesMoveWithChanges(); }

}  // namespace
}  // namespace jorv::mountagent::jorv
