// The recon-order cache: the reconstruction order of a megablock (its
// chunks in order: offset, size, chunk id, chunk type, SHA-1) downloaded
// from the server and stored as committed `reconorder` rows of the store.
//
// A download is all or nothing: its rows go in through one read-committed
// transaction that commits only when the whole order was read and stored.
// An order whose stream ends inside an entry, an entry that reaches past
// the megablock, or an entry of chunk type 1 smaller than its 128-byte
// image header fails the download, and none of its rows is kept.
//
// Thread safety: DedupEngine::CacheServerReconOrder may run on many threads at once; the
// session it is given is used by the calling thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "mount-agent/jorv/dedup/recon_order_download.h"

namespace jorv::api {
class Session;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

struct inodeInfo;

inline constexpr size_t kReconInsertBatchPoolCap = 1024;
// Chunk type 1 entries count their image header in their size.
inline constexpr uint32_t kReconType1SizeCorrection = 128;

// DedupEngine::CacheServerReconOrder downloads the recon order of megablock
// mbSeq of inode into the store.
// forceServer: the megablock of the inode's current object (MbList), else
// of its previous version (MbListOld); a missing list is loaded and kept in
// the record. A megablock absent from the list gives ErrMissingMegablock; one
// that exists only in the local journal (id 0) succeeds with nothing stored.
// Rows of another download of the same megablock make this one fail on the
// primary key; theirs remain.

}  // namespace jorv::mountagent::jorv
