/*
 * Builds the outgoing chunk and container verbs and decodes the arrays that received ones carry. A
 * builder fills a fixed record and hands it, with a variable part where there is one, to MakeVerb
 * or FinishVerb. A decoder first gets the record, then unpacks from the payload as many items as
 * the record announces or the caller states. PaChunkDesc goes its own way: its bytes are written
 * and read by hand, at fixed little-endian offsets. There is no shared state, so calls need no
 * order among themselves.
 */
#include "api/chunk_verbs.h"

#include <cstring>

#include "api/verb_build.h"

namespace jorv::api {
namespace {

template <class T>
void PutLE(Bytes& out, T v) {
  using U = std::make_unsigned_t<T>;
  // The shifts work on the unsigned form, so a negative value gives its two's complement bytes:
  // int16_t -2 becomes 0xFFFE and is written as FE FF.
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

template <class T>
T GetLE(const uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  // Reads sizeof(T) bytes without a bounds check, so the caller must have checked the length. Each
  // byte is widened to U before the shift, because shifting a plain int by 32 or more, as the
  // upper bytes of an int64_t need, is undefined.
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | (U(p[i]) << (8 * i)));
  return static_cast<T>(u);
}

// Common body of the refresh and request builders, whose records have the same members. The count
// is narrowed to 32 bits here without a check, so callers apply their limit first.
template <class Rec, class Desc>
Result<VerbWrapper> ChunkListVerb(uint32_t code, int32_t poolID, uint16_t chunkType, std::span<const Desc> chunks) {
  Rec r;
  r.Version = 1;
  r.DataOffset = DataOffsetOf<Rec>(code);
  r.PoolID = poolID;
  r.ChunkCount = static_cast<uint32_t>(chunks.size());
  r.ChunkType = chunkType;
  Bytes var;
  PackArray(chunks, var);
  return MakeVerb(code, r, std::move(var));
}

// Turns a missing record and a truncated one into the same error, so that callers never take a
// count from a half-filled record. Use the pointer only while v is alive.
template <class Rec>
Result<const Rec*> RecordOf(const VerbWrapper& v) {
  const Rec* r = v.As<Rec>();
  if (!r || v.ShortRecord) return errors::Errorf("{} carries no complete record", v.VerbName());
  return r;
}

}  // namespace

// The order of these lines is the layout, and FromImage reads by absolute offset, so both must
// change together. CntrID ends at byte 12, four zero bytes bring Offset to 16, the single bytes
// start at 42 and the digests at 48 and 68, which ends the image at 88.
void PaChunkDesc::AppendImage(Bytes& out) const {
  PutLE(out, ChunkID);
  PutLE(out, CntrID);
  PutLE(out, uint32_t{0});  // alignment of the in-memory record
  PutLE(out, Offset);
  PutLE(out, Size);
  PutLE(out, Length);
  PutLE(out, Flags);
  PutLE(out, ChunkType);
  PutLE(out, HdrLength);
  PutLE(out, HdrVersion);
  PutLE(out, Year);
  for (uint8_t b : {Month, Day, Hour, Minute, Second, DigestType}) out.push_back(b);
  out.insert(out.end(), Digest.begin(), Digest.end());
  out.insert(out.end(), NdShaDigest.begin(), NdShaDigest.end());
}

// Bytes 12 to 15 are skipped as alignment, and anything after byte 88 is ignored, so in may be the
// whole rest of an array. On a short input d is left untouched.
bool PaChunkDesc::FromImage(ByteView in, PaChunkDesc& d) {
  if (in.size() < kImageSize) return false;
  const uint8_t* p = in.data();
  d.ChunkID = GetLE<int64_t>(p);
  d.CntrID = GetLE<int32_t>(p + 8);
  d.Offset = GetLE<uint64_t>(p + 16);
  d.Size = GetLE<uint32_t>(p + 24);
  d.Length = GetLE<uint32_t>(p + 28);
  d.Flags = GetLE<int16_t>(p + 32);
  d.ChunkType = GetLE<uint16_t>(p + 34);
  d.HdrLength = GetLE<uint16_t>(p + 36);
  d.HdrVersion = GetLE<uint16_t>(p + 38);
  d.Year = GetLE<uint16_t>(p + 40);
  d.Month = p[42], d.Day = p[43], d.Hour = p[44], d.Minute = p[45], d.Second = p[46], d.DigestType = p[47];
  std::memcpy(d.Digest.data(), p + 48, 20);
  std::memcpy(d.NdShaDigest.data(), p + 68, 20);
  return true;
}

// An empty item is accepted whatever its Offset says. The sum is taken in 64 bits: in 32 bits,
// offset 4294967295 plus length 2 would wrap to 1 and pass the check. The view borrows payload's
// memory.
Result<ByteView> NfV4Char::GetBytes(ByteView payload) const {
  if (Length == 0) return ByteView();
  if (uint64_t{Offset} + Length > payload.size()) {
    return errors::Errorf("reference of {} bytes at offset {} lies beyond the {}-byte variable part", Length, Offset,
                          payload.size());
  }
  return payload.subspan(Offset, Length);
}

// The record keeps the references that var.Add returns, so FinishVerb must get the same var they
// were made from.
Result<VerbWrapper> NewDedupChunkQryVerb(std::string_view poolName, uint32_t chunkLength, ByteView shaValue) {
  DedupChunkQryVerb r;
  VarPart var;
  r.Version = 1;
  r.DataOffset = DataOffsetOf<DedupChunkQryVerb>(VB_DedupChunkQry);
  r.StoragePoolName = var.Add(poolName);
  r.ChunkLength = chunkLength;
  r.SHAvalue = var.Add(shaValue);
  return FinishVerb(VB_DedupChunkQry, r, var);
}

Result<VerbWrapper> NewPaDedupChunksQryVerb(int32_t poolID, const ChunksQryBatch& batch) {
  // This must come before the casts below: a negative Count would turn into a huge size, and one
  // above 64 would run past the end of QueryItems. Zero passes and gives a verb without queries.
  if (batch.Count < 0 || batch.Count > MaxDedupChunksQryCount) {
    return errors::Errorf("chunk query batch of {} queries (at most {})", batch.Count, MaxDedupChunksQryCount);
  }
  PaDedupChunksQryVerb r;
  r.Version = 1;
  r.DataOffset = DataOffsetOf<PaDedupChunksQryVerb>(VB_PaDedupChunksQry);
  r.PoolID = poolID;
  r.ChunkCount = static_cast<uint32_t>(batch.Count);
  Bytes var;
  // Sends just the filled front of the array; with Count 3, items 0 to 2 go out and the other 61
  // slots are left out.
  PackArray(std::span<const PaChunksQryDesc>(batch.QueryItems.data(), static_cast<size_t>(batch.Count)), var);
  return MakeVerb(VB_PaDedupChunksQry, r, std::move(var));
}

Result<VerbWrapper> NewPaChunkRefreshVerb(int32_t poolID, uint16_t chunkType,
                                          std::span<const PaChunkRequestDesc> chunks) {
  if (chunks.size() > MaxChunksInPaChunkRefreshVerb) {
    return errors::Errorf("{} chunks do not fit one refresh (at most {})", chunks.size(),
                          MaxChunksInPaChunkRefreshVerb);
  }
  return ChunkListVerb<PaChunkRefreshVerb>(VB_PaChunkRefresh, poolID, chunkType, chunks);
}

Result<VerbWrapper> NewPaChunkRequestVerb(int32_t poolID, uint16_t chunkType,
                                          std::span<const PaChunkRequestDesc> chunks) {
  // The refresh limit holds here too, as both verbs carry the same descriptor type.
  if (chunks.size() > MaxChunksInPaChunkRefreshVerb) {
    return errors::Errorf("{} chunks do not fit one request (at most {})", chunks.size(),
                          MaxChunksInPaChunkRefreshVerb);
  }
  return ChunkListVerb<PaChunkRequestVerb>(VB_PaChunkRequest, poolID, chunkType, chunks);
}

Result<VerbWrapper> NewPaChunkInsertVerb(int32_t poolID, std::span<const PaChunkDesc> chunks) {
  if (chunks.size() > MaxChunksInPaChunkInsertVerb) {
    return errors::Errorf("{} chunks do not fit one insert (at most {})", chunks.size(), MaxChunksInPaChunkInsertVerb);
  }
  PaChunkInsertVerb r;
  r.Version = 1;
  r.DataOffset = DataOffsetOf<PaChunkInsertVerb>(VB_PaChunkInsert);
  r.PoolID = poolID;
  r.ChunkCount = static_cast<uint32_t>(chunks.size());
  Bytes var;
  // The images have a fixed size, so the exact space is known; they are appended one by one
  // because PaChunkDesc has no Fields list.
  var.reserve(chunks.size() * PaChunkDesc::kImageSize);
  for (const auto& c : chunks) c.AppendImage(var);
  return MakeVerb(VB_PaChunkInsert, r, std::move(var));
}

Result<VerbWrapper> NewAllocateCntrSpaceVerb(uint64_t size, std::string_view pool) {
  AllocateCntrSpaceVerb r;
  VarPart var;
  r.EstSize = size;
  r.PoolName = var.Add(pool);
  return FinishVerb(VB_AllocateCntrSpace, r, var);
}

// The record has no variable part, and the result is unwrapped here, so the caller gets a plain
// verb and has no error to test.
VerbWrapper NewRequestChunkIDsVerb(uint32_t numChunks) {
  return MakeVerb(VB_RequestChunkIDs, RequestChunkIDsVerb{numChunks}).value();
}

VerbWrapper NewPaBeginUploadCntrsVerb(uint32_t poolId) {
  return MakeVerb(VB_PaBeginUploadCntrsIdent, PaBeginUploadCntrsVerb{1, poolId}).value();
}

VerbWrapper NewPaUploadContainerVerb(uint32_t cntrID, uint16_t cntrType, uint32_t blockSize, uint32_t chunkCount,
                                     uint64_t dataSize) {
  // Initialised by position: after the type come header version 1 and header length 128.
  // UploadContainer in the container operations takes these two from its caller instead.
  PaUploadContainerVerb r{1, cntrID, cntrType, 1, 128, blockSize, chunkCount, dataSize};
  return MakeVerb(VB_PaUploadContainerIdent, r).value();
}

VerbWrapper NewPaEndUploadCntrsVerb(uint32_t resultCode) {
  return MakeVerb(VB_PaEndUploadCntrsIdent, PaEndUploadCntrsVerb{1, resultCode}).value();
}

VerbWrapper NewPaDownloadReconOrderVerb(uint64_t objId) {
  return MakeVerb(VB_PaDownloadReconOrderIdent, PaDownloadReconOrderVerb{1, objId, 0, 0}).value();
}

Result<std::vector<PaChunksQryDesc>> DedupChunksQueries(const VerbWrapper& v) {
  auto r = RecordOf<PaDedupChunksQryVerb>(v);
  if (!r.ok()) return r.error();
  auto [out, err] = UnpackArray<PaChunksQryDesc>(v.Payload, (*r)->ChunkCount);
  if (err) return err;
  // The move is needed because out is a structured binding, which a return statement would
  // otherwise copy.
  return std::move(out);
}

// Only the array is decoded; the record's ResultCode is not looked at, so a caller who needs it
// must read it from v.
Result<std::vector<PaChunksQryResult>> DedupChunksResults(const VerbWrapper& v) {
  auto r = RecordOf<PaDedupChunksQryRespVerb>(v);
  if (!r.ok()) return r.error();
  auto [out, err] = UnpackArray<PaChunksQryResult>(v.Payload, (*r)->ChunkCount);
  if (err) return err;
  return std::move(out);
}

Result<std::vector<PaChunkRequestDesc>> ChunkRequestDescs(const VerbWrapper& v) {
  uint32_t count = 0;
  // The two verbs are separate types with one layout, so each is asked for in turn. The count is
  // used only after the ShortRecord test further down.
  if (const auto* a = v.As<PaChunkRefreshVerb>()) {
    count = a->ChunkCount;
  } else if (const auto* b = v.As<PaChunkRequestVerb>()) {
    count = b->ChunkCount;
  } else {
    return errors::Errorf("{} is not a chunk refresh or request", v.VerbName());
  }
  if (v.ShortRecord) return errors::Errorf("{} carries no complete record", v.VerbName());
  auto [out, err] = UnpackArray<PaChunkRequestDesc>(v.Payload, count);
  if (err) return err;
  return std::move(out);
}

Result<std::vector<PaChunkRequestResult>> ChunkRequestResults(const VerbWrapper& v) {
  auto r = RecordOf<PaChunkRequestRespVerb>(v);
  if (!r.ok()) return r.error();
  auto [out, err] = UnpackArray<PaChunkRequestResult>(v.Payload, (*r)->ChunkCount);
  if (err) return err;
  return std::move(out);
}

Result<std::vector<PaChunkDesc>> ChunkInsertDescs(const VerbWrapper& v) {
  auto r = RecordOf<PaChunkInsertVerb>(v);
  if (!r.ok()) return r.error();
  uint32_t count = (*r)->ChunkCount;
  // Checked before the vector is sized, so a large count with little data allocates nothing.
  // Dividing avoids a product that could overflow: 200 bytes hold 200 / 88 = 2 images, so a count
  // of 3 is refused, while 2 is accepted and 24 bytes stay unread.
  if (count > v.Payload.size() / PaChunkDesc::kImageSize) {
    return errors::Errorf("{} chunk descriptors announced, {} bytes present", count, v.Payload.size());
  }
  std::vector<PaChunkDesc> out(count);
  for (size_t i = 0; i < count; ++i) {
    // The result can be ignored, since the check above guarantees 88 bytes from each start.
    PaChunkDesc::FromImage(ByteView(v.Payload).subspan(i * PaChunkDesc::kImageSize), out[i]);
  }
  return out;
}

// The answer's record has no total, only FailedChunkCount, so the array length must come from the
// caller: after an insert of 10 chunks, 10 results are expected even if 2 failed.
Result<std::vector<JorvChunkResp>> ChunkInsertResults(const VerbWrapper& v, uint32_t sent) {
  auto r = RecordOf<PaChunkInsertRespVerb>(v);
  if (!r.ok()) return r.error();
  auto [out, err] = UnpackArray<JorvChunkResp>(v.Payload, sent);
  if (err) return err;
  return std::move(out);
}

Result<std::vector<int64_t>> GrantedChunkIDs(const VerbWrapper& v) {
  auto r = RecordOf<RequestChunkIDsRespVerb>(v);
  if (!r.ok()) return r.error();
  // Takes the count from the answer itself, whereas RequestChunkIDs in the container operations
  // decodes as many ids as it asked for.
  auto [ids, err] = UnpackIDs<int64_t>(v.Payload, (*r)->NumChunks);
  if (err) return err;
  return std::move(ids);
}

Result<std::vector<PaCntrResult>> ContainerResults(const VerbWrapper& v) {
  auto r = RecordOf<PaEndUploadCntrsRespVerb>(v);
  if (!r.ok()) return r.error();
  auto [out, err] = UnpackArray<PaCntrResult>(v.Payload, (*r)->CntrCount);
  if (err) return err;
  return std::move(out);
}

}  // namespace jorv::api
