// The Rabin chunker: content-defined cuts of a byte stream.
//
// A chunk ends where the polynomial fingerprint of the last 64 bytes of the
// stream has the chosen tier's mask bits clear, once the chunk is longer than
// the tier's minimum, and in any case at the maximum length. The fingerprint
// depends only on the 64-byte window, so equal data is cut at equal places
// wherever it lies, once the cuts before it have fallen into step.
//
// One FingerPrintCtlDesc follows one stream across any number of calls. The
// tables (`psToWs`, `outgoingByteMap`) are compile-time constants: no
// `RabinInit` call is needed before the first state is used.
//
// Thread safety: a state is used by one thread at a time; the tables are
// read-only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace jorv::mountagent::rabin {

inline constexpr uint32_t rabinWindowSize = 64;
inline constexpr uint32_t MaxChunk = 4096000;

inline constexpr uint64_t rabinLargePrime = 0x100007;
inline constexpr uint64_t rabinModulusMask = 0x3FFFFFFFFFFFFFFFULL;  // 2^62 - 1

inline constexpr uint32_t rabinMinChunkSizeT1 = 50000;
inline constexpr uint32_t rabinMinChunkSizeT2 = 250000;
inline constexpr uint32_t rabinMinChunkSizeT3 = 750000;
// Not 4 MiB: every tier's maximum is MaxChunk.
inline constexpr uint32_t rabinMaxChunkSizeT1 = MaxChunk;
inline constexpr uint32_t rabinMaxChunkSizeT2 = MaxChunk;
inline constexpr uint32_t rabinMaxChunkSizeT3 = MaxChunk;
inline constexpr uint64_t rabinMaskT1 = 0x3FFFF;   // 18 bits
inline constexpr uint64_t rabinMaskT2 = 0xFFFFF;   // 20 bits
inline constexpr uint64_t rabinMaskT3 = 0x1FFFFF;  // 21 bits

// File-size thresholds of tiers 2 and 3, in MiB.
inline constexpr uint32_t tier2FileSize = 999999999;
inline constexpr uint32_t tier3FileSize = 999999999;

namespace internal {
constexpr uint64_t PowerOfPrime(int e) {
  uint64_t v = 1;
  for (int k = 0; k < e; ++k) v = (v * rabinLargePrime) & rabinModulusMask;
  return v;
}
constexpr std::array<uint64_t, 256> OutgoingTable(uint64_t w) {
  std::array<uint64_t, 256> t{};
  for (uint64_t b = 0; b < 256; ++b) t[b] = (b * w) & rabinModulusMask;
  return t;
}
}  // namespace internal

// P^64 mod 2^62: the weight of the byte that leaves the window.
inline constexpr uint64_t psToWs = internal::PowerOfPrime(rabinWindowSize);
// Entry b: what to take off the fingerprint when byte b leaves the window.
inline constexpr std::array<uint64_t, 256> outgoingByteMap = internal::OutgoingTable(psToWs);

// The fingerprint of 64 bytes computed in full (mod 2^62).
uint64_t computeInitialFP(const uint8_t* window);

// The result of one RabinLocateFP call: on a cut, the first `offset` bytes
// of the call's buffer end the chunk.
struct FPLocation {
  bool fpFound = false;
  int offset = 0;
};

// The chunker state of one stream. Calling order: make it with
// NewRabinCtlDescWithMinTier, ResetCtlWithMask once, then RabinLocateFP for
// consecutive pieces of the stream; after a reported cut, RabinReset before
// the bytes that follow the cut (the window is not kept across a cut).
class FingerPrintCtlDesc {
 public:
  // All fields zero except minTier (the smallest tier the owner wants).
  explicit FingerPrintCtlDesc(int64_t minTier = 0) : minTier_(minTier) {}

  // Starts a new chunk: empty window. Tier settings are kept.
  void RabinReset();
  // Chooses the tier for a stream of fileSize bytes and minTier.
  void RabinSetMask(uint64_t fileSize);
  // RabinReset, then RabinSetMask; gives (minChunkSize, maxChunkSize).
  std::pair<int, int> ResetCtlWithMask(uint64_t fileSize);

  // Consumes buf until a cut. buf.size() must fit in 32 bits.
  FPLocation RabinLocateFP(std::span<const uint8_t> buf);

  bool restart() const { return restart_; }
  uint64_t fp() const { return fp_; }
  uint64_t fpMask() const { return fpMask_; }
  uint32_t minChunkSize() const { return minChunkSize_; }
  uint32_t maxChunkSize() const { return maxChunkSize_; }
  const std::array<uint8_t, rabinWindowSize>& residual() const { return residual_; }
  uint32_t numResidual() const { return numResidual_; }
  uint32_t windowSize() const { return windowSize_; }
  int64_t minTier() const { return minTier_; }

 private:
  // Scans positions [i, n) of buf (i >= 64) with chunk length s before i;
  // on a cut gives the offset past it, else -1 with fp_ and s advanced.
  int scanFrom(const uint8_t* buf, uint32_t i, uint32_t n, uint32_t& s);

  bool restart_ = false;         // window not yet full for this chunk
  uint64_t fp_ = 0;              // low 62 bits: fingerprint of the window
  uint64_t fpMask_ = 0;          // cut mask of the tier
  uint32_t minChunkSize_ = 0;
  uint32_t maxChunkSize_ = 0;
  // While filling: the chunk's first numResidual_ bytes; afterwards, between
  // calls, the last 64 bytes of the stream.
  std::array<uint8_t, rabinWindowSize> residual_{};
  uint32_t numResidual_ = 0;
  uint32_t windowSize_ = 0;      // bytes of the current chunk consumed
  int64_t minTier_ = 0;
};

// A new state wanting at least tier minTier.
inline FingerPrintCtlDesc NewRabinCtlDescWithMinTier(int64_t minTier) {
  return FingerPrintCtlDesc(minTier);
}

}  // namespace jorv::mountagent::rabin
