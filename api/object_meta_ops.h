// The metadata of agent-protocol objects on the server: megablock lists,
// reference counts, object-info blobs, in-place update preparation,
// deletion and rename.
//
// Every operation except UpdateMbForObj opens and closes a transaction of
// its own; UpdateMbForObj belongs to the insert transaction its caller holds
// open. After an error the session may be out of step; its borrower hands
// it back to the pool with the error.
//
// Thread safety: the operations use the caller's session alone; MbList is
// safe for use by several tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "api/objects.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

// Megablock sequence number -> the megablock's object id (sequence -1: the
// extended attributes).
class MbList {
 public:
  void Set(int32_t seq, uint64_t mbId);
  std::optional<uint64_t> Get(int32_t seq) const;
  void Erase(int32_t seq);
  size_t Size() const;
  std::map<int32_t, uint64_t> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<int32_t, uint64_t> m_;  // guarded by mu_
};

// The object's megablock list; it comes back with the check of the server's
// end of the query (an abort included).
std::pair<std::shared_ptr<MbList>, Error> QueryMbForObj(Session& s, const Context& ctx, uint32_t fsId, int64_t snapId,
                                                        uint64_t inodeId, uint64_t objId);
std::pair<int32_t, Error> GetObjRefCount(Session& s, const Context& ctx, uint32_t fsId, uint64_t objId);
// Records mbId as the megablock of sequence seq of the object, inside the
// caller's open transaction; reads nothing.
Error UpdateMbForObj(Session& s, const Context& ctx, uint32_t fsId, int64_t snapId, uint64_t inodeId, uint64_t objId,
                     int32_t seq, uint64_t mbId);
// Replaces the object's object-info blob (and size) as the arguments give it.
Error UpdateObjinfoByID(Session& s, const Context& ctx, uint32_t fsID, int64_t snapID, uint64_t parentObjectId,
                        uint64_t parentInodeId, uint64_t objID, uint64_t objSize, uint32_t extAttrSize, uint32_t mode,
                        ObjTime ctime, ObjTime mtime, ObjTime atime, int32_t maxMbSeq);
// The id the updated object takes; the server's all-ones id is the error
// "ObjUpdPrepare failed, check server logs" with id 0.
std::pair<uint64_t, Error> DoPaObjUpdPrepare(Session& s, const Context& ctx, uint32_t fsId, int64_t snapId,
                                             uint64_t inodeId, uint64_t objId, bool isDir, bool isMbUpd);
Error DoPaObjDel(Session& s, const Context& ctx, uint32_t fsId, int64_t snapId, uint64_t inodeId);
// Renames the object; with a target the object the rename replaces is
// deleted in the same transaction. New names holding the wildcard byte are
// refused before anything is sent.
Error SendBackupRename(Session& s, const Context& ctx, uint32_t fsId, int64_t snapId, uint64_t objID,
                       ObjectType objType, std::string_view newHl, std::string_view newLl,
                       uint64_t newParentObjectId, uint64_t targetObjID);

inline constexpr uint64_t ObjUpdPrepareFailedID = ~uint64_t{0};

}  // namespace jorv::api
