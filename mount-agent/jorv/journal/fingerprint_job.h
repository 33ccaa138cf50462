// Fingerprint jobs: one background pass over a handle's fingerprint range,
// run on the store path's fpWorkerPool (StorePath::asyncFingerprintRange,
// store_path.h) or, for a caller that would only wait for it, on the
// caller's thread.
//
// A job feeds the range's new bytes from the handle's pages to the range's
// fingerprinter, takes the completed extents (all of them when the range
// closes), has them deduplicated and stored with processCacheChunkWrites,
// adds the extents' pending recon-order rows and commits, all in one
// journal transaction, and then releases the handle pages wholly before the
// chunk in progress. Its error is recorded in the fingerprinter's JobErr,
// which every range sharing it reports until a later job stores: a failed
// job gives what it took over back to the fingerprinter and keeps its
// pages, so the next job stores it. A range with an error of its own (an
// overlap) runs no further job.
//
// Callers' contract: under the handle lock (lock-manager category 5, key
// the decimal HandleID) set the fingerprinter's FpInProgress (and Closing
// for a range to close out), release the lock, then queue. A fingerprinter
// has at most one job queued or running. Waiters use
// Fingerprinter::WaitFingerprintComplete and then read rangeError.
#pragma once

#include <cstdint>
#include <utility>

#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::mountagent::jorv {

struct Handle;
class Fingerprinter;

// The fingerprint worker pool: 20 shards, one permanent worker each,
// growing on demand; its workers start once.
inline constexpr int64_t kFpWorkerPoolShards = 20;
inline constexpr int64_t kFpWorkerPoolSize = kFpWorkerPoolShards;

// Feeds the written part of the page at the cursor (pageNum, pageOffset),
// at most `bytes`, from h's page map (no server retrieval) to fp, and moves
// the cursor on. The bytes fed; at the handle's last page (MaxPage) the
// cursor goes back to 0:0 and the error is api::EndOfStream.
std::pair<int64_t, Error> WriteToFingerprinter(const Context& ctx, Handle& h, int64_t& pageNum,
                                               int64_t& pageOffset, int64_t bytes, Fingerprinter* fp);

}  // namespace jorv::mountagent::jorv
