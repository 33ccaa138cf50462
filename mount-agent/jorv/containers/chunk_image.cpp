#include "mount-agent/jorv/containers/chunk_image.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>

#include "common/logs/logs.h"
#include "lz4/block.h"

namespace jorv::mountagent::jorv {

static_assert(api::WireSize<ChunkHeader> == ChunkHeaderSize);

namespace {

std::string HexOf(std::span<const uint8_t> b) { return fmt::format("{:02x}", fmt::join(b, "")); }

}  // namespace

std::array<uint8_t, ChunkHeaderSize> ChunkHeader::GetBytes() const {
  std::array<uint8_t, ChunkHeaderSize> out{};
  api::WireTraits<ChunkHeader>::Put(*this, out.data());
  return out;
}

Result<ChunkHeader> DecodeChunkHeader(std::span<const uint8_t> b) {
  ChunkHeader h;
  if (!api::Unpack(b, h)) return errors::Errorf("chunk header of {} bytes, {} needed", b.size(), ChunkHeaderSize);
  return h;
}

bool ValidateChunkDigest(std::span<const uint8_t> chunkContentBuf, uint16_t chunkFlags, int chunkSize,
                         std::span<const uint8_t> chunkDigest, std::span<uint8_t> decodeBuf) {
  std::span<const uint8_t> data;
  if (chunkSize < 0) chunkSize = 0;
  const size_t size = static_cast<size_t>(chunkSize);
  if (chunkFlags & ChunkFlagLZ4) {
    auto n = lz4::UncompressBlock(chunkContentBuf, decodeBuf);
    if (!n.ok()) {
      logs::LogErrorWithMsg("LZ4 decompression error",
                            {logs::Uint("chunkFlags", chunkFlags), logs::Int("chunkSize", chunkSize),
                             logs::String("chunkDigest", HexOf(chunkDigest)), logs::Err(n.error())});
      return false;
    }
    if (*n != size) {
      logs::LogErrorWithMsg("expected bytes from chunk decompression",
                            {logs::Int("chunkSize", chunkSize), logs::Uint("decompSize", *n)});
      return false;
    }
    data = std::span<const uint8_t>(decodeBuf.data(), size);
  } else {
    if (chunkContentBuf.size() < size) {
      logs::LogErrorWithMsg("expected bytes from chunk decompression",
                            {logs::Int("chunkSize", chunkSize), logs::Uint("decompSize", chunkContentBuf.size())});
      return false;
    }
    data = chunkContentBuf.first(size);
  }
  std::array<uint8_t, SHA_DIGEST_LENGTH> sha{};
  SHA1(data.data(), data.size(), sha.data());
  if (chunkDigest.size() == sha.size() && std::equal(sha.begin(), sha.end(), chunkDigest.begin())) {
    if (logs::TraceRunning())
      logs::LogDebug(logs::TrFsDedupDetail, "Validate chunk digest passed",
                     {logs::Uint("chunkFlags", chunkFlags), logs::Int("chunkSize", chunkSize),
                      logs::String("chunkDigest", HexOf(chunkDigest))});
    return true;
  }
  logs::LogErrorWithMsg("Validate chunk digest failed",
                        {logs::Uint("chunkFlags", chunkFlags), logs::Int("chunkSize", chunkSize),
                         logs::String("chunkDigest", HexOf(chunkDigest)), logs::String("sha1", HexOf(sha))});
  return false;
}

}  // namespace jorv::mountagent::jorv
