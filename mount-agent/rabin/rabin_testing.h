// Helpers of the chunker's tests and benchmarks: the plain serial form of the
// algorithm (one byte at a time, one multiply chain), a feeder that hands a
// stream to a state in calls of chosen sizes, and real data to feed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <vector>

#include "mount-agent/rabin/rabin.h"

namespace jorv::mountagent::rabin::testing {

// n bytes of a fixed pseudo-random sequence.
inline std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t x = rng();
    std::memcpy(v.data() + i, &x, 8);
  }
  for (size_t i = n & ~size_t{7}; i < n; ++i) v[i] = static_cast<uint8_t>(rng());
  return v;
}

// data changed so that no window has a marker of any tier: each byte from
// index 64 on is raised until the window ending at it has some of the low 18
// bits set (the first window is left as it is).
inline std::vector<uint8_t> WithoutMarkers(std::vector<uint8_t> data) {
  if (data.size() < rabinWindowSize) return data;
  uint64_t fp = computeInitialFP(data.data());
  for (size_t i = rabinWindowSize; i < data.size(); ++i) {
    uint64_t next;
    while (((next = fp * rabinLargePrime + data[i] - outgoingByteMap[data[i - rabinWindowSize]]) & rabinMaskT1) == 0)
      ++data[i];
    fp = next;
  }
  return data;
}

// Length of the chunk that begins at rest[0] when the rest of the stream is
// handed over in one call (every position then lies at index 64 or later and
// a marker cuts at s > minSize); rest.size() when the stream ends first.
inline size_t PlainChunkLength(std::span<const uint8_t> rest, uint32_t minSize, uint32_t maxSize,
                               uint64_t mask) {
  const size_t first = size_t{minSize} + 1;  // first position where a marker can cut
  if (rest.size() <= first) return rest.size();
  uint64_t fp = 0;
  for (size_t k = first - rabinWindowSize; k < first; ++k)
    fp = ((fp * rabinLargePrime) + rest[k]) & rabinModulusMask;
  for (size_t i = first; i < rest.size(); ++i) {
    fp = fp * rabinLargePrime + rest[i] - outgoingByteMap[rest[i - rabinWindowSize]];
    if ((fp & mask) == 0 || i == maxSize - 1) return i + 1;
  }
  return rest.size();
}

// Chunk lengths of the whole stream (the last one may be a partial chunk).
inline std::vector<size_t> PlainCuts(std::span<const uint8_t> data, uint32_t minSize,
                                     uint32_t maxSize, uint64_t mask) {
  std::vector<size_t> out;
  for (size_t pos = 0; pos < data.size();) {
    size_t len = PlainChunkLength(data.subspan(pos), minSize, maxSize, mask);
    out.push_back(len);
    pos += len;
  }
  return out;
}

// Feeds data to st (already set up with ResetCtlWithMask) in calls of
// nextSize() bytes, continuing after each cut with the rest of the same
// piece, and gives the chunk lengths (the last one may be partial).
// onNoCut(st, chunkStart, streamEnd) runs after each call that found no
// cut, with the stream offsets of the current chunk and of the call's end.
template <class NextSize, class OnNoCut>
std::vector<size_t> FeedCuts(FingerPrintCtlDesc& st, std::span<const uint8_t> data,
                             NextSize nextSize, OnNoCut onNoCut) {
  std::vector<size_t> out;
  size_t chunkStart = 0;
  for (size_t pos = 0; pos < data.size();) {
    size_t n = std::min<size_t>(nextSize(), data.size() - pos);
    std::span<const uint8_t> piece = data.subspan(pos, n);
    pos += n;
    while (!piece.empty()) {
      FPLocation r = st.RabinLocateFP(piece);
      if (!r.fpFound) {
        onNoCut(st, chunkStart, pos);
        break;
      }
      size_t end = pos - piece.size() + static_cast<size_t>(r.offset);
      out.push_back(end - chunkStart);
      chunkStart = end;
      st.RabinReset();
      piece = piece.subspan(static_cast<size_t>(r.offset));
    }
  }
  if (chunkStart < data.size()) out.push_back(data.size() - chunkStart);
  return out;
}

template <class NextSize>
std::vector<size_t> FeedCuts(FingerPrintCtlDesc& st, std::span<const uint8_t> data,
                             NextSize nextSize) {
  return FeedCuts(st, data, nextSize, [](const FingerPrintCtlDesc&, size_t, size_t) {});
}

// The regular files under root (symbolic links left out), in name order.
inline std::vector<std::filesystem::path> RegularFilesUnder(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The regular files under root in name order, concatenated up to n bytes:
// real data (text, code, zero runs, repeats) from this machine.
inline std::vector<uint8_t> FilesUnder(const std::filesystem::path& root, size_t n) {
  const std::vector<std::filesystem::path> files = RegularFilesUnder(root);
  std::vector<uint8_t> out;
  out.reserve(n);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<char> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(std::min(buf.size(), n - out.size())));
    if (out.size() == n) break;
  }
  return out;
}

}  // namespace jorv::mountagent::rabin::testing
