// ReleasedHandles: the released handles whose write-back failed, kept and
// retried until what they hold is stored. retryReleasedHandle marks a handle
// Released and lists it; the closer (one thread, started by the first
// failed release) retries each 1 s, then twice as long each time up to
// 60 s, apart, and closes it once written back. UnstoredFiles lists them.
//
// Callers: the release operation (retryReleasedHandle), the assembly's stop
// (stopReleasedHandleCloser), the REST view (UnstoredFiles). It writes
// handles back through the write road and closes them in the handle table
// it was given, with the record's context; all must outlive it.
// Thread safety: every operation may be called from any thread; the list
// and the handle under retry are touched under releasedMutex only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "mount-agent/jorv/base/record_services.h"

namespace jorv::mountagent::jorv {

class HandleTable;
class WriteRoad;
struct Handle;

// A file whose writes only the agent's memory holds: its close could not
// store them and its released handle waits for a retry, or the stop's
// last try failed too. Its volume, inode, name and the last error.
struct UnstoredFile {
  uint32_t FsID = 0;
  uint64_t InodeID = 0;
  std::string Path;
  std::string Reason;
};

class ReleasedHandles {
 public:
  // record and the rooms must remain live while this is in use.
  ReleasedHandles(RecordServices& record, HandleTable& handles, WriteRoad& writes)
      : record_(record), handles_(handles), writes_(writes) {}
  ReleasedHandles(const ReleasedHandles&) = delete;
  ReleasedHandles& operator=(const ReleasedHandles&) = delete;
  // The closer, if running, stops with its jthread; stopReleasedHandleCloser
  // comes first where the owner stops what a write-back uses.
  ~ReleasedHandles() = default;

  // Keeps a released handle whose write-back failed, marked Released, and
  // retries it 1 s, then twice as long each time up to 60 s, apart; closes
  // it once written back.
  void retryReleasedHandle(const std::shared_ptr<Handle>& h, const Error& cause);
  // Stops the closer of released handles (waiting for a write-back under
  // way) and tries each handle still waiting once more, closing those it
  // stores; the others are logged as not stored and stay open. The owner
  // must call it before it stops anything a write-back uses.
  void stopReleasedHandleCloser();
  std::vector<UnstoredFile> UnstoredFiles();

 private:
  struct releasedHandle {
    std::shared_ptr<Handle> h;
    std::chrono::seconds delay;
    std::chrono::steady_clock::time_point due;
    std::string reason;  // the last write-back's error
  };

  void releasedHandleCloser(std::stop_token stop);

  RecordServices& record_;  // the retries' context
  HandleTable& handles_;    // where a stored handle is closed
  WriteRoad& writes_;       // the retries' write-backs
  std::mutex releasedMutex;
  std::condition_variable_any releasedCv;
  std::vector<releasedHandle> releasedHandles;  // under releasedMutex
  // The one the closer is trying now, out of the list (under releasedMutex).
  std::optional<releasedHandle> releasedInRetry;
  std::once_flag releasedCloserOnce;
  std::jthread releasedCloser;  // started by the first failed release; last, so that it stops first
};

}  // namespace jorv::mountagent::jorv
