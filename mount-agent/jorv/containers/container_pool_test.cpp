// The container pool without a server: file format, rows, budget, ranges,
// releases, clone slots and the status monitor, on a tmpfs and MariaDB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/containers/container_pool_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace testing;

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(ContainerFormat, HeaderOfTheWorkedExample) {
  ContainerHeader h;
  h.CntrID = 1;
  h.CntrType = 1;
  h.MaxSize = 134217728;
  h.BlockSize = 4096;
  h.CrtDate = {2024, 3, 5, 6, 7, 8};
  const std::array<uint8_t, 40> want{'C', 'N', 'T', 'R', 'H', 'D', 'E', 'R', 0, 0, 0, 1, 0, 0,   0, 1, 0, 0, 0, 0,
                                     8,   0,   0,   0,   0,   0,   0x10, 0, 0x07, 0xE8, 3, 5, 6, 7, 8, 0, 0, 0, 0, 0};
  EXPECT_EQ(h.GetBytes(), want);
  auto back = DecodeContainerHeader(want);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->MaxSize, 134217728);
  EXPECT_EQ(back->CrtDate.Year, 2024);
  EXPECT_EQ(back->CrtDate.Second, 8);
  EXPECT_FALSE(DecodeContainerHeader(std::span<const uint8_t>(want).first(39)).ok());
}

TEST(ContainerFormat, ChunkHeaderOfTheAbcExample) {
  ChunkHeader h;
  h.ChunkSize = 3;
  h.MediaSize = 131;
  h.ChunkID = 42;
  h.Flags = 0x440;
  h.TimeWrittenGMT = {2024, 3, 5, 6, 7, 8};
  h.DigestType = 4;
  const std::string abc = "abc";
  SHA1(reinterpret_cast<const unsigned char*>(abc.data()), 3, h.DigestValue.data());
  const auto b = h.GetBytes();
  const std::vector<uint8_t> head{0x43, 0x48, 0x55, 0x4E, 0x4B, 0x48, 0x44, 0x52, 0, 1, 0, 0x80, 0, 0, 0, 3, 0, 0, 0,
                                  0x83, 0,    0,    0,    0,    0,    0,    0,    0x2A, 4, 0x40, 0x07, 0xE8, 3, 5,
                                  6,    7,    8,    4};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  EXPECT_TRUE(std::equal(h.DigestValue.begin(), h.DigestValue.end(), b.begin() + 38));
  EXPECT_TRUE(std::all_of(b.begin() + 58, b.end(), [](uint8_t c) { return c == 0; }));

  // The digest check on that image's data, unchanged and as an LZ4 block.
  std::vector<uint8_t> decode(16);
  const std::vector<uint8_t> data(abc.begin(), abc.end());
  EXPECT_TRUE(ValidateChunkDigest(data, 0x440, 3, h.DigestValue, decode));
  EXPECT_FALSE(ValidateChunkDigest(data, 0x440, 3, std::array<uint8_t, 20>{}, decode));
  const std::vector<uint8_t> block{0x30, 'a', 'b', 'c'};  // three literals
  EXPECT_TRUE(ValidateChunkDigest(block, 0x410, 3, h.DigestValue, decode));
  EXPECT_FALSE(ValidateChunkDigest(block, 0x410, 4, h.DigestValue, decode));  // decodes to one byte fewer
}

TEST_F(CntrPoolTest, NewContainersContinueTheStoreAndCarryTheirRows) {
  MountTmpfs("1g");
  // Ids continue after the store's largest container id and chunk id.
  Sql("insert into containers values (6, 1, 4096, 1, 'x', now(), 0, 4096, 2, now(), 0, now())");
  Sql("insert into chunkcache (chunkid, chunktype, poolid, digestvalue, digesttype, size, cntrid, `offset`, length, "
      "flags, insdate) values (41, 0, 7, repeat('a', 20), 4, 10, 6, 4096, 138, 1024, now())");
  // Something in the way of a name: a link is removed (not what it names);
  // a directory that cannot be removed sends the container to the next name.
  const std::string outside = tmp_.path() + "/outside";
  std::ofstream(outside) << "keep";
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/7.ncf").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/8.dcf").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "/8.dcf/busy").c_str(), 0700), 0);

  ContainerPool& p = StartPool();
  EXPECT_EQ(p.NextChunkID(), 43);
  auto clone = p.AcquireCloneContainer();
  ASSERT_TRUE(clone.ok()) << clone.error().Message();
  auto dedup = p.AcquireContainer();
  ASSERT_TRUE(dedup.ok()) << dedup.error().Message();

  struct Case {
    std::shared_ptr<Container> c;
    int32_t id;
    std::string name;
    int type;
  } cases[] = {{*clone, 7, "7.ncf", 2}, {*dedup, 8, "8.0.dcf", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.c->CntrID, c.id);
    EXPECT_EQ(c.c->Path, dir_ + "/" + c.name);
    struct stat st {};
    ASSERT_EQ(::lstat(c.c->Path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 40);  // the header alone; the rest of the block reads as zeros
    EXPECT_EQ(c.c->Offset, 4096u);
    EXPECT_EQ(c.c->MaxSize, kCntrMax);
    // One creation time, in whole seconds, in the header (local fields)
    // and in the row.
    const auto bytes = FileBytes(c.c->Path);
    auto h = DecodeContainerHeader(bytes);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->CntrID, c.id);
    EXPECT_EQ(h->CntrType, c.type);
    EXPECT_EQ(h->MaxSize, static_cast<int64_t>(kCntrMax));
    EXPECT_EQ(h->BlockSize, 4096);
    EXPECT_EQ(h->CrtDate.String(), CntrDateOf(c.c->CrtDate).String());
    EXPECT_EQ(c.c->CrtDate, std::chrono::floor<std::chrono::seconds>(c.c->CrtDate));
    const std::string row = fmt::format("cntrid={}", c.id);
    EXPECT_EQ(Count("containers", row + " and type=" + std::to_string(c.type) +
                                      " and state=0 and chunkcount=0 and cntroffset=4096 and blocksize=4096 and "
                                      "retries=0 and uploaddate='9999-12-31 23:59:59' and "
                                      "retrydate = crtdate - interval 30 second"),
              1);
    EXPECT_EQ(RowValue(c.id, "path"), c.c->Path);
    EXPECT_EQ(RowValue(c.id, "unix_timestamp(crtdate)"),
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.c->CrtDate.time_since_epoch()).count()));
  }
  EXPECT_EQ(logs::testing::ReadFile(outside), "keep");
  EXPECT_TRUE(FileExists(dir_ + "/8.dcf/busy"));
  EXPECT_FALSE((*dedup)->Release(false));
  EXPECT_FALSE((*clone)->Release(false));
}

TEST_F(CntrPoolTest, RangesAndWhenAReleaseCloses) {
  MountTmpfs("1g");
  ContainerPool& p = StartPool();
  auto c = p.AcquireContainer();
  ASSERT_TRUE(c.ok());
  Container& k = **c;
  ContainerRange* r = k.AcquireRange(1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Offset, 4096u);
  EXPECT_EQ(r->Length, 4096u);
  EXPECT_NE(k.AcquireRange(kCntrMax - 4096), nullptr);  // ends exactly at MaxSize
  EXPECT_EQ(k.AcquireRange(kCntrMax - 4096 + 1), nullptr);
  EXPECT_TRUE(k.AcquirePage().error().Is<CntrInvalidTypeError>());

  // A range written shorter than its length is padded with zeros; an
  // aborted range leaves the fill offset.
  r = k.AcquireRange(5000);
  ASSERT_NE(r, nullptr);
  const std::vector<uint8_t> data(5000, 0xAB);
  ASSERT_FALSE(r->Write(data));
  EXPECT_TRUE(r->Write(std::vector<uint8_t>(8193, 1)));
  r->Abort();
  EXPECT_EQ(k.Offset, 4096u);
  r = k.AcquireRange(5000);
  ASSERT_FALSE(r->Write(data));
  r->Release(2);
  EXPECT_EQ(k.Offset, 4096u + 8192u);
  const auto bytes = FileBytes(k.Path);
  // Zeros written ahead of the fill offset while the container is open.
  ASSERT_EQ(bytes.size(), 4096u + 8192u + kZeroAheadStep);
  EXPECT_TRUE(std::all_of(bytes.begin() + 40, bytes.begin() + 4096, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(bytes.begin() + 4096 + 5000, bytes.end(), [](uint8_t b) { return b == 0; }));
  const std::string path = k.Path;

  // 9 s old with room left: back to the free queue and handed out again.
  const int32_t id = k.CntrID;
  k.CrtDate -= 9s;
  ASSERT_FALSE(k.Release(false));
  c = p.AcquireContainer();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->CntrID, id);
  EXPECT_EQ(State(id), 0);
  // 11 s old: closed, ready for upload with its fill offset and images.
  (*c)->CrtDate -= 2s;
  ASSERT_FALSE((*c)->Release(false));
  EXPECT_EQ(Count("containers", fmt::format("cntrid={} and state=1 and cntroffset={} and chunkcount=2", id,
                                            4096 + 8192)),
            1);
  EXPECT_EQ(p.GetCntrPoolStats().UploadReservedSize, 4096u + 8192u);
  EXPECT_EQ(p.GetCntrPoolStats().OpenDedupCntrCount, 0);
  EXPECT_EQ(p.GetCntrPoolStats().UploadInuseSize, 4096 + 8192);
  // Closed: the file ends at its fill offset again.
  EXPECT_EQ(FileBytes(path).size(), 4096u + 8192u);
}

// A small range that ends past what the file holds written writes zeros a
// step ahead (never past MaxSize); the ranges inside them and large ranges
// write none; what each range wrote reads back.
TEST_F(CntrPoolTest, SmallRangesWriteZerosAheadUpToMaxSize) {
  MountTmpfs("1g");
  ContainerPool& p = StartPool(100, FastTuning(), 16 * kMiB);
  auto c = p.AcquireContainer();
  ASSERT_TRUE(c.ok());
  Container& k = **c;
  const uint64_t max = k.MaxSize;
  ASSERT_GT(max, 4 * kZeroAheadStep);
  struct Case {
    const char* what;
    uint64_t bytes;
    uint64_t fileSize;  // after the write
  };
  const uint64_t step = kZeroAheadStep;
  const uint64_t mid = kZeroAheadMaxRange + 4096;  // the block-aligned length of a range just above
  const uint64_t afterLarge = 4096 + 8192 + 4096 + 2 * step;
  const Case cases[] = {
      {"first small range", 5000, 4096 + 8192 + step},
      {"inside the zeros", 4096, 4096 + 8192 + step},
      {"large range", 2 * step, afterLarge},
      {"range just above the small ones", kZeroAheadMaxRange + 1, afterLarge + mid},
      {"small range past them", 100, afterLarge + mid + 4096 + step},
      {"large range up to near MaxSize", max - (afterLarge + mid + 4096) - 8192, max - 8192},
      {"small range near MaxSize", 4096, max},
  };
  std::vector<std::pair<uint64_t, uint8_t>> written;
  uint8_t fill = 1;
  for (const Case& w : cases) {
    SCOPED_TRACE(w.what);
    ContainerRange* r = k.AcquireRange(w.bytes);
    ASSERT_NE(r, nullptr);
    const uint64_t at = r->Offset;
    ASSERT_FALSE(r->Write(std::vector<uint8_t>(w.bytes, fill)));
    r->Release(1);
    written.emplace_back(at, fill++);
    EXPECT_EQ(FileBytes(k.Path).size(), w.fileSize);
  }
  const auto bytes = FileBytes(k.Path);
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto [at, v] = written[i];
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + cases[i].bytes),
                            [v = v](uint8_t b) { return b == v; }));
  }
  const uint64_t fillOffset = k.Offset;
  const std::string path = k.Path;
  // The first range's padding is zeros up to where the second began.
  EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(written[0].first + cases[0].bytes),
                          bytes.begin() + static_cast<std::ptrdiff_t>(written[1].first),
                          [](uint8_t b) { return b == 0; }));
  ASSERT_FALSE(k.Release(true));
  EXPECT_EQ(FileBytes(path).size(), fillOffset);
}

TEST_F(CntrPoolTest, BudgetOf300MiB) {
  MountTmpfs("300m");
  ContainerPool& p = StartPool(100);
  ASSERT_EQ(p.poolSize, 300 * kMiB);
  std::vector<std::shared_ptr<Container>> held;
  for (uint64_t want : {128 * kMiB, 128 * kMiB, 44 * kMiB}) {
    auto c = p.AcquireContainer();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->MaxSize, want);
    held.push_back(*c);
  }
  auto none = p.AcquireContainer();
  ASSERT_FALSE(none.ok());
  const auto* e = none.error().As<ErrCntrPoolNoSpace>();
  ASSERT_NE(e, nullptr) << none.error().Message();
  EXPECT_EQ(e->PoolSize, 300 * kMiB);
  EXPECT_EQ(e->UploadReservedSize, 300 * kMiB);
  EXPECT_EQ(e->CloneReservedSize, 0u);
  EXPECT_EQ(none.error().Message(),
            "no space available in container pool: UploadPoolSize 314572800, UploadReservedSize 314572800, "
            "CloneReservedSize 0, CntrSizeMax 134217728, CntrSizeMin 8388736");
  EXPECT_EQ(p.GetCntrPoolStats().UploadCntrCount, 3);

  // The 44-MiB one closes holding 24 MiB: about 20 MiB free, a container of
  // that size, which closes at its first release.
  ContainerRange* r = held[2]->AcquireRange(24 * kMiB);
  ASSERT_NE(r, nullptr);
  r->Release(1);
  ASSERT_FALSE(held[2]->Release(true));
  auto small = p.AcquireContainer();
  ASSERT_TRUE(small.ok()) << small.error().Message();
  EXPECT_EQ((*small)->MaxSize, 20 * kMiB - 4096);
  const int32_t id = (*small)->CntrID;
  ASSERT_FALSE((*small)->Release(false));
  EXPECT_EQ(State(id), 1);
  for (auto& c : held) (void)c->Release(false);
}

// A pool started over rows an earlier pool left (the tables kept, the rows
// not taken over) sweeps them without taking their size out of its own
// containers' budget: once those are swept too, the whole budget is free.
TEST_F(CntrPoolTest, SweepingAnEarlierPoolsRowGivesBackNoBudget) {
  MountTmpfs("300m");
  StartPool();
  Images big;
  big.Add(RandomData(kMiB, 1), false);
  const int32_t earlier = Store(big);
  fs_.CntrPool.reset();
  Sql(fmt::format("update containers set state=2, uploaddate=utc_timestamp() - interval 1 hour where cntrid={}", earlier));

  ContainerPool& p = StartPool();
  EXPECT_EQ(p.GetCntrPoolStats().UploadReservedSize, 0u);
  auto c = p.AcquireContainer();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const int32_t own = (*c)->CntrID;
  // The sweep monitor's: the file goes last.
  auto swept = [&](int32_t id) {
    return WaitFor([&] { return !FileExists(dir_ + "/" + std::to_string(id) + ".dcf"); });
  };
  ASSERT_TRUE(swept(earlier));
  EXPECT_EQ(State(earlier), -1);
  ContainerPoolStats st = p.GetCntrPoolStats();
  EXPECT_EQ(st.UploadReservedSize, kCntrMax);
  EXPECT_EQ(st.UploadCntrCount, 1);
  EXPECT_EQ(st.UploadInuseSize, 4096);

  // Closed holding only its header, then uploaded and swept: nothing left.
  ASSERT_FALSE((*c)->Release(true));
  c->reset();
  EXPECT_EQ(p.GetCntrPoolStats().UploadReservedSize, 4096u);
  Sql(fmt::format("update containers set state=2, uploaddate=utc_timestamp() - interval 1 hour where cntrid={}", own));
  ASSERT_TRUE(swept(own));
  EXPECT_EQ(State(own), -1);
  st = p.GetCntrPoolStats();
  EXPECT_EQ(st.UploadReservedSize, 0u);
  EXPECT_EQ(st.UploadCntrCount, 0);
  EXPECT_EQ(st.UploadInuseSize, 0);
  // The budget was measured with the earlier file still there.
  std::vector<std::shared_ptr<Container>> held;
  for (uint64_t want : {128 * kMiB, 128 * kMiB, p.poolSize - 256 * kMiB}) {
    auto n = p.AcquireContainer();
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ((*n)->MaxSize, want);
    held.push_back(*n);
  }
  for (auto& h : held) (void)h->Release(true);
}

TEST_F(CntrPoolTest, CloneSlots) {
  MountTmpfs("1g");
  {
    ContainerPool& p = StartPool();
    auto c = p.AcquireCloneContainer();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->FreePageMax, 32767);
    EXPECT_EQ(*(*c)->AcquirePage(), 4096u);
    EXPECT_EQ((*c)->AcquireRange(1), nullptr);
    EXPECT_FALSE((*c)->Release(false));
    fs_.CntrPool.reset();
  }
  // 10 MiB + 100 bytes with 1-MiB pages: 9 slots, the first page holds the header.
  ContainerPool& p = StartPool(100, FastTuning(), 10 * kMiB + 100, kMiB);
  auto c = p.AcquireCloneContainer();
  ASSERT_TRUE(c.ok());
  std::shared_ptr<Container> k = *c;
  ASSERT_EQ(k->FreePageMax, 9);
  std::vector<uint64_t> slots;
  for (int i = 0; i < 9; ++i) slots.push_back(*k->AcquirePage());
  EXPECT_EQ(slots.front(), kMiB);
  EXPECT_EQ(slots.back(), 9 * kMiB);
  EXPECT_TRUE(k->AcquirePage().error().Is<CntrNoSpaceError>());
  const int32_t id = k->CntrID;
  ASSERT_FALSE(k->Release(false));  // parked: no free slot

  // Parked, all its slots given back by id (one twice, which changes
  // nothing): the monitor deletes it, its row and its file.
  EXPECT_FALSE(p.FreeClonePage(id + 100, kMiB));
  for (uint64_t s : slots) ASSERT_TRUE(p.FreeClonePage(id, s));
  ASSERT_TRUE(p.FreeClonePage(id, slots[3]));
  EXPECT_EQ(k->FreePageCount.load(), 9);
  const std::string path = k->Path;
  ASSERT_TRUE(WaitFor([&] { return State(id) == -1; }));
  EXPECT_TRUE(WaitFor([&] { return !FileExists(path); }));
  EXPECT_NE(LogText().find("clone page slot given back twice"), std::string::npos);

  // Queued and idle with a slot taken it stays; its last slot back, it goes.
  auto again = p.AcquireCloneContainer();
  ASSERT_TRUE(again.ok());
  k = std::move(*again);
  ASSERT_NE(k->CntrID, id);
  const uint64_t slot = *k->AcquirePage();
  k->CrtDate -= 11s;
  ASSERT_FALSE(k->Release(false));
  ASSERT_TRUE(p.FreeClonePage(k->CntrID, slot));
  ASSERT_TRUE(WaitFor([&] { return State(k->CntrID) == -1; }));
  EXPECT_TRUE(WaitFor([&] { return !FileExists(k->Path); }));
  EXPECT_EQ(p.GetCntrPoolStats().CloneCntrCount, 0);
  EXPECT_EQ(p.GetCntrPoolStats().CloneReservedSize, 0u);
  std::lock_guard g(p.cloneMutex);
  EXPECT_TRUE(p.cloneCntrsByID.empty());
}

TEST_F(CntrPoolTest, AFailedAllocationRemovesItsFile) {
  MountTmpfs("1g");
  ContainerPool& p = StartPool();
  // The next id's row exists already: its insert fails, the next id is used.
  const int32_t next = p.cntrIDHwm.load();
  Sql(fmt::format("insert into containers values ({}, 1, 4096, 1, 'x', now(), 0, 4096, 2, now(), 0, now())", next));
  auto c = p.AcquireContainer();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->CntrID, next + 1);
  EXPECT_FALSE(FileExists(dir_ + "/" + std::to_string(next) + ".dcf"));
  EXPECT_EQ(p.GetCntrPoolStats().UploadReservedSize, kCntrMax);
  EXPECT_EQ(p.GetCntrPoolStats().UploadInuseSize, 4096);
  EXPECT_EQ(p.GetCntrPoolStats().UploadCntrCount, 1);
  EXPECT_FALSE((*c)->Release(false));
}

TEST_F(CntrPoolTest, TheStatusMonitorClosesIdleContainers) {
  MountTmpfs("1g");
  ContainerPool& p = StartPool();
  auto c = p.AcquireContainer();
  ASSERT_TRUE(c.ok());
  std::shared_ptr<Container> k = std::move(*c);
  const int32_t id = k->CntrID;
  k->CrtDate -= 4s;  // idle 5 s after its release
  ASSERT_FALSE(k->Release(false));
  k.reset();
  EXPECT_EQ(State(id), 0);
  ASSERT_TRUE(WaitFor([&] { return State(id) == 1; }));
  EXPECT_EQ(p.GetCntrPoolStats().OpenDedupCntrCount, 0);

  // Destroy ends the monitors; a further Destroy returns at once.
  p.Destroy();
  p.Destroy();
}

// A row update that fails at closing (real lock-wait timeouts from another
// connection that holds the row) still ends with the row in state 1.
TEST_F(CntrPoolTest, ACloseWhoseRowUpdateFailsStillReachesStateOne) {
  MountTmpfs("1g");
  ContainerPool& p = StartPool();
  auto c = p.AcquireContainer();
  ASSERT_TRUE(c.ok());
  const int32_t id = (*c)->CntrID;
  LockRows(fmt::format("select * from containers where cntrid={}", id));
  Error e = (*c)->Release(true);
  ASSERT_TRUE(e);
  EXPECT_TRUE(db::ErrIsDeadlockOrTimeout(e)) << e.Message();
  EXPECT_EQ(p.GetCntrPoolStats().OpenDedupCntrCount, 0);
  EXPECT_EQ(p.GetCntrPoolStats().UploadReservedSize, 4096u);
  UnlockRows();
  EXPECT_TRUE(WaitFor([&] { return State(id) == 1; }));
}

}  // namespace
}  // namespace jorv::mountagent::jorv

namespace jorv::mountagent::jorv {
namespace {

using namespace testing;

// A start over the rows and files of a run that left uploads queued: a
// container whose file is the row's stays for upload, counted in the
// budget; one whose file is not is given up, its megablocks named and
// marked damaged; files no row names go.
TEST_F(CntrPoolTest, AStartKeepsThePreviousRunsContainersOrNamesWhatTheyLose) {
  MountTmpfs("1g");
  StartPool();
  Images im;
  im.Add(RandomData(5000, 1), false);
  const int32_t kept = Store(im), broken = Store(im), truncated = Store(im);
  fs_.CntrPool.reset();
  const int64_t offset = 4096 + static_cast<int64_t>(im.bytes.size());
  ASSERT_EQ(Count("containers", fmt::format("state=1 and cntroffset={}", offset)), 3);
  {
    std::fstream f(dir_ + "/" + std::to_string(broken) + ".dcf", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    f.put('\x7f');  // the header's id
  }
  ASSERT_EQ(::truncate((dir_ + "/" + std::to_string(truncated) + ".dcf").c_str(), offset - 1), 0);
  std::ofstream(dir_ + "/99.dcf") << "an earlier run's";
  // A megablock of each lost container, and one of the kept.
  for (auto [cntr, inode, digest] : {std::tuple{broken, 700, 'b'}, std::tuple{truncated, 701, 't'},
                                     std::tuple{kept, 702, 'k'}}) {
    Sql(fmt::format("insert into uploadcache values (3, {}, 0, '/vol', '/f{}', 5000, '{{}}', 0, now(), 0)", inode,
                    inode));
    Sql(fmt::format("insert into reconorder values (3, {}, 0, 0, 0, 5000, {}, repeat('{}', 20), 1, now(), null)",
                    inode, inode, digest));
    Sql(fmt::format("insert into chunkcache values ({}, 1, 1, repeat('{}', 20), 1, 5000, {}, 4096, 5000, 0, now())",
                    inode, digest, cntr));
  }

  ContainerPoolTuning keep = FastTuning();
  keep.keepPreviousRun = true;
  ContainerPool& p = StartPool(100, keep);
  const ContainerPoolStats st = p.GetCntrPoolStats();
  EXPECT_EQ(st.UploadCntrCount, 1);
  EXPECT_EQ(st.UploadReservedSize, static_cast<uint64_t>(offset));
  EXPECT_EQ(st.UploadInuseSize, offset);
  EXPECT_EQ(State(kept), 1);
  EXPECT_TRUE(FileExists(dir_ + "/" + std::to_string(kept) + ".dcf"));
  ASSERT_EQ(p.LostAtStart().size(), 2u);
  for (const LostUpload& l : p.LostAtStart()) {
    SCOPED_TRACE(l.Path);
    EXPECT_EQ(l.FsID, 3u);
    EXPECT_EQ(l.Path, fmt::format("/vol/f{}", l.InodeID));
    EXPECT_EQ(l.CntrID, l.InodeID == 700 ? broken : truncated);
    EXPECT_FALSE(l.Reason.empty());
  }
  for (int32_t lost : {broken, truncated}) {
    EXPECT_EQ(State(lost), -1) << lost;
    EXPECT_EQ(Count("chunkcache", fmt::format("cntrid={}", lost)), 0);
    EXPECT_FALSE(FileExists(dir_ + "/" + std::to_string(lost) + ".dcf"));
  }
  EXPECT_EQ(Count("uploadcache", "damaged=1"), 2);
  EXPECT_EQ(Count("uploadcache", "inodeid=702 and damaged=0"), 1);
  EXPECT_FALSE(FileExists(dir_ + "/99.dcf"));
  EXPECT_NE(LogText().find("a write of the previous run cannot be uploaded: its container is lost"),
            std::string::npos);
  // New containers follow the kept ones.
  auto c = p.AcquireContainer();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_GT((*c)->CntrID, truncated);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
