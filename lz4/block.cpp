#include "lz4/block.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace jorv::lz4 {

const Error ErrInvalidSourceShortBuffer = Error::Make<InvalidSourceShortBufferError>();

namespace {

static_assert(std::endian::native == std::endian::little, "the block loads are little-endian");

constexpr size_t kTableBytes = HashTable::kEntries * sizeof(uint32_t);
// Positions stay below the largest block size, so one epoch of entry values
// spans that much; 1024 epochs fit in 32 bits before the table is cleared.
constexpr uint32_t kEpochSpan = kMaxBlockSize;
constexpr uint32_t kLastBase = UINT32_MAX - kEpochSpan + 1;

constexpr size_t kMfLimit = 14;       // the scan stops this close to the end
constexpr size_t kMaxOffset = 65535;
constexpr unsigned kRunMask = 15;     // a length nibble that continues in extension bytes
constexpr uint64_t kHashPrime = 227718039650203ULL;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A 16-bit index over the low 6 bytes of v.
inline uint32_t BlockHash(uint64_t v) { return static_cast<uint32_t>(((v << 16) * kHashPrime) >> 48); }

// Bytes a length of len (>= 15 in its nibble) takes in extension bytes.
inline size_t ExtensionBytes(size_t len) { return len >= kRunMask ? (len - kRunMask) / 255 + 1 : 0; }

inline uint8_t* PutExtension(uint8_t* op, size_t len) {
  size_t l = len - kRunMask;
  for (; l >= 255; l -= 255) *op++ = 255;
  *op++ = static_cast<uint8_t>(l);
  return op;
}

inline uint8_t Nibble(size_t len) { return static_cast<uint8_t>(std::min<size_t>(len, kRunMask)); }

}  // namespace

HashTable::HashTable() {
  // Anonymous pages read as zero and are committed when first written.
  void* p = mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  entries_ = static_cast<uint32_t*>(p);
}

HashTable::~HashTable() { munmap(entries_, kTableBytes); }

void HashTable::Reset() {
  if (base_ != kLastBase) {
    base_ += kEpochSpan;
    return;
  }
  // Out of epochs: give the pages back; they read as zero again.
  if (madvise(entries_, kTableBytes, MADV_DONTNEED) != 0) std::memset(entries_, 0, kTableBytes);
  base_ = 0;
}

Result<size_t> CompressBlock(std::span<const uint8_t> source, std::span<uint8_t> dest, HashTable& table) {
  const uint8_t* const src = source.data();
  const size_t n = source.size();
  uint8_t* const dst = dest.data();
  const size_t cap = dest.size();
  if (n > kMaxBlockSize) return ErrInvalidSourceShortBuffer;
  // Only a destination shorter than the bound may give up as incompressible.
  const bool mayGiveUp = cap < CompressBlockBound(n);

  uint32_t* const tab = table.entries_;
  const uint32_t base = table.base_;
  auto get = [tab, base](uint32_t h) -> size_t {
    uint32_t v = tab[h];
    return v >= base ? v - base : 0;
  };
  auto put = [tab, base](uint32_t h, size_t pos) { tab[h] = static_cast<uint32_t>(pos) + base; };
  // A candidate r for position p: 1 <= p - r <= 65535 (r > p wraps high).
  auto inWindow = [](size_t p, size_t r) { return p - r - 1 < kMaxOffset; };

  size_t anchor = 0;  // start of the bytes not yet emitted
  size_t di = 0;
  if (n > kMfLimit) {
    const size_t limit = n - kMfLimit;
    size_t s = 0;
    for (;;) {
      // Three positions per probe, from one load; the step grows by one
      // for every 128 bytes without a match.
      const uint64_t x = Load64(src + s);
      const uint32_t h1 = BlockHash(x);
      const uint32_t h2 = BlockHash(x >> 8);
      const uint32_t h3 = BlockHash(x >> 16);
      const size_t r1 = get(h1);
      const size_t r2 = get(h2);
      put(h1, s);
      put(h2, s + 1);
      // After the two updates: in a run of one byte value all three hashes
      // are equal, and the third candidate is then s + 1.
      const size_t r3 = get(h3);

      size_t p, r;
      if (inWindow(s, r1) && Load32(src + r1) == static_cast<uint32_t>(x)) {
        p = s;
        r = r1;
      } else if (inWindow(s + 1, r2) && Load32(src + r2) == static_cast<uint32_t>(x >> 8)) {
        p = s + 1;
        r = r2;
      } else {
        put(h3, s + 2);
        if (inWindow(s + 2, r3) && Load32(src + r3) == static_cast<uint32_t>(x >> 16)) [[unlikely]] {
          p = s + 2;
          r = r3;
        } else {
          s += 4 + ((s - anchor + 2) >> 7);
          if (s >= limit) [[unlikely]]
            break;
          continue;
        }
      }
      const size_t offset = p - r;
      // The match grows forwards from the 4 bytes found, 8 bytes at a time
      // while those 8 end before the scan limit, and stops at the first
      // difference. Near the end it is left short, not followed byte by
      // byte: readers of these blocks may hold to that limit, which leaves
      // the last 9 bytes or more as literals.
      size_t e = p + 4;
      while (e + 8 < limit) {
        const uint64_t diff = Load64(src + e) ^ Load64(src + e - offset);
        if (diff != 0) {
          e += static_cast<size_t>(std::countr_zero(diff)) >> 3;
          break;
        }
        e += 8;
      }
      while (p > anchor && r > 0 && src[p - 1] == src[r - 1]) {
        --p;
        --r;
      }
      // The next probe starts at e: warm its table entries (the table is
      // larger than the first-level cache) while this sequence is emitted.
      if (e < limit) {
        const uint64_t y = Load64(src + e);
        __builtin_prefetch(tab + BlockHash(y));
        __builtin_prefetch(tab + BlockHash(y >> 8));
        __builtin_prefetch(tab + BlockHash(y >> 16));
      }
      const size_t lit = p - anchor;
      const size_t m = e - p - 4;
      uint8_t* op = dst + di;
      // Room for the sequence with its length bytes rounded up and for the
      // 8-byte moves of the literals: no exact accounting needed.
      if (cap - di >= lit + (lit >> 7) + (m >> 7) + 24) [[likely]] {
        uint8_t* const token = op++;
        if (lit >= kRunMask) op = PutExtension(op, lit);
        // Literals end at p, at least 13 bytes before the input's end, so
        // whole 8-byte moves read no further than it.
        if (lit <= 32) {
          for (size_t k = 0; k < lit; k += 8) std::memcpy(op + k, src + anchor + k, 8);
        } else {
          std::memcpy(op, src + anchor, lit);
        }
        op += lit;
        *token = static_cast<uint8_t>(Nibble(lit) << 4 | Nibble(m));
      } else {
        if (cap - di < 1 + ExtensionBytes(lit) + lit + 2 + ExtensionBytes(m)) return ErrInvalidSourceShortBuffer;
        *op++ = static_cast<uint8_t>(Nibble(lit) << 4 | Nibble(m));
        if (lit >= kRunMask) op = PutExtension(op, lit);
        std::memcpy(op, src + anchor, lit);
        op += lit;
      }
      *op++ = static_cast<uint8_t>(offset);
      *op++ = static_cast<uint8_t>(offset >> 8);
      if (m >= kRunMask) op = PutExtension(op, m);
      di = static_cast<size_t>(op - dst);

      anchor = s = e;
      if (e >= limit) break;
      put(BlockHash(Load64(src + e - 2)), e - 2);
    }
  }

  if (mayGiveUp && anchor == 0) return size_t{0};
  const size_t lit = n - anchor;
  if (di + 1 + ExtensionBytes(lit) > cap) return ErrInvalidSourceShortBuffer;
  dst[di++] = static_cast<uint8_t>(Nibble(lit) << 4);
  if (lit >= kRunMask) di = static_cast<size_t>(PutExtension(dst + di, lit) - dst);
  if (mayGiveUp && di >= anchor) return size_t{0};
  if (di + lit > cap) return ErrInvalidSourceShortBuffer;
  if (lit > 0) std::memcpy(dst + di, src + anchor, lit);
  return di + lit;
}

namespace {

// Copies a match of len bytes from offset bytes back (offset <= op - start,
// len <= oend - op). Works in 8- or 16-byte moves while they stay in dst and
// read only bytes already written; near the end, one byte at a time.
inline void CopyMatch(uint8_t* op, size_t offset, size_t len, uint8_t* oend) {
  const uint8_t* match = op - offset;
  uint8_t* const end = op + len;
  if (offset < 8) {
    if (static_cast<size_t>(oend - op) < len + 16) {
      while (op < end) *op++ = *match++;
      return;
    }
    // The output repeats with period offset: after its first 8 bytes, a copy
    // from a whole number of periods back (8 to 14 bytes) moves 8 at a time.
    for (int k = 0; k < 8; ++k) op[k] = match[k];
    const size_t step = (8 + offset - 1) / offset * offset;
    for (op += 8; op < end; op += 8) std::memcpy(op, op - step, 8);
    return;
  }
  if (static_cast<size_t>(oend - op) < len + 16) {
    if (offset >= len) {
      std::memcpy(op, match, len);
      return;
    }
    while (op < end) *op++ = *match++;
    return;
  }
  if (offset >= 16) {
    for (; op < end; op += 16, match += 16) std::memcpy(op, match, 16);
  } else {
    for (; op < end; op += 8, match += 8) std::memcpy(op, match, 8);
  }
}

// Reads a length's extension bytes into len; false when they run past iend.
inline bool ReadExtension(const uint8_t*& ip, const uint8_t* iend, size_t& len) {
  uint8_t b;
  do {
    if (ip == iend) return false;
    b = *ip++;
    len += b;
  } while (b == 255);
  return true;
}

}  // namespace

Result<size_t> UncompressBlock(std::span<const uint8_t> source, std::span<uint8_t> dest) {
  if (source.empty()) return size_t{0};
  const uint8_t* ip = source.data();
  const uint8_t* const iend = ip + source.size();
  uint8_t* op = dest.data();
  uint8_t* const ostart = op;
  uint8_t* const oend = op + dest.size();

  while (ip < iend) {
    const unsigned token = *ip++;
    size_t lit = token >> 4;
    if (lit == kRunMask && !ReadExtension(ip, iend, lit)) return ErrInvalidSourceShortBuffer;
    const auto inLeft = static_cast<size_t>(iend - ip);
    const auto outLeft = static_cast<size_t>(oend - op);
    if (lit > inLeft || lit > outLeft) return ErrInvalidSourceShortBuffer;
    if (lit <= 16 && inLeft >= 16 && outLeft >= 32)
      std::memcpy(op, ip, 16);
    else if (lit > 0)
      std::memcpy(op, ip, lit);
    ip += lit;
    op += lit;
    if (ip == iend) break;

    if (iend - ip < 2) return ErrInvalidSourceShortBuffer;
    const size_t offset = ip[0] | size_t{ip[1]} << 8;
    ip += 2;
    size_t len = (token & kRunMask) + 4;
    if ((token & kRunMask) == kRunMask && !ReadExtension(ip, iend, len)) return ErrInvalidSourceShortBuffer;
    if (offset == 0 || offset > static_cast<size_t>(op - ostart) || len > static_cast<size_t>(oend - op))
      return ErrInvalidSourceShortBuffer;
    CopyMatch(op, offset, len, oend);
    op += len;
  }
  return static_cast<size_t>(op - ostart);
}

}  // namespace jorv::lz4
