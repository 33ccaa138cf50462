// PCG64: two PCG32 (XSH-RR 64/32) generators side by side, the high word from
// one and the low word from the other. Cheap, small, not cryptographic.
//
// A default-constructed generator is in the published default state (both
// halves at PCG32's default state and increment). Not thread-safe: each user
// owns its generator.
#pragma once

#include <cstdint>

namespace jorv::sync {

class PCG32 {
 public:
  static constexpr uint64_t kDefaultState = 0x853c49e6748fea9bULL;
  static constexpr uint64_t kDefaultIncrement = 0xda3e39cb94b95bdbULL;
  static constexpr uint64_t kMultiplier = 0x5851f42d4c957f2dULL;

  PCG32() = default;

  // Reference seeding: stream `sequence`, start `state`.
  PCG32& Seed(uint64_t state, uint64_t sequence) {
    increment_ = (sequence << 1) | 1;
    state_ = (state + increment_) * kMultiplier + increment_;
    return *this;
  }

  uint32_t Random() {
    uint64_t old = state_;
    state_ = old * kMultiplier + increment_;
    auto xorshifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
    auto rot = static_cast<uint32_t>(old >> 59);
    return (xorshifted >> rot) | (xorshifted << ((-rot) & 31));
  }

 private:
  uint64_t state_ = kDefaultState;
  uint64_t increment_ = kDefaultIncrement;
};

class PCG64 {
 public:
  PCG64() = default;

  // The two halves must run distinct streams, so an equal sequence for the
  // high half is inverted.
  PCG64& Seed(uint64_t state1, uint64_t state2, uint64_t sequence1, uint64_t sequence2) {
    constexpr uint64_t mask = ~uint64_t{0} >> 1;
    if ((sequence1 & mask) == (sequence2 & mask)) sequence2 = ~sequence2;
    lo_.Seed(state1, sequence1);
    hi_.Seed(state2, sequence2);
    return *this;
  }

  uint64_t Random() {
    uint64_t hi = hi_.Random();
    return (hi << 32) | lo_.Random();
  }

 private:
  PCG32 lo_;
  PCG32 hi_;
};

}  // namespace jorv::sync
