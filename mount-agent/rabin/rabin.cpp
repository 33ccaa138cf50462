#include "mount-agent/rabin/rabin.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "api/instr/instr.h"

namespace jorv::mountagent::rabin {

namespace {

// One rolling step in wrapping arithmetic: the low 62 bits equal the full
// computation over the new window; the cut test reads at most 21 of them.
inline uint64_t computeNextFP(uint64_t fp, uint8_t in, uint8_t out) {
  return fp * rabinLargePrime + (in - outgoingByteMap[out]);
}

inline bool markerFound(uint64_t fp, uint64_t mask) { return (fp & mask) == 0; }

// Times one locate call under the fingerprint category.
class FingerprintTiming {
 public:
  FingerprintTiming() : gid_(api::InstrumentBegin(api::InstFingerprint)) {}
  ~FingerprintTiming() { api::InstrumentEnd(api::InstFingerprint, gid_); }
  FingerprintTiming(const FingerprintTiming&) = delete;
  FingerprintTiming& operator=(const FingerprintTiming&) = delete;

 private:
  int64_t gid_;
};

// The first position in [i, end) (i >= 64) whose window has the mask bits
// clear, or end; fp is the fingerprint of the window before i and, when no
// marker is found, leaves as the one before end. Markers depend only on the
// window, so the range is cut into lanes scanned side by side (independent
// multiply chains); the first lane holding a marker has the first marker.
uint32_t findMarker(const uint8_t* buf, uint32_t i, uint32_t end, uint64_t mask, uint64_t& fp) {
  constexpr uint32_t kLanes = 4;
  // Each lane but the first starts with a full 64-byte computation; a lane of
  // 4 KiB keeps that below 2 % and bounds the work past a cut.
  constexpr uint32_t kLaneMax = 4096;
  constexpr uint32_t kLaneMin = 256;
  while (end - i >= kLanes * kLaneMin) {
    const uint32_t len = std::min((end - i) / kLanes, kLaneMax);
    const uint8_t* in0 = buf + i;
    const uint8_t* in1 = in0 + len;
    const uint8_t* in2 = in1 + len;
    const uint8_t* in3 = in2 + len;
    const uint8_t* out0 = in0 - rabinWindowSize;
    const uint8_t* out1 = in1 - rabinWindowSize;
    const uint8_t* out2 = in2 - rabinWindowSize;
    const uint8_t* out3 = in3 - rabinWindowSize;
    uint64_t f0 = fp;
    uint64_t f1 = computeInitialFP(out1);
    uint64_t f2 = computeInitialFP(out2);
    uint64_t f3 = computeInitialFP(out3);
    uint32_t hit1 = len, hit2 = len, hit3 = len;
    for (uint32_t t = 0; t < len; ++t) {
      f0 = computeNextFP(f0, in0[t], out0[t]);
      f1 = computeNextFP(f1, in1[t], out1[t]);
      f2 = computeNextFP(f2, in2[t], out2[t]);
      f3 = computeNextFP(f3, in3[t], out3[t]);
      if (__builtin_expect(markerFound(f0, mask), 0)) return i + t;
      if (__builtin_expect(markerFound(f1, mask), 0) && hit1 == len) hit1 = t;
      if (__builtin_expect(markerFound(f2, mask), 0) && hit2 == len) hit2 = t;
      if (__builtin_expect(markerFound(f3, mask), 0) && hit3 == len) hit3 = t;
    }
    if (hit1 < len) return i + len + hit1;
    if (hit2 < len) return i + 2 * len + hit2;
    if (hit3 < len) return i + 3 * len + hit3;
    fp = f3;
    i += kLanes * len;
  }
  for (; i < end; ++i) {
    fp = computeNextFP(fp, buf[i], buf[i - rabinWindowSize]);
    if (markerFound(fp, mask)) return i;
  }
  return end;
}

}  // namespace

uint64_t computeInitialFP(const uint8_t* w) {
  // Four interleaved Horner sums of 16 bytes, joined by P^16: the same value
  // as one pass over the 64 bytes, with a quarter of its dependency chain.
  constexpr uint64_t p16 = internal::PowerOfPrime(16);
  uint64_t a = 0, b = 0, c = 0, d = 0;
  for (int k = 0; k < 16; ++k) {
    a = a * rabinLargePrime + w[k];
    b = b * rabinLargePrime + w[16 + k];
    c = c * rabinLargePrime + w[32 + k];
    d = d * rabinLargePrime + w[48 + k];
  }
  return (((a * p16 + b) * p16 + c) * p16 + d) & rabinModulusMask;
}

void FingerPrintCtlDesc::RabinReset() {
  residual_.fill(0);
  restart_ = true;
  fp_ = 0;
  numResidual_ = 0;
  windowSize_ = 0;
}

void FingerPrintCtlDesc::RabinSetMask(uint64_t fileSize) {
  constexpr uint64_t mib = 1048576;
  if (fileSize < uint64_t{tier2FileSize} * mib && minTier_ <= 1) {
    fpMask_ = rabinMaskT1;
    minChunkSize_ = rabinMinChunkSizeT1;
    maxChunkSize_ = rabinMaxChunkSizeT1;
  } else if (fileSize >= uint64_t{tier3FileSize} * mib || minTier_ > 2) {
    fpMask_ = rabinMaskT3;
    minChunkSize_ = rabinMinChunkSizeT3;
    maxChunkSize_ = rabinMaxChunkSizeT3;
  } else {
    fpMask_ = rabinMaskT2;
    minChunkSize_ = rabinMinChunkSizeT2;
    maxChunkSize_ = rabinMaxChunkSizeT2;
  }
}

std::pair<int, int> FingerPrintCtlDesc::ResetCtlWithMask(uint64_t fileSize) {
  RabinReset();
  RabinSetMask(fileSize);
  return {static_cast<int>(minChunkSize_), static_cast<int>(maxChunkSize_)};
}

int FingerPrintCtlDesc::scanFrom(const uint8_t* buf, uint32_t i, uint32_t n, uint32_t& s) {
  // Up to the minimum only the maximum can cut (positions here are at index
  // 64 or later, where a marker needs s > minChunkSize).
  for (; i < n && s <= minChunkSize_; ++i, ++s) {
    fp_ = computeNextFP(fp_, buf[i], buf[i - rabinWindowSize]);
    if (s == maxChunkSize_ - 1) return static_cast<int>(i + 1);
  }
  if (i >= n) return -1;
  assert(s < maxChunkSize_);
  // Position where the chunk reaches maxChunkSize bytes.
  const uint64_t last = uint64_t{i} + (maxChunkSize_ - 1 - s);
  const uint32_t end = last < n ? static_cast<uint32_t>(last) + 1 : n;
  const uint32_t p = findMarker(buf, i, end, fpMask_, fp_);
  if (p < end) return static_cast<int>(p + 1);
  if (end == last + 1) return static_cast<int>(end);
  s += end - i;
  return -1;
}

FPLocation FingerPrintCtlDesc::RabinLocateFP(std::span<const uint8_t> b) {
  assert(b.size() <= UINT32_MAX);
  const auto n = static_cast<uint32_t>(b.size());
  if (n == 0) return {};
  FingerprintTiming timing;
  const uint8_t* buf = b.data();
  const uint32_t k = numResidual_;
  const bool filling = restart_;
  uint32_t i = 0;  // next position of buf to examine
  uint32_t f = 0;  // bytes of buf that completed a partly filled window
  uint32_t s = windowSize_;

  if (filling) {
    if (k == 0) {
      if (n < rabinWindowSize) {
        std::memcpy(residual_.data(), buf, n);
        numResidual_ = n;
        return {};
      }
      // Kept as well, so that the window saved at the end of this call is
      // the stream's last 64 bytes when fewer than 64 follow.
      std::memcpy(residual_.data(), buf, rabinWindowSize);
      fp_ = computeInitialFP(buf);
      i = rabinWindowSize;
    } else {
      f = std::min(n, rabinWindowSize - k);
      std::memcpy(residual_.data() + k, buf, f);
      numResidual_ = k + f;
      if (numResidual_ < rabinWindowSize) return {};
      fp_ = computeInitialFP(residual_.data());
      i = f;
    }
    numResidual_ = rabinWindowSize;
    restart_ = false;
    s = rabinWindowSize;
  }

  // First positions: the byte leaving the window is still in residual_, and
  // a marker cuts at s >= minChunkSize.
  for (const uint32_t stop = std::min(n, rabinWindowSize); i < stop; ++i, ++s) {
    fp_ = computeNextFP(fp_, buf[i], residual_[i - f]);
    if (s == maxChunkSize_ - 1 || (markerFound(fp_, fpMask_) && s >= minChunkSize_))
      return {true, static_cast<int>(i + 1)};
  }

  // Skip to the minimum: no skipped position could cut.
  if (i < n && s < minChunkSize_) {
    const uint32_t skip = std::min(n - i, minChunkSize_ - s);
    if (skip >= rabinWindowSize) {
      i += skip;
      s += skip;
      fp_ = computeInitialFP(buf + i - rabinWindowSize);
    }
  }

  if (i < n) {
    if (int cut = scanFrom(buf, i, n, s); cut >= 0) return {true, cut};
  }

  // No cut: residual_ becomes the stream's last 64 bytes.
  const int64_t after = filling ? std::max<int64_t>(0, int64_t{n} + k - rabinWindowSize) : n;
  const auto r = static_cast<uint32_t>(after);
  if (r >= rabinWindowSize) {
    std::memcpy(residual_.data(), buf + n - rabinWindowSize, rabinWindowSize);
  } else if (r > 0) {
    std::memmove(residual_.data(), residual_.data() + r, rabinWindowSize - r);
    std::memcpy(residual_.data() + rabinWindowSize - r, buf + n - r, r);
  }
  windowSize_ = s;
  return {};
}

}  // namespace jorv::mountagent::rabin
