// Records the store exchanges with its callers. All belong to the caller;
// the store only reads or fills them during a call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/db/mysql.h"

namespace jorv::mountagent::db {

// The shared statement layer's time and digest values, as the records hold them.
using ::jorv::db::Digest;
using ::jorv::db::Now;
using ::jorv::db::Time;

// 9999-12-31 23:59:59 UTC: "never", the upload date of a container not yet
// uploaded.
extern const Time PlusInfiniteTime;

// What the store's opening found of the previous run.
struct StartState {
  bool keptUploads = false;  // its queued uploads stay, with their tables
};

// One open transaction, as the REST view shows it.
struct DbTxnDesc {
  std::string Caller;  // "<file> <function>:<line>" of the code that asked for it
  Time StartTime{};
};

// ---- upload cache, inode map, watermarks ----

struct DbUploadInode {
  uint32_t FsID = 0;
  uint64_t InodeID = 0;
  int32_t MbSeq = 0;
  std::string HL;
  std::string LL;
  uint64_t FileSize = 0;
  std::string ObjInfo;  // the object record to send, as JSON text
  uint8_t Retries = 0;
  Time RetryTime{};
};

using InodeWMType = uint32_t;
inline constexpr InodeWMType InodeWMTypeInodeHWM = 0;
inline constexpr InodeWMType InodeWMTypeFakeInodeLWM = 1;

// Age after which event records are pruned: 14 days.
inline constexpr std::chrono::seconds EventRecordPruneInterval{1209600};

struct InodeMapRow {
  uint64_t FsInodeID = 0;
  uint64_t ObjID = 0;
  uint64_t ParentInodeID = 0;
};

struct UploadCacheCounts {
  int64_t MbCount = 0;
  int64_t DamagedMbCount = 0;
};

// Closed dedup containers not yet on the server: all of them, and those
// whose uploads failed often enough to be reported.
struct CntrBacklog {
  int64_t Waiting = 0;
  int64_t Failing = 0;
};
// Failed tries after which a container counts as failing (and is swept
// once no recon order names its chunks).
inline constexpr int64_t CntrFailingTries = 3;

struct UploadStatus {
  int64_t UcCount = 0;
  int64_t RoCount = 0;
  int64_t CcCount = 0;
  int64_t DedupCntrCount = 0;
  int64_t CloneCntrCount = 0;
  CntrBacklog Cntrs;  // Failing: CntrFailingTries or more
  std::string DbStatus;
};

// ---- inode cache, snapshot mounts ----

struct DbCacheInode {
  uint64_t InodeID = 0;
  uint64_t FsInodeID = 0;
  uint64_t ParentInodeID = 0;
  uint64_t ObjID = 0;
  uint64_t ObjSize = 0;
  std::string Hl;
  std::string Ll;
  bool IsDir = false;
  Time Ctime{}, Mtime{}, Atime{};
  uint32_t ExtAttrSize = 0;
  uint32_t Mode = 0;
};

struct SnapMountCache {
  uint64_t InodeID = 0;
  std::string SnapMountInfo;  // the snapshot-mount record as JSON text
};

// ---- chunk cache ----

inline constexpr int ChunkCacheQueryBatchCount = 10;
inline constexpr int ChunkCacheInsertBatchCount = 5;

struct ChunkCacheQueryItem {
  Digest DigestValue{};
  int64_t Size = 0;
  int64_t CntrID = 0;  // result
  bool Found = false;  // result
};

struct ChunkCacheQueryBatch {
  std::array<ChunkCacheQueryItem, ChunkCacheQueryBatchCount> Items{};
  int Count = 0;  // not read by the store: all ten items are looked up
};

struct ChunkCacheInsertItem {
  int64_t ChunkID = 0;
  int64_t CType = 0;
  Digest Hash{};
  uint8_t DigestType = 0;
  int64_t ChunkSize = 0;
  int64_t CntrID = 0;
  int64_t Offset = 0;
  int64_t MediaSize = 0;
  int64_t Flags = 0;
  int64_t PoolID = 0;
  Time Insdate{};
};

struct ChunkCacheInsertBatch {
  std::array<ChunkCacheInsertItem, ChunkCacheInsertBatchCount> Items{};
  int Count = 0;  // not read by the store: all five items are inserted
};

struct ChunkCacheHit {
  int64_t ChunkID = 0;
  int64_t ChunkSize = 0;
  int64_t CntrID = 0;
};

struct CacheChunkRefreshEntry {
  int64_t Size = 0;
  ::jorv::mountagent::db::Digest Digest{};
};

struct CntrRange {
  uint64_t ObjectOffset = 0;
  int64_t CntrID = 0;
  int64_t CntrOffset = 0;
  uint32_t Length = 0;
  uint32_t LogSize = 0;
  uint32_t Flags = 0;
  uint64_t ReadAdjust = 0;
  uint32_t MaxRead = 0;
  uint64_t ReconOffset = 0;
  std::vector<uint8_t> ZeroPadding;
};

// ---- recon order ----

inline constexpr int ReconOrderInsertBatchCount = 5;

struct ReconOrderInsertItem {
  uint32_t FsID = 0;
  uint64_t InodeID = 0;
  int32_t MbSeq = 0;
  int64_t Pending = 0;
  int64_t ChunkID = 0;
  uint64_t Offset = 0;
  uint32_t Size = 0;
  Digest DigestValue{};
  int64_t ChunkType = 0;
};

struct ReconOrderInsertBatch {
  std::array<ReconOrderInsertItem, ReconOrderInsertBatchCount> Items{};
  int Count = 0;  // not read by the store: all five items are inserted
};

struct ReconOrderEntry {
  int64_t ChunkID = 0;
  uint32_t Size = 0;
  Digest DigestValue{};
};

struct ReconChunk {
  uint32_t FsID = 0;
  uint64_t InodeID = 0;
  int32_t MbSeq = 0;
  int64_t ChunkID = 0;
  uint64_t Offset = 0;
  uint32_t Size = 0;
  Digest DigestValue{};
  int64_t ChunkType = 0;
};

struct ReconOrderGap {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  bool operator==(const ReconOrderGap&) const = default;
};

struct ReconOrderOverwriteRange {
  uint64_t Offset = 0;
  uint64_t Length = 0;
};

// ---- containers ----

using ContainerType = int32_t;
inline constexpr ContainerType ContainerTypeNone = 0;
inline constexpr ContainerType ContainerTypeDedup = 1;
inline constexpr ContainerType ContainerTypeClone = 2;

inline constexpr int64_t CntrStateWriting = 0;
inline constexpr int64_t CntrStateUpload = 1;
inline constexpr int64_t CntrStateDone = 2;

struct CntrEntry {
  int64_t CntrID = 0;
  int64_t Type = 0;
  int64_t BlockSize = 0;
  int64_t MaxSize = 0;
  std::string Path;
  Time CrtDate{};
  int64_t ChunkCount = 0;
  int64_t CntrOffset = 0;
  int64_t State = 0;
  Time UploadDate{};
  int64_t Retries = 0;
  Time RetryDate{};
};

struct CntrPoolStateEntry {
  int64_t State = 0;
  int64_t Count = 0;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint64_t Retries = 0;
};

struct ContainerCache {
  int64_t CntrID = 0;
  std::string CntrInfo;
};

// ---- snapshot inodes and pages ----

inline constexpr int64_t ObjectFlagDamaged = 1;

struct DbSnapInode {
  uint64_t InodeID = 0;
  uint64_t SnapMountInodeID = 0;
  uint64_t ParentInodeID = 0;
  uint64_t ObjID = 0;
  uint64_t ObjSize = 0;
  std::string Hl;
  std::string Ll;
  uint32_t ObjType = 0;
  Time Ctime{}, Mtime{}, Atime{};
  uint32_t ExtAttrSize = 0;
  uint32_t Mode = 0;
  bool ChildrenQueried = false;
};

struct SnapPage {
  int64_t PageNum = 0;
  int64_t CntrID = 0;
  uint64_t CntrOffset = 0;
  uint64_t SnapWriteLsn = 0;  // kept by the page stack in memory; 0 from the store
};

}  // namespace jorv::mountagent::db
