/*
 * Checks the chunker against a plain form of the algorithm that goes one byte at a time, and
 * against chunk lengths worked out beforehand. Random, zero, marker-free and real file data is fed
 * to a state in calls of chosen sizes, and the lengths that come back are compared. A state must
 * be set up with ResetCtlWithMask before its first byte and reset after each cut; FeedCuts does
 * that reset, while the mean-length test runs the loop itself. Where several runs need the same
 * start, they feed copies of one prepared state.
 */
#include "mount-agent/rabin/rabin.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mount-agent/rabin/rabin_testing.h"

namespace jorv::mountagent::rabin {
namespace {

using testing::FeedCuts;
using testing::PlainChunkLength;
using testing::PlainCuts;
using testing::RandomBytes;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSmallFile = 128 * kMiB;  // chooses T1 with minTier <= 1

// Real data with text, code, zero runs and repeats.
const std::vector<uint8_t>& UsrBytes() {
  // The static is filled on first use and kept, so the tests share one copy. Its content differs
  // between machines, so a caller has to check that there is enough of it.
  static const std::vector<uint8_t> data = testing::FilesUnder("/usr", 48 * kMiB);
  return data;
}

// Gives a state ready for its first byte. With minTier 0 and 128 MiB, far below the tier
// thresholds, the minimum is 50000 and the mask has 18 bits; the lengths the callers expect rest
// on these.
FingerPrintCtlDesc NewT1() {
  FingerPrintCtlDesc st = NewRabinCtlDescWithMinTier(0);
  st.ResetCtlWithMask(kSmallFile);
  return st;
}

TEST(RabinTables, AreThePolynomialWeights) {
  unsigned __int128 w = 1;
  // The 128-bit product with an explicit remainder checks tables that are built by letting 64-bit
  // products wrap and then masking. Both agree because 2^62 divides 2^64: the bits lost in a wrap
  // lie above the low 62.
  for (int k = 0; k < 64; ++k) w = (w * rabinLargePrime) % (static_cast<unsigned __int128>(1) << 62);
  EXPECT_EQ(psToWs, static_cast<uint64_t>(w));
  EXPECT_EQ(outgoingByteMap[0], 0u);
  EXPECT_EQ(outgoingByteMap[1], psToWs);
  EXPECT_EQ(outgoingByteMap[255], static_cast<uint64_t>((w * 255) % (static_cast<unsigned __int128>(1) << 62)));

  // The full computation is the sum of w_k * P^(63-k) modulo 2^62.
  auto bytes = RandomBytes(64 * 50, 1);
  for (size_t off = 0; off < bytes.size(); off += 64) {
    unsigned __int128 fp = 0;
    // Horner's rule: byte 0 ends up multiplied by P^63 and byte 63 by 1. The remainder at each
    // step keeps fp below 2^62, so the next product fits in 128 bits.
    for (int k = 0; k < 64; ++k)
      fp = (fp * rabinLargePrime + bytes[off + k]) % (static_cast<unsigned __int128>(1) << 62);
    EXPECT_EQ(computeInitialFP(bytes.data() + off), static_cast<uint64_t>(fp));
  }
}

TEST(RabinSetMask, ChoosesTierBySizeAndMinTier) {
  struct Case {
    uint64_t fileSize;
    int64_t minTier;
    uint64_t mask;
    uint32_t minSize;
  };
  // The smallest size that reaches the thresholds, which are equal for tiers 2 and 3. One byte
  // less stays at T1, while this size goes straight to T3 even if minTier is lower.
  const uint64_t huge = uint64_t{999999999} * kMiB;
  const Case cases[] = {
      {kSmallFile, -1, rabinMaskT1, 50000}, {kSmallFile, 0, rabinMaskT1, 50000},
      {kSmallFile, 1, rabinMaskT1, 50000},  {kSmallFile, 2, rabinMaskT2, 250000},
      {kSmallFile, 3, rabinMaskT3, 750000}, {kSmallFile, 7, rabinMaskT3, 750000},
      {huge - 1, 0, rabinMaskT1, 50000},    {huge, -1, rabinMaskT3, 750000},
      {huge, 1, rabinMaskT3, 750000},       {huge, 2, rabinMaskT3, 750000},
  };
  for (const Case& c : cases) {
    FingerPrintCtlDesc st = NewRabinCtlDescWithMinTier(c.minTier);
    auto [minSize, maxSize] = st.ResetCtlWithMask(c.fileSize);
    EXPECT_EQ(st.fpMask(), c.mask) << c.fileSize << " tier " << c.minTier;
    EXPECT_EQ(minSize, static_cast<int>(c.minSize)) << c.fileSize << " tier " << c.minTier;
    EXPECT_EQ(maxSize, 4096000);
    EXPECT_EQ(st.minTier(), c.minTier);
    EXPECT_TRUE(st.restart());
  }
}

TEST(RabinLocateFP, FillsTheWindowAcrossCalls) {
  FingerPrintCtlDesc st = NewT1();
  auto bytes = RandomBytes(64, 2);
  EXPECT_FALSE(st.RabinLocateFP({}).fpFound);
  EXPECT_TRUE(st.restart());
  EXPECT_EQ(st.numResidual(), 0u);

  FPLocation r = st.RabinLocateFP(std::span(bytes).first(63));
  EXPECT_FALSE(r.fpFound);
  EXPECT_EQ(r.offset, 0);
  EXPECT_TRUE(st.restart());
  EXPECT_EQ(st.numResidual(), 63u);
  // Bytes held while the window fills count in numResidual alone; windowSize goes from 0 to 64
  // with the call that brings the 64th byte.
  EXPECT_EQ(st.windowSize(), 0u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 63, st.residual().begin()));

  r = st.RabinLocateFP(std::span(bytes).subspan(63));
  EXPECT_FALSE(r.fpFound);
  EXPECT_FALSE(st.restart());
  EXPECT_EQ(st.numResidual(), 64u);
  EXPECT_EQ(st.windowSize(), 64u);
  EXPECT_EQ(st.fp(), computeInitialFP(bytes.data()));

  st.RabinReset();
  EXPECT_TRUE(st.restart());
  EXPECT_EQ(st.fp(), 0u);
  EXPECT_EQ(st.windowSize(), 0u);
  EXPECT_EQ(st.fpMask(), rabinMaskT1);
}

// The chunk lengths of all-zero data (a marker everywhere): 50001 bytes where
// the chunk's 50001st byte lies at index below 64 of its call, else 50002.
std::vector<size_t> ExpectedZeroChunks(size_t total, size_t callSize) {
  std::vector<size_t> out;
  size_t start = 0;
  while (true) {
    size_t p = start + 50000;  // the chunk's 50001st byte
    // The call holding byte p began at a multiple of callSize, or at start if the previous cut
    // fell inside that same piece. For chunk 135 with 4096-byte calls, start is 134 * 50002 =
    // 6700268 and p is 6750268; p % 4096 is 60, below 64, so the length is 50001. With 1 MiB calls
    // the index is 458812 and the length stays 50002.
    size_t callStart = std::max(start, p - p % callSize);
    size_t len = p - callStart < 64 ? 50001 : 50002;
    if (start + len > total) break;
    out.push_back(len);
    start += len;
  }
  if (start < total) out.push_back(total - start);
  return out;
}

TEST(RabinLocateFP, CutsAllZeroDataAsDocumented) {
  const std::vector<uint8_t> zeros(300 * 50002, 0);
  for (size_t callSize : {size_t{4096}, size_t{1048576}}) {
    FingerPrintCtlDesc st = NewT1();
    auto cuts = FeedCuts(st, zeros, [&] { return callSize; });
    // This must stop the test on failure, since the checks below index up to cuts[134].
    ASSERT_GE(cuts.size(), 135u);
    EXPECT_EQ(cuts, ExpectedZeroChunks(zeros.size(), callSize)) << callSize;
    for (size_t k = 0; k < 134; ++k) EXPECT_EQ(cuts[k], 50002u) << callSize << " chunk " << k + 1;
    EXPECT_EQ(cuts[134], callSize == 4096 ? 50001u : 50002u) << callSize;
  }
}

struct Feed {
  std::string name;
  std::function<std::function<size_t()>()> make;  // a fresh size sequence
};

std::vector<Feed> Feeds() {
  auto fixed = [](size_t n) { return [n] { return std::function<size_t()>([n] { return n; }); }; };
  return {
      {"4KiB", fixed(4096)},
      {"1MiB", fixed(1048576)},
      {"63", fixed(63)},
      {"64", fixed(64)},
      {"65", fixed(65)},
      {"1", fixed(1)},
      {"random1-200",
       [] {
         // The generator sits behind a shared_ptr so that copies of the std::function go on with
         // one sequence. Each make() starts again from seed 7, so every run sees the same sizes.
         auto rng = std::make_shared<std::mt19937>(7);
         return std::function<size_t()>([rng] { return std::uniform_int_distribution<size_t>(1, 200)(*rng); });
       }},
      {"65then1",
       [] {
         auto odd = std::make_shared<bool>(false);
         // The flag flips before it is tested, so the sizes run 65, 1, 65, 1.
         return std::function<size_t()>([odd] { return (*odd = !*odd) ? 65 : 1; });
       }},
  };
}

// Feeds data with every call size and compares each chunk with the chunk a
// single call makes from the same start. The only difference allowed is the
// documented one: a chunk of minChunkSize + 1 bytes whose last byte lay at
// index below 64 of its call, which a single call would not cut there. Each
// call that ends without a cut must leave the stream's last 64 bytes as the
// window, with their full fingerprint.
void ExpectFeedsMatchOneCall(std::span<const uint8_t> data, int64_t minTier) {
  FingerPrintCtlDesc proto = NewRabinCtlDescWithMinTier(minTier);
  proto.ResetCtlWithMask(kSmallFile);
  const uint32_t minSize = proto.minChunkSize(), maxSize = proto.maxChunkSize();
  const uint64_t mask = proto.fpMask();

  // The reference lengths. A single call must match them without exception: after a cut the rest
  // is handed over as a new call, so each chunk starts at index 0 and its earliest cut lies far
  // past index 64.
  const auto plain = PlainCuts(data, minSize, maxSize, mask);
  FingerPrintCtlDesc one = proto;
  EXPECT_EQ(FeedCuts(one, data, [&] { return data.size(); }), plain);
  ASSERT_GT(plain.size(), 20u);
  for (size_t k = 0; k + 1 < plain.size(); ++k) {
    EXPECT_GE(plain[k], minSize + 1u);
    EXPECT_LE(plain[k], maxSize);
  }

  for (const Feed& feed : Feeds()) {
    SCOPED_TRACE(feed.name);
    FingerPrintCtlDesc st = proto;
    int badWindows = 0;
    auto cuts = FeedCuts(st, data, feed.make(), [&](const FingerPrintCtlDesc& s, size_t start, size_t end) {
      // Below 64 bytes the window is still filling and there is no full fingerprint to compare.
      if (end - start < rabinWindowSize) return;
      bool ok = !s.restart() && s.windowSize() == end - start &&
                std::equal(s.residual().begin(), s.residual().end(), data.begin() + (end - rabinWindowSize)) &&
                (s.fp() & rabinModulusMask) == computeInitialFP(s.residual().data());
      badWindows += !ok;
    });
    EXPECT_EQ(badWindows, 0);
    size_t pos = 0, exceptions = 0;
    for (size_t k = 0; k < cuts.size(); ++k) {
      // The expected length is computed from where this chunk really began, not taken from
      // plain[k]. After one early cut the two lists no longer line up, though each later chunk can
      // still be right for its own start.
      size_t want = PlainChunkLength(data.subspan(pos), minSize, maxSize, mask);
      if (cuts[k] != want) {
        ++exceptions;
        EXPECT_EQ(cuts[k], minSize + 1u) << "chunk " << k << " at " << pos;
        EXPECT_GT(want, cuts[k]);
        // An early cut must still end on a true marker, shown by a fingerprint computed afresh
        // over the chunk's last 64 bytes.
        EXPECT_EQ(computeInitialFP(data.data() + pos + cuts[k] - rabinWindowSize) & mask, 0u);
      }
      pos += cuts[k];
    }
    EXPECT_EQ(pos, data.size());
    if (exceptions == 0) {
      EXPECT_EQ(cuts, plain);
    }
  }
}

TEST(RabinLocateFP, RandomDataCutsIndependentOfCallSizes) {
  ExpectFeedsMatchOneCall(RandomBytes(64 * kMiB, 3), 0);
}

TEST(RabinLocateFP, RealDataCutsIndependentOfCallSizes) {
  ASSERT_GE(UsrBytes().size(), 16 * kMiB) << "/usr holds too little data";
  ExpectFeedsMatchOneCall(UsrBytes(), 0);
}

TEST(RabinLocateFP, HigherTiersCutIndependentOfCallSizes) {
  auto data = RandomBytes(160 * kMiB, 4);
  for (int64_t tier : {2, 3}) {
    SCOPED_TRACE(tier);
    FingerPrintCtlDesc proto = NewRabinCtlDescWithMinTier(tier);
    proto.ResetCtlWithMask(kSmallFile);
    auto plain = PlainCuts(data, proto.minChunkSize(), proto.maxChunkSize(), proto.fpMask());
    ASSERT_GT(plain.size(), 20u);
    // The lists must match exactly here, with no allowance for a cut at minimum + 1. That rests on
    // the fixed seed: random data has a marker at that one position with a chance of about 2^-20
    // or 2^-21 per chunk.
    for (size_t callSize : {size_t{4096}, size_t{1048576}, data.size()}) {
      FingerPrintCtlDesc st = proto;
      EXPECT_EQ(FeedCuts(st, data, [&] { return callSize; }), plain) << callSize;
    }
    for (size_t k = 0; k + 1 < plain.size(); ++k) {
      EXPECT_GE(plain[k], proto.minChunkSize() + 1u);
      EXPECT_LE(plain[k], MaxChunk);
    }
  }
}

TEST(RabinLocateFP, DataWithoutMarkersIsCutAtTheMaximum) {
  std::vector<uint8_t> data = testing::WithoutMarkers(RandomBytes(10'000'000, 5));
  // WithoutMarkers leaves the first window as it is, so that one is checked here. With no marker
  // left, only the maximum cuts: two chunks of 4096000 and a rest of 1808000.
  ASSERT_NE(computeInitialFP(data.data()) & rabinMaskT1, 0u);
  const std::vector<size_t> want = {4096000, 4096000, 10'000'000 - 2 * 4096000};
  for (const Feed& feed : Feeds()) {
    FingerPrintCtlDesc st = NewT1();
    EXPECT_EQ(FeedCuts(st, data, feed.make()), want) << feed.name;
  }
  FingerPrintCtlDesc st = NewT1();
  EXPECT_EQ(FeedCuts(st, data, [&] { return data.size(); }), want);
}

TEST(RabinLocateFP, MeanTierOneChunkOfRandomData) {
  // min + 1 + 2^18 on average: 312145 bytes.
  FingerPrintCtlDesc st = NewT1();
  std::mt19937_64 rng(6);
  std::vector<uint8_t> piece(kMiB);
  size_t chunks = 0, total = 0, sinceCut = 0;
  for (int m = 0; m < 320; ++m) {
    for (size_t i = 0; i < piece.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(piece.data() + i, &x, 8);
    }
    std::span<const uint8_t> rest(piece);
    while (!rest.empty()) {
      FPLocation r = st.RabinLocateFP(rest);
      if (!r.fpFound) {
        // The offset of a cut counts from the start of its call only, so the chunk's bytes from
        // earlier pieces are summed here. A chunk still open at the end is not counted.
        sinceCut += rest.size();
        break;
      }
      total += sinceCut + static_cast<size_t>(r.offset);
      sinceCut = 0;
      ++chunks;
      st.RabinReset();
      rest = rest.subspan(static_cast<size_t>(r.offset));
    }
  }
  ASSERT_GT(chunks, 900u);
  double mean = static_cast<double>(total) / static_cast<double>(chunks);
  // 320 MiB give about 1075 chunks, so the 8 percent allowed is roughly three standard errors of
  // the mean.
  EXPECT_NEAR(mean, 312145.0, 0.08 * 312145.0);
}

TEST(RabinLocateFP, InsertionChangesOnlyTheChunksBeforeTheFirstCommonCut) {
  std::vector<std::vector<uint8_t>> sources = {RandomBytes(24 * kMiB, 8)};
  sources.emplace_back(UsrBytes().begin(), UsrBytes().begin() + std::min(UsrBytes().size(), 24 * kMiB));
  for (const auto& data : sources) {
    std::vector<uint8_t> shifted = RandomBytes(16, 9);
    shifted.insert(shifted.end(), data.begin(), data.end());

    auto ends = [](const std::vector<size_t>& lens, size_t shift) {
      std::vector<size_t> e;
      size_t pos = 0;
      // Taking off the shift puts both lists in offsets of the original data, so equal numbers
      // mean the same byte.
      for (size_t l : lens) e.push_back((pos += l) - shift);
      return e;
    };
    // One call each: with smaller calls the shift moves data against the call
    // boundaries, and a minimum + 1 cut (zero runs) may then fall elsewhere.
    FingerPrintCtlDesc a = NewT1(), b = NewT1();
    auto cutsA = ends(FeedCuts(a, data, [&] { return data.size(); }), 0);
    auto cutsB = ends(FeedCuts(b, shifted, [&] { return shifted.size(); }), 16);
    ASSERT_GT(cutsA.size(), 20u);
    // First cut of the original that the shifted stream also makes.
    auto common = std::find_if(cutsA.begin(), cutsA.end(), [&](size_t c) {
      return std::find(cutsB.begin(), cutsB.end(), c) != cutsB.end();
    });
    ASSERT_NE(common, cutsA.end());
    // The streams must meet by their third cut. From a common cut on, both start a new chunk on
    // the same bytes, so all later cuts have to agree, down to the end of the data.
    EXPECT_LE(common - cutsA.begin(), 2);
    auto inB = std::find(cutsB.begin(), cutsB.end(), *common);
    EXPECT_LE(inB - cutsB.begin(), 2);
    EXPECT_TRUE(std::equal(common, cutsA.end(), inB, cutsB.end()));
  }
}

}  // namespace
}  // namespace jorv::mountagent::rabin
