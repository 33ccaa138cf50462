// Holds our block decoder to liblz4's and our compressor to both decoders
// and to the plain steps, byte for byte. An input is a block to decode (the
// first two bytes give the destination room) and also data to compress, into
// a destination of the exact bound and into one too short for it, and
// through CompressBlockIfShorter into the bound.
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lz4/block.h"
#include "lz4/plain_compressor_testing.h"

namespace {

using jorv::lz4::CompressBlock;
using jorv::lz4::CompressBlockBound;
using jorv::lz4::CompressBlockIfShorter;
using jorv::lz4::HashTable;
using jorv::lz4::UncompressBlock;
using jorv::lz4::testing::PlainTable;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Whether a block that liblz4 decoded has a match offset of 0, which liblz4
// accepts and we refuse.
bool HasZeroOffset(const uint8_t* p, size_t n) {
  const uint8_t* end = p + n;
  while (p < end) {
    unsigned token = *p++;
    size_t lit = token >> 4;
    if (lit == 15) {
      for (uint8_t b = 255; b == 255 && p < end;) lit += (b = *p++);
    }
    if (lit >= static_cast<size_t>(end - p)) return false;
    p += lit;
    if (end - p < 2) return false;
    if (p[0] == 0 && p[1] == 0) return true;
    p += 2;
    if ((token & 15) == 15) {
      for (uint8_t b = 255; b == 255 && p < end;) b = *p++;
    }
  }
  return false;
}

void Decode(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t room = size_t{data[0]} | static_cast<size_t>(data[1] & 0x3F) << 8;  // up to 16 KiB
  const uint8_t* block = data + 2;
  const size_t n = size - 2;
  std::vector<uint8_t> theirs(room + 1), ours(room + 1);
  int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(theirs.data()),
                              static_cast<int>(n), static_cast<int>(room));
  // Exactly room bytes, so ASan sees any write past the end.
  auto* dst = static_cast<uint8_t*>(std::malloc(room ? room : 1));
  auto d = UncompressBlock({block, n}, {dst, room});
  if (d.ok()) {
    Check(*d <= room);
    std::memcpy(ours.data(), dst, *d);
  }
  std::free(dst);
  if (r >= 0 && !HasZeroOffset(block, n)) {
    Check(d.ok());
    Check(*d == static_cast<size_t>(r));
    Check(std::memcmp(ours.data(), theirs.data(), *d) == 0);
  }
}

// ifShorter: through CompressBlockIfShorter, which gives 0 for a block not
// shorter than the data.
void RoundTrip(const uint8_t* data, size_t size, HashTable& table, PlainTable& plain, size_t room,
               bool ifShorter = false) {
  auto* dst = static_cast<uint8_t*>(std::malloc(room ? room : 1));
  auto c = ifShorter ? CompressBlockIfShorter({data, size}, {dst, room}, table)
                     : CompressBlock({data, size}, {dst, room}, table);
  auto want = jorv::lz4::testing::PlainCompress({data, size}, room, plain);
  if (ifShorter && want.bytes.size() >= size) want.bytes.clear();
  if (want.shortBuffer) {
    Check(!c.ok());
  } else {
    Check(c.ok() && *c == want.bytes.size() && std::equal(want.bytes.begin(), want.bytes.end(), dst));
  }
  if (c.ok() && *c > 0) {
    Check(*c <= room);
    std::vector<uint8_t> out(size + 1);
    int r = LZ4_decompress_safe(reinterpret_cast<const char*>(dst), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(*c), static_cast<int>(size));
    Check(r == static_cast<int>(size) && std::memcmp(out.data(), data, size) == 0);
    auto d = UncompressBlock({dst, *c}, {out.data(), size});
    Check(d.ok() && *d == size && std::memcmp(out.data(), data, size) == 0);
    if (ifShorter || room < CompressBlockBound(size)) Check(*c < size);
  } else {
    // Only a short destination may give up or fail.
    Check(ifShorter || room < CompressBlockBound(size));
  }
  std::free(dst);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HashTable table;
  static PlainTable plain = jorv::lz4::testing::NewPlainTable();
  static unsigned calls = 0;
  // Every other input leaves the entries of the previous one in the table.
  if (++calls % 2 == 0) {
    table.Reset();
    plain = jorv::lz4::testing::NewPlainTable();
  }
  Decode(data, size);
  RoundTrip(data, size, table, plain, CompressBlockBound(size));
  RoundTrip(data, size, table, plain, size);
  RoundTrip(data, size, table, plain, CompressBlockBound(size), true);
  return 0;
}
