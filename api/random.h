// The process-wide non-cryptographic pseudo-random source of the protocol
// client: session and pool marks, and the jitter of opening back-offs.
// Never for secrets.
//
// Thread safety: every function may be called from any thread; draws are
// serialised on one generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jorv::api {

// n characters from A-Z and the digits.
std::string RandomString(size_t n);
// Reseeds the generator.
void SeedRandom(uint64_t seed);
// A uniform draw in [lo, hi].
int64_t RandomInRange(int64_t lo, int64_t hi);

}  // namespace jorv::api
