// The operation frame's steps and exits.
#include "mount-agent/jorv/ops/op_frame.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "fuse/errno.h"
#include "fuse/fuseops/ops_json.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/namespace/snap_mount.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

uint64_t volumeInodeOf(const inodeInfo& info) {
  auto m = snapMountOf(info.Filespace);
  return m ? m->InodeID : info.Filespace.FsInodeID;
}

OpFrame::OpFrame(Filesystem& fs, const Context& ctx, const OpFrameSpec& spec, uint32_t pid)
    : fs_(fs), ctx_(ctx), spec_(spec), pid_(pid) {}

void OpFrame::Trace(logs::Fields fields, bool debugRecord) {
  if (!logs::TraceRunning()) return;
  logs::Entry(spec_.traceClass, fields);
  if (debugRecord) logs::LogDebug(spec_.traceClass, spec_.name, {Uint("Calling PID", pid_)});
  entryFields_ = std::move(fields);
  exits_.push_back(exitKind::trace);
}

void OpFrame::ArmTraceExit(bool onlyOnFailure) {
  if (!logs::TraceRunning()) return;
  exits_.push_back(onlyOnFailure ? exitKind::traceOnFailure : exitKind::trace);
}

void OpFrame::Event(std::function<std::string()> opJson, OpEventIDs entryIDs) {
  ids = entryIDs;
  opJson_ = std::move(opJson);
  if (fs_.Journal && fs_.Options && fs_.Options->EventLoggingEnabled.load())
    fs_.Journal->InsertEventRecord(std::string(spec_.name) + "Entry", pid_, ids.fsID, ids.fsInodeID, ids.parent,
                                   ids.inode, ids.handle, opJson_ ? opJson_() : std::string(), Error());
  exits_.push_back(exitKind::event);
}

Error OpFrame::Health() {
  if (fs_.hbStatus.load() == HBStatusOK) return {};
  logs::LogError(ErrRecoveryPendingFs);
  return fuse::Errno(EAGAIN);
}

Error OpFrame::Volume(uint64_t inode, const logs::Fields& fields) {
  // Entered before the check: a stop that sets the volume flushing after it
  // let this one in then waits for it.
  if (ChangesVolume(spec_.code)) {
    changes_.push_back(fs_.ns.volumeAccess.changeGate.Enter());
    exits_.push_back(exitKind::change);
  }
  Error e = fs_.ns.OpValidForVolumeState(inode, spec_.code);
  if (!e) return {};
  if (!spec_.tracedVolumeWarning || logs::TraceRunning()) logs::LogWarning(spec_.volumeWarning, fields);
  return e;
}

const Context& OpFrame::Instrument() {
  ctx_ = api::InstrumentRequestBegin(ctx_, spec_.reqType);
  exits_.push_back(exitKind::instr);
  return ctx_;
}

std::shared_ptr<Handle> OpFrame::FindHandle(uint64_t id, Error missing, Error& err) {
  std::shared_ptr<Handle> h = fs_.handleTable.findHandleFromID(ctx_, id);
  if (!h) {
    err = std::move(missing);
    return nullptr;
  }
  bool inError = false;
  {
    std::lock_guard<std::mutex> l(h->lastErrMutex);
    inError = static_cast<bool>(h->lastErr);
  }
  if (inError) {
    logs::LogDebug(logs::TrFsWrite, "handle in error state",
                   {Uint("inodeID", h->Inode ? h->Inode->ID : 0), Uint("handleID", id)});
    err = fuse::Errno(EIO);
    return nullptr;
  }
  err = {};
  return h;
}

Error OpFrame::Return(Error e) {
  err_ = e;
  return e;
}

void OpFrame::VolumeIDs(const inodeInfo& info) {
  ids.fsID = info.Filespace.ID;
  ids.fsInodeID = volumeInodeOf(info);
}

OpFrame::~OpFrame() {
  for (auto it = exits_.rbegin(); it != exits_.rend(); ++it) {
    switch (*it) {
      case exitKind::instr:
        api::InstrumentRequestEnd(ctx_, spec_.reqType);
        break;
      case exitKind::change:
        fs_.ns.volumeAccess.changeGate.Leave(changes_.back());
        changes_.pop_back();
        break;
      case exitKind::event:
        if (fs_.Journal && fs_.Options && fs_.Options->EventLoggingEnabled.load())
          fs_.Journal->InsertEventRecord(std::string(spec_.name) + "Exit", pid_, ids.fsID, ids.fsInodeID,
                                         ids.parent, ids.inode, ids.handle, opJson_ ? opJson_() : std::string(),
                                         err_);
        break;
      case exitKind::traceOnFailure:
        if (!err_) break;
        [[fallthrough]];
      case exitKind::trace: {
        logs::Fields f = entryFields_;
        f.insert(f.end(), exitFields.begin(), exitFields.end());
        if (err_) f.push_back(logs::Err(err_));
        logs::Exit(spec_.traceClass, f);
        break;
      }
    }
  }
}

namespace {
template <class T>
std::string jsonText(const T& op) {
  fuse::fuseops::Json j = op;
  return j.dump();
}
}  // namespace

std::string opJson(const fuse::fuseops::OpenFileOp& op) { return jsonText(op); }
std::string opJson(const fuse::fuseops::ReleaseFileHandleOp& op) { return jsonText(op); }
std::string opJson(const fuse::fuseops::ReleaseDirHandleOp& op) { return jsonText(op); }
std::string opJson(const fuse::fuseops::SetInodeAttributesOp& op) { return jsonText(op); }
std::string opJson(const fuse::fuseops::CreateFileOp& op) { return jsonText(op); }
std::string opJson(const fuse::fuseops::MkDirOp& op) { return jsonText(op); }
std::string opJson(const fuse::fuseops::MkNodeOp& op) { return jsonText(op); }
std::string opJson(const fuse::fuseops::RenameOp& op) { return jsonText(op); }
std::string opJson(const fuse::fuseops::RmDirOp& op) { return jsonText(op); }
std::string opJson(const fuse::fuseops::UnlinkOp& op) { return jsonText(op); }
std::string opJson(const fuse::fuseops::SyncFileOp& op) { return jsonText(op); }
std::string opJson(const fuse::fuseops::FlushFileOp& op) { return jsonText(op); }

}  // namespace jorv::mountagent::jorv
