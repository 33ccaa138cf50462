// The fast block compressor written out plainly, one step at a time and one
// byte at a time where it can be: what CompressBlock must give, byte for
// byte, for tests and the fuzz target to hold it to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace jorv::lz4::testing {

// The position table: 65,536 input positions by hash, all 0 after a reset.
using PlainTable = std::vector<int64_t>;
inline PlainTable NewPlainTable() { return PlainTable(65536, 0); }

struct PlainBlock {
  std::vector<uint8_t> bytes;  // empty: given up as incompressible (or an error)
  bool shortBuffer = false;    // a write would have run past the room
};

// One block of src into a destination of `room` bytes, with table t (left
// as the compression leaves it).
inline PlainBlock PlainCompress(std::span<const uint8_t> S, size_t room, PlainTable& t) {
  const auto n = static_cast<int64_t>(S.size());
  const bool mayGiveUp = room < S.size() + S.size() / 255 + 16;
  PlainBlock out;
  std::vector<uint8_t>& D = out.bytes;
  bool overflow = false;
  auto put = [&](uint8_t b) {
    if (D.size() >= room) overflow = true;
    else D.push_back(b);
  };
  auto putLength = [&](int64_t len) {
    for (len -= 15; len >= 255; len -= 255) put(255);
    put(static_cast<uint8_t>(len));
  };
  auto load = [&](int64_t at, int bytes) {
    uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | S[static_cast<size_t>(at + k)];
    return v;
  };
  auto hash = [](uint64_t v) { return static_cast<size_t>(((v << 16) * 227718039650203ULL) >> 48); };
  auto fail = [&] {
    out.bytes.clear();
    out.shortBuffer = true;
    return out;
  };

  int64_t anchor = 0;
  const int64_t L = n - 14;
  int64_t s = 0;
  while (L > 0 && s < L) {
    const uint64_t x = load(s, 8);
    const int64_t r1 = t[hash(x)], r2 = t[hash(x >> 8)];
    t[hash(x)] = s;
    t[hash(x >> 8)] = s + 1;
    auto candidate = [&](int64_t at, int64_t r, uint64_t v) {
      return at - r >= 1 && at - r <= 65535 && load(r, 4) == (v & 0xFFFFFFFF);
    };
    int64_t p = 0, r = 0;
    if (candidate(s, r1, x)) {
      p = s, r = r1;
    } else {
      const int64_t r3 = t[hash(x >> 16)];
      if (candidate(s + 1, r2, x >> 8)) {
        p = s + 1, r = r2;
      } else {
        t[hash(x >> 16)] = s + 2;
        if (candidate(s + 2, r3, x >> 16)) {
          p = s + 2, r = r3;
        } else {
          s += 4 + ((s - anchor + 2) >> 7);
          continue;
        }
      }
    }
    const int64_t o = p - r;
    int64_t e = p + 4;
    while (p > anchor && p - o - 1 >= 0 && S[static_cast<size_t>(p - 1)] == S[static_cast<size_t>(p - o - 1)]) --p;
    while (e + 8 < L) {
      int k = 0;
      while (k < 8 && S[static_cast<size_t>(e + k)] == S[static_cast<size_t>(e - o + k)]) ++k;
      e += k;
      if (k < 8) break;
    }
    const int64_t lit = p - anchor, m = e - p - 4;
    put(static_cast<uint8_t>(std::min<int64_t>(lit, 15) << 4 | std::min<int64_t>(m, 15)));
    if (lit >= 15) putLength(lit);
    for (int64_t k = anchor; k < p; ++k) put(S[static_cast<size_t>(k)]);
    put(static_cast<uint8_t>(o & 0xFF));
    put(static_cast<uint8_t>(o >> 8));
    if (m >= 15) putLength(m);
    if (overflow) return fail();
    anchor = s = e;
    if (e >= L) break;
    t[hash(load(e - 2, 8))] = e - 2;
  }

  if (mayGiveUp && anchor == 0) return out;
  const int64_t lit = n - anchor;
  put(static_cast<uint8_t>(std::min<int64_t>(lit, 15) << 4));
  if (lit >= 15) putLength(lit);
  if (overflow) return fail();
  if (mayGiveUp && static_cast<int64_t>(D.size()) >= anchor) {
    D.clear();
    return out;
  }
  for (int64_t k = anchor; k < n; ++k) put(S[static_cast<size_t>(k)]);
  if (overflow) return fail();
  return out;
}

// What the writer stores for a chunk of at most one block: the block when
// it is shorter than the chunk, else the chunk unchanged.
inline std::vector<uint8_t> PlainChunkImageData(std::span<const uint8_t> chunk) {
  PlainTable t = NewPlainTable();
  PlainBlock b = PlainCompress(chunk, size_t{4} << 20, t);
  if (!b.bytes.empty() && b.bytes.size() < chunk.size()) return b.bytes;
  return std::vector<uint8_t>(chunk.begin(), chunk.end());
}

}  // namespace jorv::lz4::testing
