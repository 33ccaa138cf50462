// ContainerPool: the local container files on their way to the storage
// server (dedup containers, "<id>.dcf") and the page slots of writable
// clones (clone containers, "<id>.ncf"), within a disk budget, each with a
// row of the store's `containers` table.
//
// Container file: a 40-byte big-endian header "CNTRHDER" (ContainerHeader)
// at offset 0, zeros up to the first block (4096), then data: chunk images
// in block-aligned ranges up to the fill offset (dedup), or page slots of
// pageSize bytes at pageSize * k, k >= 1 (clone). Files are created 0600 in
// the pool directory, never through a symbolic link. The header and the row
// carry one creation time, whole seconds, the header in local wall-clock
// fields (CntrDateOf).
//
// Budget: poolSize, a share of the directory's free space measured once;
// open dedup and clone containers reserve their MaxSize, a closed dedup
// container its fill offset until it is swept; a reservation is granted
// only when cntrSizeMin bytes are free. Shares are kept by container id.
//
// Writing chunk images (the chunk writers):
//   auto c = pool.AcquireContainer();             // held by the caller alone
//   ContainerRange* r = (*c)->AcquireRange(n);     // none: too little room left:
//                                                  //   Release(false), acquire again
//   r->Write(batch);                               // at r->Offset; tail up to r->Length zeroed
//   failed: r->Abort(); (*c)->Release(false);
//   else:   r->Release(imageCount); (*c)->Release(false);
// A holder drops its reference after Release. Ranges start on block
// boundaries, at 4096 or later; a container holds one range at a time.
//
// Clone page slots (the clone page writers): AcquireCloneContainer, then
// AcquirePage per page (ErrCntrNoSpace: Release(false) and acquire again),
// write the page at the slot through File, Release(false) when done.
// FreeClonePage gives a slot back by container id, also for containers no
// writer holds.
//
// Upload and sweep (containerpool_upload.cpp): closed dedup containers are
// sent to the storage server in batches by the uploader threads and deleted
// by the sweeper 10 s after their upload. Every exchange that fails (a
// refused or broken begin, upload or end, a result the server reports, a
// fault of the container's file, header or content) is a try of the
// containers it carried; only a missing session is none. A failed
// container is offered again 30 s after each try, for as long as it takes;
// after its third it is reported as failing, and swept unuploaded only
// once no recon order names one of its chunks. A row's path is used only
// as "<id>[.<n>].dcf" of the pool directory, opened read-only and never
// through a symbolic link.
//
// Lifecycle: NewContainerPool starts the status, upload and sweep monitors
// and the uploader threads; Destroy stops the monitors (the status monitor
// closes idle containers on a last pass); the destructor also stops the
// uploaders (each after its current batch) and the sweep workers. The
// owner (the record's services: the uploads' context, sessions and target
// pool, the options, the sweep's lock manager) and the store must outlive
// the pool; no container may outlive it.
//
// Thread safety: every public operation may be called from any thread; a
// Container and its range are used by their one holder between Acquire and
// Release. uploadMutex, cloneMutex, uploadingCntrsMutex and pendingMutex are
// never held together.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "api/verb.h"
#include "api/wire.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "common/sync/pooled_worker_pool.h"
#include "common/sync/queue.h"
#include "mount-agent/db/records.h"
#include "mount-agent/jorv/base/options.h"
#include "mount-agent/jorv/base/record_services.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"

namespace jorv::mountagent::db {
class DbHandle;
}  // namespace jorv::mountagent::db

namespace jorv::api {
class Session;
class SessionPool;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

class Container;
class ContainerPool;

// ---- container file header

inline constexpr size_t ContainerHeaderSize = 40;
inline constexpr std::array<uint8_t, 8> CntrEyeCatcher{'C', 'N', 'T', 'R', 'H', 'D', 'E', 'R'};

struct ContainerHeader {
  std::array<uint8_t, 8> EyeCatcher = CntrEyeCatcher;
  int32_t CntrID = 0;
  int32_t CntrType = 0;
  int64_t MaxSize = 0;
  int32_t BlockSize = 0;
  api::NfDate CrtDate{};  // local wall-clock time, to the second
  std::array<uint8_t, 5> Padding{};

  static constexpr auto Fields() {
    using H = ContainerHeader;
    return api::FieldList(api::Field("EyeCatcher", &H::EyeCatcher), api::Field("CntrID", &H::CntrID),
                          api::Field("CntrType", &H::CntrType),     api::Field("MaxSize", &H::MaxSize),
                          api::Field("BlockSize", &H::BlockSize),   api::Field("CrtDate", &H::CrtDate),
                          api::Field("Padding", &H::Padding));
  }
  std::array<uint8_t, ContainerHeaderSize> GetBytes() const;
};

// The header in the first 40 bytes of b; an error when b is shorter.
Result<ContainerHeader> DecodeContainerHeader(std::span<const uint8_t> b);
// The date fields of t as container headers carry them (and as an upload
// checks them against the row): the host's local time zone.
api::NfDate CntrDateOf(std::chrono::system_clock::time_point t);

// A write the previous run acknowledged that no start can upload: the
// container holding its chunks is missing or not the one its row names.
struct LostUpload {
  uint32_t FsID = 0;
  uint64_t InodeID = 0;
  int32_t MbSeq = 0;
  std::string Path;  // the file's name on its volume
  int32_t CntrID = 0;
  std::string Reason;
};

// ---- errors

// No reservation: fewer than CntrSizeMin bytes of the budget are free. The
// figures are those the failing reservation saw.
class ErrCntrPoolNoSpace final : public errors::ErrorBase {
 public:
  ErrCntrPoolNoSpace(uint64_t poolSize, uint64_t uploadReserved, uint64_t cloneReserved, uint64_t sizeMax,
                     uint64_t sizeMin)
      : PoolSize(poolSize),
        UploadReservedSize(uploadReserved),
        CloneReservedSize(cloneReserved),
        CntrSizeMax(sizeMax),
        CntrSizeMin(sizeMin) {}
  std::string Message() const override;
  uint64_t PoolSize, UploadReservedSize, CloneReservedSize, CntrSizeMax, CntrSizeMin;
};

// ---- containers

// The reserved range of a dedup container; one per container, owned by it.
class ContainerRange {
 public:
  // Writes data at Offset in one positioned write (repeated while the
  // system writes less) and zeros from its end up to Length. Fails when
  // data is longer than Length.
  Error Write(std::span<const uint8_t> data);
  // Commits the range: chunkCount images more, the fill offset past it, its
  // length counted in the pool's in-use size.
  void Release(int64_t chunkCount);
  // Forgets the range; the fill offset stays.
  void Abort();

  Container* container = nullptr;
  uint64_t Offset = 0;
  uint64_t Length = 0;  // block-aligned; 0 after Abort
};

class Container : public std::enable_shared_from_this<Container> {
 public:
  Container() = default;
  ~Container();  // closes File
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The next mediaSize bytes, rounded up to the block size, at the fill
  // offset; none when they do not fit or this is not a dedup container.
  ContainerRange* AcquireRange(uint64_t mediaSize);
  // A free page slot's offset, without waiting: ErrCntrNoSpace when none is
  // free, ErrCntrInvalidType for a dedup container.
  Result<uint64_t> AcquirePage();
  // Gives a slot back; nothing for a dedup container or a slot that is
  // already free (logged).
  void ReleasePage(uint64_t offset);
  // The holder gives the container back. A dedup container stays open (and
  // queued) unless forceClose, it is smaller than a quarter of the largest
  // size, has less than 8 MiB + 128 bytes left or is more than 10 s old;
  // closing ends it in the store as ready for upload (state 1) even when
  // its file close or its row update fails (the error is returned; the
  // status monitor repeats a failed update). A clone container is synced
  // and queued, or parked when no slot is free.
  Error Release(bool forceClose);
  // Writes the header at offset 0 and moves the fill offset to the first
  // block boundary after it.
  Error WriteContainerHeader();

  ContainerPool* pool = nullptr;
  int32_t CntrID = 0;
  db::ContainerType CntrType = db::ContainerTypeNone;
  uint64_t MaxSize = 0;
  int32_t BlockSize = 0;
  std::chrono::system_clock::time_point CrtDate{};  // whole seconds
  std::string Path;
  int File = -1;  // open for reading and writing; -1 once a dedup container is closed
  ContainerRange CurrentRange;
  int64_t ChunkCount = 0;
  uint64_t Offset = 0;  // fill offset
  std::chrono::system_clock::time_point LastWrDate{};
  std::unique_ptr<sync::BoundedQueue<uint64_t>> freePages;  // clone: free slot offsets
  std::atomic<int32_t> FreePageCount{0};
  int32_t FreePageMax = 0;

 private:
  friend class ContainerPool;
  Error closeDedup();
  std::string name_;  // Path's last component
};

struct ContainerPoolStats {
  uint64_t CntrSizeMax = 0;
  int32_t BlockSize = 0;
  std::string BasePath;
  int32_t CntrIDHwm = 0;
  uint64_t PoolSize = 0;
  uint64_t UploadReservedSize = 0;
  int64_t UploadInuseSize = 0;
  int32_t UploadCntrCount = 0;
  int32_t OpenDedupCntrCount = 0;
  uint64_t CloneReservedSize = 0;
  int32_t CloneCntrCount = 0;
  int64_t UploadingCntrsCount = 0;
};

// Waits and counts of the pool. Tests shorten them; the defaults are the
// system's.
struct ContainerPoolTuning {
  std::chrono::milliseconds monitorPeriod{5000};  // status, upload and sweep monitors
  std::chrono::milliseconds noSpacePause{5000};   // between acquisitions that found no budget
  int acquireTries = 360;                         // allocations of one acquisition
  uint64_t batchThreshold = 268435456;            // fill offsets that close an upload batch
  std::chrono::milliseconds sweepDelay{10000};    // from a container's upload to its sweep
  // The store kept the previous run's queued uploads: their containers are
  // taken over at the start (adoptKeptContainers).
  bool keepPreviousRun = false;
};

// The budget: floor(poolPct * available blocks * block size / 100) of the
// file system that holds basePath.
Result<uint64_t> GetContainerPoolMaxValues(const std::string& basePath, int64_t poolPct);

// Builds the pool in basePath (the prepared container pool directory) with
// poolPct percent of its free space as budget, ids continued after the
// store's largest container id and chunk id, and starts its threads.
// Errors: the budget query, the directory, or either id query.
Result<std::unique_ptr<ContainerPool>> NewContainerPool(RecordServices* owner, db::DbHandle* store, int64_t poolPct,
                                                         uint64_t cntrSizeMax, uint64_t cntrSizeMin,
                                                         int32_t blockSize, uint64_t pageSize, std::string basePath,
                                                         ContainerPoolTuning tuning = {});

class ContainerPool {
 public:
  ~ContainerPool();
  ContainerPool(const ContainerPool&) = delete;
  ContainerPool& operator=(const ContainerPool&) = delete;

  // The row's file in the pool directory, opened read-only without following
  // a link (the caller closes it); refused unless its path is "<basePath>/<id>[.<n>].dcf".
  Result<int> openRowFile(const db::CntrEntry& entry);

  // Stops the three monitors and waits for them; later calls return at once.
  void Destroy();

  // An open dedup / clone container held by the caller alone: a free one,
  // or a new one. Without budget it closes the free dedup containers, asks
  // for a forced sweep and tries again after a pause, acquireTries
  // allocations in all, then fails with ErrCntrPoolNoSpace.
  Result<std::shared_ptr<Container>> AcquireContainer();
  Result<std::shared_ptr<Container>> AcquireCloneContainer();
  uint64_t BlockAlign(uint64_t size) const;
  // Once no container was released for `quiet`, closes the free open dedup
  // containers, so that an upload waiting for their chunks need not wait
  // for the status monitor's idle rule; while writers are at work it does
  // nothing.
  void CloseQuietContainers(std::chrono::milliseconds quiet);
  // The next chunk id (an atomic increment of chunkIDHwm, the new value).
  int64_t NextChunkID() { return chunkIDHwm.fetch_add(1) + 1; }

  // Deletes a swept dedup container: for a row not uploaded (state other
  // than 2) its megablocks' upload-cache rows are marked damaged first; then
  // its chunk-cache rows, its row, its budget share (none for a row this
  // pool neither made nor took over) and its file go. A step that
  // fails (5 tries on a deadlock or lock-wait timeout) ends the deletion;
  // the row stays for a later sweep. The caller holds the container's lock.
  Error ReleaseUploadContainer(const db::CntrEntry& entry);
  // Deletes a clone container whose slots are all free.
  Error ReleaseCloneContainer(const std::shared_ptr<Container>& c);
  // Gives the slot at cntrOffset back to clone container cntrID; false when
  // no such clone container lives.
  bool FreeClonePage(int64_t cntrID, uint64_t cntrOffset);

  ContainerPoolStats GetCntrPoolStats();
  // What the start found of the previous run's queue and could not keep;
  // fixed once the pool is made.
  const std::vector<LostUpload>& LostAtStart() const { return lostAtStart_; }
  void statusReport();

  // ---- upload and sweep (containerpool_upload.cpp)
  // One upload pass: the due containers, in batches to the uploaders.
  Error cntrPoolUpload();
  // Sends one batch in one exchange and records the outcome.
  Error cntrUploadOneBatch(const std::vector<db::CntrEntry>& batch);
  // One sweep pass; force takes every uploaded container at once.
  Error cntrPoolSweeper(bool force);
  // Ends the current uploaders (after their next batch) and starts
  // Options->ContainerUploaderCount new ones.
  void ReconcileContainerUploader();
  // ErrCntrInvalidHdr unless header (the file's first 40 bytes) matches the
  // row's id, type, size, block size and creation time.
  Error validateContainerHeader(const db::CntrEntry& entry, std::span<const uint8_t> header);
  // Reads a closed container image by image and checks every digest.
  Error ValidateContainerContent(const db::CntrEntry& entry);

  // ---- fields read by the chunk and clone writers
  RecordServices* const owner;
  const uint64_t cntrSizeMax;
  const uint64_t cntrSizeMin;
  const int32_t blockSize;
  const std::string basePath;
  const uint64_t poolSize;
  std::atomic<int32_t> cntrIDHwm{0};   // the next container id
  std::atomic<int64_t> chunkIDHwm{0};  // the last chunk id handed out
  const std::array<uint8_t, 8> cntrEyeCatcher = CntrEyeCatcher;
  // The live clone containers by id; read under cloneMutex.
  std::mutex cloneMutex;
  std::map<int32_t, std::shared_ptr<Container>> cloneCntrsByID;

 private:
  friend class Container;
  friend class ContainerRange;
  friend Result<std::unique_ptr<ContainerPool>> NewContainerPool(RecordServices* owner, db::DbHandle* store,
                                                                  int64_t poolPct, uint64_t cntrSizeMax,
                                                                  uint64_t cntrSizeMin, int32_t blockSize,
                                                                  uint64_t pageSize, std::string basePath,
                                                                  ContainerPoolTuning tuning);
  struct Reservation {
    int32_t id = 0;
    uint64_t size = 0;
  };
  ContainerPool(RecordServices* owner, db::DbHandle* store, uint64_t cntrSizeMax, uint64_t cntrSizeMin,
                int32_t blockSize, uint64_t pageSize, std::string basePath, uint64_t poolSize,
                ContainerPoolTuning tuning, int dirFd);

  Error loadContainerPoolHwms();
  // The start's take-over of the dedup containers the store kept for the
  // previous run's queued uploads (containerpool_restart.cpp): one whose
  // file is the row's (header, length) counts in the budget as a closed
  // container and is left to the upload monitor and the sweep; one that is
  // not is given up (giveUpKeptContainer). Container files no kept row
  // names are removed. Runs before any monitor.
  Error adoptKeptContainers();
  Error checkKeptContainer(const db::CntrEntry& row);
  // Names each megablock of the row's container in the log and in
  // LostAtStart, marks their upload-cache rows damaged, and drops the
  // container's chunks, row and file.
  void giveUpKeptContainer(const db::CntrEntry& row, const Error& why);
  void initUploadWorkPools();
  Result<Reservation> reserveCntrIDandMaxSize(db::ContainerType type);
  void giveBack(db::ContainerType type, int32_t id, uint64_t size);
  // Sets dedup container id's share of the budget to size (0: none left);
  // false, and nothing changed, when the pool holds no share for it (a row
  // of an earlier pool it never counted).
  bool resizeDedupShare(int32_t id, uint64_t size);
  Result<std::shared_ptr<Container>> allocNewContainer(db::ContainerType type);
  Result<std::shared_ptr<Container>> acquireContainer(db::ContainerType type);
  void parkClone(const std::shared_ptr<Container>& c);
  // Runs write up to 5 times while it fails with a deadlock or lock-wait
  // timeout; the last error, which is logged.
  Error retryStoreWrite(const std::function<Error()>& write);
  // Close updates that failed, tried again by the status monitor.
  void queueCloseUpdate(const db::CntrEntry& row);
  void retryCloseUpdates();
  bool isIdle(const Container& c, std::chrono::system_clock::time_point now) const;
  // Closes the free open dedup containers that `idle` picks.
  void closeIdleDedup(const std::function<bool(const Container&)>& idle);

  // Waits up to a monitor period for the stop signal or `wake`: 0 stop, 1
  // wake, otherwise the period ended.
  int waitForPass(sync::BoundedQueue<std::monostate>* wake);
  void cntrPoolStatusMonitor();
  void statusPass();
  void cntrPoolUploadMonitor();
  void cntrPoolSweepMonitor();
  void containerUploader(std::shared_ptr<std::atomic<bool>> abort);
  void startUploaders(const std::shared_ptr<std::atomic<bool>>& abort);
  Error uploadOneContainer(api::Session& session, const db::CntrEntry& entry, std::vector<uint8_t>& payload);
  Result<std::string> rowFileName(const db::CntrEntry& entry) const;

  db::DbHandle* const store_;
  const ContainerPoolTuning tuning_;
  const int dirFd_;  // the pool directory, opened once

  std::mutex uploadMutex;  // the dedup budget
  std::atomic<uint64_t> uploadReservedSize{0};  // the sum of dedupShares_
  // Each dedup container's part of uploadReservedSize, under uploadMutex:
  // only what was counted for a container is given back for it.
  std::map<int32_t, uint64_t> dedupShares_;
  sync::BoundedQueue<std::shared_ptr<Container>> freeDedupCntrs;
  std::atomic<int32_t> openDedupCntrCount{0};
  std::atomic<int64_t> uploadInuseSize{0};
  std::atomic<int32_t> uploadCntrCount{0};
  sync::BoundedQueue<std::monostate> signalForUpload{1};
  std::unique_ptr<sync::PooledWorkerPool> sweepWorkers;
  sync::BoundedQueue<std::monostate> signalForceDelete{1};
  sync::BoundedQueue<std::monostate> signalStopService{1};  // closed once by Destroy

  const uint64_t pageSize;
  std::atomic<uint64_t> cloneReservedSize{0};  // changed under cloneMutex
  std::map<int32_t, std::shared_ptr<Container>> cloneCntrsFull;  // under cloneMutex
  sync::BoundedQueue<std::shared_ptr<Container>> freeCloneCntrs;
  std::atomic<int32_t> cloneCntrCount{0};

  std::mutex uploadersMutex;  // containerUploaderAborter and uploaders_
  std::shared_ptr<std::atomic<bool>> containerUploaderAborter;
  std::vector<std::jthread> uploaders_;
  std::atomic<bool> stopping_{false};  // the destructor runs: uploaders end now
  sync::BoundedQueue<std::vector<db::CntrEntry>> containerUploadBatchChan;
  std::mutex uploadingCntrsMutex;
  std::set<int64_t> uploadingCntrs;
  std::atomic<int64_t> noSpaceMsgTime{0};  // steady-clock nanoseconds of the last log
  std::atomic<int64_t> lastRelease_{0};    // system-clock ticks of the last container release

  std::mutex pendingMutex;
  std::vector<db::CntrEntry> pendingCloseUpdates;

  std::vector<LostUpload> lostAtStart_;  // written only before the monitors start

  std::once_flag destroyOnce_;
  std::jthread statusMonitor_, uploadMonitor_, sweepMonitor_;  // the serviceWg of the pool
};

}  // namespace jorv::mountagent::jorv
