// The frequency machinery of the admission policy: a count-min sketch of
// 4-bit counters and the Bloom-filter doorkeeper in front of it.
//
// Both allocate their whole table when made and never grow; the table is
// zero-filled memory from the allocator, and clearing or halving writes only
// words that are not zero, so a page becomes resident only once a key's
// counter or bit on it has been set. Not thread-safe: the policy guards them with its mutex.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace jorv::costcache::internal {

// A zero-filled byte table of fixed size.
class byteTable {
 public:
  explicit byteTable(uint64_t size);
  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  uint64_t size() const { return size_; }
  void zero();
  // Halves both 4-bit counters of every byte.
  void halveNibbles();

 private:
  template <class F>
  void rewrite(F f);

  struct freer {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], freer> p_;
  uint64_t size_;
};

inline constexpr int cmDepth = 4;

// Smallest power of two >= x (x >= 1).
uint64_t next2Power(uint64_t x);

class cmSketch {
 public:
  // numCounters >= 1 (0 is fatal: "cmSketch: bad numCounters"). Seeds are
  // drawn from a generator seeded with the current time.
  explicit cmSketch(int64_t numCounters);

  void Increment(uint64_t h);
  // The minimum of the key's four counters.
  int64_t Estimate(uint64_t h) const;
  // Halves every counter.
  void Reset();
  void Clear();

  // Bytes held by the four rows.
  uint64_t SizeBytes() const { return cmDepth * rows_[0].size(); }

  // Exposed for tests, which pin the seeds to read a known counter.
  std::array<uint64_t, cmDepth> seed;
  const byteTable& row(int i) const { return rows_[i]; }

 private:
  std::array<byteTable, cmDepth> rows_;
  uint64_t mask_;
};

class Bloom {
 public:
  // A filter for `entries` keys at false-positive rate `rate` (< 1); with
  // rate >= 1 the two numbers are the bit count and the positions per key.
  Bloom(double entries, double rate) : Bloom(shapeFor(entries, rate)) {}

  void Add(uint64_t h);
  bool Has(uint64_t h) const;
  // False when h was already present; else adds it and returns true.
  bool AddIfNotHas(uint64_t h);
  void Clear() { bitset_.zero(); }

  uint64_t SizeBits() const { return size_ + 1; }
  uint64_t SizeBytes() const { return bitset_.size(); }
  uint64_t setLocs() const { return setLocs_; }
  const byteTable& bitset() const { return bitset_; }

 private:
  struct shape {
    uint64_t bits;  // a power of two, at least 512
    uint64_t locs;
  };
  static shape shapeFor(double entries, double rate);
  explicit Bloom(shape s);

  uint64_t sizeExp_ = 0;
  uint64_t size_ = 0;  // bits - 1: the position mask
  uint64_t setLocs_ = 0;
  uint64_t shift_ = 0;
  byteTable bitset_;
};

}  // namespace jorv::costcache::internal
