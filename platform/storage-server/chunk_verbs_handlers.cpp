// The stand-in's server side of the chunk and container verbs over its chunk
// store (chunk_store.h): container uploads (each container's data checked
// against its announced size, its chunk images walked, decoded and checked
// against their SHA-1), dedup queries single and batched, chunk refresh,
// chunk requests, chunk inserts and ids, container space, and the recon
// orders of megablock objects.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <lz4.h>
#include <openssl/sha.h>

#include "api/chunk_verbs.h"
#include "api/recon_order.h"
#include "api/verb_build.h"
#include "common/logs/logs.h"
#include "platform/storage-server/chunk_verbs_handlers.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/json_text.h"
#include "platform/storage-server/state.h"
#include "platform/storage-server/transaction.h"
#include "platform/storage-server/txn_helpers.h"

namespace jorv::platform::storageserver {
namespace {

using api::VerbWrapper;

constexpr uint32_t kChunkHeaderLen = 128;
constexpr uint16_t kFlagLz4 = 0x10;
constexpr size_t kReconEntriesPerResponse = 4096;
// An LZ4 image is decoded into a buffer of the size its header claims: that
// size is checked first against the largest chunk the agents' chunker cuts
// and against what the stored bytes can decode to (one byte of an LZ4 block
// gives at most 255).
constexpr uint32_t kMaxChunkSize = 4096000;
constexpr uint64_t kLz4MaxExpansion = 255;
// The most room made ahead for an announced container (the agents' largest
// is 128 MiB); a larger one grows as its data comes.
constexpr uint64_t kMaxReservedUpload = 136 << 20;


std::string Sha256Hex(const api::Bytes& b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  return HexOf(std::string(reinterpret_cast<const char*>(d), sizeof d));
}

// ---- container uploads ----

// The header fields an image must carry: version 1, SHA-1 digests, and the
// flag bits the agents set (LZ4 and "asked for, stored unchanged" never
// together).
Error CheckImageHeader(const uint8_t* h, size_t at) {
  constexpr uint16_t kFlagImage = 0x400, kFlagRaw = 0x40;
  const uint16_t version = api::GetBE<uint16_t>(h + 8), flags = api::GetBE<uint16_t>(h + 28);
  if (version != 1) return errors::Errorf("image at {}: header version {}", at, version);
  if (h[37] != 4) return errors::Errorf("image at {}: digest type {}", at, h[37]);
  if ((flags & ~(kFlagImage | kFlagLz4 | kFlagRaw)) != 0 || ((flags & kFlagLz4) && (flags & kFlagRaw)))
    return errors::Errorf("image at {}: flags {:#x}", at, flags);
  return {};
}

// One image of a container's data region, as its header and place give it.
struct imageAt {
  size_t at = 0;
  uint32_t chunkSize = 0, mediaSize = 0;
  uint16_t flags = 0;
  std::string digest;
};

// Decodes one image (into decoded when it is LZ4), checks its data against
// its SHA-1 and puts the chunk in the spool of `files`.
Result<ParsedChunk> KeepImage(const api::Bytes& data, const imageAt& im, ChunkFiles& files, std::string& decoded) {
  const char* stored = reinterpret_cast<const char*>(&data[im.at + kChunkHeaderLen]);
  const int storedLen = static_cast<int>(im.mediaSize - kChunkHeaderLen);
  std::string_view chunk;
  if (im.flags & kFlagLz4) {
    decoded.resize(im.chunkSize);
    const int n = LZ4_decompress_safe(stored, decoded.data(), storedLen, static_cast<int>(im.chunkSize));
    if (n < 0 || static_cast<uint32_t>(n) != im.chunkSize)
      return errors::Errorf("image at {}: LZ4 block does not decode to {} bytes", im.at, im.chunkSize);
    chunk = decoded;
  } else {
    chunk = std::string_view(stored, static_cast<size_t>(storedLen));
  }
  if (Sha1(chunk) != im.digest) return errors::Errorf("image at {}: data does not match its SHA-1", im.at);
  auto spooled = files.Spool(chunk);
  if (!spooled) return errors::WithMessagef(spooled.error(), "image at {}: keeping its chunk", im.at);
  return ParsedChunk{im.digest, im.chunkSize, std::move(*spooled), static_cast<uint32_t>(storedLen)};
}

// Threads that decode and check one container's images side by side.
constexpr size_t kImageCheckers = 4;

// Walks the chunk images of a container's data region: each a 128-byte
// "CHUNKHDR" header and its data, padded to the block size. The headers are
// read first, in order; then each chunk is decoded and checked, then put in
// the spool of `files`, by up to kImageCheckers threads, each holding one
// decoded chunk at a time. The error reported is the one of the first image
// in the region that has one, as a walk image by image would find it.
// paddingZero is cleared when a byte between an image's end and the next
// block boundary is not zero.
Error WalkImages(const api::Bytes& data, const api::PaUploadContainerVerb& rec, ChunkFiles& files,
                 std::vector<ParsedChunk>& out, bool& paddingZero) {
  if (rec.blockSize == 0) return errors::New("block size 0");
  if (rec.chunkHdrLen != kChunkHeaderLen) return errors::Errorf("chunk header length {}", rec.chunkHdrLen);
  std::vector<imageAt> images;
  Error headerErr;  // of the image after the last in images
  auto readHeader = [&](size_t at) -> Result<imageAt> {
    if (data.size() - at < kChunkHeaderLen) return errors::Errorf("image at {} shorter than its header", at);
    const uint8_t* h = &data[at];
    if (std::string_view(reinterpret_cast<const char*>(h), 8) != "CHUNKHDR")
      return errors::Errorf("no chunk header at {}", at);
    if (api::GetBE<uint16_t>(h + 10) != kChunkHeaderLen)
      return errors::Errorf("header length {} at {}", api::GetBE<uint16_t>(h + 10), at);
    imageAt im;
    im.at = at;
    im.chunkSize = api::GetBE<uint32_t>(h + 12);
    im.mediaSize = api::GetBE<uint32_t>(h + 16);
    im.flags = api::GetBE<uint16_t>(h + 28);
    if (Error e = CheckImageHeader(h, at)) return e;
    im.digest.assign(reinterpret_cast<const char*>(h + 38), 20);
    if (im.mediaSize < kChunkHeaderLen || im.mediaSize > data.size() - at)
      return errors::Errorf("image at {} of media size {} runs beyond the data", at, im.mediaSize);
    const uint64_t storedLen = im.mediaSize - kChunkHeaderLen;
    if (im.flags & kFlagLz4) {
      if (im.chunkSize > kMaxChunkSize)
        return errors::Errorf("image at {}: chunk size {} above the largest chunk, {} bytes", at, im.chunkSize,
                              kMaxChunkSize);
      if (im.chunkSize > kLz4MaxExpansion * storedLen)
        return errors::Errorf("image at {}: {} LZ4 bytes cannot decode to a chunk of {}", at, storedLen,
                              im.chunkSize);
    } else if (storedLen != im.chunkSize) {
      return errors::Errorf("image at {}: {} data bytes for a chunk of {}", at, storedLen, im.chunkSize);
    }
    return im;
  };
  size_t at = 0;
  while (at < data.size()) {
    auto im = readHeader(at);
    if (!im) {
      headerErr = im.error();
      break;
    }
    const uint64_t slot = (uint64_t{im->mediaSize} + rec.blockSize - 1) / rec.blockSize * rec.blockSize;
    const size_t next = at + static_cast<size_t>(std::min<uint64_t>(slot, data.size() - at));
    if (!std::all_of(data.begin() + static_cast<std::ptrdiff_t>(at + im->mediaSize),
                     data.begin() + static_cast<std::ptrdiff_t>(next), [](uint8_t b) { return b == 0; }))
      paddingZero = false;
    images.push_back(std::move(*im));
    at = next;
  }

  std::vector<std::optional<ParsedChunk>> kept(images.size());
  std::vector<Error> failed(images.size());
  std::atomic<size_t> nextImage{0};
  // Past the first failure nothing more is decoded.
  std::atomic<size_t> firstFailure{images.size()};
  auto check = [&] {
    std::string decoded;
    for (size_t i; (i = nextImage.fetch_add(1)) < images.size();) {
      if (i > firstFailure.load()) continue;
      auto k = KeepImage(data, images[i], files, decoded);
      if (k) {
        kept[i] = std::move(*k);
        continue;
      }
      failed[i] = k.error();
      for (size_t f = firstFailure.load(); i < f && !firstFailure.compare_exchange_weak(f, i);) {
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    const size_t n = std::min(images.size(), kImageCheckers);
    for (size_t t = 1; t < n; ++t) helpers.emplace_back(check);
    check();
  }
  for (size_t i = 0; i < images.size(); ++i) {
    if (failed[i]) return failed[i];
    out.push_back(std::move(*kept[i]));
  }
  if (headerErr) return headerErr;
  if (out.size() != rec.ChunkCount)
    return errors::Errorf("{} chunk images for an announced count of {}", out.size(), rec.ChunkCount);
  return {};
}

Error HandleEndUpload(Conversation& c, const VerbWrapper& v, const api::PaEndUploadCntrsVerb& rec);

Error HandleBeginUpload(Conversation& c, const VerbWrapper&, const api::PaBeginUploadCntrsVerb&) {
  uint8_t rc = c.fault() && c.fault()->result ? static_cast<uint8_t>(*c.fault()->result) : 0;
  // A new upload drops whatever an earlier one left.
  c.session().upload = rc == 0 ? c.NewUpload() : nullptr;
  return ReplyVerb(c, api::VB_PaBeginUploadCntrsRespIdent, api::PaBeginUploadCntrsRespVerb{1, rc});
}

// Reads the announced container's data; a verb other than VB_ExtData before
// it is complete fails the container and is then served as the next verb of
// the upload.
Error HandleUploadContainer(Conversation& c, const VerbWrapper&, const api::PaUploadContainerVerb& rec) {
  if (!c.session().upload) return errors::New("container announced outside an upload");
  // Reading the data replaces fault(): this container's fault is taken now.
  const std::optional<Fault> fault = c.fault();
  PendingContainer pc;
  pc.record.cntrId = rec.CntrID;
  pc.record.dataSize = rec.DataSize;
  api::Bytes data;
  // Received in place: a container of hundreds of pieces is not copied
  // piece by piece into a growing buffer.
  data.reserve(static_cast<size_t>(std::min<uint64_t>(rec.DataSize, kMaxReservedUpload)));
  std::optional<VerbWrapper> next;
  while (data.size() < rec.DataSize) {
    auto v = c.ReadVerb();
    if (!v) return v.error();
    if (v->VerbIDType() != api::VB_ExtData) {
      next = std::move(*v);
      break;
    }
    const uint32_t n = v->ExtHeader.ELength - api::extDataVerbSize;
    pc.record.pieces.push_back(n);
    if (data.size() + n > rec.DataSize) {
      pc.record.resultCode = 1;
      pc.record.why = "more data than announced";
    }
    if (Error e = c.ReadDataInto(n, data)) return e;
  }
  if (pc.record.resultCode == 0 && data.size() != rec.DataSize) {
    pc.record.resultCode = 1;
    pc.record.why = fmt::format("{} of {} announced bytes", data.size(), rec.DataSize);
  }
  // The digest of the whole region is taken while its images are checked.
  std::jthread digest([&pc, &data] { pc.record.dataSha256 = Sha256Hex(data); });
  if (pc.record.resultCode == 0) {
    const std::shared_ptr<ChunkFiles> files = c.state().Read([](const State& s) { return s.chunks.Files(); });
    if (!files) return errors::New("the chunk store has no directory");
    if (Error e = WalkImages(data, rec, *files, pc.chunks, pc.record.paddingZero)) {
      pc.record.resultCode = 1;
      pc.record.why = e.Message();
      pc.chunks.clear();
    }
  }
  digest.join();
  if (pc.record.resultCode == 0 && fault && fault->result) {
    pc.record.resultCode = static_cast<uint32_t>(*fault->result);
    pc.record.why = "fault";
    pc.chunks.clear();
  }
  if (pc.record.resultCode != 0)
    logs::LogWarning("stand-in: container refused",
                     {logs::Uint("container", rec.CntrID), logs::String("why", pc.record.why)});
  c.session().upload->Add(std::move(pc));
  if (!next) return {};
  if (const auto* a = next->As<api::PaUploadContainerVerb>(); a && !next->ShortRecord)
    return HandleUploadContainer(c, *next, *a);
  if (const auto* e = next->As<api::PaEndUploadCntrsVerb>(); e && !next->ShortRecord)
    return HandleEndUpload(c, *next, *e);
  return errors::Errorf("{} inside a container upload", next->VerbName());
}

Error HandleEndUpload(Conversation& c, const VerbWrapper&, const api::PaEndUploadCntrsVerb&) {
  std::unique_ptr<ContainerUpload> upload = std::move(c.session().upload);
  if (!upload) return errors::New("end of an upload that never began");
  std::vector<PendingContainer> containers = upload->Take();
  std::optional<int64_t> forced;
  if (c.fault() && c.fault()->result) forced = *c.fault()->result;
  size_t stored = 0;
  c.state().Write([&](State& s) {
    for (auto& pc : containers) {
      if (pc.record.resultCode == 0 && (!forced || *forced != api::UploadCntrsResultFailed)) {
        for (auto& ch : pc.chunks) {
          auto id = s.chunks.Put(std::move(ch.sha1), ch.size, std::move(ch.data), pc.record.cntrId, ch.stored);
          if (!id.ok() && pc.record.resultCode == 0) {
            pc.record.resultCode = 1;
            pc.record.why = "keeping a chunk: " + id.error().Message();
            logs::LogErrorWithMsg("stand-in: keeping a chunk failed", {logs::Err(id.error())});
          }
        }
        if (pc.record.resultCode == 0) ++stored;
      }
      pc.chunks.clear();
      s.chunks.uploads.push_back(pc.record);
    }
  });
  uint32_t rc = stored == containers.size() ? api::UploadCntrsResultSuccessful
                : stored == 0               ? api::UploadCntrsResultFailed
                                            : api::UploadCntrsResultPartiallySuccessful;
  if (containers.empty()) rc = api::UploadCntrsResultSuccessful;
  if (forced) rc = static_cast<uint32_t>(*forced);
  api::Bytes results;
  for (const auto& pc : containers) api::Pack(api::PaCntrResult{pc.record.cntrId, pc.record.resultCode}, results);
  api::PaEndUploadCntrsRespVerb r;
  r.Version = 1;
  r.DataOffset = api::DataOffsetOf<api::PaEndUploadCntrsRespVerb>(api::VB_PaEndUploadCntrsRespIdent);
  r.CntrCount = static_cast<uint32_t>(containers.size());
  r.ResultCode = rc;
  r.CntrResults = {0, static_cast<uint16_t>(std::min<size_t>(results.size(), 65535))};
  return ReplyVerb(c, api::VB_PaEndUploadCntrsRespIdent, r, std::move(results));
}

// ---- dedup queries, refresh, requests ----

std::string DigestText(const api::Sha1Digest& d) { return std::string(d.begin(), d.end()); }

Error HandleDedupChunksQry(Conversation& c, const VerbWrapper& v, const api::PaDedupChunksQryVerb&) {
  auto qs = api::DedupChunksQueries(v);
  if (!qs) return qs.error();
  std::vector<api::PaChunksQryResult> results = c.state().Read([&](const State& s) {
    std::vector<api::PaChunksQryResult> out;
    for (const auto& q : *qs) {
      const bool found = s.chunks.Find(DigestText(q.Digest), q.Size) != nullptr;
      out.push_back({q.Seq, found ? api::DedupChunkQryFound : api::DedupChunkQryNotFound});
    }
    return out;
  });
  // The server answers in an order of its own: callers match by Seq.
  static std::mutex rngMu;
  static std::mt19937 rng(12345);
  {
    std::lock_guard l(rngMu);
    std::shuffle(results.begin(), results.end(), rng);
  }
  if (const auto& f = c.fault()) {
    if (f->item && f->itemResult && *f->item < results.size())
      results[*f->item].Result = static_cast<int16_t>(*f->itemResult);
    if (!results.empty() && f->seq == "unasked") {
      uint32_t top = 0;
      for (const auto& q : *qs) top = std::max(top, q.Seq);
      results.front().Seq = top + 1;
    }
    if (results.size() > 1 && f->seq == "repeat") results.back().Seq = results.front().Seq;
  }
  api::Bytes payload;
  api::PackArray(std::span<const api::PaChunksQryResult>(results), payload);
  api::PaDedupChunksQryRespVerb r;
  r.Version = 1;
  r.DataOffset = api::DataOffsetOf<api::PaDedupChunksQryRespVerb>(api::VB_PaDedupChunksQryResp);
  r.ChunkCount = static_cast<uint32_t>(results.size());
  r.ResultCode = c.fault() && c.fault()->result ? static_cast<int32_t>(*c.fault()->result) : 0;
  r.ChunkResults = {0, static_cast<uint16_t>(payload.size())};
  return ReplyVerb(c, api::VB_PaDedupChunksQryResp, r, std::move(payload));
}

Error HandleDedupChunkQry(Conversation& c, const VerbWrapper& v, const api::DedupChunkQryVerb& rec) {
  auto sha = rec.SHAvalue.GetBytes(v.Payload);
  auto pool = rec.StoragePoolName.GetBytes(v.Payload);
  if (!sha || !pool) return errors::New("VB_DedupChunkQry with an item beyond its payload");
  const std::string digest(sha->begin(), sha->end());
  const bool found = c.state().Read([&](const State& s) { return s.chunks.Find(digest, rec.ChunkLength) != nullptr; });
  api::VarPart var;
  api::DedupChunkQryRespVerb r;
  r.Version = 1;
  r.DataOffset = api::DataOffsetOf<api::DedupChunkQryRespVerb>(api::VB_DedupChunkQryResp);
  r.ChunkLength = rec.ChunkLength;
  r.SHAvalue = var.Add(*sha);
  r.Found = found ? 1 : 0;
  r.StoragePoolName = var.Add(*pool);
  auto out = api::FinishVerb(api::VB_DedupChunkQryResp, r, var);
  if (!out) return out.error();
  return c.Reply(*out);
}

Error HandleChunkRefresh(Conversation& c, const VerbWrapper& v, const api::PaChunkRefreshVerb&) {
  auto descs = api::ChunkRequestDescs(v);
  if (!descs) return descs.error();
  const bool all = c.state().Write([&](State& s) {
    bool ok = true;
    for (const auto& d : *descs) ok = s.chunks.Refresh(DigestText(d.Digest), d.Size, UnixNow()) && ok;
    return ok;
  });
  uint8_t success = all ? 1 : 0;
  if (c.fault() && c.fault()->result) success = static_cast<uint8_t>(*c.fault()->result);
  return ReplyVerb(c, api::VB_PaChunkRefreshResp, api::ChunkRefreshRespVerb{success});
}

// The chunks' data follows the reply in VB_ExtData verbs, back to back.
Error HandleChunkRequest(Conversation& c, const VerbWrapper& v, const api::PaChunkRequestVerb&) {
  auto descs = api::ChunkRequestDescs(v);
  if (!descs) return descs.error();
  std::vector<api::PaChunkRequestResult> results;
  std::string data;
  c.state().Read([&](const State& s) {
    for (const auto& d : *descs) {
      const auto* ch = s.chunks.Find(DigestText(d.Digest), d.Size);
      Error err = ch ? s.chunks.ReadData(*ch, 0, ch->size, data) : Error();
      if (err) logs::LogErrorWithMsg("stand-in: reading a chunk failed", {logs::Err(err)});
      results.push_back({d.Digest, d.Size, ch && !err ? 0 : 1});
    }
  });
  if (const auto& f = c.fault(); f && f->item && f->itemResult && *f->item < results.size())
    results[*f->item].RC = static_cast<int32_t>(*f->itemResult);
  const bool missing = std::any_of(results.begin(), results.end(), [](const auto& r) { return r.RC != 0; });
  api::Bytes payload;
  api::PackArray(std::span<const api::PaChunkRequestResult>(results), payload);
  api::PaChunkRequestRespVerb r;
  r.Version = 1;
  r.DataOffset = api::DataOffsetOf<api::PaChunkRequestRespVerb>(api::VB_PaChunkRequestResp);
  r.ChunkCount = static_cast<uint32_t>(results.size());
  r.DataLen = static_cast<uint32_t>(data.size());
  if (Error e = ReplyVerb(c, api::VB_PaChunkRequestResp, r, std::move(payload))) return e;
  if (c.fault() && c.fault()->extraBytes) data.append(*c.fault()->extraBytes, '\x5A');
  for (size_t at = 0; at < data.size(); at += api::ExtDataPayloadMax) {
    const size_t n = std::min<size_t>(api::ExtDataPayloadMax, data.size() - at);
    auto x = api::MakeVerb(api::VB_ExtData, api::ExtDataVerb{}, api::Bytes(data.begin() + at, data.begin() + at + n));
    if (!x) return x.error();
    if (Error e = c.Reply(*x)) return e;
  }
  uint32_t endRC = missing ? 1 : 0;
  if (c.fault() && c.fault()->result) endRC = static_cast<uint32_t>(*c.fault()->result);
  return ReplyVerb(c, api::VB_PaChunkEndRequestResp, api::PaChunkEndRequestRespVerb{endRC});
}

Error HandleChunkInsert(Conversation& c, const VerbWrapper& v, const api::PaChunkInsertVerb&) {
  auto descs = api::ChunkInsertDescs(v);
  if (!descs) return descs.error();
  api::Bytes payload;
  c.state().Write([&](State& s) {
    for (const auto& d : *descs) {
      const auto* known = s.chunks.Find(std::string(d.Digest.begin(), d.Digest.end()), d.Size);
      api::Pack(api::JorvChunkResp{known ? known->id : s.chunks.NextChunkID(), 0}, payload);
    }
  });
  api::PaChunkInsertRespVerb r;
  r.Version = 1;
  r.DataOffset = api::DataOffsetOf<api::PaChunkInsertRespVerb>(api::VB_PaChunkInsertResp);
  return ReplyVerb(c, api::VB_PaChunkInsertResp, r, std::move(payload));
}

Error HandleRequestChunkIDs(Conversation& c, const VerbWrapper&, const api::RequestChunkIDsVerb& rec) {
  if (!c.session().txn) return errors::New("VB_RequestChunkIDs outside a transaction");
  uint32_t n = rec.NumChunks;
  if (c.fault() && c.fault()->result) n = static_cast<uint32_t>(*c.fault()->result);
  n = std::min<uint32_t>(n, (api::MaxExtVerbLength - 16) / 8);
  api::Bytes payload;
  c.state().Write([&](State& s) {
    for (uint32_t i = 0; i < n; ++i) api::Pack(api::WireU64{static_cast<uint64_t>(s.chunks.NextChunkID())}, payload);
  });
  if (Error e = ReplyVerb(c, api::VB_RequestChunkIDsResp, api::RequestChunkIDsRespVerb{n}, std::move(payload))) return e;
  return EndQueryTransaction(c, 0);
}

Error HandleAllocateCntrSpace(Conversation& c, const VerbWrapper&, const api::AllocateCntrSpaceVerb&) {
  if (!c.session().txn) return errors::New("VB_AllocateCntrSpace outside a transaction");
  uint8_t ok = 1;
  if (c.fault() && c.fault()->result) ok = static_cast<uint8_t>(*c.fault()->result);
  return ReplyVerb(c, api::VB_AllocateCntrSpaceResp, api::AllocateCntrSpaceRespVerb{ok});
}

// ---- recon orders ----

Error HandleReconOrder(Conversation& c, const VerbWrapper&, const api::PaDownloadReconOrderVerb& rec) {
  if (!c.session().txn) return errors::New("recon-order download outside a transaction");
  auto entries = c.state().Read([&](const State& s) -> std::optional<std::vector<api::ReconOrderEntry>> {
    const auto* o = s.objects.FindObject(rec.ObjId);
    if (!o || !o->megablock) return std::nullopt;
    return ReconOrderOf(s, *o);
  });
  uint32_t rc = entries ? 0 : 2;
  if (c.fault() && c.fault()->result) rc = static_cast<uint32_t>(*c.fault()->result);
  if (rc != 0 || entries->empty()) {
    api::PaDownloadReconOrderRespVerb r;
    r.Version = 1;
    r.ObjId = rec.ObjId;
    r.ResultCode = rc;
    return ReplyVerb(c, api::VB_PaDownloadReconOrderRespIdent, r);
  }
  std::vector<size_t> splits;
  const size_t packed = entries->size() * api::ReconOrderEntrySize;
  const size_t end = c.fault() && c.fault()->cutAt ? std::min(*c.fault()->cutAt, packed) : packed;
  for (size_t k = kReconEntriesPerResponse; k * api::ReconOrderEntrySize < end; k += kReconEntriesPerResponse)
    splits.push_back(k * api::ReconOrderEntrySize);
  std::vector<VerbWrapper> out;
  if (end < packed) {
    // The stream stops at `end`: one last response carries no entries.
    splits.push_back(end);
    out = api::ReconOrderResponses(rec.ObjId, *entries, splits);
    out.resize(end == 0 ? 0 : splits.size());
    api::PaDownloadReconOrderRespVerb r;
    r.Version = 1;
    r.DataOffset = api::DataOffsetOf<api::PaDownloadReconOrderRespVerb>(api::VB_PaDownloadReconOrderRespIdent);
    r.ObjId = rec.ObjId;
    r.ChunkCount = static_cast<uint32_t>(entries->size());
    auto empty = api::MakeVerb(api::VB_PaDownloadReconOrderRespIdent, r);
    if (!empty) return empty.error();
    out.push_back(std::move(*empty));
  } else {
    out = api::ReconOrderResponses(rec.ObjId, *entries, splits);
  }
  for (const auto& v : out)
    if (Error e = c.Reply(v)) return e;
  return {};
}

}  // namespace

std::vector<api::ReconOrderEntry> ReconOrderOf(const State& s, const StoredObject& o) {
  std::vector<api::ReconOrderEntry> out;
  if (!o.reconOrder.empty()) {
    for (const auto& x : o.reconOrder) {
      api::ReconOrderEntry e;
      e.Offset = x.offset;
      e.Size = x.size;
      e.ChunkId = x.chunkId;
      e.ChunkType = x.chunkType;
      e.DigestType = x.digestType;
      std::copy_n(x.sha1.begin(), std::min<size_t>(x.sha1.size(), 20), e.Digest.begin());
      out.push_back(e);
    }
    return out;
  }
  out.reserve(o.chunks.size());
  uint64_t offset = 0;
  for (const auto& ch : o.chunks) {
    api::ReconOrderEntry e;
    e.Offset = offset;
    e.Size = static_cast<uint32_t>(ch.size);
    const auto* known = s.chunks.Find(ch.sha1, static_cast<uint32_t>(ch.size));
    e.ChunkId = known ? static_cast<uint64_t>(known->id) : 0;
    e.ChunkType = 0;
    e.DigestType = 4;
    std::copy_n(ch.sha1.begin(), std::min<size_t>(ch.sha1.size(), 20), e.Digest.begin());
    out.push_back(e);
    offset += ch.size;
  }
  return out;
}

void RegisterChunkVerbs(HandlerRegistry& r) {
  using namespace api;
  r.Add<PaBeginUploadCntrsVerb>(VB_PaBeginUploadCntrsIdent, Phase::SignedOn, HandleBeginUpload);
  r.Add<PaUploadContainerVerb>(VB_PaUploadContainerIdent, Phase::SignedOn, HandleUploadContainer);
  r.Add<PaEndUploadCntrsVerb>(VB_PaEndUploadCntrsIdent, Phase::SignedOn, HandleEndUpload);
  r.Add<PaDedupChunksQryVerb>(VB_PaDedupChunksQry, Phase::SignedOn, HandleDedupChunksQry);
  r.Add<DedupChunkQryVerb>(VB_DedupChunkQry, Phase::SignedOn, HandleDedupChunkQry);
  r.Add<PaChunkRefreshVerb>(VB_PaChunkRefresh, Phase::SignedOn, HandleChunkRefresh);
  r.Add<PaChunkRequestVerb>(VB_PaChunkRequest, Phase::SignedOn, HandleChunkRequest);
  r.Add<PaChunkInsertVerb>(VB_PaChunkInsert, Phase::SignedOn, HandleChunkInsert);
  r.Add<RequestChunkIDsVerb>(VB_RequestChunkIDs, Phase::SignedOn, HandleRequestChunkIDs);
  r.Add<AllocateCntrSpaceVerb>(VB_AllocateCntrSpace, Phase::SignedOn, HandleAllocateCntrSpace);
  r.Add<PaDownloadReconOrderVerb>(VB_PaDownloadReconOrderIdent, Phase::SignedOn, HandleReconOrder);
}

}  // namespace jorv::platform::storageserver
