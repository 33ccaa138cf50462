// The recon order of a megablock: its chunks in order, as the server sends
// them in one or more VB_PaDownloadReconOrderRespIdent verbs inside a
// transaction the client opened.
//
// DownloadReconOrder sends the request and checks the first response;
// ReconOrderResultParser hands the entries out one at a time, reads further
// responses when the current one is used up, and ends the transaction with
// an abort vote (reason AbortByClient) when it is closed. An entry that the
// server splits across two responses is joined again, so the entries come
// out exactly as the server sent them.
//
// Ownership: the channel must outlive the parser, and from the download's
// VB_BeginTxn until Close has read its answer the channel carries nothing
// else. Close must be called exactly once, on every path.
// Thread safety: a parser and its channel are used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "api/chunk_verbs.h"
#include "api/verb_io.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

struct ReconOrderEntry {
  uint64_t Offset = 0;  // of the chunk's data within the megablock
  uint32_t Size = 0;    // stored size; chunk type 1 includes the 128-byte image header
  uint64_t ChunkId = 0;
  uint8_t ChunkType = 0;
  uint8_t DigestType = 0;
  Sha1Digest Digest{};
  static constexpr auto Fields() {
    using T = ReconOrderEntry;
    return FieldList(Field("Offset", &T::Offset),       Field("Size", &T::Size),
                     Field("ChunkId", &T::ChunkId),     Field("ChunkType", &T::ChunkType),
                     Field("DigestType", &T::DigestType), Field("Digest", &T::Digest));
  }
  bool operator==(const ReconOrderEntry&) const = default;
};
inline constexpr size_t ReconOrderEntrySize = 42;
static_assert(WireSize<ReconOrderEntry> == ReconOrderEntrySize);

// The data of a recon order ended inside an entry.
class UnexpectedEndOfData final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "recon order data ended inside an entry"; }
};

class ReconOrderResultParser {
 public:
  // `first` is the checked first response; its Results stretch is read
  // first. chunkCount bounds the whole recon order.
  ReconOrderResultParser(const Context& ctx, VerbChannel* sess, const VerbWrapper& first, int64_t chunkCount);
  ReconOrderResultParser(const ReconOrderResultParser&) = delete;
  ReconOrderResultParser& operator=(const ReconOrderResultParser&) = delete;

  // The next entry. After the last one: EndOfStream (the end of data). Any
  // error is recorded and returned again by every later call.
  std::pair<ReconOrderEntry, Error> Next();
  // Votes abort on the download's transaction and reads the answer. A second
  // call gives ErrReconOrderResultParserClosed.
  Error Close();

  int64_t chunkCount() const { return chunkCount_; }
  int64_t chunksSeen() const { return chunksSeen_; }

 private:
  // Reads the next response and points the reader at its entries.
  Error refill();
  size_t left() const { return data_.size() - pos_; }

  const Context ctx_;  // a handle: the caller's context, kept for the trace lines
  VerbChannel* sess_;
  Bytes data_;       // the current response's entries (and a carried partial entry)
  size_t pos_ = 0;   // the reader: next byte of data_ not handed out
  int64_t chunkCount_;
  int64_t chunksSeen_ = 0;
  Error err_;        // none, the end of data, or the first error
  bool closed_ = false;
};

// Begins a transaction, asks for the recon order of megablock objId and
// checks the first response. On success the transaction stays open for the
// parser. Otherwise (ReconOrderDownloadError, OutOfSequence, or a read or
// write error) the transaction is ended with an abort vote and its answer
// read and ignored.
Result<std::unique_ptr<ReconOrderResultParser>> DownloadReconOrder(const Context& ctx, VerbChannel& sess,
                                                                   uint64_t objId);

// The server side: the entries packed back to back, and the responses that
// carry them split at the given byte positions of the packed entries (a
// position inside an entry splits it across two responses).
Bytes PackReconOrderEntries(std::span<const ReconOrderEntry> entries);
std::vector<VerbWrapper> ReconOrderResponses(uint64_t objId, std::span<const ReconOrderEntry> entries,
                                             std::span<const size_t> splitAt);

}  // namespace jorv::api
