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

// A table entry: the position (below the largest block size: 22 bits), the
// generation of the call that wrote it (4 bits) and a tag of the 4 bytes at
// the position (6 bits), so that most candidates that cannot match are
// turned down without reading the input at them.
constexpr int kPosBits = 22;
constexpr uint32_t kPosMask = (1u << kPosBits) - 1;
constexpr uint32_t kTagMask = 0xFC000000u;
constexpr uint32_t kMaxGeneration = 15;
constexpr size_t kMfLimit = 14;       // the scan stops this close to the end
static_assert(kMaxBlockSize <= kPosMask + 1);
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

// (v << 16) times the prime: bits 48 to 63 are the 16-bit index over the
// low 6 bytes of v; bits 16 to 47 depend on the low 4 bytes alone, and the
// top of those make the tag.
inline uint64_t HashProduct(uint64_t v) { return (v << 16) * kHashPrime; }
inline uint32_t IndexOf(uint64_t product) { return static_cast<uint32_t>(product >> 48); }
inline uint32_t TagOf(uint64_t product) { return static_cast<uint32_t>(product >> 16) & kTagMask; }
inline uint32_t BlockHash(uint64_t v) { return IndexOf(HashProduct(v)); }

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

void HashTable::Reset() { live_ = generation_ + 1; }

uint32_t HashTable::BeginCall(std::span<const uint8_t> src) {
  uint32_t* const tab = entries_;
  auto generationOf = [](uint32_t v) { return v >> kPosBits & kMaxGeneration; };
  if (generation_ == kMaxGeneration) {
    // Out of generations: entries of calls since the last Reset become
    // generation 1, the others 0 (read as position 0, as after a Reset).
    if (live_ > generation_) {
      std::memset(tab, 0, kTableBytes);
      generation_ = 0;
    } else {
      for (size_t i = 0; i < kEntries; ++i)
        tab[i] = generationOf(tab[i]) >= live_ ? (tab[i] & ~(kMaxGeneration << kPosBits)) | 1u << kPosBits : 0;
      generation_ = 1;
    }
    live_ = 1;
  }
  const uint32_t g = ++generation_;
  if (live_ < g) {
    // Entries of earlier calls since the last Reset are positions in this
    // block: tag them with its bytes. One past the last candidate position
    // (the scan's limit) keeps its position and old tag: no probe here can
    // take it (a candidate lies before the probed position, which is at
    // most one past the limit), but a later, longer block of the same
    // chunk can, so it must not be lost.
    const size_t reach = src.size() - kMfLimit;  // callers pass more than kMfLimit bytes
    for (size_t i = 0; i < kEntries; ++i) {
      const uint32_t v = tab[i];
      if (generationOf(v) < live_) continue;
      const uint32_t pos = v & kPosMask;
      const uint32_t tag = pos <= reach ? TagOf(HashProduct(Load32(src.data() + pos))) : v & kTagMask;
      tab[i] = pos | tag | g << kPosBits;
    }
  }
  return g;
}

namespace {

// The fast scan over one block, from s up to stopAt, as a state that is
// handed from one form of the loop to the next.
struct Scan {
  const uint8_t* src;
  size_t limit;  // the scan stops at this position
  uint8_t* dst;
  size_t cap;
  uint32_t* tab;
  uint32_t generation;  // of this call, in place in an entry
  size_t s = 0;
  size_t anchor = 0;  // start of the bytes not yet emitted
  size_t di = 0;
};

enum class ScanEnd { kStopped, kDone, kNoRoom };

// While a candidate at position 0 can be in the window, entries not of this
// call read as position 0, as the table after a Reset has it. Past that such
// an entry cannot give a candidate, and only a tag of this call counts.
constexpr size_t kZeroInWindow = kMaxOffset + 1;

// Runs the scan while s < stopAt (or to its end). kRoomChecked: the
// destination may be shorter than the bound, so every sequence checks its
// room; without it the bound leaves room for every sequence and its 8-byte
// literal moves (each sequence adds at most its literals / 255 bytes more
// than it consumes).
template <bool kNearStart, bool kRoomChecked>
ScanEnd RunScan(Scan& st, size_t stopAtNear) {
  const uint8_t* const src = st.src;
  const size_t limit = st.limit;
  const size_t stopAt = kNearStart ? stopAtNear : limit;
  uint8_t* const dst = st.dst;
  const size_t cap = st.cap;
  uint32_t* const tab = st.tab;
  const uint32_t gen = st.generation;
  size_t s = st.s, anchor = st.anchor, di = st.di;
  ScanEnd end = ScanEnd::kDone;

  // An entry not of this call stands for position 0 while that can be in
  // the window: the entry that position 0 would have.
  const uint32_t zero = TagOf(HashProduct(Load32(src))) | gen;
  // Whether the entry v, looked up for position p whose 4 bytes are b with
  // tag and generation key, gives a match at p; r is its position.
  auto candidate = [src, gen, zero](uint32_t v, uint32_t key, size_t p, uint32_t b, size_t& r) {
    if constexpr (kNearStart) v = ((v ^ gen) >> kPosBits & kMaxGeneration) ? zero : v;
    r = v & kPosMask;
    // 1 <= p - r <= 65535 (r > p wraps high).
    return (v ^ key) <= kPosMask && p - r - 1 < kMaxOffset && Load32(src + r) == b;
  };
  auto key = [gen](uint64_t product) { return TagOf(product) | gen; };

  // The probe's 8 bytes and their three hash products are carried from one
  // step to the next: after a match they are the ones the prefetch used.
  uint64_t x = Load64(src + s);
  uint64_t q1 = HashProduct(x), q2 = HashProduct(x >> 8), q3 = HashProduct(x >> 16);
  for (;;) {
    // Three positions per probe, from one load; the step grows by one
    // for every 128 bytes without a match.
    const uint32_t h1 = IndexOf(q1), h2 = IndexOf(q2);
    const uint32_t v1 = tab[h1], v2 = tab[h2];
    const uint32_t k1 = key(q1), k2 = key(q2);
    tab[h1] = static_cast<uint32_t>(s) | k1;
    tab[h2] = static_cast<uint32_t>(s + 1) | k2;
    size_t p, r;
    if (candidate(v1, k1, s, static_cast<uint32_t>(x), r)) {
      p = s;
    } else {
      // Read after the two updates: in a run of one byte value all three
      // hashes are equal, and the third candidate is then s + 1.
      const uint32_t h3 = IndexOf(q3);
      const uint32_t v3 = tab[h3];
      if (candidate(v2, k2, s + 1, static_cast<uint32_t>(x >> 8), r)) {
        p = s + 1;
      } else {
        const uint32_t k3 = key(q3);
        tab[h3] = static_cast<uint32_t>(s + 2) | k3;
        if (candidate(v3, k3, s + 2, static_cast<uint32_t>(x >> 16), r)) [[unlikely]] {
          p = s + 2;
        } else {
          s += 4 + ((s - anchor + 2) >> 7);
          if (s >= stopAt) [[unlikely]] {
            end = s >= limit ? ScanEnd::kDone : ScanEnd::kStopped;
            break;
          }
          x = Load64(src + s);
          q1 = HashProduct(x);
          q2 = HashProduct(x >> 8);
          q3 = HashProduct(x >> 16);
          continue;
        }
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
    if (e < limit) [[likely]] {
      x = Load64(src + e);
      q1 = HashProduct(x);
      q2 = HashProduct(x >> 8);
      q3 = HashProduct(x >> 16);
      __builtin_prefetch(tab + IndexOf(q1));
      __builtin_prefetch(tab + IndexOf(q2));
      __builtin_prefetch(tab + IndexOf(q3));
    }
    const size_t lit = p - anchor;
    const size_t m = e - p - 4;
    uint8_t* op = dst + di;
    // Room for the sequence with its length bytes rounded up and for the
    // 8-byte moves of the literals: no exact accounting needed.
    if (!kRoomChecked || cap - di >= lit + (lit >> 7) + (m >> 7) + 24) [[likely]] {
      uint8_t* const token = op++;
      if (lit >= kRunMask) [[unlikely]]
        op = PutExtension(op, lit);
      // Literals end at p, at least 13 bytes before the input's end, so
      // whole 8-byte moves read no further than it.
      std::memcpy(op, src + anchor, 8);
      if (lit > 8) [[unlikely]] {
        if (lit <= 32) {
          for (size_t k = 8; k < lit; k += 8) std::memcpy(op + k, src + anchor + k, 8);
        } else {
          std::memcpy(op, src + anchor, lit);
        }
      }
      op += lit;
      *token = static_cast<uint8_t>(Nibble(lit) << 4 | Nibble(m));
    } else {
      if (cap - di < 1 + ExtensionBytes(lit) + lit + 2 + ExtensionBytes(m)) return ScanEnd::kNoRoom;
      *op++ = static_cast<uint8_t>(Nibble(lit) << 4 | Nibble(m));
      if (lit >= kRunMask) op = PutExtension(op, lit);
      std::memcpy(op, src + anchor, lit);
      op += lit;
    }
    *op++ = static_cast<uint8_t>(offset);
    *op++ = static_cast<uint8_t>(offset >> 8);
    if (m >= kRunMask) [[unlikely]]
      op = PutExtension(op, m);
    di = static_cast<size_t>(op - dst);

    anchor = s = e;
    if (e >= limit) [[unlikely]]
      break;
    const uint64_t q = HashProduct(Load64(src + e - 2));
    tab[IndexOf(q)] = static_cast<uint32_t>(e - 2) | key(q);
    if (s >= stopAt) [[unlikely]] {
      end = ScanEnd::kStopped;
      break;
    }
  }
  st.s = s;
  st.anchor = anchor;
  st.di = di;
  return end;
}

template <bool kRoomChecked>
ScanEnd RunScan(Scan& st) {
  const ScanEnd e = RunScan<true, kRoomChecked>(st, std::min(st.limit, kZeroInWindow));
  if (e != ScanEnd::kStopped) return e;
  return RunScan<false, kRoomChecked>(st, st.limit);
}

}  // namespace

class TableAccess {
 public:
  static uint32_t* Entries(HashTable& t) { return t.entries_; }
  static uint32_t BeginCall(HashTable& t, std::span<const uint8_t> src) { return t.BeginCall(src); }
};

namespace {

// One block. Room is checked only in a destination shorter than the bound;
// mayGiveUp: give 0 when the block would not be shorter than the source.
Result<size_t> Compress(std::span<const uint8_t> source, std::span<uint8_t> dest, HashTable& table, bool mayGiveUp) {
  const uint8_t* const src = source.data();
  const size_t n = source.size();
  uint8_t* const dst = dest.data();
  const size_t cap = dest.size();
  if (n > kMaxBlockSize) return ErrInvalidSourceShortBuffer;
  const bool roomChecked = cap < CompressBlockBound(n);

  size_t anchor = 0, di = 0;
  if (n > kMfLimit) {
    Scan st{.src = src, .limit = n - kMfLimit, .dst = dst, .cap = cap, .tab = TableAccess::Entries(table),
            .generation = TableAccess::BeginCall(table, source) << kPosBits};
    const ScanEnd e = roomChecked ? RunScan<true>(st) : RunScan<false>(st);
    if (e == ScanEnd::kNoRoom) return ErrInvalidSourceShortBuffer;
    anchor = st.anchor;
    di = st.di;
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

}  // namespace

Result<size_t> CompressBlock(std::span<const uint8_t> src, std::span<uint8_t> dst, HashTable& table) {
  // Only a destination shorter than the bound may give up as incompressible.
  return Compress(src, dst, table, dst.size() < CompressBlockBound(src.size()));
}

Result<size_t> CompressBlockIfShorter(std::span<const uint8_t> src, std::span<uint8_t> dst, HashTable& table) {
  return Compress(src, dst, table, true);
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
