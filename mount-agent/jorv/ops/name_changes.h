// NameChanges: the names a create, a delete and a rename change, on the
// server (or in a clone's rows), in the journal and in the caches: the
// names reserved while a create runs, new files and volumes, the removal of
// a name (a file still open is moved aside and removed at its last close)
// and a rename's follow-up in memory and in the inode map.
//
// Callers: the name operations of the Filesystem, inside their OpFrame, the
// handle table's last close of an unlinked file (through the record's
// HandleTableOwner hook) and a volume's attach (its NamespaceOwner hook). It
// reaches the record's context, sessions and journal through its
// JournalAccess at each use, and the rooms it was given; all must outlive
// it. Thread safety: every operation may be
// called from any thread; the reserved names are touched under
// reservedNamesMutex only, the directories under their children locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/objects.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "fuse/fuseops/ops.h"
#include "mount-agent/jorv/journal/journal_access.h"
#include "mount-agent/jorv/namespace/inode.h"
#include "mount-agent/jorv/namespace/namespace.h"

namespace jorv::api {
class Session;
}  // namespace jorv::api

namespace jorv::mountagent::db {
class TxnToken;
}  // namespace jorv::mountagent::db

namespace jorv::mountagent::jorv {

class HandleTable;
class ServerObjects;
class TargetPool;

class NameChanges {
 public:
  // owner and the rooms must remain live while this is in use.
  NameChanges(JournalAccess& owner, Namespace& ns, HandleTable& handles, ServerObjects& objects,
              TargetPool& pool)
      : owner_(owner), ns_(ns), handles_(handles), objects_(objects), pool_(pool) {}
  NameChanges(const NameChanges&) = delete;
  NameChanges& operator=(const NameChanges&) = delete;

  // A new empty file under op.Parent with op.Mode's permission bits, with a
  // handle when openHandle. The inode may come back with an error.
  inodeAndError createFile(const Context& ctx, fuse::fuseops::CreateFileOp& op, bool openHandle);
  // The file space "/" + name of a new volume, as the server reports it.
  Result<api::Filespace> createFilespace(const Context& ctx, const std::string& name);
  // Checks name under parent's exclusive children lock and holds it until
  // releaseChildName: EEXIST when listed or held by another create.
  Error reserveChildName(const Context& ctx, uint64_t parent, const std::string& name);
  void releaseChildName(uint64_t parent, const std::string& name);
  struct deleteResult {
    uint32_t fsID = 0;
    uint64_t fsInodeID = 0;
    uint64_t inodeID = 0;
    Error err;
  };
  // Removes name from parent: on the server (or the clone's rows), then
  // from the journal and the caches. A file still open is moved aside and
  // removed at its last close.
  deleteResult deleteObject(const Context& ctx, uint64_t parent, const std::string& name);
  // keepTargetRow: the target stays open; its row goes at its last close.
  Error RenameSnapInode(const Context& ctx, const fuse::fuseops::RenameOp& op, inodeInfo& child,
                        const std::shared_ptr<inodeInfo>& target, const std::string& newHL, bool keepTargetRow);
  // The exclusive upload-cache locks of a file and of each of its
  // megablocks (listed or queued), in that order; the megablocks locked.
  std::vector<int32_t> lockInodeUploadState(const inodeInfo& info);
  void unlockInodeUploadState(uint64_t inodeID, const std::vector<int32_t>& mbs);
  void setNoLinks(inodeInfo& info);
  // Takes a clone file's row out of every listing (parent 0, the unlinked
  // names) until its last close deletes it.
  Error hideSnapInodeRow(const db::TxnToken& txn, uint64_t inodeID);
  Error moveAsideUnlinked(const Context& ctx, api::Session& s, inodeInfo& info);
  // The upload-cache and recon-order rows of a removed file; the caller
  // holds its upload-cache locks.
  Error dropInodeJournalState(const inodeInfo& info);
  // After the last close of an unlinked file: its object (or clone row and
  // pages) and its journal rows go. Failures are logged.
  void removeUnlinkedObject(const Context& ctx, const std::shared_ptr<inodeInfo>& info);
  // While the volume fs is attached, before anything of it is served: the
  // files an earlier mount moved aside and that were never closed since
  // (that mount ended first) go, objects and journal rows, each logged. A
  // file open now is left to its last close. Failures are logged.
  void removeLeftUnlinked(const Context& ctx, api::Session& s, const api::Filespace& fs);
  Error removeChildEntry(uint64_t parentID, const std::shared_ptr<inodeInfo>& parent, uint64_t childID);
  void followRename(inodeInfo& child, const std::string& newHL, const fuse::fuseops::RenameOp& op);
  void forgetReplaced(inodeInfo& target);

 private:
  ::jorv::mountagent::jorv::Journal* journal() { return owner_.journal(); }
  // The server object of a removed file, then (once it is gone) its journal
  // rows; the caller holds its upload-cache locks. A failure of the server's
  // delete comes back in *serverErr too, when given.
  Error deleteStoredObject(const Context& ctx, api::Session& s, const inodeInfo& info, Error* serverErr);
  // deleteStoredObject for a file moved aside, under its upload-cache locks.
  Error deleteAsideObject(const Context& ctx, api::Session& s, const inodeInfo& info, Error* serverErr);

  JournalAccess& owner_;
  Namespace& ns_;            // inode loads, children locks, caches, upload-cache locks
  HandleTable& handles_;     // the handles of new files, files open at their removal
  ServerObjects& objects_;   // new empty objects, clone rows and pages removed
  TargetPool& pool_;         // whether the pool takes writes
  std::mutex reservedNamesMutex;  // innermost
  std::set<std::pair<uint64_t, std::string>> reservedNames;  // (parent, name) being created
};

// A name reserved in its directory until the scope ends.
class nameReservation {
 public:
  explicit nameReservation(NameChanges& names) : names_(names) {}
  ~nameReservation() {
    if (held_) names_.releaseChildName(parent_, name_);
  }
  nameReservation(const nameReservation&) = delete;
  nameReservation& operator=(const nameReservation&) = delete;
  Error take(const Context& ctx, uint64_t parent, const std::string& name) {
    if (Error e = names_.reserveChildName(ctx, parent, name)) return e;
    held_ = true;
    parent_ = parent;
    name_ = name;
    return {};
  }

 private:
  NameChanges& names_;
  bool held_ = false;
  uint64_t parent_ = 0;
  std::string name_;
};

// The inode's attributes into a new entry, under its attrMutex.
void copyAttributes(inodeInfo& info, fuse::fuseops::ChildInodeEntry& entry);

}  // namespace jorv::mountagent::jorv
