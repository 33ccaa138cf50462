// Data and a sink for the block writer's tests and benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "lz4/writer.h"

namespace jorv::lz4::testing {

// Builds repeatable test input from a seed, as noise or as prose-like lines, and records what a
// writer sends out. Both generators draw from a Mersenne Twister whose sequence the standard
// fixes, so the same size and seed give the same bytes on each run. The sink copies the blocks it
// accepts, so they stay valid after the writer reuses its buffer.
inline std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = rng();
    // The last copy is cut to what is left: for n = 66 the pass at i = 64 takes 2 bytes.
    std::memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return v;
}

// Words, numbers and punctuation in lines: compresses about like prose.
inline std::vector<uint8_t> TextBytes(size_t n, uint64_t seed) {
  static constexpr std::string_view words[] = {
      "the",     "chunk",  "of",      "data",   "is",      "written", "to",    "a",        "container",
      "and",     "read",   "back",    "when",   "volume",  "snapshot", "file", "megablock", "server",
      "storage", "pool",   "with",    "every",  "page",    "from",    "which", "inode",    "offset",
      "length",  "before", "after",   "upload", "journal", "records", "it",    "that",     "each"};
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v;
  v.reserve(n + 32);
  size_t col = 0;
  while (v.size() < n) {
    uint64_t r = rng();
    std::string_view w = words[r % std::size(words)];
    char num[24];
    if ((r >> 8) % 13 == 0) {
      int len = std::snprintf(num, sizeof num, "%u", static_cast<unsigned>((r >> 16) % 100000));
      w = std::string_view(num, static_cast<size_t>(len));
    }
    v.insert(v.end(), w.begin(), w.end());
    col += w.size() + 1;
    if ((r >> 40) % 9 == 0) v.push_back(',');
    if (col > 72) {
      v.push_back('.');
      v.push_back('\n');
      col = 0;
    } else {
      v.push_back(' ');
    }
  }
  // One pass adds at most 12 bytes (a 9-letter word, comma, full stop, newline), so v ends at most
  // 11 past n, within the reserve, and is trimmed here.
  v.resize(n);
  return v;
}

// Keeps every block it is given; fails every write while fail is set.
class VectorSink final : public Sink {
 public:
  Error Write(std::span<const uint8_t> block) override {
    if (fail) return errors::New("sink refuses");
    blocks.emplace_back(block.begin(), block.end());
    return {};
  }
  std::vector<std::vector<uint8_t>> blocks;
  bool fail = false;
};

}  // namespace jorv::lz4::testing
