// OpFrame: the steps every served kernel operation wraps its own work in:
// trace entry and exit (T), event records (E), the health check (H), the
// volume-state check (V), request instrumentation (I) and the handle
// look-up (K). The operation calls the steps in its own order; each step
// that arms an exit adds it to the frame, and the exits run in the reverse
// order of their arming when the frame goes (instrumentation end, event
// exit record, trace exit). A step that was not reached arms nothing.
//
// Usage:
//   OpFrame f(*this, ctx, kFrameOpenFile, op.OpContext.Pid);
//   f.Trace({Uint("inodeID", op.Inode)});
//   f.Event([&] { return opJson(op); }, {.inode = op.Inode});
//   if (Error e = f.Health()) return f.Return(e);
//   ...
//   return f.Return(err);
//
// Whether tracing, event logging and instrumentation are on is read at each
// step: an armed exit always runs, and an event exit record is written only
// when event logging is still on at the exit.
//
// Thread safety: one frame belongs to one operation on one thread. The
// Filesystem must outlive the frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/instr/instr.h"
#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "common/sync/context.h"
#include "fuse/fuseops/ops.h"
#include "mount-agent/jorv/base/consts.h"

namespace jorv::mountagent::jorv {

class Filesystem;
struct Handle;
struct inodeInfo;

// What the frame needs of one operation.
struct OpFrameSpec {
  std::string_view name;  // "OpenFile": the debug record and the event types
  FilesystemOpCode code;
  api::InstReqType reqType;
  logs::TraceFlag traceClass;
  // The warning of a refused volume state; written only while tracing runs
  // when tracedVolumeWarning.
  std::string_view volumeWarning;
  bool tracedVolumeWarning = false;
};

// The five ids of an event record; 0 where the operation has none.
struct OpEventIDs {
  uint32_t fsID = 0;
  uint64_t fsInodeID = 0;
  uint64_t parent = 0;
  uint64_t inode = 0;
  uint64_t handle = 0;
};

class OpFrame {
 public:
  OpFrame(Filesystem& fs, const Context& ctx, const OpFrameSpec& spec, uint32_t pid);
  ~OpFrame();
  OpFrame(const OpFrame&) = delete;
  OpFrame& operator=(const OpFrame&) = delete;

  // T: while tracing runs, Entry with fields, then (unless debugRecord is
  // false) the debug record named after the operation with "Calling PID";
  // arms the trace exit, which repeats fields, adds exitFields and "error".
  void Trace(logs::Fields fields, bool debugRecord = true);
  // The trace exit, armed on its own (an operation whose exit comes later
  // than its entry, or that writes only its exit on failure).
  void ArmTraceExit(bool onlyOnFailure = false);
  // E: the entry event record with the ids as they stand now (when event
  // logging is on), and the exit record armed in any case. opJson gives the
  // request record's JSON text at each record.
  void Event(std::function<std::string()> opJson, OpEventIDs entryIDs);
  // H: EAGAIN, with the record of ErrRecoveryPendingFs, while the agent waits
  // for recovery; none otherwise.
  Error Health();
  // V: OpValidForVolumeState of inode with the operation's code; a refusal
  // is returned as it is, after the operation's warning with fields. An
  // operation that changes a volume is in the file system's changeGate
  // from here until the frame goes.
  Error Volume(uint64_t inode, const logs::Fields& fields);
  // I: starts the request's timing while instrumentation is on and arms its
  // end. The context to use from here on.
  const Context& Instrument();
  // K: the open handle of id; none (err set) when it is not open (err =
  // missing) or in error state (EIO, with a debug record under fswrite).
  std::shared_ptr<Handle> FindHandle(uint64_t id, Error missing, Error& err);

  // The operation's result, as the exits report it; returns e.
  Error Return(Error e);

  const Context& ctx() const { return ctx_; }
  // Filled in by the operation for the exit records.
  OpEventIDs ids;
  logs::Fields exitFields;
  // Sets ids.fsID and ids.fsInodeID from the inode's volume or clone.
  void VolumeIDs(const inodeInfo& info);

 private:
  enum class exitKind { trace, traceOnFailure, event, instr, change };

  Filesystem& fs_;
  Context ctx_;
  const OpFrameSpec& spec_;
  uint32_t pid_;
  Error err_;
  logs::Fields entryFields_;
  std::function<std::string()> opJson_;
  std::vector<exitKind> exits_;  // in arming order
  std::vector<uint64_t> changes_;  // the changeGate epochs, in entering order
};

// The file-space inode of an inode's volume: its clone's directory inode
// when it lies in a clone.
uint64_t volumeInodeOf(const inodeInfo& info);

// The request records' JSON for the event records.
std::string opJson(const fuse::fuseops::OpenFileOp& op);
std::string opJson(const fuse::fuseops::ReleaseFileHandleOp& op);
std::string opJson(const fuse::fuseops::ReleaseDirHandleOp& op);
std::string opJson(const fuse::fuseops::SetInodeAttributesOp& op);
std::string opJson(const fuse::fuseops::CreateFileOp& op);
std::string opJson(const fuse::fuseops::MkDirOp& op);
std::string opJson(const fuse::fuseops::MkNodeOp& op);
std::string opJson(const fuse::fuseops::RenameOp& op);
std::string opJson(const fuse::fuseops::RmDirOp& op);
std::string opJson(const fuse::fuseops::UnlinkOp& op);
std::string opJson(const fuse::fuseops::SyncFileOp& op);
std::string opJson(const fuse::fuseops::FlushFileOp& op);

// The frame parameters of the served operations.
inline constexpr OpFrameSpec kFrameStatFS{"StatFS", OpStatFS, api::InstReqStatFS, logs::TrFsRead, ""};
inline constexpr OpFrameSpec kFrameLookUpInode{"LookUpInode", OpLookUpInode, api::InstReqLookUpInode,
                                               logs::TrFsRead, "invalid attempt to lookup inode in volume", true};
inline constexpr OpFrameSpec kFrameGetInodeAttributes{"GetInodeAttributes", OpGetInodeAttributes,
                                                      api::InstReqGetInodeAttributes, logs::TrFsRead,
                                                      "invalid attempt to get inode attributes in volume", true};
inline constexpr OpFrameSpec kFrameSetInodeAttributes{"SetInodeAttributes", OpSetInodeAttributes,
                                                      api::InstReqSetInodeAttributes, logs::TrFsWrite,
                                                      "attempt to set inode attributes in read only volume"};
inline constexpr OpFrameSpec kFrameForgetInode{"ForgetInode", OpForgetInode, api::InstReqForgetInode,
                                               logs::TrFsRead, ""};
inline constexpr OpFrameSpec kFrameMkDir{"MkDir", OpMkDir, api::InstReqMkDir, logs::TrFsWrite,
                                         "attempt to create dir in read only volume"};
inline constexpr OpFrameSpec kFrameMkNode{"MkNode", OpMkNode, api::InstReqMkNode, logs::TrFsWrite,
                                          "attempt to create node in read only volume"};
inline constexpr OpFrameSpec kFrameCreateFile{"CreateFile", OpCreateFile, api::InstReqCreateFile, logs::TrFsWrite,
                                              "attempt to create file in read only volume"};
inline constexpr OpFrameSpec kFrameRename{"Rename", OpRename, api::InstReqRename, logs::TrFsWrite,
                                          "attempt to rename in read only volume"};
inline constexpr OpFrameSpec kFrameRmDir{"RmDir", OpRmDir, api::InstReqRmDir, logs::TrFsWrite,
                                         "attempt to delete dir in read only volume"};
inline constexpr OpFrameSpec kFrameUnlink{"Unlink", OpUnlink, api::InstReqUnlink, logs::TrFsWrite,
                                          "attempt to unlink in read only volume"};
inline constexpr OpFrameSpec kFrameOpenDir{"OpenDir", OpOpenDir, api::InstReqOpenDir, logs::TrFsRead,
                                           "invalid attempt to open dir in volume"};
inline constexpr OpFrameSpec kFrameReadDir{"ReadDir", OpReadDir, api::InstReqReadDir, logs::TrFsRead,
                                           "invalid attempt to read dir in volume"};
inline constexpr OpFrameSpec kFrameReleaseDirHandle{"ReleaseDirHandle", OpReleaseDirHandle,
                                                    api::InstReqReleaseDirHandle, logs::TrFsRead,
                                                    "invalid attempt to read dir in volume"};
inline constexpr OpFrameSpec kFrameOpenFile{"OpenFile", OpOpenFile, api::InstReqOpenFile, logs::TrFsRead,
                                            "invalid attempt to open file in volume"};
inline constexpr OpFrameSpec kFrameReadFile{"ReadFile", OpReadFile, api::InstReqReadFile, logs::TrFsRead,
                                            "invalid attempt to read file in volume"};
inline constexpr OpFrameSpec kFrameWriteFile{"WriteFile", OpWriteFile, api::InstReqWriteFile, logs::TrFsWrite,
                                             "attempt to write to file in read only volume", true};
inline constexpr OpFrameSpec kFrameSyncFile{"SyncFile", OpSyncFile, api::InstReqSyncFile, logs::TrFsWrite,
                                            "invalid attempt to sync file in volume"};
inline constexpr OpFrameSpec kFrameFlushFile{"FlushFile", OpFlushFile, api::InstReqFlushFile, logs::TrFsWrite,
                                             "invalid attempt to flush file in volume"};
inline constexpr OpFrameSpec kFrameReleaseFileHandle{"ReleaseFileHandle", OpReleaseFileHandle,
                                                     api::InstReqReleaseFileHandle, logs::TrFsRead,
                                                     "invalid attempt to release file handle in volume"};

}  // namespace jorv::mountagent::jorv
