// The writer on real chunks: the files under /usr/include cut as the mount
// agent cuts a file, each chunk through a writer as the chunk-image builder
// uses one. What it stores must be what the plain steps give, every block
// must keep the format's end rules, and liblz4 must restore every chunk.
#include <lz4.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lz4/lz4_testing.h"
#include "lz4/plain_compressor_testing.h"
#include "lz4/writer.h"
#include "mount-agent/rabin/rabin.h"
#include "mount-agent/rabin/rabin_testing.h"

namespace jorv::lz4 {
namespace {

namespace rabin = mountagent::rabin;

constexpr size_t kCorpusBytes = 48 << 20;
constexpr size_t kPiece = 128 << 10;  // the chunk's data reaches the writer in pieces of this size

struct Chunk {
  std::string file;
  size_t offset = 0;
  std::vector<uint8_t> data;
};

// The regular files under root in name order, up to about `bytes`, each cut
// into chunks from its own start with the tier of its size.
std::vector<Chunk> ChunksOfFiles(const std::filesystem::path& root, size_t bytes) {
  const std::vector<std::filesystem::path> files = rabin::testing::RegularFilesUnder(root);
  std::vector<Chunk> out;
  size_t total = 0;
  for (const auto& f : files) {
    if (total >= bytes) break;
    std::ifstream in(f, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) continue;
    total += data.size();
    rabin::FingerPrintCtlDesc st = rabin::NewRabinCtlDescWithMinTier(0);
    st.ResetCtlWithMask(data.size());
    size_t at = 0;
    for (size_t len : rabin::testing::FeedCuts(st, data, [] { return kPiece; })) {
      out.push_back({f.string(), at, std::vector<uint8_t>(data.begin() + at, data.begin() + at + len)});
      at += len;
    }
  }
  return out;
}

// One chunk through the writer, as the chunk-image builder feeds it.
std::vector<uint8_t> Stored(Writer& w, const std::vector<uint8_t>& chunk) {
  testing::VectorSink sink;
  w.Reset(&sink);
  for (size_t at = 0; at < chunk.size(); at += kPiece) {
    WriteResult r = w.Write(std::span(chunk).subspan(at, std::min(kPiece, chunk.size() - at)));
    EXPECT_TRUE(r.err.ok()) << r.err.Message();
  }
  EXPECT_TRUE(w.Flush().ok());
  EXPECT_EQ(sink.blocks.size(), 1u);
  return sink.blocks.empty() ? std::vector<uint8_t>{} : sink.blocks[0];
}

struct Ends {
  size_t firstMatchEnd = 0;    // decoded position where the first match ends (0: none)
  size_t lastLiterals = 0;     // bytes of the final sequence (literals only)
  size_t lastMatchStart = 0;   // decoded position of the last match (0: none)
  size_t decoded = 0;
  bool lastHasMatch = true;    // a malformed end: the final sequence carries an offset
};

// Walks the sequences of a well-formed block.
Ends EndsOf(const std::vector<uint8_t>& block) {
  Ends e;
  size_t i = 0;
  auto length = [&](size_t nibble) {
    size_t len = nibble;
    if (nibble == 15) {
      uint8_t b;
      do len += (b = block[i++]);
      while (b == 255);
    }
    return len;
  };
  while (i < block.size()) {
    const uint8_t token = block[i++];
    const size_t lit = length(token >> 4);
    i += lit;
    e.decoded += lit;
    if (i >= block.size()) {
      e.lastLiterals = lit;
      e.lastHasMatch = false;
      break;
    }
    i += 2;
    e.lastMatchStart = e.decoded;
    e.decoded += length(token & 15) + 4;
    if (e.firstMatchEnd == 0) e.firstMatchEnd = e.decoded;
  }
  return e;
}

TEST(ChunkImages, RealChunksAreStoredAsThePlainStepsGive) {
  const std::vector<Chunk> chunks = ChunksOfFiles("/usr/include", kCorpusBytes);
  ASSERT_GT(chunks.size(), 1000u) << "/usr/include holds too few files to test on";
  Writer w(Header{.Skip = true});
  size_t differ = 0, compressed = 0, cut = 0;
  for (const Chunk& c : chunks) {
    if (c.offset > 0) ++cut;
    const std::vector<uint8_t> got = Stored(w, c.data);
    if (got != testing::PlainChunkImageData(c.data)) {
      if (differ++ < 5) ADD_FAILURE() << c.file << " at " << c.offset << ", " << c.data.size() << " bytes";
      continue;
    }
    ASSERT_LE(got.size(), c.data.size());
    if (got.size() == c.data.size()) {
      EXPECT_TRUE(got == c.data);
      continue;
    }
    ++compressed;
    const Ends e = EndsOf(got);
    EXPECT_FALSE(e.lastHasMatch) << c.file;
    EXPECT_EQ(e.decoded, c.data.size()) << c.file;
    // The format's end rules: the last 5 bytes are literals (here 9 at
    // least: matches stop short of the scan limit) and the last match
    // starts at least 12 bytes before the end.
    EXPECT_GE(e.lastLiterals, 9u) << c.file;
    if (e.lastMatchStart > 0) {
      EXPECT_GE(c.data.size() - e.lastMatchStart, 12u) << c.file;
    }
    std::vector<uint8_t> back(c.data.size());
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(got.data()), reinterpret_cast<char*>(back.data()),
                                      static_cast<int>(got.size()), static_cast<int>(back.size()));
    ASSERT_EQ(n, static_cast<int>(c.data.size())) << c.file;
    EXPECT_TRUE(back == c.data) << c.file;
  }
  EXPECT_EQ(differ, 0u) << "of " << chunks.size() << " chunks";
  // The corpus has what the comparison needs: compressed chunks and files
  // long enough to be cut.
  EXPECT_GT(compressed, chunks.size() / 2);
  EXPECT_GT(cut, 10u);
}

// A chunk of one byte value, whose first match could run to its end: it
// stops where the 8-byte comparisons reach the scan limit, and what follows
// leaves at least the last 9 bytes as literals, not 5.
TEST(ChunkImages, AMatchToTheEndStopsShortOfIt) {
  Writer w(Header{.Skip = true});
  for (size_t n : {size_t{37}, size_t{1000}, size_t{4096000}}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> chunk(n, 0x5A);
    const std::vector<uint8_t> got = Stored(w, chunk);
    EXPECT_TRUE(got == testing::PlainChunkImageData(chunk));
    ASSERT_LT(got.size(), n);
    const Ends e = EndsOf(got);
    // The match from position 1 (offset 1), grown from 5 by 8 bytes at a
    // time while the next 8 end before n - 14.
    size_t end = 5;
    while (end + 8 < n - 14) end += 8;
    EXPECT_EQ(e.firstMatchEnd, end);
    EXPECT_GE(e.lastLiterals, 9u);
    EXPECT_EQ(e.decoded, n);
  }
  // Too short for a match to pay: stored unchanged.
  EXPECT_EQ(Stored(w, std::vector<uint8_t>(15, 0x5A)), std::vector<uint8_t>(15, 0x5A));
}

}  // namespace
}  // namespace jorv::lz4
