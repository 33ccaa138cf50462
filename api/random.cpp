/*
 * Draws numbers and strings from one Mersenne Twister, built and seeded from the clock on first
 * use; each public function holds the one mutex while it draws.
 */
#include "api/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace jorv::api {
namespace {

std::mutex& RandomMu() {
  static std::mutex mu;
  return mu;
}

std::mt19937_64& RandomGen() {
  static std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return gen;
}

}  // namespace

void SeedRandom(uint64_t seed) {
  std::lock_guard g(RandomMu());
  RandomGen().seed(seed);
}

// lo must not exceed hi, or the distribution's behaviour is undefined.
int64_t RandomInRange(int64_t lo, int64_t hi) {
  std::lock_guard g(RandomMu());
  return std::uniform_int_distribution<int64_t>(lo, hi)(RandomGen());
}

std::string RandomString(size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
  std::lock_guard g(RandomMu());
  // Indexes 0 to 35 cover the 36 characters and leave out the closing NUL.
  std::uniform_int_distribution<int> pick(0, 35);
  std::string s(n, ' ');
  for (auto& c : s) c = kChars[pick(RandomGen())];
  return s;
}

}  // namespace jorv::api
