// VolumeAccess: the write-access states of the mounted volumes and the gate
// of the changes the volume-state check lets in.
//
// Owns VolAccessMap (under VolAccessMapMutex) and changeGate. The REST
// volume handlers and the stop set a volume's state; each kernel operation
// is checked against it (Namespace::OpValidForVolumeState) and, when it
// changes a volume, enters the gate from that check to its end; whoever sets
// volumes flushing then waits for the changes let in before
// (WaitForChangesLetIn).
//
// Thread safety: every operation may be called from any thread; a caller
// that reads or edits VolAccessMap holds VolAccessMapMutex. FilespMutex,
// SnapMountMutex and VolAccessMapMutex are never held together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "mount-agent/jorv/base/consts.h"

namespace jorv::mountagent::jorv {

// The write-access state of one volume and when each state began.
struct VolumeAccessState {
  VolumeWriteAccessState WriteState = VolumeReadWrite;
  std::chrono::system_clock::time_point FlushTime{};
  std::chrono::system_clock::time_point ReadOnlyTime{};
  std::chrono::system_clock::time_point DismountTime{};
};

// The operations that the volume-state check lets in only while their volume
// is writable.
bool ChangesVolume(FilesystemOpCode op);

// The served operations that change a volume, counted from their volume-state
// check to their end: a stop that sets its volumes flushing then waits for
// the ones let in before, whose callers will count their changes as made.
// Thread safe.
class ChangeGate {
 public:
  // The epoch to hand to Leave.
  uint64_t Enter();
  void Leave(uint64_t epoch);
  // Begins a new epoch and waits until every change entered before it has
  // left; false at deadline with some still under way (how many: *left).
  bool WaitForEarlier(std::chrono::steady_clock::time_point deadline, int64_t* left = nullptr);
  // The changes under way now, of every epoch.
  int64_t UnderWay();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t epoch_ = 0;                 // under mu_
  std::map<uint64_t, int64_t> open_;  // under mu_: changes under way by epoch
};

class VolumeAccess {
 public:
  // Called once volumes are set flushing: waits until the changes the
  // volume-state check let in before have ended, since their callers count
  // them as made and whoever flushes must find them. False at deadline,
  // logged as giving up before `before` ("the stop").
  bool WaitForChangesLetIn(std::chrono::steady_clock::time_point deadline, std::string_view before);

  std::shared_mutex VolAccessMapMutex;
  // By file space id; a volume without a record is writable.
  std::unordered_map<uint32_t, VolumeAccessState> VolAccessMap;
  ChangeGate changeGate;  // the operations let in by the volume-state check
};

}  // namespace jorv::mountagent::jorv
