#include "lz4/writer.h"

#include <lz4.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lz4/lz4_testing.h"

namespace jorv::lz4 {
namespace {

using testing::RandomBytes;
using testing::TextBytes;
using testing::VectorSink;

// A writer as the mount agent sets them up: reset with no destination, raw
// blocks, everything else zero.
class ChunkWriter : public Writer {
 public:
  ChunkWriter() {
    Reset(nullptr);
    header() = Header{.BlockMaxSize = 0, .CompressionLevel = 0, .Skip = true};
  }
};

// One chunk through the writer, in pieces of the given sizes (the rest in
// one piece); gives the single block that leaves it.
std::vector<uint8_t> WriteChunk(Writer& w, const std::vector<uint8_t>& chunk, std::vector<size_t> pieces = {}) {
  VectorSink sink;
  w.Reset(&sink);
  size_t pos = 0;
  for (size_t p : pieces) {
    WriteResult r = w.Write(std::span(chunk).subspan(pos, p));
    EXPECT_TRUE(r.err.ok()) << r.err.Message();
    EXPECT_EQ(r.n, p);
    pos += p;
  }
  WriteResult r = w.Write(std::span(chunk).subspan(pos));
  EXPECT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(r.n, chunk.size() - pos);
  Error err = w.Flush();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(sink.blocks.size(), chunk.empty() ? 0u : 1u);
  return sink.blocks.empty() ? std::vector<uint8_t>{} : sink.blocks[0];
}

// What a reader of a chunk image does: as many bytes as the chunk means it
// is stored unchanged; fewer are one block, here decoded by liblz4.
std::vector<uint8_t> Restore(const std::vector<uint8_t>& block, size_t chunkSize) {
  if (block.size() == chunkSize) return block;
  EXPECT_LT(block.size(), chunkSize);
  std::vector<uint8_t> out(chunkSize);
  int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                              static_cast<int>(block.size()), static_cast<int>(out.size()));
  EXPECT_EQ(r, static_cast<int>(chunkSize));
  return out;
}

// 20 bytes, 6 of them again, 40 more: one match of 6 at a literal run of 20
// and 40 last literals, so the block is exactly as long as the data.
std::vector<uint8_t> EvenChunk() {
  auto v = RandomBytes(66, 11);
  std::copy(v.begin(), v.begin() + 6, v.begin() + 20);
  v[26] = static_cast<uint8_t>(v[6] + 1);
  return v;
}

TEST(Writer, LiblzFourRestoresEveryChunk) {
  struct Case {
    std::string name;
    std::vector<uint8_t> chunk;
    bool compresses;
  };
  std::vector<Case> cases = {
      {"random", RandomBytes(4096000, 1), false},
      {"text", TextBytes(300000, 2), true},
      {"text of the largest chunk", TextBytes(4096000, 3), true},
      {"equal bytes", std::vector<uint8_t>(4096000, 0xA5), true},
  };
  for (size_t n = 1; n <= 14; ++n) cases.push_back({std::to_string(n) + " bytes", std::vector<uint8_t>(n, 'a'), false});
  ChunkWriter w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = WriteChunk(w, c.chunk);
    EXPECT_EQ(block.size() < c.chunk.size(), c.compresses) << block.size();
    EXPECT_TRUE(Restore(block, c.chunk.size()) == c.chunk);
  }
  EXPECT_LT(WriteChunk(w, std::vector<uint8_t>(4096000, 0)).size(), 4096000u / 200);
  EXPECT_EQ(w.header().BlockMaxSize, 4 << 20);
}

TEST(Writer, StoresABlockAsLongAsItsDataUnchanged) {
  auto chunk = EvenChunk();
  HashTable table;
  std::vector<uint8_t> block(CompressBlockBound(chunk.size()));
  ASSERT_EQ(*CompressBlock(chunk, block, table), chunk.size());
  ChunkWriter w;
  EXPECT_EQ(WriteChunk(w, chunk), chunk);
}

TEST(Writer, PiecesAndRepeatsGiveTheSameBytes) {
  auto chunk = TextBytes(1000000, 4);
  ChunkWriter w;
  const auto whole = WriteChunk(w, chunk);
  ASSERT_LT(whole.size(), chunk.size());
  EXPECT_EQ(WriteChunk(w, chunk), whole);  // same writer, reset between

  std::mt19937 rng(5);
  for (int round = 0; round < 5; ++round) {
    std::vector<size_t> pieces;
    for (size_t left = chunk.size() / 2; left > 0;) {
      size_t p = std::min<size_t>(left, std::uniform_int_distribution<size_t>(1, 70000)(rng));
      pieces.push_back(p);
      left -= p;
    }
    EXPECT_EQ(WriteChunk(w, chunk, pieces), whole) << round;
  }
  ChunkWriter other;
  EXPECT_EQ(WriteChunk(other, RandomBytes(300000, 6)).size(), 300000u);
  EXPECT_EQ(WriteChunk(other, chunk), whole);
}

TEST(Writer, WritesEveryFullBlockAndTheRestAtFlush) {
  // A full block arriving whole, one gathered across writes, and a rest.
  auto data = TextBytes((9 << 20) + 12345, 7);
  for (int bs : {64 << 10, 4 << 20}) {
    SCOPED_TRACE(bs);
    Writer w(Header{.BlockMaxSize = bs});
    VectorSink sink;
    w.Reset(&sink);
    const size_t first = static_cast<size_t>(bs) + 100;
    EXPECT_EQ(w.Write(std::span(data).first(first)).n, first);
    EXPECT_EQ(w.Write(std::span(data).subspan(first)).n, data.size() - first);
    const size_t full = data.size() / static_cast<size_t>(bs);
    EXPECT_EQ(sink.blocks.size(), full);
    EXPECT_TRUE(w.Flush().ok());
    EXPECT_TRUE(w.Flush().ok());  // nothing gathered: no block
    ASSERT_EQ(sink.blocks.size(), full + 1);
    std::vector<uint8_t> restored;
    for (size_t k = 0; k < sink.blocks.size(); ++k) {
      size_t len = std::min(static_cast<size_t>(bs), data.size() - k * static_cast<size_t>(bs));
      auto part = Restore(sink.blocks[k], len);
      restored.insert(restored.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(restored == data);
  }
}

TEST(Writer, ReportsSettingAndDestinationErrors) {
  auto chunk = TextBytes(1000, 8);
  struct Case {
    std::string name;
    Header header;
  };
  const Case bad[] = {
      {"frame mode", Header{.Skip = false}},
      {"high compression", Header{.CompressionLevel = 9}},
      {"block size", Header{.BlockMaxSize = 100000}},
  };
  for (const Case& c : bad) {
    Writer w(c.header);
    VectorSink sink;
    w.Reset(&sink);
    WriteResult r = w.Write(chunk);
    EXPECT_FALSE(r.err.ok()) << c.name;
    EXPECT_EQ(r.n, 0u) << c.name;
  }

  ChunkWriter w;
  EXPECT_EQ(w.Write(chunk).n, chunk.size());
  EXPECT_FALSE(w.Flush().ok());  // no destination

  VectorSink sink;
  sink.fail = true;
  w.Reset(&sink);
  EXPECT_EQ(w.Write(chunk).n, chunk.size());
  Error err = w.Flush();
  EXPECT_EQ(err.Message(), "sink refuses");

  Writer small(Header{.BlockMaxSize = 64 << 10});
  small.Reset(&sink);
  WriteResult r = small.Write(TextBytes(200000, 9));
  EXPECT_EQ(r.err.Message(), "sink refuses");
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.n, 0u);  // the first whole block was not taken
}

}  // namespace
}  // namespace jorv::lz4
