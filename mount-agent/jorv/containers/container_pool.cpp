// The container pool: budget, container files and rows, ranges, page slots,
// releases and the status monitor. Upload and sweep: containerpool_upload.cpp.
#include "mount-agent/jorv/containers/container_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/logs/logs.h"
#include "common/util/file.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/containers/container_pool_internal.h"

namespace jorv::mountagent::jorv {

// GetBytes writes the wire form through a bare pointer into an array of ContainerHeaderSize bytes.
// If the two sizes drifted apart, Put would run past the array or leave part of it zero.
static_assert(api::WireSize<ContainerHeader> == ContainerHeaderSize);

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// A dedup container with less room left than this is closed at its release.
constexpr uint64_t kCntrMinFree = 8388736;
// Age after which a dedup container is closed; idleness of a free one.
constexpr auto kCntrMaxAge = 10s;
constexpr auto kCntrIdleWrite = 5s;
// Pause between two logs of a file creation that found no disk space.
constexpr auto kNoSpaceLogPause = 5s;
// Paths a container may take when something is in the way of the first.
constexpr int kPathChanges = 5;

// allocNewContainer keeps the floored time in CrtDate, which both the file header and the row are
// filled from. 12:00:07.9 becomes 12:00:07, so an age counted from it can read up to a second too
// high.
Clock::time_point WholeSeconds(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

logs::Field CntrField(const Container& c) {
  return logs::String("cntr", fmt::format("{{CntrID:{} CntrType:{} MaxSize:{} Offset:{} Path:{}}}", c.CntrID,
                                          c.CntrType, c.MaxSize, c.Offset, c.Path));
}

}  // namespace

// ---- header and errors

std::array<uint8_t, ContainerHeaderSize> ContainerHeader::GetBytes() const {
  std::array<uint8_t, ContainerHeaderSize> out{};
  api::WireTraits<ContainerHeader>::Put(*this, out.data());
  return out;
}

Result<ContainerHeader> DecodeContainerHeader(std::span<const uint8_t> b) {
  ContainerHeader h;
  if (!api::Unpack(b, h))
    return errors::Errorf("container header of {} bytes, {} needed", b.size(), ContainerHeaderSize);
  return h;
}

api::NfDate CntrDateOf(Clock::time_point t) { return api::NfDate::FromTime(t, true); }

std::string ErrCntrPoolNoSpace::Message() const {
  return fmt::format(
      "no space available in container pool: UploadPoolSize {}, UploadReservedSize {}, CloneReservedSize {}, "
      "CntrSizeMax {}, CntrSizeMin {}",
      PoolSize, UploadReservedSize, CloneReservedSize, CntrSizeMax, CntrSizeMin);
}

namespace internal {

// Builds a complete row from the container's present fields, in the state a new container has.
// closeDedup reuses it and overwrites State afterwards. RetryDate is put 30 s before the creation,
// so it is already past when the row is first stored.
db::CntrEntry RowOf(const Container& c) {
  db::CntrEntry e;
  e.CntrID = c.CntrID;
  e.Type = c.CntrType;
  e.BlockSize = c.BlockSize;
  e.MaxSize = static_cast<int64_t>(c.MaxSize);
  e.Path = c.Path;
  e.CrtDate = std::chrono::time_point_cast<std::chrono::microseconds>(c.CrtDate);
  e.ChunkCount = c.ChunkCount;
  e.CntrOffset = static_cast<int64_t>(c.Offset);
  e.State = db::CntrStateWriting;
  e.UploadDate = db::PlusInfiniteTime;
  e.Retries = 0;
  e.RetryDate = e.CrtDate - std::chrono::seconds(30);
  return e;
}

// Loops because pwrite may take fewer bytes than asked: if 4096 of 8192 go out, the next round
// writes the rest at offset + 4096. An interrupted call is repeated. Empty data succeeds without a
// system call, and the descriptor's file position is not used.
Error PwriteAll(int fd, std::span<const uint8_t> data, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::MakePathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Fills the buffer over as many reads as it takes. The end of the file is no error: the result is
// then smaller than the buffer, so a caller that needs all bytes must compare the two.
Result<size_t> PreadFull(int fd, std::span<uint8_t> buf, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::MakePathError("read", path, errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace internal

// ---- budget and construction

Result<uint64_t> GetContainerPoolMaxValues(const std::string& basePath, int64_t poolPct) {
  logs::Entry(logs::TrFsCntr, {logs::String("basePath", basePath), logs::Int("poolPct", poolPct)});
  struct statfs st {};
  if (::statfs(basePath.c_str(), &st) != 0) {
    Error e = util::MakePathError("statfs", basePath, errno);
    logs::Exit(logs::TrFsCntr, {logs::Err(e)});
    return e;
  }
  // The percentage is taken of the space free at this moment, not of the whole file system. With
  // poolPct 10 and 1,000,000 available blocks of 4096 bytes the result is 409,600,000 bytes.
  const double size = static_cast<double>(poolPct) * static_cast<double>(static_cast<uint64_t>(st.f_bavail)) *
                      static_cast<double>(st.f_bsize) / 100;
  // A zero or negative percentage ends as 0 here, because converting a negative double to an
  // unsigned integer is undefined. With a pool size of 0 each reservation reports no space.
  const uint64_t poolSize = size <= 0 ? 0 : static_cast<uint64_t>(size);
  logs::Exit(logs::TrFsCntr, {logs::Uint("poolSize", poolSize)});
  return poolSize;
}

// The queue capacities come from the budget: a reservation takes at least cntrSizeMin, so a pool
// of 1 GiB with a minimum of 64 MiB gets room for 16 containers. The divisions need cntrSizeMin
// above zero, which NewContainerPool checks first. The new pool takes over dirFd and closes it in
// its destructor.
ContainerPool::ContainerPool(RecordServices* owner, db::DbHandle* store, uint64_t cntrSizeMax, uint64_t cntrSizeMin,
                             int32_t blockSize, uint64_t pageSize, std::string basePath, uint64_t poolSize,
                             ContainerPoolTuning tuning, int dirFd)
    : owner(owner),
      cntrSizeMax(cntrSizeMax),
      cntrSizeMin(cntrSizeMin),
      blockSize(blockSize),
      basePath(std::move(basePath)),
      poolSize(poolSize),
      store_(store),
      tuning_(tuning),
      dirFd_(dirFd),
      freeDedupCntrs(static_cast<size_t>(poolSize / cntrSizeMin)),
      pageSize(pageSize),
      freeCloneCntrs(static_cast<size_t>(poolSize / cntrSizeMin)),
      containerUploadBatchChan(static_cast<size_t>(poolSize / cntrSizeMin)) {}

Result<std::unique_ptr<ContainerPool>> NewContainerPool(RecordServices* owner, db::DbHandle* store, int64_t poolPct,
                                                         uint64_t cntrSizeMax, uint64_t cntrSizeMin,
                                                         int32_t blockSize, uint64_t pageSize, std::string basePath,
                                                         ContainerPoolTuning tuning) {
  if (!owner || !store) return errors::New("a container pool needs its file system and store");
  // These values are divisors later: cntrSizeMin for the queue capacities, blockSize in
  // BlockAlign, pageSize for the clone slots. A zero must be turned away before the constructor
  // runs.
  if (blockSize <= 0 || cntrSizeMin == 0 || cntrSizeMax < cntrSizeMin || pageSize == 0)
    return errors::Errorf("container pool sizes out of order: max {}, min {}, block {}, page {}", cntrSizeMax,
                          cntrSizeMin, blockSize, pageSize);
  auto size = GetContainerPoolMaxValues(basePath, poolPct);
  if (!size.ok()) return size.error();
  // Container files are created, examined and removed relative to this descriptor, so they stay in
  // the directory opened here even if the path later leads elsewhere. O_NOFOLLOW refuses a
  // symbolic link as the last part of the path.
  int dirFd = ::open(basePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return util::MakePathError("open", basePath, errno);
  std::unique_ptr<ContainerPool> p(new ContainerPool(owner, store, cntrSizeMax, cntrSizeMin, blockSize, pageSize,
                                                     std::move(basePath), *size, tuning, dirFd));
  // From here on an early return destroys the pool, and its destructor closes the directory. The
  // ids must be loaded before anything can reserve a container.
  if (Error e = p->loadContainerPoolHwms()) return e;
  if (tuning.keepPreviousRun)
    if (Error e = p->adoptKeptContainers()) return e;
  // Threads start only once the ids and the kept containers are in place. The monitors hold a bare
  // pointer to the pool, which stays valid because the destructor joins them through Destroy.
  p->initUploadWorkPools();
  p->statusMonitor_ = std::jthread([q = p.get()] { q->cntrPoolStatusMonitor(); });
  p->uploadMonitor_ = std::jthread([q = p.get()] { q->cntrPoolUploadMonitor(); });
  p->sweepMonitor_ = std::jthread([q = p.get()] { q->cntrPoolSweepMonitor(); });
  return p;
}

Error ContainerPool::loadContainerPoolHwms() {
  auto cntr = store_->ContainerCntrIDHwmQuery();
  if (!cntr.ok()) return cntr.error();
  // The stored value is the highest id in use and the counter holds the next one to give out:
  // after 41 the first new container gets 42, since fetch_add returns the value before the
  // addition.
  cntrIDHwm = *cntr + 1;
  auto chunk = store_->ChunkCacheChunkIDHwmQuery();
  if (!chunk.ok()) return chunk.error();
  chunkIDHwm = *chunk + 1;
  return {};
}

void ContainerPool::initUploadWorkPools() {
  {
    // The abort flag is shared with the uploaders through a shared_ptr. The destructor sets it
    // under the same mutex before it joins them.
    std::lock_guard g(uploadersMutex);
    containerUploaderAborter = std::make_shared<std::atomic<bool>>(false);
    startUploaders(containerUploaderAborter);
  }
  auto pool = sync::NewPooledWorkerPool(
      50, sync::NewPooledWorkerPoolOptions().SetGrowOnDemand(true).SetKillWorkerProbability(0.25).SetNumShards(10));
  sweepWorkers = std::move(*pool);  // size 50 cannot be refused
}

void ContainerPool::Destroy() {
  // Runs once. A second caller waits until the first has finished, so after any return the
  // monitors have ended. Closing the stop signal is what wakes them from waitForPass; without it
  // each join would wait for a thread that never leaves its loop.
  std::call_once(destroyOnce_, [this] {
    signalStopService.Close();
    for (auto* t : {&statusMonitor_, &uploadMonitor_, &sweepMonitor_})
      if (t->joinable()) t->join();
  });
}

ContainerPool::~ContainerPool() {
  // The monitors must end first, as they use the queues and workers taken down below.
  Destroy();
  stopping_ = true;
  containerUploadBatchChan.Close();
  // The threads are moved out under the mutex and joined after it is released, so the join never
  // holds uploadersMutex.
  std::vector<std::jthread> uploaders;
  {
    std::lock_guard g(uploadersMutex);
    if (containerUploaderAborter) *containerUploaderAborter = true;
    uploaders.swap(uploaders_);
  }
  uploaders.clear();  // joins
  sweepWorkers.reset();
  // Queued containers close their files as the queues go; the directory last.
  freeDedupCntrs.Close();
  // Both queues are closed before they are drained, and dropping the last reference to a container
  // closes its file in ~Container.
  freeCloneCntrs.Close();
  {
    std::shared_ptr<Container> c;
    while (freeDedupCntrs.TryPop(c) == sync::QueueStatus::Ok) c.reset();
    while (freeCloneCntrs.TryPop(c) == sync::QueueStatus::Ok) c.reset();
  }
  // These maps hold references of their own, so a clone container's file can stay open until they
  // are cleared.
  cloneCntrsFull.clear();
  cloneCntrsByID.clear();
  ::close(dirFd_);
}

uint64_t ContainerPool::BlockAlign(uint64_t size) const {
  // Rounds up to a whole number of blocks. With blocks of 4096, 1 gives 4096, 4096 stays, 4097
  // gives 8192 and 0 stays 0. The division works for any positive block size, not just powers of
  // two.
  const uint64_t b = static_cast<uint64_t>(blockSize);
  return (size + b - 1) / b * b;
}

// ---- store writes

Error ContainerPool::retryStoreWrite(const std::function<Error()>& write) {
  Error err;
  // Only a deadlock or timeout is worth another try; success or any other error ends the loop at
  // once. The write may run up to kStoreTries times, so it must be fit for repeating. Only the
  // last error is logged and returned.
  for (int i = 0; i < internal::kStoreTries; ++i) {
    err = write();
    if (!err || !db::ErrIsDeadlockOrTimeout(err)) break;
  }
  if (err) logs::LogError(err);
  return err;
}

void ContainerPool::queueCloseUpdate(const db::CntrEntry& row) {
  logs::LogWarning("container row not updated at its closing, the status monitor tries again",
                   {logs::Int("CntrID", row.CntrID)});
  // The row is copied into the list, so it carries the values of the closing even after the
  // container object is gone. The list lives in memory only.
  std::lock_guard g(pendingMutex);
  pendingCloseUpdates.push_back(row);
}

void ContainerPool::retryCloseUpdates() {
  std::vector<db::CntrEntry> rows;
  {
    std::lock_guard g(pendingMutex);
    // The list is swapped out so that the store is written without holding pendingMutex. A
    // container closing meanwhile can still queue its row, and the rows that fail again are added
    // behind it.
    rows.swap(pendingCloseUpdates);
  }
  std::vector<db::CntrEntry> left;
  for (const auto& row : rows)
    if (retryStoreWrite([&] { return store_->ContainerUpdate(row); })) left.push_back(row);
  if (left.empty()) return;
  std::lock_guard g(pendingMutex);
  pendingCloseUpdates.insert(pendingCloseUpdates.end(), left.begin(), left.end());
}

// ---- reservations and new containers

Result<ContainerPool::Reservation> ContainerPool::reserveCntrIDandMaxSize(db::ContainerType type) {
  if (type != db::ContainerTypeDedup && type != db::ContainerTypeClone) return ErrCntrInvalidType;
  // Each type has its own lock, the same one that giveBack and resizeDedupShare take when they
  // change that type's sum.
  std::lock_guard g(type == db::ContainerTypeDedup ? uploadMutex : cloneMutex);
  // Both types draw on one budget. With poolSize 1000, maximum 256 and minimum 64, a use of 900
  // leaves a container of 100, while a use of 950 leaves 50 and fails. The test against poolSize
  // keeps the unsigned subtraction from wrapping when the budget is overdrawn.
  const uint64_t used = uploadReservedSize.load() + cloneReservedSize.load();
  const uint64_t room = used >= poolSize ? 0 : poolSize - used;
  const uint64_t size = std::min(cntrSizeMax, room);
  if (size < cntrSizeMin)
    return Error::Make<ErrCntrPoolNoSpace>(poolSize, uploadReservedSize.load(), cloneReservedSize.load(),
                                           cntrSizeMax, cntrSizeMin);
  Reservation r;
  // The id is spent even if the allocation fails later: giveBack returns the size but not the
  // number, so gaps are normal and an id is not handed out twice.
  r.id = cntrIDHwm.fetch_add(1);
  r.size = size;
  if (type == db::ContainerTypeDedup) {
    uploadReservedSize += size;
    // The share is remembered by id, so that a later resize knows how much to take off the sum.
    dedupShares_[r.id] = size;
  } else {
    cloneReservedSize += size;
  }
  return r;
}

void ContainerPool::giveBack(db::ContainerType type, int32_t id, uint64_t size) {
  // A dedup container's amount comes from its recorded share and a repeated call changes nothing.
  // A clone has no such record, so the caller must pass exactly the size reserved, and only once.
  if (type == db::ContainerTypeDedup) {
    (void)resizeDedupShare(id, 0);
    return;
  }
  std::lock_guard g(cloneMutex);
  cloneReservedSize -= size;
}

// Replaces a container's share of the budget and moves the sum by the difference: a share of 256
// MiB cut to 40 MiB frees 216 MiB. Size 0 removes the entry. False means the id holds no share,
// which ReleaseUploadContainer uses to spot rows this pool does not count.
bool ContainerPool::resizeDedupShare(int32_t id, uint64_t size) {
  std::lock_guard g(uploadMutex);
  auto it = dedupShares_.find(id);
  if (it == dedupShares_.end()) return false;
  uploadReservedSize -= it->second;
  if (size == 0) {
    dedupShares_.erase(it);
  } else {
    it->second = size;
    uploadReservedSize += size;
  }
  return true;
}

// The order is reservation, file, header, sync, row, then registration in the pool's counters.
// Each step relies on the one before, and a failure at any of them goes through the fail lambda,
// so neither budget nor file is left behind.
Result<std::shared_ptr<Container>> ContainerPool::allocNewContainer(db::ContainerType type) {
  auto r = reserveCntrIDandMaxSize(type);
  if (!r.ok()) return r.error();
  auto c = std::make_shared<Container>();
  c->pool = this;
  c->CntrID = r->id;
  c->CntrType = type;
  c->MaxSize = r->size;
  c->BlockSize = blockSize;
  c->CrtDate = WholeSeconds(Clock::now());
  const std::string suffix(ContainerTypeSuffixes[static_cast<size_t>(type)]);
  const std::string id = std::to_string(c->CntrID);

  // On every failure the reservation goes back and a file made here goes.
  bool created = false;
  // File is set to -1 because ~Container closes any descriptor still recorded; closing it twice
  // could hit a file opened since under the same number. Only a file created here is unlinked, not
  // something else that holds the name.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Container>> {
    if (c->File >= 0) ::close(c->File);
    c->File = -1;
    if (created) ::unlinkat(dirFd_, c->name_.c_str(), 0);
    giveBack(type, c->CntrID, c->MaxSize);
    return e;
  };

  // Something in the way of the name is removed; when that fails the next
  // name is tried.
  bool free = false;
  // Starts at -1 for the plain name. For id 7 the names are 7, then 7.0 to 7.4, each followed by
  // the suffix, so six in all. A directory in the way goes only if it is empty. A stat error other
  // than ENOENT also leads to the next name.
  for (int n = -1; n < kPathChanges && !free; ++n) {
    c->name_ = n < 0 ? id + suffix : fmt::format("{}.{}{}", id, n, suffix);
    struct stat st {};
    if (::fstatat(dirFd_, c->name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      free = errno == ENOENT;
      continue;
    }
    free = ::unlinkat(dirFd_, c->name_.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
  }
  c->Path = basePath + "/" + c->name_;
  if (!free) {
    Error e = errors::Errorf("no free path for container {} in {}", c->CntrID, basePath);
    logs::LogError(e);
    return fail(e);
  }

  // O_EXCL makes the open fail if something has taken the name since the check above, so an
  // existing file is never written over.
  c->File = ::openat(dirFd_, c->name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, internal::kCntrFileMode);
  if (c->File < 0) {
    // errno is saved before other calls can change it; the test for ENOSPC below depends on it.
    const int err = errno;
    Error e = util::MakePathError("open", c->Path, err);
    if (err == ENOSPC) {
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      // 0 stands for no message yet. A full disk would otherwise log on each allocation attempt,
      // while other errors are logged every time. The steady clock keeps the pause right when the
      // system time is changed.
      const int64_t last = noSpaceMsgTime.load();
      if (last == 0 || now - last > std::chrono::nanoseconds(kNoSpaceLogPause).count()) {
        noSpaceMsgTime = now;
        logs::LogError(e);
      }
    } else {
      logs::LogError(e);
    }
    return fail(e);
  }
  created = true;

  if (Error e = c->WriteContainerHeader()) {
    logs::LogError(e);
    return fail(e);
  }
  // The file and its name outlast a host crash before its row names it.
  if (::fdatasync(c->File) != 0 || ::fsync(dirFd_) != 0) {
    Error e = util::MakePathError("fsync", c->Path, errno);
    logs::LogError(e);
    return fail(e);
  }
  c->CurrentRange.container = c.get();
  // Must come after WriteContainerHeader, which sets Offset to the first block behind the header.
  // The row inserted next takes its fill offset from there too.
  c->CurrentRange.Offset = c->Offset;
  if (Error e = store_->ContainerInsert(internal::RowOf(*c))) return fail(e);
  // The header's blocks count as used from the start, because ReleaseUploadContainer later
  // subtracts the whole fill offset, header included.
  if (type == db::ContainerTypeDedup) uploadInuseSize += static_cast<int64_t>(c->Offset);

  if (type == db::ContainerTypeClone) {
    // The first page is no slot, as the header lies at offset 0. With pages of 4096 and a MaxSize
    // of 40960 there are 9 slots, at 4096 up to 36864. A container of less than two pages gets
    // none, yet its queue still has a capacity of 1.
    const uint64_t slots = c->MaxSize / pageSize > 0 ? c->MaxSize / pageSize - 1 : 0;
    c->freePages = std::make_unique<sync::BoundedQueue<uint64_t>>(static_cast<size_t>(std::max<uint64_t>(slots, 1)));
    int32_t count = 0;
    for (uint64_t off = pageSize; off + pageSize <= c->MaxSize && static_cast<uint64_t>(count) < slots;
         off += pageSize, ++count)
      c->freePages->TryPush(off);
    c->FreePageCount = count;
    c->FreePageMax = count;
    {
      // The map lets FreeClonePage find the container by id, and its reference keeps the container
      // alive until ReleaseCloneContainer erases it.
      std::lock_guard g(cloneMutex);
      cloneCntrsByID[c->CntrID] = c;
    }
    ++cloneCntrCount;
  } else {
    ++openDedupCntrCount;
    ++uploadCntrCount;
  }
  logs::LogDebug(logs::TrFsCntr, "New container", {logs::Int("CntrID", c->CntrID), logs::Int("type", type)});
  return c;
}

// Writes the header at the start of the file and sets the two marks that later writes rely on.
// Offset, the fill mark, is rounded up to a block; WrittenTo is the real end of the written bytes.
// With blocks of 4096 and a header that fits in one, Offset becomes 4096.
Error Container::WriteContainerHeader() {
  ContainerHeader h;
  h.CntrID = CntrID;
  h.CntrType = CntrType;
  h.MaxSize = static_cast<int64_t>(MaxSize);
  h.BlockSize = BlockSize;
  h.CrtDate = CntrDateOf(CrtDate);
  const auto bytes = h.GetBytes();
  if (Error e = internal::PwriteAll(File, bytes, 0, Path)) return e;
  Offset = pool->BlockAlign(ContainerHeaderSize);
  WrittenTo = bytes.size();
  return {};
}

Result<std::shared_ptr<Container>> ContainerPool::acquireContainer(db::ContainerType type) {
  // A container popped from the free queue belongs to the caller alone until its Release, as no
  // one else can pop it meanwhile.
  auto& queue = type == db::ContainerTypeDedup ? freeDedupCntrs : freeCloneCntrs;
  std::shared_ptr<Container> c;
  if (queue.TryPop(c) == sync::QueueStatus::Ok) {
    logs::LogDebug(logs::TrFsCntr, "Container from the free queue",
                   {logs::Int("CntrID", c->CntrID), logs::Int("type", type)});
    return c;
  }
  // This error comes back only if acquireTries allows no attempt at all; otherwise the last
  // allocation error replaces it.
  Error last = ErrNoContainerReceived;
  for (int tries = tuning_.acquireTries; tries > 0; --tries) {
    logs::LogDebug(logs::TrFsCntr, "Allocating a container", {logs::Int("tries left", tries)});
    auto r = allocNewContainer(type);
    if (r.ok()) return r;
    last = r.error();
    // Errors other than a spent budget are tried again at once, without closing containers or
    // sleeping.
    if (!last.As<ErrCntrPoolNoSpace>()) continue;
    int closed = 0;
    // Closing a free dedup container cuts its share to what it has filled, so one of 256 MiB
    // filled to 40 MiB gives back 216 MiB. This helps clone requests as well, since the budget is
    // shared. The count only bounds the loop; an empty queue ends it sooner.
    for (int n = openDedupCntrCount.load(); n > 0; --n) {
      std::shared_ptr<Container> open;
      if (freeDedupCntrs.TryPop(open) != sync::QueueStatus::Ok) break;
      if (Error e = open->Release(true)) return e;
      ++closed;
    }
    logs::LogDebug(logs::TrFsCntr, "Free containers closed for lack of budget", {logs::Int("closed", closed)});
    // The signal asks for deletions, and the pause gives them time to return budget before the
    // next attempt.
    signalForceDelete.TryPush({});
    std::this_thread::sleep_for(tuning_.noSpacePause);
  }
  return last;
}

Result<std::shared_ptr<Container>> ContainerPool::AcquireContainer() {
  return acquireContainer(db::ContainerTypeDedup);
}
Result<std::shared_ptr<Container>> ContainerPool::AcquireCloneContainer() {
  return acquireContainer(db::ContainerTypeClone);
}

// ---- ranges and slots

ContainerRange* Container::AcquireRange(uint64_t mediaSize) {
  if (CntrType != db::ContainerTypeDedup) return nullptr;
  const uint64_t size = pool->BlockAlign(mediaSize);
  // The first comparison keeps the subtraction from wrapping. With blocks of 4096, 5000 bytes need
  // 8192: at offset 4096 they just fit a MaxSize of 12288.
  if (Offset > MaxSize || MaxSize - Offset < size) return nullptr;
  CurrentRange.container = this;
  CurrentRange.Offset = Offset;
  CurrentRange.Length = size;
  return &CurrentRange;
}

Error ContainerRange::Write(std::span<const uint8_t> data) {
  if (data.size() > Length)
    return errors::Errorf("{} bytes for a range of {} in container {}", data.size(), Length, container->CntrID);
  if (Error e = internal::PwriteAll(container->File, data, Offset, container->Path)) return e;
  // The rest of the last block is overwritten with zeros, so nothing from an earlier aborted range
  // stays there: 5000 bytes in a range of 8192 are followed by 3192 zeros.
  const uint64_t tail = Length - data.size();
  if (tail > 0) {
    const std::vector<uint8_t> zeros(static_cast<size_t>(tail), 0);
    if (Error e = internal::PwriteAll(container->File, zeros, Offset + data.size(), container->Path)) return e;
  }
  const uint64_t end = Offset + Length;
  uint64_t written = std::max(container->WrittenTo, end);
  // Small ranges write zeros ahead, so that the ranges after them land inside the file and their
  // fdatasync need not record a new file size. If the step were 1 MiB, one range of 8 KiB would
  // pay for the zeros and the next 128 would not. closeDedup cuts off what is left over.
  if (Length <= kZeroAheadMaxRange && end > container->WrittenTo) {
    // The limit is MaxSize, but never below end, so to - end cannot wrap. At the end of the
    // container to equals end and no zeros are written.
    const uint64_t to = std::min(end + kZeroAheadStep, std::max(container->MaxSize, end));
    if (to > end) {
      static const std::vector<uint8_t> kZeros(kZeroAheadStep, 0);
      if (Error e = internal::PwriteAll(container->File, std::span<const uint8_t>(kZeros).first(to - end), end,
                                        container->Path))
        return e;
      written = to;
    }
  }
  // On the disk before the chunk-cache rows that name it are committed: an
  // fsync or close that waits for those has them across a host crash.
  if (::fdatasync(container->File) != 0) return util::MakePathError("fdatasync", container->Path, errno);
  // Moved on only after the sync, so a failed write leaves the old mark in place.
  container->WrittenTo = written;
  return {};
}

void ContainerRange::Release(int64_t chunkCount) {
  // Makes the range permanent by moving the fill offset past it. Call it once for each acquired
  // range and only after Write succeeded, as neither is checked here.
  container->ChunkCount += chunkCount;
  container->Offset += Length;
  container->pool->uploadInuseSize += static_cast<int64_t>(Length);
}

void ContainerRange::Abort() {
  // The container's own offset was never moved, so the next AcquireRange gives out the same space
  // and its data overwrites whatever was written.
  Offset = container->Offset;
  Length = 0;
}

Result<uint64_t> Container::AcquirePage() {
  if (CntrType != db::ContainerTypeClone) return ErrCntrInvalidType;
  uint64_t off = 0;
  if (freePages->TryPop(off) != sync::QueueStatus::Ok) return ErrCntrNoSpace;
  // The counter follows the queue in a separate step, here and in ReleasePage, so for a moment it
  // can differ from the number of queued slots.
  --FreePageCount;
  return off;
}

void Container::ReleasePage(uint64_t offset) {
  if (CntrType != db::ContainerTypeClone) return;
  // The queue holds every slot: a full queue means this one was free already.
  if (!freePages->TryPush(offset)) {
    logs::LogErrorWithMsg("clone page slot given back twice",
                          {logs::Int("CntrID", CntrID), logs::Uint("cntrOffset", offset)});
    return;
  }
  ++FreePageCount;
}

bool ContainerPool::FreeClonePage(int64_t cntrID, uint64_t cntrOffset) {
  std::shared_ptr<Container> c;
  {
    // The reference is copied under the lock and used after it, so the container stays alive even
    // if it is erased from the map meanwhile. False tells the caller that this pool has no such
    // clone container.
    std::lock_guard g(cloneMutex);
    auto it = cloneCntrsByID.find(static_cast<int32_t>(cntrID));
    if (it == cloneCntrsByID.end()) return false;
    c = it->second;
  }
  if (c->CntrType != db::ContainerTypeClone) return false;
  c->ReleasePage(cntrOffset);
  return true;
}

// ---- releases

void ContainerPool::parkClone(const std::shared_ptr<Container>& c) {
  // A parked container is out of the free queue, so acquireContainer cannot hand it out.
  // statusPass brings it back once a page has been freed.
  std::lock_guard g(cloneMutex);
  cloneCntrsFull[c->CntrID] = c;
}

// Ends the caller's hold on the container. A clone is synced and then queued or parked, whatever
// forceClose says; a dedup container goes back to the free queue or is closed for upload.
Error Container::Release(bool forceClose) {
  ContainerPool& p = *pool;
  const auto now = Clock::now();
  // Both times are set before the container can reach a queue, because isIdle and
  // CloseQuietContainers judge it by them from then on.
  LastWrDate = now;
  p.lastRelease_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (CntrType == db::ContainerTypeClone) {
    auto self = shared_from_this();
    if (::fsync(File) != 0) {
      Error e = util::MakePathError("fsync", Path, errno);
      logs::LogErrorWithMsg("error sync clone container", {CntrField(*this), logs::Err(e)});
      // Parked, so that the status monitor still recycles it.
      p.parkClone(self);
      return e;
    }
    logs::LogDebug(logs::TrFsCntr, "Release clone container",
                   {logs::Int("CntrID", CntrID), logs::Int("FreePageCount", FreePageCount.load())});
    // Parked when it has no free page or the queue takes no more, so the container is not lost in
    // either case.
    if (FreePageCount.load() <= 0 || !p.freeCloneCntrs.TryPush(self)) p.parkClone(self);
    return {};
  }
  // A container reserved while budget was short is not reused: with cntrSizeMax 256 MiB, one of 60
  // MiB is closed while one of 64 MiB may stay. The test of Offset against MaxSize guards the
  // subtraction behind it.
  const bool stayOpen = !forceClose && MaxSize >= p.cntrSizeMax / 4 && Offset <= MaxSize &&
                        MaxSize - Offset >= kCntrMinFree && now - CrtDate <= kCntrMaxAge;
  // After a successful push another thread may already own the container, so its fields must not
  // be touched any more.
  if (stayOpen && p.freeDedupCntrs.TryPush(shared_from_this())) return {};
  return closeDedup();
}

// The file is finished before the row says it may be uploaded, and the uploader is woken only
// after the row has been written or queued for another try. The caller must be the only holder of
// the container.
Error Container::closeDedup() {
  ContainerPool& p = *pool;
  if (logs::TraceRunning())
    logs::LogDebug(logs::TrFsCntr, "Closing container",
                   {logs::Int("CntrID", CntrID), logs::Uint("MaxSize", MaxSize), logs::Uint("Offset", Offset),
                    logs::Int("CrtDate", std::chrono::duration_cast<std::chrono::seconds>(
                                             CrtDate.time_since_epoch()).count())});
  Error closeErr;
  // A closed container's file ends at its fill offset, as the upload
  // announces it.
  if (File >= 0 && WrittenTo > Offset && ::ftruncate(File, static_cast<off_t>(Offset)) != 0)
    logs::LogErrorWithMsg("error cutting the zeros past a container's fill offset",
                          {CntrField(*this), logs::Err(util::MakePathError("ftruncate", Path, errno))});
  // A failed close is reported but does not stop the closing. File becomes -1 either way, so
  // ~Container does not close the descriptor again.
  if (File >= 0 && ::close(File) != 0) {
    closeErr = util::MakePathError("close", Path, errno);
    logs::LogErrorWithMsg("error closing container file", {CntrField(*this), logs::Err(closeErr)});
  }
  File = -1;
  // Closed in the store whatever the file close said: its images are
  // written, and a container left open in the store would never leave.
  db::CntrEntry row = internal::RowOf(*this);
  row.State = db::CntrStateUpload;
  Error upd = p.retryStoreWrite([&] { return p.store_->ContainerUpdate(row); });
  if (upd) p.queueCloseUpdate(row);
  // A closed container holds its fill offset until its sweep.
  (void)p.resizeDedupShare(CntrID, std::min(Offset, MaxSize));
  // Counts containers open for writing, so it falls here, while uploadCntrCount falls only when
  // the container is deleted.
  --p.openDedupCntrCount;
  p.signalForUpload.TryPush({});
  // The close error wins over the store error; a failed row update has been queued already.
  return closeErr ? closeErr : upd;
}

Container::~Container() {
  if (File >= 0) ::close(File);
}

// ---- deletions

Error ContainerPool::ReleaseUploadContainer(const db::CntrEntry& entry) {
  // Works from a row instead of a Container object. Rows go first, then budget, then the file. A
  // store error leaves budget and file as they were, while an error in removing the file is
  // returned after the rows and the share are gone.
  logs::Entry(logs::TrFsCntr, {logs::Int("CntrID", entry.CntrID), logs::Int("CntrOffset", entry.CntrOffset)});
  Error err = [&]() -> Error {
    if (entry.Type != db::ContainerTypeDedup) return ErrCntrInvalidType;
    // Each step must be done before the next: a deletion that stops leaves
    // the row for a later sweep.
    auto step = [&](const std::function<Error()>& write) -> Error {
      // A row that is not found counts as deleted, so a deletion that stopped halfway can be
      // repeated to its end.
      return retryStoreWrite([&]() -> Error {
        Error r = write();
        return db::IsNotFound(r) ? Error() : r;
      });
    };
    if (entry.State != db::CntrStateDone) {
      // Never uploaded: its chunks go only while no recon order names one,
      // checked and deleted under the rows' locks, so that a dedup hit on
      // one of them either commits its recon order first (and the
      // container stays) or misses.
      bool deleted = false;
      if (Error e = retryStoreWrite([&]() -> Error {
            Result<bool> r = store_->ContainerDeleteUnnamed(entry.CntrID);
            if (!r.ok()) return r.error();
            deleted = *r;
            return {};
          }))
        return e;
      if (!deleted) {
        logs::LogInfo("a failing container is kept: a recon order names its chunks",
                      {logs::Int("CntrID", entry.CntrID)});
        // Keeping the container is no error for the caller. Budget, counters and file stay
        // untouched.
        return Error();
      }
    } else {
      // Chunk rows go before the container row: if the second delete fails, the container row is
      // still there to lead a later attempt back here.
      if (Error e = step([&] { return store_->ChunkCacheDeleteByCntrID(entry.CntrID); })) return e;
      if (Error e = step([&] { return store_->ContainerDelete(entry.CntrID); })) return e;
    }
    // A row this pool never counted (an earlier pool's, not taken over)
    // gives back nothing: its share would be another container's.
    if (resizeDedupShare(static_cast<int32_t>(entry.CntrID), 0)) {
      // A negative offset in the row is taken as 0, since subtracting it would raise the used
      // size.
      uploadInuseSize -= std::max<int64_t>(entry.CntrOffset, 0);
      --uploadCntrCount;
    }
    Error rm = [&]() -> Error {
      auto name = rowFileName(entry);
      if (!name.ok()) return name.error();
      struct stat st {};
      // The entry is examined without following a symbolic link, and only a regular file is
      // removed.
      if (::fstatat(dirFd_, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return util::MakePathError("stat", entry.Path, errno);
      if (!S_ISREG(st.st_mode)) return errors::Errorf("container file {} is not a regular file", entry.Path);
      if (::unlinkat(dirFd_, name->c_str(), 0) != 0) return util::MakePathError("remove", entry.Path, errno);
      return {};
    }();
    if (rm) logs::LogErrorWithMsg("Delete container file error", {logs::String("cntr.Path", entry.Path), logs::Err(rm)});
    return rm;
  }();
  logs::Exit(logs::TrFsCntr, err ? logs::Fields{logs::Err(err)} : logs::Fields{});
  return err;
}

// The caller must have taken the container out of the free queue and the parked map and found all
// its pages free; statusPass does both before it calls.
Error ContainerPool::ReleaseCloneContainer(const std::shared_ptr<Container>& c) {
  if (c->CntrType != db::ContainerTypeClone) return ErrCntrInvalidType;
  Error e = retryStoreWrite([&] { return store_->ContainerDelete(c->CntrID); });
  // A deadlock or timeout that outlasts the retries does not stop the release. Any other store
  // error does, before budget, map or file are touched.
  if (e && !db::ErrIsDeadlockOrTimeout(e)) return e;
  {
    std::lock_guard g(cloneMutex);
    cloneReservedSize -= c->MaxSize;
    cloneCntrsByID.erase(c->CntrID);
  }
  --cloneCntrCount;
  logs::LogDebug(logs::TrFsCntr, "Clone container deleted", {logs::Int("CntrID", c->CntrID)});
  // The descriptor is still open here. It closes when the last reference goes, and only then does
  // the file system give the space back.
  if (::unlinkat(dirFd_, c->name_.c_str(), 0) != 0) return util::MakePathError("remove", c->Path, errno);
  return {};
}

// ---- status

bool ContainerPool::isIdle(const Container& c, Clock::time_point now) const {
  // Either limit is enough: a container made 12 s ago counts as idle even if it was written 1 s
  // ago.
  return now - c.CrtDate > kCntrMaxAge || now - c.LastWrDate > kCntrIdleWrite;
}

void ContainerPool::closeIdleDedup(const std::function<bool(const Container&)>& idle) {
  // All free containers are popped before any is judged, since one pushed back during the popping
  // would be met again. Containers in a writer's hands are not in the queue and so are left alone.
  std::vector<std::shared_ptr<Container>> taken, closing;
  for (int n = openDedupCntrCount.load(); n > 0; --n) {
    std::shared_ptr<Container> c;
    if (freeDedupCntrs.TryPop(c) != sync::QueueStatus::Ok) break;
    taken.push_back(std::move(c));
  }
  // A container that no longer fits in the queue is closed as well, so that none is dropped while
  // still open.
  for (auto& c : taken)
    if (idle(*c) || !freeDedupCntrs.TryPush(c)) closing.push_back(std::move(c));
  for (auto& c : closing) (void)c->Release(true);
}

void ContainerPool::CloseQuietContainers(std::chrono::milliseconds quiet) {
  const auto now = Clock::now();
  // While writers are at work the free containers are left alone: one that
  // found the free queue emptied for this pass would open a new container.
  if (now - Clock::time_point(Clock::duration(lastRelease_.load(std::memory_order_relaxed))) < quiet) return;
  closeIdleDedup([&](const Container& c) { return isIdle(c, now) || now - c.LastWrDate >= quiet; });
}

// Returns the index of the source that fired, and the stop signal must stay the first one added
// because callers compare with 0. The wait ends by itself after monitorPeriod.
int ContainerPool::waitForPass(sync::BoundedQueue<std::monostate>* wake) {
  std::optional<std::monostate> stop, woken;
  sync::Selector sel;
  sel.AddPop(signalStopService, stop);
  if (wake) sel.AddPop(*wake, woken);
  return sel.Wait(sync::Clock::now() + tuning_.monitorPeriod);
}

void ContainerPool::cntrPoolStatusMonitor() {
  for (;;) {
    // The pass also runs after a stop, so rows whose closing update failed get one more try before
    // the thread ends.
    const bool stopped = waitForPass(nullptr) == 0;
    statusPass();
    if (stopped) return;
  }
}

void ContainerPool::statusPass() {
  statusReport();
  retryCloseUpdates();
  const auto now = Clock::now();
  closeIdleDedup([&](const Container& c) { return isIdle(c, now); });

  // Containers are collected under cloneMutex and handled after it, because ReleaseCloneContainer
  // and parkClone take that mutex themselves.
  std::vector<std::shared_ptr<Container>> unparked;
  {
    std::lock_guard g(cloneMutex);
    for (auto it = cloneCntrsFull.begin(); it != cloneCntrsFull.end();) {
      if (it->second->FreePageCount.load() > 0) {
        unparked.push_back(it->second);
        it = cloneCntrsFull.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : unparked) {
    // A parked container with all its pages free is deleted at once, without the idle test; one
    // with some free pages returns to the queue.
    if (c->FreePageCount.load() == c->FreePageMax) {
      (void)ReleaseCloneContainer(c);
    } else if (!freeCloneCntrs.TryPush(c)) {
      parkClone(c);
    }
  }

  // Empties the queue before refilling it, so that no container is seen twice. One is deleted only
  // if it is idle and has all its pages free, for a page in use still needs the file.
  std::vector<std::shared_ptr<Container>> keep;
  for (int n = cloneCntrCount.load(); n > 0; --n) {
    std::shared_ptr<Container> c;
    if (freeCloneCntrs.TryPop(c) != sync::QueueStatus::Ok) break;
    if (isIdle(*c, now) && c->FreePageCount.load() == c->FreePageMax) {
      (void)ReleaseCloneContainer(c);
    } else {
      keep.push_back(std::move(c));
    }
  }
  for (auto& c : keep)
    if (!freeCloneCntrs.TryPush(c)) parkClone(c);
  statusReport();
}

ContainerPoolStats ContainerPool::GetCntrPoolStats() {
  ContainerPoolStats s;
  {
    // uploadMutex holds the dedup reservations steady during the copy. The clone values change
    // under another lock and may stem from a slightly different moment.
    std::lock_guard g(uploadMutex);
    s.CntrSizeMax = cntrSizeMax;
    s.BlockSize = blockSize;
    s.BasePath = basePath;
    s.CntrIDHwm = cntrIDHwm.load();
    s.PoolSize = poolSize;
    s.UploadInuseSize = uploadInuseSize.load();
    s.UploadCntrCount = uploadCntrCount.load();
    s.OpenDedupCntrCount = openDedupCntrCount.load();
    s.UploadReservedSize = uploadReservedSize.load();
    s.CloneCntrCount = cloneCntrCount.load();
    s.CloneReservedSize = cloneReservedSize.load();
  }
  // Taken after uploadMutex has been released, so the two are never held together here.
  std::lock_guard g(uploadingCntrsMutex);
  s.UploadingCntrsCount = static_cast<int64_t>(uploadingCntrs.size());
  return s;
}

void ContainerPool::statusReport() {
  // Without tracing nothing is gathered, which also spares the store a query at the start and end
  // of each pass.
  if (!logs::TraceRunning()) return;
  const ContainerPoolStats s = GetCntrPoolStats();
  logs::LogDebug(logs::TrFsCntr, "Cntr Pool Status",
                 {logs::Int("CntrIDHwm:", s.CntrIDHwm), logs::Uint("PoolSize:", s.PoolSize),
                  logs::Uint("UploadReservedSize:", s.UploadReservedSize),
                  logs::Int("UploadInuseSize:", s.UploadInuseSize), logs::Int("UploadCntrCount:", s.UploadCntrCount),
                  logs::Int("OpenDedupCntrCount:", s.OpenDedupCntrCount),
                  logs::Uint("CloneReservedSize:", s.CloneReservedSize),
                  logs::Int("CloneCntrCount:", s.CloneCntrCount),
                  logs::Int("UploadingCntrsCount", s.UploadingCntrsCount)});
  auto states = store_->ContainerQueryPoolStatus();
  // The report is informational, so a failed query just leaves out the lines by state.
  if (states.err) return;
  for (const auto& st : states.value)
    logs::LogDebug(logs::TrFsCntr, "containers by state",
                   {logs::Int("State", st.State), logs::Int("Count", st.Count), logs::Uint("Offset", st.Offset),
                    logs::Uint("Size", st.Size), logs::Uint("Retries", st.Retries)});
}

}  // namespace jorv::mountagent::jorv
