#include "mount-agent/jorv/dedup/chunk_download.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "api/container_ops.h"
#include "api/retrieve.h"
#include "api/session_pool.h"
#include "common/logs/logs.h"
#include "common/util/hex.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/namespace/inode_internal.h"

namespace jorv::mountagent::jorv {
namespace {

// A download failure in our wording, its cause kept for Is<>.
class chunkDownloadFailure final : public errors::ErrorBase {
 public:
  chunkDownloadFailure(Error cause, std::string msg) : cause_(std::move(cause)), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  std::string msg_;
};

// Waits until a request's signal queue is closed.
void waitServed(sync::BoundedQueue<int>& done) {
  while (done.Pop()) {
  }
}

}  // namespace

Error downloadChunkData(const Context& ctx, api::Session& session, int32_t poolID, uint16_t chunkType,
                        std::span<const api::PaChunkRequestDesc> chunks, api::Bytes* buffer) {
  logs::Entry(logs::TrFsDedup, {logs::Int("poolID", poolID), logs::Uint("chunkType", chunkType),
                                logs::Uint("numChunks", chunks.size())});
  auto done = [&](Error e) {
    logs::Exit(logs::TrFsDedup, {logs::Err(e)});
    return e;
  };
  if (!buffer) return done(errors::New("Invalid rtrvBufWriter"));
  if (chunks.empty()) return done({});
  // A server that sends more than was asked for is not followed into the
  // caller's memory.
  const uint64_t asked = std::accumulate(chunks.begin(), chunks.end(), uint64_t{0},
                                         [](uint64_t s, const api::PaChunkRequestDesc& d) { return s + d.Size; });
  const size_t start = buffer->size();
  auto sink = [&](api::ByteView b) -> Error {
    if (buffer->size() - start + b.size() > asked)
      return errors::Errorf("chunk data exceeds the {} bytes asked for", asked);
    buffer->insert(buffer->end(), b.begin(), b.end());
    return {};
  };
  auto [results, err] = api::DownloadChunks(session, ctx, poolID, chunkType, chunks, sink);
  if (!err) return done({});
  if (results.empty())
    return done(Error::Make<chunkDownloadFailure>(err, fmt::format("Failure downloading chunks: {}", err.Message())));
  auto bad = std::find_if(results.begin(), results.end(), [](const api::PaChunkRequestResult& r) { return r.RC != 0; });
  if (bad == results.end()) bad = results.begin();
  return done(Error::Make<chunkDownloadFailure>(
      err, fmt::format("Failure downloading chunks: {}, first failing chunk at index {} with digest {}, size {}, rc {}",
                       err.Message(), bad - results.begin(), ::jorv::util::HexEncodeUpper(bad->Digest), bad->Size, bad->RC)));
}

DownloadService::DownloadService(DedupEngine& dedup, std::unique_ptr<sync::PooledWorkerPool> workers)
    : dedup_(dedup), downloadWorkerPool(std::move(workers)) {
  chunkDownloader_ = std::jthread([this] { ChunkDownloader(); });
  reconOrderDownloader_ = std::jthread([this] { ReconOrderDownloader(); });
}

DownloadService::~DownloadService() {
  ChunkDownloadChan.Close();
  ReconOrderDownloadChan.Close();
  if (chunkDownloader_.joinable()) chunkDownloader_.join();
  if (reconOrderDownloader_.joinable()) reconOrderDownloader_.join();
  downloadWorkerPool.reset();  // serves the jobs handed to it
}

Error DownloadService::DownloadChunks(api::Session& session, uint16_t chunkType,
                                      std::vector<api::PaChunkRequestDesc> chunks, api::Bytes* buffer) {
  logs::Entry(logs::TrFsDedup, {logs::Uint("chunkType", chunkType), logs::Uint("numChunks", chunks.size())});
  auto req = std::make_shared<ChunkDownloadRequest>();
  req->Sess = &session;
  req->PoolID = dedup_.owner().recordPoolId();
  req->Chunktype = chunkType;
  req->RequestedChunks = std::move(chunks);
  req->RtrvBufWriter = buffer;
  if (ChunkDownloadChan.Push(req) != sync::QueueStatus::Ok) {
    Error e = errors::New("chunk downloads have stopped");
    logs::Exit(logs::TrFsDedup, {logs::Err(e)});
    return e;
  }
  waitServed(req->Done);
  logs::Exit(logs::TrFsDedup, {logs::Err(req->Err)});
  return req->Err;
}

void DownloadService::ChunkDownloader() {
  while (std::optional<std::shared_ptr<ChunkDownloadRequest>> r = ChunkDownloadChan.Pop()) {
    downloadWorkerPool->Go([this, req = std::move(*r)] {
      Error e = downloadChunkData(dedup_.owner().recordContext(), *req->Sess, req->PoolID, req->Chunktype, req->RequestedChunks,
                                  req->RtrvBufWriter);
      if (e) logs::LogErrorWithMsg("Error downloading chunk data", {logs::Err(e)});
      req->Err = std::move(e);
      req->Done.Close();
    });
  }
}

Error DownloadService::QueueReconOrderDownload(std::shared_ptr<ReconOrderDownloadRequest> req) {
  if (ReconOrderDownloadChan.Push(std::move(req)) != sync::QueueStatus::Ok)
    return errors::New("recon-order downloads have stopped");
  return {};
}

void DownloadService::ReconOrderDownloader() {
  while (std::optional<std::shared_ptr<ReconOrderDownloadRequest>> r = ReconOrderDownloadChan.Pop()) {
    downloadWorkerPool->Go([this, req = std::move(*r)] { serveReconOrder(*req); });
  }
}

void DownloadService::serveReconOrder(ReconOrderDownloadRequest& req) {
  DedupOwner& owner = dedup_.owner();
  Result<bool> cached = owner.recordStore()->HasReconOroderForInode(req.FsID, req.InodeID, req.MbSeq);
  if (cached.ok() && *cached) {
    req.done.Close();
    return;
  }
  Result<api::SessionPtr> s = owner.recordSessions()->Session(owner.recordContext());
  if (!s.ok()) {
    req.Err = s.error();
    req.done.Close();
    return;
  }
  Error err;
  if (!req.Inode) {
    err = errors::New("recon-order download without an inode record");
  } else {
    err = dedup_.CacheServerReconOrder(**s, *req.Inode, req.MbSeq, false);
    if (err.Is<MissingMegablockError>()) err = {};
    if (err) logs::LogError(err);
  }
  req.Err = err;
  req.done.Close();
  // The requester goes on before the session is given back.
  owner.recordSessions()->RecycleWithErr(owner.recordContext(), std::move(*s), err);
}

std::unique_ptr<db::ReconOrderInsertBatch> DownloadService::AllocReconOrderInsertBatch() {
  std::unique_ptr<db::ReconOrderInsertBatch> b;
  if (roInsertBatchPool_.TryPop(b) == sync::QueueStatus::Ok && b) return b;
  return std::make_unique<db::ReconOrderInsertBatch>();
}

void DownloadService::ReleaseReconOrderInsertBatch(std::unique_ptr<db::ReconOrderInsertBatch> b) {
  if (!b) return;
  b->Count = 0;
  (void)roInsertBatchPool_.TryPush(std::move(b));  // dropped when the pool is full
}

Result<std::unique_ptr<DownloadService>> StartDownloadService(DedupEngine& dedup) {
  auto pool = sync::NewPooledWorkerPool(
      kDownloadWorkerPoolSize,
      sync::NewPooledWorkerPoolOptions().SetGrowOnDemand(true).SetKillWorkerProbability(0.25).SetNumShards(20));
  if (!pool.ok()) return pool.error();
  return std::make_unique<DownloadService>(dedup, std::move(*pool));
}

Error DedupEngine::startDownloads() {
  Result<std::unique_ptr<DownloadService>> d = StartDownloadService(*this);
  if (!d.ok()) return d.error();
  Downloads = std::move(*d);
  return {};
}

Error DedupEngine::refreshChunks(const Context& ctx, int32_t poolID,
                                 std::span<const db::CacheChunkRefreshEntry> batch) {
  logs::Entry(logs::TrFsDedup, {logs::Int("poolID", poolID), logs::Uint("numChunks", batch.size())});
  auto done = [&](Error e) {
    logs::Exit(logs::TrFsDedup, {logs::Err(e)});
    return e;
  };
  if (batch.empty()) return done({});
  sessionLease s(*owner_.recordSessions(), ctx);
  if (s.borrowError()) {
    logs::LogErrorWithMsg("error getting a session", {logs::Err(s.borrowError())});
    return done(s.borrowError());
  }
  std::vector<api::PaChunkRequestDesc> descs(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& d = batch[i].Digest;
    std::copy_n(d.begin(), std::min(d.size(), descs[i].Digest.size()), descs[i].Digest.begin());
    descs[i].Size = static_cast<uint32_t>(batch[i].Size);
  }
  Error err = api::RefreshChunks(*s, ctx, poolID, 0, descs);
  if (err) logs::LogErrorWithMsg("error refreshing chunks", {logs::Err(err)});
  return done(s.result(err));
}

}  // namespace jorv::mountagent::jorv
