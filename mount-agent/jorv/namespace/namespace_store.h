// NamespaceStore: what the namespace reads and writes of the mount store
// through the journal's facade (the journal implements it): the inode map,
// the clone-inode and inode-cache rows, the snapshot mounts, the volumes'
// upload-cache rows and the event records.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/db/records.h"
#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::mountagent::jorv {

struct SnapMount;

// The JSON text of a plain text, for an event's `op` (a volume's name).
std::string eventOpText(std::string_view text);

class NamespaceStore {
 public:
  virtual ~NamespaceStore() = default;

  // ---- inode map (txn empty: outside any transaction)
  virtual Error InsertInodeMapping(const db::TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID,
                                   uint64_t parentInodeID) = 0;
  virtual Error DeleteInodeMapping(const db::TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID,
                                   uint64_t objID) = 0;
  virtual Error DeleteFilespaceInodeMappingChildren(const db::TxnToken& txn, uint64_t fsInodeID) = 0;
  virtual Result<db::InodeMapRow> GetObjIDForInode(const db::TxnToken& txn, uint64_t inodeID) = 0;
  virtual Result<uint64_t> GetInodeIdForObjID(const db::TxnToken& txn, uint64_t fsInodeID, uint64_t objID) = 0;

  // ---- the volumes' upload-cache rows
  virtual std::pair<std::set<uint64_t>, Error> UploadCacheQueryInodeIDListByFs(uint32_t fsID) = 0;
  virtual Error DeleteUploadCacheInodeForce(uint32_t fsID, uint64_t inodeID, const inodeInfo* inode,
                                            bool getLock) = 0;
  virtual Result<db::UploadCacheCounts> CheckUploadCacheForFs(uint32_t fsID) = 0;

  // ---- clone inodes, inode-cache rows, snapshot mounts
  virtual Result<db::DbSnapInode> snapInodeGet(uint64_t inodeID) = 0;
  virtual Result<std::vector<Dirent>> snapInodeChildrenGet(uint64_t parentInodeID) = 0;
  virtual Error snapInodeDelForSnap(uint64_t snapMountInodeID) = 0;
  virtual Result<db::DbCacheInode> inodeCacheGet(uint64_t inodeID) = 0;
  virtual Error snapMountCacheSet(const SnapMount& mount) = 0;
  virtual Result<std::vector<std::shared_ptr<SnapMount>>> snapMountCacheLoadAll() = 0;
  // The inode-cache rows of inodes that left the in-memory cache, written
  // and deleted by the journal's workers; false once they stopped.
  virtual bool queueInodeCacheSet(std::shared_ptr<db::DbCacheInode> row) = 0;
  virtual bool queueInodeCacheDel(uint64_t inodeID) = 0;

  // ---- events
  virtual void InsertEventRecord(std::string_view eventType, uint32_t pid, uint32_t fsID, uint64_t fsInodeID,
                                 uint64_t parentInodeID, uint64_t inodeID, uint64_t handleID, std::string_view op,
                                 const Error& err) = 0;
};

}  // namespace jorv::mountagent::jorv
