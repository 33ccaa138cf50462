/*
 * Scrambles byte strings eight bytes at a time by chained table lookups, and undoes it with the
 * inverse table. Both tables are built at compile time, so no set-up call is needed. Scrambled
 * pads a secret, keeps the scrambled blocks with the true length, and wipes its buffer before the
 * contents are replaced or destroyed.
 */
#include "common/util/scramble.h"

#include <array>
#include <cstdint>

#include <string.h>

namespace jorv::util {

namespace {

// Start constant of every block's first substitution.
constexpr uint8_t kStart = 0x5b;

// A fixed permutation of the byte values (Fisher-Yates over a fixed LCG
// stream, evaluated at compile time) and its inverse. Any permutation works:
// the scrambled form is never stored or exchanged.
constexpr std::array<uint8_t, 256> MakeMagic() {
  std::array<uint8_t, 256> a{};
  for (int i = 0; i < 256; ++i) a[i] = static_cast<uint8_t>(i);
  uint64_t s = 0x9e3779b97f4a7c15ull;
  // Each step draws j from 0 to i. Swapping only moves values, so every byte value stays in the
  // table exactly once, which the inverse needs.
  for (int i = 255; i > 0; --i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    int j = static_cast<int>((s >> 33) % static_cast<uint64_t>(i + 1));
    uint8_t t = a[i];
    a[i] = a[j];
    a[j] = t;
  }
  return a;
}
constexpr std::array<uint8_t, 256> MakeInverse(const std::array<uint8_t, 256>& m) {
  std::array<uint8_t, 256> inv{};
  for (int i = 0; i < 256; ++i) inv[m[i]] = static_cast<uint8_t>(i);
  return inv;
}
constexpr auto magicArray = MakeMagic();
constexpr auto invMagicArray = MakeInverse(magicArray);

void secRandomize(const uint8_t* b, uint8_t* o) {
  uint8_t c = kStart;
  // Mixing in bytes 1 to 7 makes the first output depend on the whole block; after that each
  // output feeds the next lookup.
  for (int j = 1; j < 8; ++j) c ^= b[j];
  for (int j = 0; j < 8; ++j) {
    c = magicArray[c ^ b[j]];
    o[j] = c;
  }
}

void secUnRandomize(const uint8_t* o, uint8_t* b) {
  // Bytes 1 to 7 each need only two neighbouring outputs. Byte 0 comes last because its start
  // value mixes in those seven.
  for (int j = 7; j >= 1; --j) b[j] = invMagicArray[o[j]] ^ o[j - 1];
  uint8_t c = invMagicArray[o[0]] ^ kStart;
  for (int j = 1; j < 8; ++j) c ^= b[j];
  b[0] = c;
}

Error BadLength(size_t n) {
  return errors::Errorf("invalid lenght of input byte slice {}, it has to a multiple of {}", n,
                        hashLength);
}

template <void (*Step)(const uint8_t*, uint8_t*)>
Result<std::string> Blocks(std::string_view in) {
  if (in.size() % hashLength != 0) return BadLength(in.size());
  std::string out(in.size(), '\0');
  auto* src = reinterpret_cast<const uint8_t*>(in.data());
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  for (size_t i = 0; i < in.size(); i += hashLength) Step(src + i, dst + i);
  return out;
}

}  // namespace

Result<std::string> SecObfuscateKey(std::string_view input) { return Blocks<secRandomize>(input); }
Result<std::string> SecUnObfuscateKey(std::string_view input) {
  return Blocks<secUnRandomize>(input);
}

std::string PaddingForObfuscation(std::string_view input) {
  std::string out(input);
  // Five bytes leave r = 5 and gain three zeros.
  if (size_t r = out.size() % hashLength) out.append(hashLength - r, '\0');
  return out;
}

void Wipe(std::string& s) {
  // explicit_bzero: a store the compiler may not drop as dead.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

Scrambled Scrambled::Of(std::string_view plain) {
  Scrambled s;
  std::string padded = PaddingForObfuscation(plain);
  s.data_ = std::move(*SecObfuscateKey(padded));  // padded: cannot fail
  Wipe(padded);
  s.len_ = plain.size();
  return s;
}

Scrambled& Scrambled::operator=(const Scrambled& o) {
  if (this != &o) {
    // Wiped first because the assignment may free the old buffer. The self check keeps this from
    // erasing the source.
    Wipe(data_);
    data_ = o.data_;
    len_ = o.len_;
  }
  return *this;
}
Scrambled::Scrambled(Scrambled&& o) noexcept : data_(std::move(o.data_)), len_(o.len_) {
  // A moved-from string has unspecified contents, so the source is emptied to read as a secret of
  // length 0.
  o.data_.clear();
  o.len_ = 0;
}
Scrambled& Scrambled::operator=(Scrambled&& o) noexcept {
  if (this != &o) {
    Wipe(data_);
    data_ = std::move(o.data_);
    len_ = o.len_;
    o.data_.clear();
    o.len_ = 0;
  }
  return *this;
}
Scrambled::~Scrambled() { Wipe(data_); }

std::string Scrambled::Reveal() const {
  std::string plain = std::move(*SecUnObfuscateKey(data_));  // whole blocks by construction
  // Cuts the padding by length, so zero bytes that end the secret itself survive.
  plain.resize(len_);
  return plain;
}

}  // namespace jorv::util
