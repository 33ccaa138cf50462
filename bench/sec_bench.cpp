// The in-memory scrambler runs on every handshake (the private key) and every
// password read. Figures: scrambling 192 bytes (a P-384 PKCS#8 key, padded)
// and a 64-byte password, beside a plain copy of the same bytes (the anchor);
// and the per-handshake key recovery (unscramble + PKCS#8 parse).
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "security/sec/agent_security.h"
#include "security/sec/obfuscate.h"
#include "security/sec/seal.h"

namespace {

void BM_Copy(benchmark::State& st) {
  std::string in(static_cast<size_t>(st.range(0)), 'k');
  for (auto _ : st) {
    std::string out(in.size(), '\0');
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Copy)->Arg(64)->Arg(192);

void BM_Scramble(benchmark::State& st) {
  std::string in(static_cast<size_t>(st.range(0)), 'k');
  for (auto _ : st) benchmark::DoNotOptimize(jorv::sec::SecObfuscateKey(in));
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Scramble)->Arg(64)->Arg(192);

void BM_Unscramble(benchmark::State& st) {
  std::string in = *jorv::sec::SecObfuscateKey(std::string(static_cast<size_t>(st.range(0)), 'k'));
  for (auto _ : st) benchmark::DoNotOptimize(jorv::sec::SecUnObfuscateKey(in));
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Unscramble)->Arg(64)->Arg(192);

void BM_HandshakeKey(benchmark::State& st) {
  EVP_PKEY* key = EVP_EC_gen("P-384");
  jorv::sec::PKDer der(*jorv::sec::MarshalPKCS8PrivateKey(key));
  EVP_PKEY_free(key);
  for (auto _ : st) benchmark::DoNotOptimize(der.PrivateKey());
}
BENCHMARK(BM_HandshakeKey);

}  // namespace

BENCHMARK_MAIN();
