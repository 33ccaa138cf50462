/*
 * Approximates how often key hashes occur and whether they occurred at all, in memory of fixed
 * size. The sketch maps a hash to one 4-bit counter in each of its rows; the filter maps it to a
 * series of bits. Both pick positions with a mask, so their tables are sized to powers of two.
 * Both store into the same byte table, whose one rewrite pass serves clearing and halving.
 */
#include "costcache/sketch_internal.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/sync/pcg64.h"

namespace jorv::costcache::internal {

// calloc may return null for zero bytes, which the check would take for lack of memory, so an
// empty table asks for one byte.
byteTable::byteTable(uint64_t size) : size_(size) {
  // calloc: large tables come as fresh zero pages, not a memset of the lot.
  p_.reset(static_cast<uint8_t*>(std::calloc(size ? size : 1, 1)));
  if (!p_) throw std::bad_alloc();
}

// Both passes write only the words that are not zero, so pages never
// touched stay unbacked by memory.
template <class F>
void byteTable::rewrite(F f) {
  uint8_t* d = p_.get();
  uint64_t i = 0;
  for (; i + 8 <= size_; i += 8) {
    uint64_t w;
    std::memcpy(&w, d + i, 8);
    if (w == 0) continue;
    w = f(w);
    std::memcpy(d + i, &w, 8);
  }
  for (; i < size_; ++i)
    if (d[i]) d[i] = static_cast<uint8_t>(f(d[i]));
}

void byteTable::zero() {
  rewrite([](uint64_t) { return uint64_t{0}; });
}

void byteTable::halveNibbles() {
  // The shift drops each counter's low bit into the top of the counter below, and the mask removes
  // it: 0x95 becomes 0x4a, then 0x42, so 9 and 5 become 4 and 2.
  rewrite([](uint64_t w) { return (w >> 1) & 0x7777777777777777ULL; });
}

uint64_t next2Power(uint64_t x) { return std::bit_ceil(x); }

namespace {

byteTable rowFor(uint64_t counters) { return byteTable(counters / 2); }

std::array<byteTable, cmDepth> makeRows(int64_t numCounters) {
  if (numCounters <= 0) {
    std::fputs("cmSketch: bad numCounters\n", stderr);
    std::abort();
  }
  uint64_t n = next2Power(static_cast<uint64_t>(numCounters));
  if (n < 2) n = 2;  // a row holds two counters per byte
  return {rowFor(n), rowFor(n), rowFor(n), rowFor(n)};
}

}  // namespace

cmSketch::cmSketch(int64_t numCounters) : rows_(makeRows(numCounters)) {
  mask_ = rows_[0].size() * 2 - 1;
  auto ns = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  sync::PCG64 rng;
  rng.Seed(ns, ns ^ 0x9e3779b97f4a7c15ULL, 1, 2);
  for (auto& s : seed) s = rng.Random();
}

void cmSketch::Increment(uint64_t h) {
  for (int i = 0; i < cmDepth; ++i) {
    uint64_t p = (h ^ seed[i]) & mask_;
    uint8_t& b = rows_[i].data()[p / 2];
    unsigned shift = (p & 1) * 4;
    // Counters stop at 15; one more step would carry out of the low nibble into its neighbour.
    if (((b >> shift) & 0x0f) < 15) b = static_cast<uint8_t>(b + (1u << shift));
  }
}

int64_t cmSketch::Estimate(uint64_t h) const {
  int64_t min = 255;
  for (int i = 0; i < cmDepth; ++i) {
    uint64_t p = (h ^ seed[i]) & mask_;
    int64_t v = (rows_[i].data()[p / 2] >> ((p & 1) * 4)) & 0x0f;
    if (v < min) min = v;
  }
  // Colliding keys can only push a counter up, so the smallest of the four is the closest.
  return min;
}

void cmSketch::Reset() {
  for (auto& r : rows_) r.halveNibbles();
}

void cmSketch::Clear() {
  for (auto& r : rows_) r.zero();
}

namespace {

constexpr double ln2 = 0.69314718056;

}  // namespace

Bloom::shape Bloom::shapeFor(double entries, double rate) {
  uint64_t m, k;
  if (rate < 1) {
    double mf = -entries * std::log(rate) / (ln2 * ln2);
    m = static_cast<uint64_t>(mf);
    // k uses the size before rounding: 1000 entries at 0.01 give mf of about 9585, hence 7
    // positions, and 16384 bits.
    k = static_cast<uint64_t>(std::ceil(ln2 * mf / entries));
  } else {
    m = static_cast<uint64_t>(entries);
    k = static_cast<uint64_t>(rate);
  }
  return {next2Power(m < 512 ? 512 : m), k};
}

Bloom::Bloom(shape s) : bitset_(s.bits / 8) {
  sizeExp_ = static_cast<uint64_t>(std::countr_zero(s.bits));
  size_ = s.bits - 1;
  setLocs_ = s.locs;
  shift_ = 64 - sizeExp_;
}

// Double hashing: the top bits of h give the start and the low bits the stride. Has must walk the
// same positions.
void Bloom::Add(uint64_t h) {
  uint64_t hi = h >> shift_, lo = h & size_;
  uint8_t* d = bitset_.data();
  for (uint64_t i = 0; i < setLocs_; ++i) {
    uint64_t p = (hi + i * lo) & size_;
    d[p >> 3] = static_cast<uint8_t>(d[p >> 3] | (1u << (p & 7)));
  }
}

bool Bloom::Has(uint64_t h) const {
  uint64_t hi = h >> shift_, lo = h & size_;
  const uint8_t* d = bitset_.data();
  for (uint64_t i = 0; i < setLocs_; ++i) {
    uint64_t p = (hi + i * lo) & size_;
    if (!(d[p >> 3] & (1u << (p & 7)))) return false;
  }
  return true;
}

bool Bloom::AddIfNotHas(uint64_t h) {
  if (Has(h)) return false;
  Add(h);
  return true;
}

}  // namespace jorv::costcache::internal
