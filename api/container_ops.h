// Chunk and container operations of a session: chunk refresh and insert,
// chunk ids, container space, the container upload exchange and the
// recon-order download.
//
// Calling order of an upload, all on one session: BeginUploadCntrs, then per
// container UploadContainer followed by exactly its data size in
// UploadContainerData, then EndUploadCntrs. No transaction verb surrounds it.
// AllocateContainerSpace leaves a transaction open (allocTxnStarted) that
// EndSessTransaction commits.
//
// Counts the server sends are checked against the bytes present before
// anything is indexed or allocated by them.
//
// Thread safety: none; the caller holds the session for the whole exchange
// (for a recon order, until the parser is closed).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "api/chunk_verbs.h"
#include "api/recon_order.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

// The largest piece of container data one VB_ExtData carries here.
inline constexpr size_t ContainerDataPieceSize = 1048500;

// ChunkRefreshError unless the server answers Success 1.
Error RefreshChunks(Session& s, const Context& ctx, int32_t poolID, uint16_t chunkType,
                    std::span<const PaChunkRequestDesc> chunks);

struct InsertChunksResult {
  uint32_t FailedChunkCount = 0;
  int32_t RC = 0;
  std::vector<JorvChunkResp> Results;  // as many as decoded
};
// A reply too short for one result per chunk gives the results decoded so
// far, zero counts and the decoding error.
std::pair<InsertChunksResult, Error> InsertChunks(Session& s, const Context& ctx, int32_t poolID,
                                                  std::span<const PaChunkDesc> chunks);

// Exactly n ids, or CountError when the server grants another number.
Result<std::vector<int64_t>> RequestChunkIDs(Session& s, const Context& ctx, uint32_t numChunks);

// Whether the server grants estSize bytes in the destination pool of the
// policy's standard class; the transaction stays open.
Result<bool> AllocateContainerSpace(Session& s, const Context& ctx, uint64_t estSize);
Error EndSessTransaction(Session& s, const Context& ctx);

// The server's result code (0: proceed).
Result<int> BeginUploadCntrs(Session& s, const Context& ctx, uint32_t poolID);
// Announces a container; its dataSize bytes must follow.
Error UploadContainer(Session& s, const Context& ctx, uint32_t cntrID, uint16_t cntrType, uint16_t chunkHdrVer,
                      uint16_t chunkHdrLen, uint32_t blockSize, uint32_t chunkCount, uint64_t dataSize);
// Sends container data in VB_ExtData pieces of at most ContainerDataPieceSize.
Error UploadContainerData(Session& s, const Context& ctx, ByteView data);

struct EndUploadCntrsResult {
  int ResultCode = 0;  // 2: every container failed
  std::vector<PaCntrResult> Results;
};
// As InsertChunks on a short reply: the results decoded so far and the error.
std::pair<EndUploadCntrsResult, Error> EndUploadCntrs(Session& s, const Context& ctx, int resultCode);

// Whether a container counts as stored after EndUploadCntrs.
bool ContainerStored(const EndUploadCntrsResult& r, uint32_t cntrID);

// The recon order of megablock objId (api/recon_order.h), traced as a
// session operation.
Result<std::unique_ptr<ReconOrderResultParser>> DownloadReconOrder(Session& s, const Context& ctx, uint64_t objId);

}  // namespace jorv::api
