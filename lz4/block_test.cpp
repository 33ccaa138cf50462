#include "lz4/block.h"

#include <lz4.h>
#include <lz4hc.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lz4/lz4_testing.h"
#include "lz4/plain_compressor_testing.h"

namespace jorv::lz4 {
namespace {

using testing::RandomBytes;
using testing::TextBytes;

bool IsShortBuffer(const Error& err) { return err.Is<InvalidSourceShortBufferError>(); }

struct Sample {
  std::string name;
  std::vector<uint8_t> data;
};

// Data that reaches every path of the compressor and the decoder: no
// matches, short and long literals and matches, offsets below 8 and 16.
std::vector<Sample> Samples() {
  std::vector<Sample> s;
  s.push_back({"random", RandomBytes(1 << 20, 1)});
  s.push_back({"text", TextBytes(3 << 20, 2)});
  s.push_back({"equal bytes", std::vector<uint8_t>(4096000, 'x')});
  for (size_t period : {2, 3, 7, 9, 13, 40}) {
    auto unit = RandomBytes(period, period);
    std::vector<uint8_t> v;
    for (size_t i = 0; i < 100000; ++i) v.push_back(unit[i % period]);
    s.push_back({"period " + std::to_string(period), std::move(v)});
  }
  // Text runs between random runs of growing length (literal extensions).
  std::vector<uint8_t> mixed;
  for (size_t k = 1; mixed.size() < (2 << 20); k = k * 3 / 2 + 1) {
    auto t = TextBytes(k * 7, k), r = RandomBytes(k, k + 1);
    mixed.insert(mixed.end(), t.begin(), t.end());
    mixed.insert(mixed.end(), r.begin(), r.end());
  }
  s.push_back({"mixed", std::move(mixed)});
  for (size_t n = 0; n <= 40; ++n) s.push_back({"text " + std::to_string(n), TextBytes(n, 100 + n)});
  return s;
}

TEST(CompressBlock, LiblzFourRestoresEveryBlock) {
  HashTable table;
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    table.Reset();
    std::vector<uint8_t> block(CompressBlockBound(s.data.size()));
    Result<size_t> c = CompressBlock(s.data, block, table);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_GT(*c, 0u);
    ASSERT_LE(*c, block.size());
    std::vector<uint8_t> out(s.data.size() + 1);
    int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(*c), static_cast<int>(out.size()));
    ASSERT_EQ(r, static_cast<int>(s.data.size()));
    out.resize(s.data.size());
    EXPECT_TRUE(out == s.data);

    std::vector<uint8_t> ours(s.data.size());
    Result<size_t> d = UncompressBlock(std::span(block).first(*c), ours);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(*d, s.data.size());
    EXPECT_TRUE(ours == s.data);
  }
}

// One call of CompressBlock, or of CompressBlockIfShorter, beside the plain
// steps on their own table: the block they give, with CompressBlockIfShorter's
// rule applied to it.
struct Call {
  size_t room;
  bool ifShorter = false;
};

Result<size_t> CompressLike(const Call& call, std::span<const uint8_t> src, std::vector<uint8_t>& block,
                            HashTable& table) {
  block.assign(call.room, 0);
  return call.ifShorter ? CompressBlockIfShorter(src, block, table) : CompressBlock(src, block, table);
}

testing::PlainBlock PlainLike(const Call& call, std::span<const uint8_t> src, testing::PlainTable& plain) {
  testing::PlainBlock want = testing::PlainCompress(src, call.room, plain);
  if (call.ifShorter && want.bytes.size() >= src.size()) want.bytes.clear();
  return want;
}

// Byte for byte what the plain steps give: with a fresh table and with one
// that earlier blocks left, into the bound and into rooms too short for it;
// CompressBlockIfShorter into the bound gives the same blocks, and 0 for
// those not shorter than their data.
TEST(CompressBlock, GivesThePlainStepsBytes) {
  HashTable table;
  testing::PlainTable plain = testing::NewPlainTable();
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    table.Reset();
    plain = testing::NewPlainTable();
    const size_t bound = CompressBlockBound(s.data.size());
    for (Call call : {Call{bound}, Call{bound}, Call{s.data.size()}, Call{s.data.size() / 2}, Call{bound, true}}) {
      SCOPED_TRACE(call.room);
      SCOPED_TRACE(call.ifShorter);
      std::vector<uint8_t> block;
      Result<size_t> c = CompressLike(call, s.data, block, table);
      testing::PlainBlock want = PlainLike(call, s.data, plain);
      if (want.shortBuffer) {
        EXPECT_TRUE(!c.ok() && IsShortBuffer(c.error()));
        continue;
      }
      ASSERT_TRUE(c.ok()) << c.error().Message();
      block.resize(*c);
      EXPECT_TRUE(block == want.bytes) << block.size() << " bytes, the steps give " << want.bytes.size();
    }
  }
}

// Calls on one table without a Reset between them, as a writer's blocks of
// one chunk are: short blocks of few byte values, each a prefix of one text
// with a few bytes changed, so that an entry one block left (also one near
// its end, past where a shorter block's scan reaches) finds a match in a
// later, longer block.
TEST(CompressBlock, GivesThePlainStepsBytesAcrossCallsOnOneTable) {
  std::mt19937_64 rng(1);
  HashTable table;
  testing::PlainTable plain;
  for (int run = 0; run < 3000; ++run) {
    table.Reset();
    plain = testing::NewPlainTable();
    std::vector<uint8_t> text(320);
    for (uint8_t& b : text) b = "ab\0\0\0x"[rng() % 6];
    for (int call = 0; call < 4; ++call) {
      std::vector<uint8_t> src(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(15 + rng() % 300));
      for (int k = 0; k < 3; ++k) src[rng() % src.size()] = static_cast<uint8_t>(rng());
      const size_t bound = CompressBlockBound(src.size());
      for (Call how : {Call{bound}, Call{src.size()}, Call{bound, true}}) {
        std::vector<uint8_t> block;
        Result<size_t> c = CompressLike(how, src, block, table);
        testing::PlainBlock want = PlainLike(how, src, plain);
        if (want.shortBuffer) {
          ASSERT_TRUE(!c.ok() && IsShortBuffer(c.error())) << run << " " << call;
          continue;
        }
        ASSERT_TRUE(c.ok()) << c.error().Message();
        block.resize(*c);
        ASSERT_TRUE(block == want.bytes) << "run " << run << ", call " << call << ", room " << how.room << ": "
                                         << block.size() << " bytes, the steps give " << want.bytes.size();
      }
    }
  }
}

TEST(CompressBlock, RatiosOfTypicalData) {
  HashTable table;
  auto size = [&](const std::vector<uint8_t>& d) {
    table.Reset();
    std::vector<uint8_t> block(CompressBlockBound(d.size()));
    return *CompressBlock(d, block, table);
  };
  EXPECT_LT(size(std::vector<uint8_t>(4096000, 7)), 4096000u / 200);
  EXPECT_LT(size(TextBytes(1 << 20, 3)), (1u << 20) / 2);
  EXPECT_GT(size(RandomBytes(1 << 20, 4)), 1u << 20);
}

TEST(CompressBlock, ShortDestinationGivesUpOrFails) {
  HashTable table;
  auto text = TextBytes(100000, 5);
  auto random = RandomBytes(100000, 6);

  // Shorter than the bound: incompressible data gives 0 and no error.
  std::vector<uint8_t> dst(random.size());
  Result<size_t> c = CompressBlock(random, dst, table);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 0u);
  for (size_t n = 0; n <= 14; ++n) {
    auto small = TextBytes(n, n);
    std::vector<uint8_t> room(n + 2);
    c = CompressBlock(small, room, table);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, 0u) << n;
  }

  // Compressible data still compresses into as many bytes as it has.
  table.Reset();
  dst.assign(text.size(), 0);
  c = CompressBlock(text, dst, table);
  ASSERT_TRUE(c.ok());
  ASSERT_GT(*c, 0u);
  std::vector<uint8_t> out(text.size());
  ASSERT_EQ(*UncompressBlock(std::span(dst).first(*c), out), text.size());
  EXPECT_TRUE(out == text);

  // A block that does not fit at all.
  table.Reset();
  std::vector<uint8_t> tiny(100);
  c = CompressBlock(text, tiny, table);
  EXPECT_TRUE(IsShortBuffer(c.error()));

  std::vector<uint8_t> huge(kMaxBlockSize + 1);
  std::vector<uint8_t> room(CompressBlockBound(huge.size()));
  EXPECT_TRUE(IsShortBuffer(CompressBlock(huge, room, table).error()));
}

TEST(CompressBlock, OutputDependsOnTheDataAloneAfterAReset) {
  auto a = TextBytes(300000, 7), b = TextBytes(300000, 8);
  auto compress = [](HashTable& t, const std::vector<uint8_t>& d) {
    std::vector<uint8_t> block(CompressBlockBound(d.size()));
    block.resize(*CompressBlock(d, block, t));
    return block;
  };
  HashTable fresh;
  const auto want = compress(fresh, b);

  HashTable t;
  compress(t, a);
  t.Reset();
  EXPECT_EQ(compress(t, b), want);
  // Across the wrap of the reset counter, which clears the pages.
  for (int k = 0; k < 1100; ++k) {
    compress(t, a);
    t.Reset();
    ASSERT_EQ(compress(t, b), want) << k;
    t.Reset();
  }
}

TEST(UncompressBlock, DecodesLiblzFourBlocks) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    for (int level : {0, 9}) {
      std::vector<char> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(s.data.size()))));
      const char* in = reinterpret_cast<const char*>(s.data.data());
      int n = level == 0 ? LZ4_compress_default(in, block.data(), static_cast<int>(s.data.size()),
                                                static_cast<int>(block.size()))
                         : LZ4_compress_HC(in, block.data(), static_cast<int>(s.data.size()),
                                           static_cast<int>(block.size()), level);
      ASSERT_GT(n, 0);
      std::vector<uint8_t> out(s.data.size());  // exactly as long as the data
      Result<size_t> d = UncompressBlock(std::span(reinterpret_cast<const uint8_t*>(block.data()),
                                                   static_cast<size_t>(n)),
                                         out);
      ASSERT_TRUE(d.ok()) << d.error().Message();
      EXPECT_EQ(*d, s.data.size());
      EXPECT_TRUE(out == s.data);
    }
  }
}

TEST(UncompressBlock, RejectsBadBlocks) {
  // Literals "abcd", a match of 6 at offset 4, last literals "xyz".
  const std::vector<uint8_t> good = {0x42, 'a', 'b', 'c', 'd', 4, 0, 0x30, 'x', 'y', 'z'};
  std::vector<uint8_t> out(13);
  Result<size_t> d = UncompressBlock(good, out);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcdabcdabxyz");

  EXPECT_EQ(*UncompressBlock({}, out), 0u);
  EXPECT_EQ(*UncompressBlock(std::span(good).first(5), out), 4u);  // ends after literals

  struct Case {
    std::string name;
    std::vector<uint8_t> block;
    size_t room;
  };
  const Case cases[] = {
      {"destination one byte short", good, 12},
      {"literals cut off", std::vector<uint8_t>(good.begin(), good.begin() + 3), 13},
      {"offset cut off", std::vector<uint8_t>(good.begin(), good.begin() + 6), 13},
      {"last literals cut off", std::vector<uint8_t>(good.begin(), good.end() - 1), 13},
      {"offset 0", {0x40, 'a', 'b', 'c', 'd', 0, 0, 0x10, 'z'}, 13},
      {"match before the start", {0x40, 'a', 'b', 'c', 'd', 5, 0, 0x10, 'z'}, 13},
      {"literal extension cut off", {0xF0, 255, 255}, 1000},
      {"match extension cut off", {0x1F, 'a', 1, 0, 255}, 1000},
      {"match past the destination", {0x1F, 'a', 1, 0, 200, 0x10, 'z'}, 100},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> dst(c.room);
    Result<size_t> r = UncompressBlock(c.block, dst);
    EXPECT_TRUE(IsShortBuffer(r.error())) << c.name;
  }
  EXPECT_EQ(ErrInvalidSourceShortBuffer.Message(), "lz4: invalid source or destination buffer too short");
}

}  // namespace
}  // namespace jorv::lz4
