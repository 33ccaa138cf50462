// The journal's upload batches: one megablock of a batch (inodeDesc) and
// one batch (batchItem). The monitor and the batches are methods of
// Journal (journal.h, upload_monitor.cpp).
//
// Row eligibility: an ordinary pass takes rows of at most 2 retries whose
// last try lies at least 30 s back; a row whose three tries failed keeps 3
// retries and is taken again each UploadRetryInterval (option, seconds).
// Damaged rows are never taken. No row is ever given up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/errors/errors.h"

namespace jorv::api {
class MbList;
}

namespace jorv::mountagent::jorv {

struct inodeInfo;

inline constexpr int8_t kUploadMaxRetries = 2;           // ordinary passes
inline constexpr int64_t kUploadRetryIntervalSecs = 30;  // between ordinary tries
inline constexpr uint8_t kUploadTries = 3;               // retries a row's count stops at
// A megablock waits while any chunk of it lies in a container not yet
// uploaded, however often that container failed: sent earlier, it would
// name chunks the server does not hold. (Above any container's count.)
inline constexpr int kUploadReadyCntrRetries = 256;
// The longest a batch waits, in all, for readers of its megablocks to let
// it lock them (UploadTurns).
inline constexpr std::chrono::milliseconds kUploadTurnWait{2000};

struct inodeDesc {
  uint32_t fsID = 0;
  uint64_t inodeID = 0;
  int32_t mbSeq = 0;
  bool uploaded = false;     // sent without error in the batch transaction
  bool skipForlock = false;  // a try-lock was refused: left for a later pass
  bool failed = false;       // its own failure ended the batch (its try counted)
  uint8_t retries = 0;       // the row's count when the batch was cut
  uint64_t srvObjID = 0;     // the megablock's server object id
};

struct batchItem {
  uint32_t fsID = 0;
  std::vector<std::shared_ptr<inodeDesc>> inodes;  // in the store's query order
  uint64_t totalBytes = 0;
  Error err;
  bool beginFailed = false;  // the batch failed at or before its server begin
};

}  // namespace jorv::mountagent::jorv
