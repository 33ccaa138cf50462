// ExtAttrs: the stored extended-attribute map of each inode, read from its
// attribute megablock on first use and stored whole after a change (a new
// attribute megablock, the object information, a fresh megablock list).
// The map itself is the inode's (inodeInfo::ExtAttrMap, ExtAttrSize).
//
// Callers: the extended-attribute operations. It reaches the record's
// context, sessions and journal through its JournalAccess at each use, and
// the rooms it was given; all must outlive it. Thread safety: the
// caller holds the inode's extAttrMutex for writing; otherwise safe to call
// from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "mount-agent/jorv/journal/journal_access.h"
#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::mountagent::jorv {

class MegablockUploads;
class Namespace;
class ServerObjects;
class SizeChanges;

class ExtAttrs {
 public:
  // owner and the rooms must remain live while this is in use.
  ExtAttrs(JournalAccess& owner, Namespace& ns, ServerObjects& objects, MegablockUploads& uploads, SizeChanges& sizes)
      : owner_(owner), ns_(ns), objects_(objects), uploads_(uploads), sizes_(sizes) {}
  ExtAttrs(const ExtAttrs&) = delete;
  ExtAttrs& operator=(const ExtAttrs&) = delete;

  // Stores the inode's map whole (a new attribute megablock, the object
  // information, a fresh megablock list); the caller holds extAttrMutex for
  // writing. EOPNOTSUPP in a clone. Steps done before a failure stay done.
  Error updateExtAttr(const Context& ctx, const std::shared_ptr<inodeInfo>& inode);
  // The inode's map, read on first use (an empty one when nothing is
  // stored); the caller holds extAttrMutex for writing. EIO when it cannot
  // be read; missingMsg is the record of a missing attribute megablock.
  Error loadExtAttrMap(const Context& ctx, const std::shared_ptr<inodeInfo>& inode, std::string_view missingMsg);

 private:
  JournalAccess& owner_;
  Namespace& ns_;              // megablock lists, attribute reads, caches
  ServerObjects& objects_;     // the object's new id before a change
  MegablockUploads& uploads_;  // the attribute megablock's upload
  SizeChanges& sizes_;         // the megablocks an open writer keeps
};

}  // namespace jorv::mountagent::jorv
