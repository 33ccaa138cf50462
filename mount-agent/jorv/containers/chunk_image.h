// The chunk image header and the digest check of an image's data.
//
// A chunk image is a 128-byte big-endian header "CHUNKHDR" followed by the
// chunk's data, one LZ4 block (flag ChunkFlagLZ4) or unchanged, padded with
// zeros to the container's block size. The header's fields are written one
// after the other in declaration order, with no gaps.
//
// Thread safety: values and free functions; nothing is shared.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <tuple>

#include "api/verb.h"
#include "api/wire.h"
#include "common/errors/errors.h"

namespace jorv::mountagent::jorv {

inline constexpr size_t ChunkHeaderSize = 128;
inline constexpr uint16_t ChunkHeaderVersion = 1;
inline constexpr std::array<uint8_t, 8> ChunkEyeCatcher{'C', 'H', 'U', 'N', 'K', 'H', 'D', 'R'};

// Flag bits of an image (and of an extent).
inline constexpr uint16_t ChunkFlagLZ4 = 0x10;            // the data is one LZ4 block
inline constexpr uint16_t ChunkFlagUncompressed = 0x40;   // compression asked for, data unchanged
inline constexpr uint16_t ChunkFlagImage = 0x400;         // set on every extent; carried, not tested

struct ChunkHeader {
  std::array<uint8_t, 8> EyeCatcher = ChunkEyeCatcher;
  uint16_t Version = ChunkHeaderVersion;
  uint16_t Length = ChunkHeaderSize;
  uint32_t ChunkSize = 0;  // data bytes before compression
  uint32_t MediaSize = 0;  // header + stored data bytes
  int64_t ChunkID = 0;
  uint16_t Flags = 0;
  api::NfDate TimeWrittenGMT{};  // local wall-clock time, despite the name
  uint8_t DigestType = 0;
  std::array<uint8_t, 20> DigestValue{};  // SHA-1 of the ChunkSize data bytes
  uint64_t Reserved1SHA256 = 0;
  uint32_t Reserved2SHA256 = 0;
  uint8_t CipherType = 0;
  std::array<uint8_t, 32> CryptKey{};
  std::array<uint8_t, 16> CryptHash{};
  uint8_t CryptKeyLen = 0;
  uint64_t Reserved0 = 0;

  static constexpr auto Fields() {
    using H = ChunkHeader;
    return api::FieldList(api::Field("EyeCatcher", &H::EyeCatcher), api::Field("Version", &H::Version),
                          api::Field("Length", &H::Length), api::Field("ChunkSize", &H::ChunkSize),
                          api::Field("MediaSize", &H::MediaSize), api::Field("ChunkID", &H::ChunkID),
                          api::Field("Flags", &H::Flags), api::Field("TimeWrittenGMT", &H::TimeWrittenGMT),
                          api::Field("DigestType", &H::DigestType), api::Field("DigestValue", &H::DigestValue),
                          api::Field("Reserved1SHA256", &H::Reserved1SHA256),
                          api::Field("Reserved2SHA256", &H::Reserved2SHA256), api::Field("CipherType", &H::CipherType),
                          api::Field("CryptKey", &H::CryptKey), api::Field("CryptHash", &H::CryptHash),
                          api::Field("CryptKeyLen", &H::CryptKeyLen), api::Field("Reserved0", &H::Reserved0));
  }
  std::array<uint8_t, ChunkHeaderSize> GetBytes() const;
};

// The header in the first ChunkHeaderSize bytes of b; an error when b is
// shorter. The eye catcher is not checked here.
Result<ChunkHeader> DecodeChunkHeader(std::span<const uint8_t> b);

// Whether an image's data (the MediaSize - 128 bytes after its header),
// decoded into decodeBuf when chunkFlags has ChunkFlagLZ4, has the SHA-1
// chunkDigest over its first chunkSize bytes. A decoding error, a decoded
// length other than chunkSize (decodeBuf shorter than chunkSize included)
// and a mismatch are each logged and answer false.
bool ValidateChunkDigest(std::span<const uint8_t> chunkContentBuf, uint16_t chunkFlags, int chunkSize,
                         std::span<const uint8_t> chunkDigest, std::span<uint8_t> decodeBuf);

}  // namespace jorv::mountagent::jorv
