// Every new chunk passes the LZ4 writer, every read of a stored chunk the
// decoder. Figures, on one core: our writer (reset, write, flush into the
// chunk's image buffer) beside the anchor, liblz4's LZ4_compress_default, on
// the same chunks (real data from /usr, text, random bytes, cut by the
// chunker); the ratio counter is stored bytes / chunk bytes, a chunk that
// does not shrink being stored unchanged on both sides. Then our decoder
// beside LZ4_decompress_safe on our blocks.
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "lz4/block.h"
#include "lz4/lz4_testing.h"
#include "lz4/writer.h"
#include "mount-agent/rabin/rabin.h"
#include "mount-agent/rabin/rabin_testing.h"

namespace {

namespace lz4 = jorv::lz4;
namespace rabin = jorv::mountagent::rabin;

constexpr size_t kBytes = 64 << 20;

struct Corpus {
  std::vector<uint8_t> data;
  std::vector<std::span<const uint8_t>> chunks;
};

// 0: /usr, 1: text, 2: random.
const Corpus& Chunks(int64_t which) {
  static Corpus corpora[3];
  Corpus& c = corpora[which];
  if (c.chunks.empty()) {
    c.data = which == 0 ? rabin::testing::FilesUnder("/usr", kBytes) : which == 1 ? lz4::testing::TextBytes(kBytes, 1) : lz4::testing::RandomBytes(kBytes, 2);
    rabin::FingerPrintCtlDesc st = rabin::NewRabinCtlDescWithMinTier(0);
    st.ResetCtlWithMask(128 << 20);
    size_t pos = 0;
    for (size_t len : rabin::testing::FeedCuts(st, c.data, [] { return size_t{1} << 20; })) {
      c.chunks.push_back(std::span(c.data).subspan(pos, len));
      pos += len;
    }
  }
  return c;
}

const char* Name(int64_t which) { return which == 0 ? "usr" : which == 1 ? "text" : "random"; }

// The chunk-image buffer: takes the one block of a chunk.
class ImageSink final : public lz4::Sink {
 public:
  ImageSink() : buf_(lz4::CompressBlockBound(rabin::MaxChunk)) {}
  jorv::Error Write(std::span<const uint8_t> block) override {
    std::memcpy(buf_.data(), block.data(), block.size());
    n_ = block.size();
    return {};
  }
  std::span<const uint8_t> Block() const { return std::span(buf_).first(n_); }

 private:
  std::vector<uint8_t> buf_;
  size_t n_ = 0;
};

void BM_Writer(benchmark::State& st) {
  const Corpus& c = Chunks(st.range(0));
  lz4::Writer w(lz4::Header{.Skip = true});
  ImageSink sink;
  size_t stored = 0;
  for (auto _ : st) {
    stored = 0;
    for (auto chunk : c.chunks) {
      w.Reset(&sink);
      w.Write(chunk);
      (void)w.Flush();
      stored += sink.Block().size();
    }
  }
  st.SetLabel(Name(st.range(0)));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(c.data.size()));
  st.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(c.data.size());
}
BENCHMARK(BM_Writer)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_LZ4CompressDefault(benchmark::State& st) {
  const Corpus& c = Chunks(st.range(0));
  std::vector<char> dst(static_cast<size_t>(LZ4_compressBound(static_cast<int>(rabin::MaxChunk))));
  size_t stored = 0;
  for (auto _ : st) {
    stored = 0;
    for (auto chunk : c.chunks) {
      // Straight into the image buffer; a chunk that does not shrink is
      // copied there unchanged, as the writer does.
      int n = LZ4_compress_default(reinterpret_cast<const char*>(chunk.data()), dst.data(),
                                   static_cast<int>(chunk.size()), static_cast<int>(dst.size()));
      if (n <= 0 || static_cast<size_t>(n) >= chunk.size()) {
        std::memcpy(dst.data(), chunk.data(), chunk.size());
        n = static_cast<int>(chunk.size());
      }
      benchmark::DoNotOptimize(dst.data());
      stored += static_cast<size_t>(n);
    }
  }
  st.SetLabel(Name(st.range(0)));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(c.data.size()));
  st.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(c.data.size());
}
BENCHMARK(BM_LZ4CompressDefault)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Our blocks of the compressible corpora, decoded.
std::vector<std::vector<uint8_t>> Blocks(const Corpus& c) {
  lz4::Writer w(lz4::Header{.Skip = true});
  lz4::testing::VectorSink sink;
  for (auto chunk : c.chunks) {
    w.Reset(&sink);
    w.Write(chunk);
    (void)w.Flush();
  }
  return sink.blocks;
}

// Bytes of the chunks stored as blocks (the others are not decoded).
int64_t DecodedBytes(const Corpus& c, const std::vector<std::vector<uint8_t>>& blocks) {
  int64_t n = 0;
  for (size_t k = 0; k < blocks.size(); ++k)
    if (blocks[k].size() < c.chunks[k].size()) n += static_cast<int64_t>(c.chunks[k].size());
  return n;
}

// Decodes every stored block of the corpus with decode(block, chunk size,
// out) per iteration.
template <class Decode>
void DecodeBlocks(benchmark::State& st, Decode decode) {
  const Corpus& c = Chunks(st.range(0));
  auto blocks = Blocks(c);
  std::vector<uint8_t> out(rabin::MaxChunk);
  const int64_t decoded = DecodedBytes(c, blocks);
  for (auto _ : st) {
    for (size_t k = 0; k < blocks.size(); ++k) {
      if (blocks[k].size() < c.chunks[k].size()) benchmark::DoNotOptimize(decode(blocks[k], c.chunks[k].size(), out));
    }
  }
  st.SetLabel(Name(st.range(0)));
  st.SetBytesProcessed(st.iterations() * decoded);
}

void BM_UncompressBlock(benchmark::State& st) {
  DecodeBlocks(st, [](const std::vector<uint8_t>& block, size_t n, std::vector<uint8_t>& out) {
    return lz4::UncompressBlock(block, std::span(out).first(n)).ok();
  });
}
BENCHMARK(BM_UncompressBlock)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_LZ4DecompressSafe(benchmark::State& st) {
  DecodeBlocks(st, [](const std::vector<uint8_t>& block, size_t n, std::vector<uint8_t>& out) {
    return LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                               static_cast<int>(block.size()), static_cast<int>(n));
  });
}
BENCHMARK(BM_LZ4DecompressSafe)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
