// An inode's megablock list replaced by one freshly read from the server,
// and the ids uploads set on it, under one lock.
//
// A list read while a queued megablock's upload ends holds 0 for it (still
// queued at the read); stored over the list the upload set its id on, it
// would make the megablock look queued after its row is gone, and the next
// write-back of the megablock would start from nothing. A list read while a
// stored megablock is not queued names its server copy; stored after a
// write-back queued the megablock again, it would make the queued bytes
// look stored. Every store of a fresh list goes through installMbList, and
// every id an upload or a queueing sets goes on under holdMbListInstalls,
// so one of the two always sees the other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "api/object_meta_ops.h"
#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::mountagent::jorv {

// Held while an id is set on an inode's list that a concurrent install must
// not lose. Never held across installMbList (it takes it).
std::unique_lock<std::mutex> holdMbListInstalls();

// Sets id (0: queued again) as megablock seq's on info's list, and keeps it
// for the installs of lists read before: a list read while the megablock
// was stored names the copy a queueing since has made stale. The caller
// holds holdMbListInstalls.
void setMegablockID(inodeInfo& info, int32_t seq, uint64_t id);

// Taken before a list is read (before its queue check) and handed to its
// installMbList.
uint64_t mbListReadBegins();

// Stores list, freshly read from readBegan (mbListReadBegins) on, as info's
// megablock list: the ids setMegablockID set since readBegan, and an id the
// replaced list holds for a megablock that list still holds as queued (0),
// go into list first. The caller goes on using list.
void installMbList(inodeInfo& info, const std::shared_ptr<api::MbList>& list, uint64_t readBegan);

namespace testing {
// Runs at the start of installMbList with the inode's id, outside the lock
// (tests park an install there); empty: nothing. Thread-safe.
void SetMbListInstallHook(std::function<void(uint64_t inodeID)> hook);
}  // namespace testing

}  // namespace jorv::mountagent::jorv
