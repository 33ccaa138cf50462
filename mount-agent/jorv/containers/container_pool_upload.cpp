// Container upload and sweep: the upload monitor and its batches, the
// uploader threads and their exchanges with the storage server, the header
// and content checks, and the sweep monitor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <latch>

#include "api/container_ops.h"
#include "api/ingest.h"
#include "api/proto_errors.h"
#include "api/session_pool.h"
#include "common/logs/logs.h"
#include "common/util/file.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/containers/chunk_image.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/containers/container_pool_internal.h"

namespace jorv::mountagent::jorv {

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// A closed container is offered again 30 s after each failed try, however
// many failed: its chunks may exist nowhere else. After this many it is
// swept only once no recon order names one of them.
constexpr int64_t kMaxUploadTries = db::CntrFailingTries;
// Given to the upload query as its limit of tries, while the sweep's query gets kMaxUploadTries: a
// container with many failures is still offered for upload.
constexpr int64_t kAnyTries = 255;  // the column's largest count
constexpr auto kRetryWait = 30s;    // after a failed try
constexpr uint16_t kChunkHdrVersion = 1;
// The buffer of one image's data, and of its decoded chunk.
constexpr size_t kImageBufferSize = 8388736;

// Owns an open descriptor and closes it when the scope ends, so the checks and the upload can
// return from any step. It cannot be copied, since a second close of the same number could hit a
// file opened in between. The number isn't tested, so build one only from an open that succeeded.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Equality down to the second. Row dates carry finer fractions, which must not make a matching
// header look foreign.
bool SameDate(const api::NfDate& a, const api::NfDate& b) {
  return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute &&
         a.Second == b.Second;
}

Clock::time_point TimeOf(const db::Time& t) { return std::chrono::time_point_cast<Clock::duration>(t); }

}  // namespace

// ---- files named by rows

Result<std::string> ContainerPool::rowFileName(const db::CntrEntry& entry) const {
  // Turns the row's path into a bare name inside the pool directory, by comparing it with the few
  // names the container may have. For id 12 and suffix S these are 12S and 12.0S to 12.4S directly
  // under basePath. A path with a further directory, "..", or another container's id equals none
  // of them and ends in the error.
  const std::string prefix = basePath + "/";
  // The type is checked before it serves as index into ContainerTypeSuffixes; a row of another
  // type falls through to the error.
  if (entry.Type == db::ContainerTypeDedup || entry.Type == db::ContainerTypeClone) {
    const std::string id = std::to_string(entry.CntrID);
    const std::string suffix(ContainerTypeSuffixes[static_cast<size_t>(entry.Type)]);
    if (entry.Path.size() > prefix.size() && entry.Path.compare(0, prefix.size(), prefix) == 0) {
      const std::string name = entry.Path.substr(prefix.size());
      if (name == id + suffix) return name;
      for (int n = 0; n < 5; ++n)
        if (name == fmt::format("{}.{}{}", id, n, suffix)) return name;
    }
  }
  return errors::Errorf("container {} path {} is not the container's file in the container pool {}", entry.CntrID,
                        entry.Path, basePath);
}

// Opens the row's file for reading; on success the caller owns the descriptor and must close it.
Result<int> ContainerPool::openRowFile(const db::CntrEntry& entry) {
  auto name = rowFileName(entry);
  if (!name.ok()) return name.error();
  // The name is looked up relative to the directory held open in dirFd_, so the path isn't walked
  // again from the root. O_NOFOLLOW refuses a symbolic link in the last place, which shows as
  // ELOOP below.
  const int fd = ::openat(dirFd_, name->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return errors::Errorf("container file {} is a symbolic link", entry.Path);
    return util::MakePathError("open", entry.Path, errno);
  }
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so it speaks of the very file that
  // will be read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Errorf("container file {} is not a regular file", entry.Path);
  }
  return fd;
}

// ---- checks

Error ContainerPool::validateContainerHeader(const db::CntrEntry& entry, std::span<const uint8_t> header) {
  // Ties the file to its row: the eye catcher, id, type, both sizes and the creation date must all
  // agree, or the file is not taken for this container.
  auto h = DecodeContainerHeader(header);
  if (!h.ok()) return h.error();
  // The row's date is brought into the header's own date form first, so that both sides went
  // through the same conversion before they are compared.
  const api::NfDate want = CntrDateOf(TimeOf(entry.CrtDate));
  if (h->EyeCatcher == cntrEyeCatcher && h->CntrID == entry.CntrID && h->CntrType == entry.Type &&
      h->MaxSize == entry.MaxSize && h->BlockSize == entry.BlockSize && SameDate(h->CrtDate, want))
    return {};
  // The returned error doesn't tell which field differs; with the trace on, both sides of the
  // numeric fields and the date are logged.
  if (logs::TraceRunning())
    logs::LogDebug(logs::TrFsCntrDetail, "Container header does not match its row",
                   {logs::String("EyeCatcher", std::string(h->EyeCatcher.begin(), h->EyeCatcher.end())),
                    logs::Int("hdr.CntrID", h->CntrID), logs::Int("cntr.CntrID", entry.CntrID),
                    logs::Int("hdr.CntrType", h->CntrType), logs::Int("cntr.Type", entry.Type),
                    logs::Int("hdr.MaxSize", h->MaxSize), logs::Int("cntr.MaxSize", entry.MaxSize),
                    logs::Int("hdr.BlockSize", h->BlockSize), logs::Int("cntr.BlockSize", entry.BlockSize),
                    logs::String("hdr.CrtDate", h->CrtDate.String()), logs::String("cntr.CrtDate", want.String())});
  return ErrCntrInvalidHdr;
}

// Checks a whole container before it is sent: first its header against the row, then one chunk
// image after another from the block after the header up to the fill offset, each by its digest.
// It stops at the first image that fails.
Error ContainerPool::ValidateContainerContent(const db::CntrEntry& entry) {
  auto fd = openRowFile(entry);
  if (!fd.ok()) return fd.error();
  FdCloser closer(*fd);
  std::vector<uint8_t> buf(kImageBufferSize), decoded(kImageBufferSize);
  const uint64_t headerBlock = BlockAlign(ContainerHeaderSize);
  {
    std::vector<uint8_t> block(static_cast<size_t>(headerBlock));
    auto n = internal::PreadFull(*fd, block, 0, entry.Path);
    if (!n.ok()) return n.error();
    // Only the bytes really read are handed over, so a file shorter than the header block isn't
    // judged by the zeros left in the buffer.
    if (Error e = validateContainerHeader(entry, std::span<const uint8_t>(block).first(*n))) {
      logs::LogError(e);
      return e;
    }
  }
  // A negative offset counts as 0; cast as it is, it would become a huge unsigned end.
  const uint64_t end = static_cast<uint64_t>(std::max<int64_t>(entry.CntrOffset, 0));
  uint64_t p = headerBlock;
  while (p < end) {
    auto n = internal::PreadFull(*fd, std::span<uint8_t>(buf).first(ChunkHeaderSize), p, entry.Path);
    if (!n.ok()) return n.error();
    if (*n < ChunkHeaderSize)
      return errors::Errorf("container {} ends at {}, before its fill offset {}", entry.CntrID, p + *n, end);
    auto h = DecodeChunkHeader(std::span<const uint8_t>(buf).first(ChunkHeaderSize));
    if (!h.ok()) return h.error();
    if (h->EyeCatcher != ChunkEyeCatcher) return ErrChunkInvalidHdr;
    // The header is checked before it sizes any read: the image must lie
    // within the fill offset and its data fit the chunk it claims.
    const uint64_t slot = BlockAlign(h->MediaSize);
    // The order of the tests matters: once MediaSize is known to cover the header, neither
    // subtraction can wrap. The slot is the image with its padding; with blocks of 4096, a
    // MediaSize of 5000 takes 8192 bytes, and that many must be left before the end. The ChunkSize
    // limit keeps the decoded chunk within its buffer.
    if (h->MediaSize < ChunkHeaderSize || h->MediaSize - ChunkHeaderSize > h->ChunkSize ||
        h->ChunkSize > decoded.size() || slot - ChunkHeaderSize > buf.size() || slot > end - p)
      return ErrChunkInvalidHdr;
    const size_t rest = static_cast<size_t>(slot - ChunkHeaderSize);
    // Reads the data together with its padding over the header bytes in buf, which are decoded by
    // now. A file that ends within the padding is refused too.
    n = internal::PreadFull(*fd, std::span<uint8_t>(buf).first(rest), p + ChunkHeaderSize, entry.Path);
    if (!n.ok()) return n.error();
    if (*n < rest) return ErrChunkInvalidHdr;
    // The padding is left out here, as the digest check must see just the stored data. The last
    // argument is the room for the decoded chunk.
    if (!ValidateChunkDigest(std::span<const uint8_t>(buf).first(h->MediaSize - ChunkHeaderSize), h->Flags,
                             static_cast<int>(h->ChunkSize), h->DigestValue, decoded))
      return errors::New("validate chunk digest failed");
    // This adds exactly the slot, so p moves on to the next image's block. As the slot was at most
    // end - p, p cannot pass the end, and as it is at least a header long, the loop comes to its
    // end.
    p += ChunkHeaderSize + rest;
  }
  return {};
}

// ---- one container on the wire

Error ContainerPool::uploadOneContainer(api::Session& session, const db::CntrEntry& entry,
                                        std::vector<uint8_t>& payload) {
  // Sends one container within an exchange that cntrUploadOneBatch has begun: the announcement,
  // then the data in pieces. The work sits in a lambda so that each of its returns passes the exit
  // log below. The payload buffer serves for the header as well as the pieces and must be large
  // enough for both.
  logs::Entry(logs::TrFsCntr, {logs::Int("CntrID", entry.CntrID)});
  Error res = [&]() -> Error {
    auto fd = openRowFile(entry);
    if (!fd.ok()) return fd.error();
    FdCloser closer(*fd);
    const uint64_t headerBlock = BlockAlign(ContainerHeaderSize);
    auto n = internal::PreadFull(*fd, std::span<uint8_t>(payload).first(static_cast<size_t>(headerBlock)), 0,
                                 entry.Path);
    if (!n.ok()) return n.error();
    // The header is checked before anything about this container goes to the server, so a foreign
    // file leads to no announcement.
    if (Error e = validateContainerHeader(entry, std::span<const uint8_t>(payload).first(*n))) {
      logs::LogError(e);
      return e;
    }
    const Context& ctx = owner->recordContext();
    const uint64_t end = static_cast<uint64_t>(std::max<int64_t>(entry.CntrOffset, 0));
    // The announced length leaves out the header's block, which isn't sent. With blocks of 4096
    // and a fill offset of 12288, 8192 bytes are announced and the loop below sends the file from
    // 4096 to 12288.
    if (Error e = api::UploadContainer(session, ctx, static_cast<uint32_t>(entry.CntrID),
                                       static_cast<uint16_t>(entry.Type), kChunkHdrVersion, ChunkHeaderSize,
                                       static_cast<uint32_t>(entry.BlockSize), static_cast<uint32_t>(entry.ChunkCount),
                                       static_cast<uint64_t>(entry.CntrOffset - entry.BlockSize))) {
      logs::LogError(e);
      return e;
    }
    uint64_t p = headerBlock;
    while (p < end) {
      // The last piece is cut at the fill offset; whatever the file holds beyond it stays unsent.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(end - p, api::ContainerDataPieceSize));
      auto got = internal::PreadFull(*fd, std::span<uint8_t>(payload).first(want), p, entry.Path);
      if (!got.ok()) {
        logs::LogError(got.error());
        return got.error();
      }
      // The file ended early. Leaving the loop brings p != end below, which reports the shortage;
      // without this the loop would spin at the same offset.
      if (*got == 0) break;
      if (Error e = api::WriteExtData(session, ctx, std::span<const uint8_t>(payload).first(*got))) {
        logs::LogErrorWithMsg("WriteExtData failed", {logs::Int("CntrID", entry.CntrID),
                                                      logs::Uint("totalAmount", *got), logs::Err(e)});
        return e;
      }
      p += *got;
    }
    // Since pieces are cut at the end, p can lie beyond it only if the fill offset falls inside
    // the header block, as with an offset of 0.
    if (p > end)
      logs::LogErrorWithMsg("uploadOneContainer Unexpected overallRead",
                            {logs::Int("CntrID", entry.CntrID), logs::Uint("overallRead", p),
                             logs::Int("cntr.CntrOffset", entry.CntrOffset)});
    // The server was told a length that wasn't met, so this must count as a failure even though
    // each single write succeeded.
    if (p != end)
      return Error::Make<api::IOAmountDiscrepancy>(fmt::format("container {}", entry.CntrID), entry.CntrOffset,
                                                   static_cast<int64_t>(p));
    return {};
  }();
  logs::Exit(logs::TrFsCntr, res ? logs::Fields{logs::Err(res)} : logs::Fields{});
  return res;
}

// ---- one batch

Error ContainerPool::cntrUploadOneBatch(const std::vector<db::CntrEntry>& batch) {
  // Carries a batch over one session: begin, each container that has chunks, then end. A
  // container's row becomes done only after the end's results; until then a failure leaves it to
  // be offered again.
  api::SessionPool* sessions = owner->recordSessions();
  if (!sessions) return errors::New("no session pool for container uploads");
  const Context& ctx = owner->recordContext();
  auto sess = sessions->Session(ctx);
  if (!sess.ok()) {
    // An outage: the containers wait for the server.
    logs::LogErrorWithMsg("no session for container upload", {logs::Err(sess.error())});
    // No try is recorded here, so an outage doesn't raise the containers' failure counts, which
    // the sweep looks at.
    return sess.error();
  }
  // Only a session in doubt is given back with an error.
  Error sessErr;
  // Gives the session back on every way out. It refers to sessErr rather than copying it, so an
  // error set just before a return is still seen; sessErr must therefore be declared before it and
  // outlive it.
  struct Recycler {
    api::SessionPool& pool;
    const Context& ctx;
    api::SessionPtr s;
    Error& err;
    ~Recycler() { pool.RecycleWithErr(ctx, s, err); }
  } recycler{*sessions, ctx, *sess, sessErr};
  api::Session& session = **sess;

  // Counts a failure and dates it now, which starts the wait before the next offer. If the store
  // write fails as well, that is dropped, and the caller goes on with the upload's own error.
  auto recordTry = [&](int64_t id) {
    logs::LogWarning("container upload failed, tried again later", {logs::Int("CntrID", id)});
    (void)retryStoreWrite([&] { return store_->ContainerRetryUpdate(id, db::Now()); });
  };
  // A begin or end that fails is a try of every container it carried: a
  // server that always fails them must not be asked every pass, nor
  // its containers go unreported.
  auto recordTries = [&](const std::vector<int64_t>& ids) {
    for (int64_t id : ids) recordTry(id);
  };
  std::vector<int64_t> carried;
  // Empty containers are left out, as they are settled without the server and a failed begin says
  // nothing about them.
  for (const auto& row : batch)
    if (row.ChunkCount > 0) carried.push_back(row.CntrID);
  // One buffer for all containers of the batch, handed to uploadOneContainer in turn.
  std::vector<uint8_t> payload(api::ContainerDataPieceSize);
  std::map<int64_t, db::CntrEntry> sent;
  bool open = false;
  Error last;
  for (const auto& row : batch) {
    // There is nothing to send for a container without chunks, so its row goes straight to done. A
    // batch of nothing but such rows never begins an exchange.
    if (row.ChunkCount <= 0) {
      db::CntrEntry done = row;
      done.State = db::CntrStateDone;
      done.UploadDate = db::Now();
      Error e = retryStoreWrite([&] { return store_->ContainerUpdate(done); });
      // A deadlock or lock wait concerns this row alone, which stays as it was for a later pass,
      // so the batch goes on. Any other store error ends it.
      if (e && !db::ErrIsDeadlockOrTimeout(e)) return e;
      if (e) last = e;
      logs::LogDebug(logs::TrFsCntr, "Empty container recorded as uploaded", {logs::Int("CntrID", row.CntrID)});
      continue;
    }
    // The begin is sent once, ahead of the first container with chunks.
    if (!open) {
      auto rc = api::BeginUploadCntrs(session, ctx, static_cast<uint32_t>(owner->recordPoolId()));
      if (!rc.ok()) {
        logs::LogErrorWithMsg("error begin upload containers", {logs::Err(rc.error())});
        recordTries(carried);
        sessErr = rc.error();
        return rc.error();
      }
      // The server did answer, so the session isn't in doubt: sessErr stays empty, while the
      // containers still get their try.
      if (*rc != 0) {
        Error e = errors::Errorf("the storage server refused the container upload with result code {}", *rc);
        logs::LogErrorWithMsg("error begin upload containers", {logs::Int("resultCode", *rc)});
        recordTries(carried);
        return e;
      }
      open = true;
    }
    sent[row.CntrID] = row;
    // The option is read anew for each container, so a change takes hold within a running batch.
    if (const JorvOptions* o = owner->recordOptions(); o && o->ValidateChunkDigest.load()) {
      if (Error e = ValidateContainerContent(row)) {
        logs::LogError(e);
        recordTry(row.CntrID);
        sessErr = e;  // the exchange stays open without its end
        return e;
      }
    }
    // A failure here ends the batch, but only this container is charged with a try. Those sent
    // before it have no result, as the end was not reached, and keep their rows unchanged like
    // those not yet sent.
    if (Error e = uploadOneContainer(session, row, payload)) {
      logs::LogError(e);
      recordTry(row.CntrID);
      sessErr = e;
      return e;
    }
  }
  if (!open) return last;

  auto [end, err] = api::EndUploadCntrs(session, ctx, 0);
  if (err) {
    logs::LogError(err);
    // Unlike a failed begin, this charges the containers actually sent, taken from the map.
    std::vector<int64_t> ids;
    for (const auto& [id, row] : sent) ids.push_back(id);
    recordTries(ids);
    sessErr = err;
    return err;
  }
  if (logs::TraceRunning())
    logs::LogDebug(logs::TrFsCntr, "End of container upload",
                   {logs::Int("resultCode", end.ResultCode), logs::Uint("results", end.Results.size())});
  // Rows change only for containers named in the results. One that was sent but has no result
  // keeps its state and is offered again.
  for (const auto& res : end.Results) {
    auto it = sent.find(res.CntrID);
    // An id that this batch didn't send is ignored, so a reply cannot alter some other row.
    if (it == sent.end()) continue;
    Error e;
    // A failed end outweighs the single results: a container with result code 0 still counts as a
    // failed try if the end as a whole reports failure.
    if (res.ResultCode != 0 || end.ResultCode == static_cast<int>(api::UploadCntrsResultFailed)) {
      logs::LogDebug(logs::TrFsCntr, "Container refused by the server",
                     {logs::Int("CntrID", it->first), logs::Uint("resultCode", res.ResultCode)});
      e = retryStoreWrite([&] { return store_->ContainerRetryUpdate(it->first, db::Now()); });
    } else {
      db::CntrEntry done = it->second;
      done.State = db::CntrStateDone;
      done.UploadDate = db::Now();
      logs::LogDebug(logs::TrFsCntr, "Container uploaded", {logs::Int("CntrID", it->first)});
      e = retryStoreWrite([&] { return store_->ContainerUpdate(done); });
    }
    if (e && !db::ErrIsDeadlockOrTimeout(e)) return e;
    last = e;
  }
  return last;
}

// ---- the upload monitor and the uploaders

void ContainerPool::cntrPoolUploadMonitor() {
  while (waitForPass(&signalForUpload) != 0) (void)cntrPoolUpload();
}

// One pass of the monitor: it asks the store for containers due, groups them into batches and
// queues these for the uploaders. An id stays in uploadingCntrs from before its batch is queued
// until an uploader has finished with it, which keeps later passes and the sweep off it.
Error ContainerPool::cntrPoolUpload() {
  // The time is the latest last try that is still due: a container that failed at 12:00:00 is
  // offered again by passes from 12:00:30 on.
  auto rows = store_->ContainerQueryForUpload(kAnyTries,
                                              std::chrono::time_point_cast<std::chrono::microseconds>(
                                                  Clock::now() - kRetryWait));
  if (!rows.ok()) {
    if (db::IsNotFound(rows.error())) return {};
    logs::LogError(rows.error());
    return rows.error();
  }
  if (logs::TraceRunning()) {
    std::lock_guard g(uploadingCntrsMutex);
    logs::LogDebug(logs::TrFsCntr, "Containers being uploaded", {logs::Uint("count", uploadingCntrs.size())});
  }
  // For a batch that no uploader will get: its ids would otherwise stay marked, and both the
  // upload and the sweep would pass over them.
  auto unmark = [&](const std::vector<db::CntrEntry>& b) {
    std::lock_guard g(uploadingCntrsMutex);
    for (const auto& r : b) uploadingCntrs.erase(r.CntrID);
  };
  // Waits while the queue is full, but not past the end of the pool.
  auto queue = [&](std::vector<db::CntrEntry>& b) -> bool {
    logs::LogDebug(logs::TrFsCntr, "Batch for the uploaders", {logs::Uint("containers", b.size())});
    for (;;) {
      // Each push waits at most one monitor period, so that a full queue still lets the loop look
      // at the stop signal; after a timeout it tries the same batch again.
      auto st = containerUploadBatchChan.Push(b, nullptr, sync::Clock::now() + tuning_.monitorPeriod);
      if (st == sync::QueueStatus::Ok) return true;
      if (st == sync::QueueStatus::Closed || signalStopService.closed()) {
        unmark(b);
        return false;
      }
    }
  };
  std::vector<db::CntrEntry> batch;
  uint64_t size = 0;
  for (const auto& row : *rows) {
    {
      std::lock_guard g(uploadingCntrsMutex);
      if (uploadingCntrs.count(row.CntrID)) {
        logs::LogDebug(logs::TrFsCntr, "Skipped: in a batch", {logs::Int("CntrID", row.CntrID)});
        continue;
      }
    }
    // The list may be old by now, as queueing can block for long. An uploader writes the row
    // before it removes the mark, so once the mark was found missing, this fresh query sees a
    // finished upload. Asked the other way round, a container finished in between would be sent
    // twice.
    auto again = store_->ContainerQuery(row.CntrID);
    if (!again.ok()) {
      if (!db::IsNotFound(again.error())) logs::LogError(again.error());
      continue;
    }
    if (again->State == db::CntrStateDone) continue;
    {
      // Marked before the batch is queued; otherwise a quick uploader could remove the mark before
      // it was set, and it would then remain.
      std::lock_guard g(uploadingCntrsMutex);
      uploadingCntrs.insert(row.CntrID);
    }
    batch.push_back(row);
    size += static_cast<uint64_t>(std::max<int64_t>(row.CntrOffset, 0));
    // The batch is closed by the container that reaches the threshold, so it may exceed it. With a
    // threshold of 100 MiB, containers of 60, 60 and 30 MiB make a batch of 120 and one of 30.
    if (size >= tuning_.batchThreshold) {
      if (!queue(batch)) return {};
      batch.clear();
      size = 0;
    }
  }
  // The rest goes out below the threshold, so that a few small containers don't wait for more to
  // come.
  if (!batch.empty()) queue(batch);
  return {};
}

// Adds a group of threads that share one abort flag, each holding its own reference to it. Without
// options, or with a count of 0, no thread is started.
void ContainerPool::startUploaders(const std::shared_ptr<std::atomic<bool>>& abort) {
  const JorvOptions* o = owner->recordOptions();
  const int64_t n = o ? o->ContainerUploaderCount.load() : 0;
  for (int64_t i = 0; i < n; ++i) uploaders_.emplace_back([this, abort] { containerUploader(abort); });
}

// The flags are looked at between batches, so a running upload is not broken off. A thread already
// waiting in Pop when its group is aborted still uploads the batch it gets, and then ends.
void ContainerPool::containerUploader(std::shared_ptr<std::atomic<bool>> abort) {
  while (!abort->load() && !stopping_.load()) {
    std::vector<db::CntrEntry> batch;
    if (containerUploadBatchChan.Pop(batch) != sync::QueueStatus::Ok) return;
    // When the pool is stopping, the batch is dropped unsent, but its marks are removed all the
    // same.
    if (!stopping_.load()) (void)cntrUploadOneBatch(batch);
    std::lock_guard g(uploadingCntrsMutex);
    for (const auto& r : batch) uploadingCntrs.erase(r.CntrID);
  }
}

// Applies a changed uploader count by replacing the group: the old threads end after their current
// batch, and new ones start at once, so both may run side by side for a while.
void ContainerPool::ReconcileContainerUploader() {
  std::lock_guard g(uploadersMutex);
  if (containerUploaderAborter) *containerUploaderAborter = true;
  // A new flag, not the old one reset: clearing that would let threads that had not yet seen it
  // carry on.
  containerUploaderAborter = std::make_shared<std::atomic<bool>>(false);
  startUploaders(containerUploaderAborter);
}

// ---- the sweep

void ContainerPool::cntrPoolSweepMonitor() {
  // A pass reported as 1 is a forced sweep, other nonzero values an ordinary one, and 0 ends the
  // thread.
  for (int which; (which = waitForPass(&signalForceDelete)) != 0;) (void)cntrPoolSweeper(which == 1);
}

// One sweep: it locks the containers due, lets the workers release them side by side, waits for
// all and then unlocks.
Error ContainerPool::cntrPoolSweeper(bool force) {
  LockManager* lockMgr = owner->recordLocks();
  if (!lockMgr) return errors::New("no lock manager for the container sweep");
  // A forced sweep sets the limit to infinity, so the upload delay holds nothing back; otherwise
  // the limit lies sweepDelay in the past.
  const db::Time before =
      force ? db::PlusInfiniteTime
            : std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now() - tuning_.sweepDelay);
  auto rows = store_->ContainerQueryForDelete(before, kMaxUploadTries);
  if (!rows.ok()) {
    if (db::IsNotFound(rows.error())) return {};
    logs::LogError(rows.error());
    return rows.error();
  }
  std::vector<std::unique_ptr<LockRequest>> locks;
  std::vector<db::CntrEntry> kept;
  for (const auto& row : *rows) {
    {
      // A container in a batch may be being read by an uploader at this moment, so it is left for
      // a later sweep.
      std::lock_guard g(uploadingCntrsMutex);
      if (uploadingCntrs.count(row.CntrID)) continue;
    }
    auto req = std::make_unique<LockRequest>(*lockMgr, LockCategoryCacheContainer, std::to_string(row.CntrID),
                                             GetRegisteredLocation(cntrPoolSweeperLocation));
    // Doesn't wait: a container locked elsewhere is passed over, so one in use cannot hold up the
    // others.
    if (!req->TryLock()) continue;
    // Gone meanwhile (an earlier pass deleted it): its budget is not ours to give back twice.
    if (auto again = store_->ContainerQuery(row.CntrID); !again.ok()) {
      req->Unlock();
      continue;
    }
    locks.push_back(std::move(req));
    kept.push_back(row);
  }
  if (logs::TraceRunning())
    logs::LogDebug(logs::TrFsCntr, "Containers to sweep",
                   {logs::Uint("found", rows->size()), logs::Uint("locked", kept.size())});
  if (!kept.empty()) {
    // The jobs refer to this latch and to rows in kept, both local, so the function must not
    // return before the wait is over. The count equals the number of jobs, and each must count
    // down once whether its release succeeded or not, or the wait would never end.
    std::latch done(static_cast<std::ptrdiff_t>(kept.size()));
    for (const auto& row : kept)
      sweepWorkers->Go([this, &row, &done] {
        (void)ReleaseUploadContainer(row);
        done.count_down();
      });
    done.wait();
  }
  // Unlocked only now, when no job works on these containers any more.
  for (auto& req : locks) req->Unlock();
  return {};
}

}  // namespace jorv::mountagent::jorv
