// ServerObjects: operations on single server objects. New empty files and
// directories (a main object on the server, or a clone-inode row inside a
// writable clone), objects stored without data, the preparation of an
// in-place update, the clone-local delete and size update, and an object's
// reference count.
//
// Callers: the name operations (create, delete, rename), the write-back, the
// attribute store and the extended-attribute store. It reaches the journal, the sessions and
// the inodes through its MegablockOwner at each use, and the namespace (the
// inode cache, the inode numbers and the lookup counts) and the clone pages
// it was given.
//
// Lifecycle: holds no thread and no state of its own; the owner, the
// namespace and the clone pages must outlive it. Thread safety: every
// operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <utility>

#include "api/objects.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "mount-agent/jorv/journal/megablock_store.h"
#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::mountagent::jorv {

class ClonePageStore;
class Namespace;
struct Handle;

class ServerObjects {
 public:
  ServerObjects(MegablockOwner& owner, Namespace& ns, ClonePageStore& clones)
      : owner_(owner), ns_(ns), clones_(clones) {}
  ServerObjects(const ServerObjects&) = delete;
  ServerObjects& operator=(const ServerObjects&) = delete;

  struct newEntryResult {
    uint64_t id = 0;                   // 0 on failure
    std::shared_ptr<inodeInfo> info;  // may come with an error (cached, not mapped)
    Error err;
  };
  // A new empty file (objType 1) or directory (2) named `name` in parent,
  // with the permission bits of perm: a main object on the server, or a
  // clone-inode row inside a writable clone. The inode is cached and its
  // lookup counted.
  newEntryResult sendEmptyObject(const Context& ctx, uint64_t parent, const std::string& name, uint8_t objType,
                                 uint32_t perm);
  // Stores obj (no data) in a server transaction of its own; opts is the
  // transaction's byte estimate. beforeCommit, when given, is called with
  // the assigned id before the commit; its error ends the send uncommitted.
  // The object id the server assigned.
  Result<uint64_t> sendObjectMeta(const Context& ctx, api::Object& obj, uint64_t opts,
                                  const std::function<Error(uint64_t)>& beforeCommit = nullptr);
  // The id the object takes for an in-place update (0: it keeps its id).
  std::pair<uint64_t, Error> doPaObjUpdPrepare(const Context& ctx, uint32_t fsID, int64_t snapID, uint64_t inodeID,
                                               uint64_t objID, bool isDir);
  // Removes a clone entry locally: its clone pages (stored slots freed),
  // its cached inode and its clone-inode row. The caller drops it from the
  // parent's children.
  Error deleteSnapObjectFast(const Context& ctx, const inodeInfo& childInfo, const api::Filespace& filesp);
  // Records the handle's size in its clone inode's row; obj is not used.
  Error sendSingleObjectToTempStorage(const Context& ctx, Handle& h, const api::Object* obj,
                                      std::source_location loc = std::source_location::current());
  // The server's reference count of the object; 0 with the error.
  std::pair<int32_t, Error> GetObjRefCount(uint32_t fsID, uint64_t objID);

 private:
  MegablockOwner& owner_;
  Namespace& ns_;
  ClonePageStore& clones_;
};

}  // namespace jorv::mountagent::jorv
