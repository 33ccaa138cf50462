/*
 * Checks the scrambling functions and the Scrambled holder by their visible behaviour: round
 * trips, block structure, length errors and padding. The expectations fix a block size of 8 bytes,
 * with equal blocks giving equal output wherever they stand.
 */
#include "security/sec/obfuscate.h"

#include <vector>

#include <gtest/gtest.h>

namespace jorv::sec {
namespace {

TEST(Obfuscate, RoundTripsWholeBlocks) {
  for (size_t n : {0, 8, 16, 64, 520}) {
    std::string in;
    // The bytes step by 37 and wrap at 256, so neighbouring bytes differ and high values occur
    // too.
    for (size_t i = 0; i < n; ++i) in += static_cast<char>(i * 37 + 11);
    auto s = SecObfuscateKey(in);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->size(), n);
    // Empty input has empty output, so the two can differ only for n above 0.
    if (n) {
      EXPECT_NE(*s, in);
    }
    auto back = SecUnObfuscateKey(*s);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, in);
  }
}

TEST(Obfuscate, BlocksAreIndependent) {
  std::string block = "abcdefgh";
  auto s = SecObfuscateKey("12345678" + block + "zzzzzzzz" + block);
  ASSERT_TRUE(s.ok());
  // The repeated block starts at offsets 8 and 24, after two different neighbours.
  EXPECT_EQ(s->substr(8, 8), s->substr(24, 8));
}

TEST(Obfuscate, ChangeSpreadsFromChangedByte) {
  const std::string base = "abcdefgh";
  auto ref = *SecObfuscateKey(base);
  for (int pos = 0; pos < 8; ++pos) {
    std::string m = base;
    m[pos] ^= 0x01;
    auto out = *SecObfuscateKey(m);
    // Bytes 1..7 feed the start value, so changing any of them changes all;
    // byte 0 changes everything from position 0 on as well.
    for (int j = 0; j < 8; ++j) EXPECT_NE(out[j], ref[j]) << "pos " << pos << " byte " << j;
  }
}

TEST(Obfuscate, BadLengthIsAnError) {
  for (size_t n : {1, 7, 9, 15}) {
    std::string in(n, 'x');
    auto a = SecObfuscateKey(in);
    auto b = SecUnObfuscateKey(in);
    ASSERT_FALSE(a.ok());
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(a.error().Message(), "invalid lenght of input byte slice " + std::to_string(n) +
                                       ", it has to a multiple of 8");
  }
}

TEST(Obfuscate, Padding) {
  EXPECT_EQ(PaddingForObfuscation(""), "");
  EXPECT_EQ(PaddingForObfuscation("12345678"), "12345678");
  std::string p = PaddingForObfuscation("123456789");
  EXPECT_EQ(p.size(), 16u);
  // Nine characters are filled up to 16 with seven zero bytes.
  EXPECT_EQ(p.substr(9), std::string(7, '\0'));
}

TEST(Scrambled, HoldsAnyLengthAndRevealsIt) {
  // The explicit length 8 keeps the embedded zero byte; without it the string would stop after
  // "with".
  for (const std::string& v : std::vector<std::string>{"", "a", "0123456789", std::string("with\0nul", 8), std::string(513, 'q')}) {
    Scrambled s = Scrambled::Of(v);
    EXPECT_EQ(s.size(), v.size());
    EXPECT_EQ(s.Reveal(), v);
    Scrambled copy = s;
    Scrambled moved = std::move(s);
    EXPECT_EQ(copy.Reveal(), v);
    EXPECT_EQ(moved.Reveal(), v);
  }
}

}  // namespace
}  // namespace jorv::sec
