// The container pool's start after a run that left uploads queued.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/logs/logs.h"
#include "common/util/file.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/containers/container_pool_internal.h"
#include "mount-agent/jorv/containers/pool_dir.h"

namespace jorv::mountagent::jorv {

namespace {

// Every dedup container row the store kept: closed (the store closed those
// left open) and uploaded ones.
Result<std::vector<db::CntrEntry>> keptDedupRows(db::DbHandle& store) {
  std::vector<db::CntrEntry> rows;
  const db::Time far = std::chrono::time_point_cast<db::Time::duration>(std::chrono::system_clock::now()) +
                       std::chrono::hours(24 * 365);
  auto closed = store.ContainerQueryForUpload(255, far);
  if (!closed.ok() && !db::IsNotFound(closed.error())) return closed.error();
  if (closed.ok()) rows = std::move(*closed);
  // Retries are at most 255: only uploaded containers answer.
  auto uploaded = store.ContainerQueryForDelete(far, 256);
  if (!uploaded.ok() && !db::IsNotFound(uploaded.error())) return uploaded.error();
  if (uploaded.ok())
    for (auto& r : *uploaded)
      if (r.State == db::CntrStateDone) rows.push_back(std::move(r));
  return rows;
}

}  // namespace

Error ContainerPool::checkKeptContainer(const db::CntrEntry& row) {
  auto fd = openRowFile(row);
  if (!fd.ok()) return fd.error();
  std::array<uint8_t, ContainerHeaderSize> header{};
  auto n = internal::PreadFull(*fd, header, 0, row.Path);
  struct stat st {};
  const int statErr = ::fstat(*fd, &st) == 0 ? 0 : errno;
  ::close(*fd);
  if (!n.ok()) return n.error();
  if (*n < header.size()) return errors::Errorf("container file {} ends inside its header", row.Path);
  if (Error e = validateContainerHeader(row, header)) return e;
  if (statErr != 0) return util::MakePathError("stat", row.Path, statErr);
  // Images are padded to their block-aligned ranges: a shorter file lost some.
  if (static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(row.CntrOffset))
    return errors::Errorf("container file {} holds {} bytes of the {} its chunks need", row.Path, st.st_size,
                          row.CntrOffset);
  return {};
}

void ContainerPool::giveUpKeptContainer(const db::CntrEntry& row, const Error& why) {
  db::Partial<std::vector<db::DbUploadInode>> lost = store_->UploadCacheQueryForCntr(row.CntrID);
  for (const db::DbUploadInode& u : lost.value) {
    logs::LogErrorWithMsg("a write of the previous run cannot be uploaded: its container is lost",
                          {logs::Uint("fsID", u.FsID), logs::Uint("inodeID", u.InodeID), logs::Int("mbSeq", u.MbSeq),
                           logs::String("file", u.HL + u.LL), logs::Int("CntrID", row.CntrID), logs::Err(why)});
    lostAtStart_.push_back({u.FsID, u.InodeID, u.MbSeq, u.HL + u.LL, static_cast<int32_t>(row.CntrID),
                            why.Message()});
  }
  if (lost.err)
    logs::LogErrorWithMsg("the writes a lost container held cannot all be named",
                          {logs::Int("CntrID", row.CntrID), logs::Err(lost.err)});
  // Their rows stay, marked damaged: such files read EIO, never zeros.
  for (const auto& step : {std::function<Error()>([&] { return store_->UploadCacheMarkDamagedByCntrID(row.CntrID); }),
                           std::function<Error()>([&] { return store_->ChunkCacheDeleteByCntrID(row.CntrID); }),
                           std::function<Error()>([&] { return store_->ContainerDelete(row.CntrID); })}) {
    if (Error e = retryStoreWrite(step); e && !db::IsNotFound(e)) {
      logs::LogErrorWithMsg("a lost container could not be given up", {logs::Int("CntrID", row.CntrID), logs::Err(e)});
      return;
    }
  }
  if (auto name = rowFileName(row); name.ok()) ::unlinkat(dirFd_, name->c_str(), 0);
}

Error ContainerPool::adoptKeptContainers() {
  auto rows = keptDedupRows(*store_);
  if (!rows.ok()) return rows.error();
  std::set<std::string> kept;
  for (const db::CntrEntry& row : *rows) {
    // An uploaded container's chunks are the server's: only its sweep is left.
    if (row.State != db::CntrStateDone) {
      if (Error e = checkKeptContainer(row)) {
        giveUpKeptContainer(row, e);
        continue;
      }
    }
    // As a container closed in this run: its fill offset held in the budget
    // until the sweep releases it.
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(row.CntrOffset, 0));
    {
      std::lock_guard g(uploadMutex);
      if (dedupShares_.emplace(static_cast<int32_t>(row.CntrID), size).second) uploadReservedSize += size;
    }
    uploadInuseSize += static_cast<int64_t>(size);
    ++uploadCntrCount;
    if (auto name = rowFileName(row); name.ok()) kept.insert(*name);
  }
  if (!rows->empty())
    logs::LogInfo("containers of the previous run kept for upload",
                  {logs::Uint("containers", kept.size()), logs::Uint("lost writes", lostAtStart_.size())});
  // Files no kept row names hold nothing a queued upload needs.
  auto names = util::ReadDirNames(basePath);
  if (!names.ok()) return names.error();
  for (const std::string& n : *names)
    if (IsDedupContainerFileName(n) && !kept.contains(n)) ::unlinkat(dirFd_, n.c_str(), 0);
  return {};
}

}  // namespace jorv::mountagent::jorv
