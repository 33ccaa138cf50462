// The agent-protocol verbs of deduplicated chunks and of the container files
// that carry them: chunk existence queries (single and batched), chunk
// requests and refreshes, chunk inserts, chunk ids, container space,
// container upload and the recon-order download.
//
// Every record is big-endian except PaChunkDesc, which travels as the
// agent's in-memory image (little-endian, with alignment bytes).
//
// Thread safety: pure functions and value types.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "api/verb.h"

namespace jorv::api {

// Also the size of both arrays in ChunksQryBatch, so raising it enlarges every batch. It is signed
// like Count, which keeps the range check free of mixed-sign comparison.
inline constexpr int64_t MaxDedupChunksQryCount = 64;
inline constexpr size_t ChunksQueryBatchPoolSize = 1024;
// Limits requests as well as refreshes. A descriptor has 20 + 4 = 24 bytes of fields, so a full
// list comes to 43688 * 24 = 1048512 bytes.
inline constexpr size_t MaxChunksInPaChunkRefreshVerb = 43688;
// With images of 88 bytes, a full insert comes to 11915 * 88 = 1048520 bytes. A change of
// PaChunkDesc::kImageSize changes this product too.
inline constexpr size_t MaxChunksInPaChunkInsertVerb = 11915;

using Sha1Digest = std::array<uint8_t, 20>;

// Asks about a single chunk. The pool name and the digest are references; their bytes lie in the
// variable part that NewDedupChunkQryVerb builds alongside.
struct DedupChunkQryVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  NfVchar StoragePoolName;
  uint32_t ChunkLength = 0;
  NfVchar SHAvalue;
  static constexpr auto Fields() {
    using T = DedupChunkQryVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("StoragePoolName", &T::StoragePoolName), Field("ChunkLength", &T::ChunkLength),
                     Field("SHAvalue", &T::SHAvalue));
  }
};

// Carries the same items as the query but in another order, with the pool name last, so the two
// Fields lists cannot be shared.
struct DedupChunkQryRespVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  uint32_t ChunkLength = 0;
  NfVchar SHAvalue;
  uint8_t Found = 0;  // non-zero: the pool holds the chunk
  NfVchar StoragePoolName;
  static constexpr auto Fields() {
    using T = DedupChunkQryRespVerb;
    return FieldList(Field("Version", &T::Version),         Field("DataOffset", &T::DataOffset),
                     Field("ChunkLength", &T::ChunkLength), Field("SHAvalue", &T::SHAvalue),
                     Field("Found", &T::Found),             Field("StoragePoolName", &T::StoragePoolName));
  }
};

// One query of a batch. The matching PaChunksQryResult has no digest, so Seq is the only field
// that can tie an answer back to its query.
struct PaChunksQryDesc {
  uint32_t Seq = 0;
  uint32_t Size = 0;
  Sha1Digest Digest{};
  static constexpr auto Fields() {
    using T = PaChunksQryDesc;
    return FieldList(Field("Seq", &T::Seq), Field("Size", &T::Size), Field("Digest", &T::Digest));
  }
};

// The underlying type matches PaChunksQryResult::Result. Found is zero, so a plain truth test on a
// result would read the wrong way round.
enum DedupChunkQryResult : int16_t {
  DedupChunkQryFound = 0,
  DedupChunkQryNotFound = 1,
  DedupChunkQrySkipped = 2,
  DedupChunkQryFailure = 3,
};

struct PaChunksQryResult {
  uint32_t Seq = 0;
  // Kept as a raw integer and not as the enum, so a value outside DedupChunkQryResult survives
  // decoding and can still be reported.
  int16_t Result = 0;
  static constexpr auto Fields() {
    return FieldList(Field("Seq", &PaChunksQryResult::Seq), Field("Result", &PaChunksQryResult::Result));
  }
};

// A batch of up to 64 chunk existence queries and their results.
struct ChunksQryBatch {
  // Only the first Count entries are sent; what the later slots hold does not matter.
  std::array<PaChunksQryDesc, MaxDedupChunksQryCount> QueryItems{};
  // Separate from decoding: DedupChunksResults returns a vector of its own and does not write
  // here.
  std::array<PaChunksQryResult, MaxDedupChunksQryCount> ResultItems{};
  // Signed, so a count that went below zero is recognised and refused by NewPaDedupChunksQryVerb.
  int64_t Count = 0;
};

// The fixed part of a batched query; ChunkCount PaChunksQryDesc entries make up its variable part.
struct PaDedupChunksQryVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  int32_t PoolID = 0;
  uint32_t ChunkCount = 0;
  static constexpr auto Fields() {
    using T = PaDedupChunksQryVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("PoolID", &T::PoolID), Field("ChunkCount", &T::ChunkCount));
  }
};

struct PaDedupChunksQryRespVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  // Length of the result array; DedupChunksResults fails when the payload holds fewer entries.
  uint32_t ChunkCount = 0;
  int32_t ResultCode = 0;
  NfVchar ChunkResults;  // not consulted: the results start the variable part
  static constexpr auto Fields() {
    using T = PaDedupChunksQryRespVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("ChunkCount", &T::ChunkCount), Field("ResultCode", &T::ResultCode),
                     Field("ChunkResults", &T::ChunkResults));
  }
};

// Names a chunk by digest and size. The digest comes first here but last in PaChunksQryDesc, so
// the two are not interchangeable although both carry these values.
struct PaChunkRequestDesc {
  Sha1Digest Digest{};
  uint32_t Size = 0;
  static constexpr auto Fields() {
    return FieldList(Field("Digest", &PaChunkRequestDesc::Digest), Field("Size", &PaChunkRequestDesc::Size));
  }
};

// VB_PaChunkRefresh and VB_PaChunkRequest share one layout.
struct PaChunkRefreshVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  int32_t PoolID = 0;
  uint32_t ChunkCount = 0;
  // One type for the whole list, as the descriptors have no type field of their own.
  uint16_t ChunkType = 0;
  static constexpr auto Fields() {
    using T = PaChunkRefreshVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("PoolID", &T::PoolID), Field("ChunkCount", &T::ChunkCount),
                     Field("ChunkType", &T::ChunkType));
  }
};
// A type of its own so that a received request can be told from a refresh by its record. Fields is
// inherited, so a change to the refresh layout changes this one as well.
struct PaChunkRequestVerb : PaChunkRefreshVerb {};

// One answer for the whole list, with no word on single chunks. RefreshChunks takes any value but
// 1 as an error.
struct ChunkRefreshRespVerb {
  uint8_t Success = 0;  // 1: refreshed
  static constexpr auto Fields() { return FieldList(Field("Success", &ChunkRefreshRespVerb::Success)); }
};

// The variable part starts with ChunkCount entries of PaChunkRequestResult, which
// ChunkRequestResults unpacks without looking at RC.
struct PaChunkRequestRespVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  uint32_t ChunkCount = 0;
  int32_t RC = 0;  // 0: the data follows
  uint32_t DataLen = 0;
  static constexpr auto Fields() {
    using T = PaChunkRequestRespVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("ChunkCount", &T::ChunkCount), Field("RC", &T::RC), Field("DataLen", &T::DataLen));
  }
};

// Repeats the digest and size that name a chunk in a request and adds a code per chunk, so the
// outcome can differ within one answer.
struct PaChunkRequestResult {
  Sha1Digest Digest{};
  uint32_t Size = 0;
  int32_t RC = 0;
  static constexpr auto Fields() {
    using T = PaChunkRequestResult;
    return FieldList(Field("Digest", &T::Digest), Field("Size", &T::Size), Field("RC", &T::RC));
  }
};

struct PaChunkEndRequestRespVerb {
  uint32_t RC = 0;  // 0: the download is complete
  static constexpr auto Fields() { return FieldList(Field("RC", &PaChunkEndRequestRespVerb::RC)); }
};

// The chunk descriptor of VB_PaChunkInsert, in the agent's in-memory image.
struct PaChunkDesc {
  // The members stand in image order. There is no Fields list, because the image is little-endian
  // and has a gap; AppendImage and FromImage spell it out instead, and a new member must be added
  // to both.
  int64_t ChunkID = 0;
  int32_t CntrID = 0;
  // Sits at byte 16 of the image, not 12: four alignment bytes follow CntrID.
  uint64_t Offset = 0;
  uint32_t Size = 0;
  uint32_t Length = 0;
  int16_t Flags = 0;
  uint16_t ChunkType = 0;
  uint16_t HdrLength = 0;
  uint16_t HdrVersion = 0;
  uint16_t Year = 0;
  uint8_t Month = 0;
  uint8_t Day = 0;
  uint8_t Hour = 0;
  uint8_t Minute = 0;
  uint8_t Second = 0;
  uint8_t DigestType = 0;
  Sha1Digest Digest{};
  Sha1Digest NdShaDigest{};

  // The sum of the image: 8 + 4 + 4 alignment + 8 + 4 + 4 = 32, five 16-bit fields make 42, six
  // single bytes 48, and two 20-byte digests 88. ChunkInsertDescs steps through the payload by
  // this size, so it must equal what AppendImage writes.
  static constexpr size_t kImageSize = 88;
  // Appends the 88-byte little-endian image (alignment bytes zero).
  void AppendImage(Bytes& out) const;
  // Reads one image from the front of in; false when in is shorter.
  static bool FromImage(ByteView in, PaChunkDesc& out);
};

// Unlike the refresh record it has no ChunkType; each descriptor brings its own.
struct PaChunkInsertVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  int32_t PoolID = 0;
  uint32_t ChunkCount = 0;
  static constexpr auto Fields() {
    using T = PaChunkInsertVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("PoolID", &T::PoolID), Field("ChunkCount", &T::ChunkCount));
  }
};

struct PaChunkInsertRespVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  // Not the length of the result array: the decoders expect one JorvChunkResp for each chunk that
  // was sent.
  uint32_t FailedChunkCount = 0;
  int32_t RC = 0;
  static constexpr auto Fields() {
    using T = PaChunkInsertRespVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("FailedChunkCount", &T::FailedChunkCount), Field("RC", &T::RC));
  }
};

// The outcome of one inserted chunk, named by its id and not by its digest.
struct JorvChunkResp {
  int64_t ChunkID = 0;
  int32_t ChunkRc = 0;
  static constexpr auto Fields() {
    return FieldList(Field("ChunkID", &JorvChunkResp::ChunkID), Field("ChunkRc", &JorvChunkResp::ChunkRc));
  }
};

struct RequestChunkIDsVerb {
  uint32_t NumChunks = 0;
  static constexpr auto Fields() { return FieldList(Field("NumChunks", &RequestChunkIDsVerb::NumChunks)); }
};

// The count may differ from the one asked for, and RequestChunkIDs turns such a difference into a
// CountError.
struct RequestChunkIDsRespVerb {
  uint32_t NumChunks = 0;  // ids granted; the ids follow as int64
  static constexpr auto Fields() { return FieldList(Field("NumChunks", &RequestChunkIDsRespVerb::NumChunks)); }
};

// Has neither Version nor DataOffset, so its builder sets only the size and the pool name
// reference.
struct AllocateCntrSpaceVerb {
  uint64_t EstSize = 0;
  NfVchar PoolName;
  static constexpr auto Fields() {
    return FieldList(Field("EstSize", &AllocateCntrSpaceVerb::EstSize),
                     Field("PoolName", &AllocateCntrSpaceVerb::PoolName));
  }
};

struct AllocateCntrSpaceRespVerb {
  // Any non-zero value counts as success in AllocateContainerSpace, unlike the refresh answer,
  // where it must be exactly 1.
  uint8_t Success = 0;
  static constexpr auto Fields() { return FieldList(Field("Success", &AllocateCntrSpaceRespVerb::Success)); }
};

// The builder fills this by position, so the order of the members matters to it as well as to
// Fields. PoolId is unsigned here, while the chunk verbs have a signed PoolID.
struct PaBeginUploadCntrsVerb {
  uint8_t Version = 0;
  uint32_t PoolId = 0;
  static constexpr auto Fields() {
    return FieldList(Field("Version", &PaBeginUploadCntrsVerb::Version),
                     Field("PoolId", &PaBeginUploadCntrsVerb::PoolId));
  }
};

struct PaBeginUploadCntrsRespVerb {
  uint8_t Version = 0;
  // BeginUploadCntrs hands this on as a value, so a refusal does not show up as an error.
  uint8_t ResultCode = 0;  // 0: proceed
  static constexpr auto Fields() {
    return FieldList(Field("Version", &PaBeginUploadCntrsRespVerb::Version),
                     Field("ResultCode", &PaBeginUploadCntrsRespVerb::ResultCode));
  }
};

// Announces one container before its data. It is filled by position in two places, and three
// 16-bit members stand side by side, so swapping two of them would still compile but send the
// wrong values.
struct PaUploadContainerVerb {
  uint8_t Version = 0;
  uint32_t CntrID = 0;
  uint16_t CntrType = 0;  // 1 dedup, 2 clone
  uint16_t chunkHdrVer = 0;
  uint16_t chunkHdrLen = 0;
  uint32_t blockSize = 0;
  uint32_t ChunkCount = 0;
  uint64_t DataSize = 0;
  static constexpr auto Fields() {
    using T = PaUploadContainerVerb;
    return FieldList(Field("Version", &T::Version),         Field("CntrID", &T::CntrID),
                     Field("CntrType", &T::CntrType),       Field("chunkHdrVer", &T::chunkHdrVer),
                     Field("chunkHdrLen", &T::chunkHdrLen), Field("blockSize", &T::blockSize),
                     Field("ChunkCount", &T::ChunkCount),   Field("DataSize", &T::DataSize));
  }
};

struct PaEndUploadCntrsVerb {
  uint8_t Version = 0;
  // EndUploadCntrs converts its int argument to this unsigned field; -1 would go out as
  // 4294967295.
  uint32_t ResultCode = 0;
  static constexpr auto Fields() {
    return FieldList(Field("Version", &PaEndUploadCntrsVerb::Version),
                     Field("ResultCode", &PaEndUploadCntrsVerb::ResultCode));
  }
};

// The overall outcome of an upload. ContainerStored treats only Failed as final; with the other
// two it goes by the entry of the container in question.
inline constexpr uint32_t UploadCntrsResultSuccessful = 0;
inline constexpr uint32_t UploadCntrsResultPartiallySuccessful = 1;
inline constexpr uint32_t UploadCntrsResultFailed = 2;

struct PaEndUploadCntrsRespVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  // Length of the array of PaCntrResult entries at the start of the variable part.
  uint32_t CntrCount = 0;
  uint32_t ResultCode = 0;
  NfVchar CntrResults;  // not consulted: the results start the variable part
  static constexpr auto Fields() {
    using T = PaEndUploadCntrsRespVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("CntrCount", &T::CntrCount), Field("ResultCode", &T::ResultCode),
                     Field("CntrResults", &T::CntrResults));
  }
};

// Entries are looked up by CntrID and not by position, so their order is of no importance to
// ContainerStored.
struct PaCntrResult {
  uint32_t CntrID = 0;
  uint32_t ResultCode = 0;  // 0: stored
  static constexpr auto Fields() {
    return FieldList(Field("CntrID", &PaCntrResult::CntrID), Field("ResultCode", &PaCntrResult::ResultCode));
  }
};

struct PaDownloadReconOrderVerb {
  uint8_t Version = 0;
  uint64_t ObjId = 0;
  // Both reserved fields are sent as zero by the builder.
  uint64_t Reserved1 = 0;
  uint64_t Reserved2 = 0;
  static constexpr auto Fields() {
    using T = PaDownloadReconOrderVerb;
    return FieldList(Field("Version", &T::Version), Field("ObjId", &T::ObjId), Field("Reserved1", &T::Reserved1),
                     Field("Reserved2", &T::Reserved2));
  }
};

// A reference with 32-bit offset and length into a variable part.
struct NfV4Char {
  // Counted from the start of the payload passed to GetBytes, and ignored when Length is zero.
  uint32_t Offset = 0;
  uint32_t Length = 0;
  static constexpr auto Fields() {
    return FieldList(Field("Offset", &NfV4Char::Offset), Field("Length", &NfV4Char::Length));
  }
  // A view into payload; an item that ends beyond it is refused.
  Result<ByteView> GetBytes(ByteView payload) const;
};

struct PaDownloadReconOrderRespVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  uint64_t ObjId = 0;
  uint32_t ChunkCount = 0;
  uint32_t ResultCode = 0;  // 0: success
  uint32_t ResultCount = 0;
  NfV4Char Results;  // the stretch of the variable part that holds entries
  static constexpr auto Fields() {
    using T = PaDownloadReconOrderRespVerb;
    return FieldList(Field("Version", &T::Version),       Field("DataOffset", &T::DataOffset),
                     Field("ObjId", &T::ObjId),           Field("ChunkCount", &T::ChunkCount),
                     Field("ResultCode", &T::ResultCode), Field("ResultCount", &T::ResultCount),
                     Field("Results", &T::Results));
  }
};

Result<VerbWrapper> NewDedupChunkQryVerb(std::string_view poolName, uint32_t chunkLength, ByteView shaValue);
// A batch whose Count lies outside 0..64 is refused.
Result<VerbWrapper> NewPaDedupChunksQryVerb(int32_t poolID, const ChunksQryBatch& batch);
// A list above MaxChunksInPaChunkRefreshVerb is refused, not split; the caller must divide it. An
// empty list gives a verb with a count of zero.
Result<VerbWrapper> NewPaChunkRefreshVerb(int32_t poolID, uint16_t chunkType, std::span<const PaChunkRequestDesc> chunks);
Result<VerbWrapper> NewPaChunkRequestVerb(int32_t poolID, uint16_t chunkType, std::span<const PaChunkRequestDesc> chunks);
// Refuses more than MaxChunksInPaChunkInsertVerb chunks, so longer lists need several inserts.
Result<VerbWrapper> NewPaChunkInsertVerb(int32_t poolID, std::span<const PaChunkDesc> chunks);
Result<VerbWrapper> NewAllocateCntrSpaceVerb(uint64_t size, std::string_view pool);
VerbWrapper NewRequestChunkIDsVerb(uint32_t numChunks);
VerbWrapper NewPaBeginUploadCntrsVerb(uint32_t poolId);
// Always announces chunk header version 1 and length 128; only the listed values can be chosen.
VerbWrapper NewPaUploadContainerVerb(uint32_t cntrID, uint16_t cntrType, uint32_t blockSize, uint32_t chunkCount,
                                     uint64_t dataSize);
VerbWrapper NewPaEndUploadCntrsVerb(uint32_t resultCode);
VerbWrapper NewPaDownloadReconOrderVerb(uint64_t objId);

// The arrays of received verbs, each checked against the payload: the count
// the record announces must be present, and nothing beyond it is read.
Result<std::vector<PaChunksQryDesc>> DedupChunksQueries(const VerbWrapper& v);    // VB_PaDedupChunksQry
Result<std::vector<PaChunksQryResult>> DedupChunksResults(const VerbWrapper& v);  // its answer
// Accepts both verbs, as their descriptors are the same; any other verb is an error.
Result<std::vector<PaChunkRequestDesc>> ChunkRequestDescs(const VerbWrapper& v);  // refresh or request
Result<std::vector<PaChunkRequestResult>> ChunkRequestResults(const VerbWrapper& v);
Result<std::vector<PaChunkDesc>> ChunkInsertDescs(const VerbWrapper& v);
// sent must be the number of chunks in the insert that v answers: too high a number asks for
// entries that are not there, too low a number leaves results unread.
Result<std::vector<JorvChunkResp>> ChunkInsertResults(const VerbWrapper& v, uint32_t sent);
// The NumChunks ids of VB_RequestChunkIDsResp (the caller compares the
// count with the one it asked for).
Result<std::vector<int64_t>> GrantedChunkIDs(const VerbWrapper& v);
Result<std::vector<PaCntrResult>> ContainerResults(const VerbWrapper& v);

}  // namespace jorv::api
