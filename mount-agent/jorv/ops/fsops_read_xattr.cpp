// The extended-attribute reads: the virtual "fsid" of every inode and the
// stored map of name to bytes, read once per inode and then served from
// memory under the inode's shared attribute lock.
#include <cerrno>
#include <cstring>

#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/ops/op_frame.h"

namespace jorv::mountagent::jorv {

namespace fo = fuse::fuseops;
using logs::Uint;

namespace {
constexpr OpFrameSpec kFrameGetXattr{"GetXattr", OpGetXattr, api::InstReqGetXattr, logs::TrFsRead,
                                     "invalid attempt to get xattr in volume"};
constexpr OpFrameSpec kFrameListXattr{"ListXattr", OpListXattr, api::InstReqListXattr, logs::TrFsRead,
                                      "invalid attempt to list xattrs in volume"};
constexpr std::string_view kFsidName = "fsid";

// The frame's steps of a read, then its inode: EIO when it cannot be
// loaded, ENOENT when it is gone.
Error startRead(Filesystem& fs, OpFrame& f, std::string_view name, uint32_t pid, uint64_t id,
                std::shared_ptr<inodeInfo>& out) {
  if (logs::TraceRunning()) logs::LogDebug(logs::TrFsRead, name, {Uint("Calling PID", pid)});
  if (Error e = f.Health()) return e;
  if (Error e = f.Volume(id, {Uint("inode", id)})) return e;
  auto [info, err] = fs.getInodeFromWorkerPool(f.Instrument(), id, false);
  if (err) {
    logs::LogErrorWithMsg("error getting inode info", {Uint("inodeID", id), logs::Err(err)});
    return fuse::Errno(EIO);
  }
  if (!info) return fuse::Errno(ENOENT);
  out = std::move(info);
  return {};
}

// Holds the inode's attribute lock shared with the map loaded, unless
// loading failed (the error, with no lock held). With emptyIsNone a file
// with nothing stored answers ENODATA without reading anything.
Error sharedLoadedMap(Filesystem& fs, const Context& c, const std::shared_ptr<inodeInfo>& info,
                      std::shared_lock<std::shared_mutex>& reader, bool emptyIsNone) {
  for (;;) {
    reader = std::shared_lock<std::shared_mutex>(info->extAttrMutex);
    if (emptyIsNone && info->ExtAttrSize == 0 && !info->ExtAttrMap) {
      reader.unlock();
      return fuse::Errno(ENODATA);
    }
    if (info->ExtAttrMap) return {};
    reader.unlock();
    std::unique_lock<std::shared_mutex> writer(info->extAttrMutex);
    if (info->ExtAttrMap) continue;
    if (emptyIsNone && info->ExtAttrSize == 0) return fuse::Errno(ENODATA);
    if (Error e = fs.extAttrs.loadExtAttrMap(c, info, "Megablock missing for Xattr")) return e;
  }
}
}  // namespace

Error Filesystem::GetXattr(const Context& ctx, fo::GetXattrOp& op) {
  if (!enableXattr && op.Name != kFsidName) return fuse::Errno(ENODATA);
  OpFrame f(*this, ctx, kFrameGetXattr, op.OpContext.Pid);
  std::shared_ptr<inodeInfo> info;
  if (Error e = startRead(*this, f, "GetXattr", op.OpContext.Pid, op.Inode, info)) return f.Return(e);
  const Context& c = f.ctx();

  auto answer = [&](std::string_view value) -> Error {
    op.BytesRead = static_cast<int>(value.size());
    if (op.Dst.empty()) return {};
    if (op.Dst.size() < value.size()) return fuse::Errno(ERANGE);
    std::memcpy(op.Dst.data(), value.data(), value.size());
    return {};
  };
  // Computed, never stored: a stored attribute of that name is never shown.
  if (op.Name == kFsidName) {
    const uint32_t id = info->Filespace.ID;
    const char be[4] = {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
                        static_cast<char>(id)};
    return f.Return(answer(std::string_view(be, 4)));
  }
  std::shared_lock<std::shared_mutex> reader;
  if (Error e = sharedLoadedMap(*this, c, info, reader, true)) return f.Return(e);
  auto it = info->ExtAttrMap->find(op.Name);
  if (it == info->ExtAttrMap->end()) return f.Return(fuse::Errno(ENODATA));
  return f.Return(answer(it->second));
}

Error Filesystem::ListXattr(const Context& ctx, fo::ListXattrOp& op) {
  if (!enableXattr) return fuse::Errno(ENOSYS);
  OpFrame f(*this, ctx, kFrameListXattr, op.OpContext.Pid);
  std::shared_ptr<inodeInfo> info;
  if (Error e = startRead(*this, f, "ListXattr", op.OpContext.Pid, op.Inode, info)) return f.Return(e);
  const Context& c = f.ctx();
  std::shared_lock<std::shared_mutex> reader;
  if (Error e = sharedLoadedMap(*this, c, info, reader, false)) return f.Return(e);
  size_t total = 0, copied = 0;
  for (const auto& [name, value] : *info->ExtAttrMap) {
    const size_t n = name.size() + 1;
    total += n;
    if (op.Dst.size() - copied >= n) {
      std::memcpy(op.Dst.data() + copied, name.data(), name.size());
      op.Dst[copied + name.size()] = 0;
      copied += n;
    }
  }
  op.BytesRead = static_cast<int>(total);
  if (!op.Dst.empty() && copied < total) return f.Return(fuse::Errno(ERANGE));
  return f.Return({});
}

}  // namespace jorv::mountagent::jorv
