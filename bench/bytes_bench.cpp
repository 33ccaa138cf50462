// The anchor of the demo bench: the cost of the work every copied byte
// needs at least, liblz4's LZ4_compress_default and a SHA-1 of each file's
// bytes, on one core, over the trees the demo copies (read into memory
// first, untimed; links followed, as the demo's copy does).
//
//   jorv_bench_bytes DIR...
#include <lz4.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR...\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  uint64_t bytes = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(argv[i], fs::directory_options::follow_directory_symlink, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      bytes += files.back().size();
    }
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", argv[i], ec.message().c_str());
      return 1;
    }
  }
  std::vector<char> out;
  uint64_t stored = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdLen = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& f : files) {
    out.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(f.size()))));
    const int n = LZ4_compress_default(f.data(), out.data(), static_cast<int>(f.size()), static_cast<int>(out.size()));
    stored += n > 0 && static_cast<size_t>(n) < f.size() ? static_cast<uint64_t>(n) : f.size();
    EVP_Digest(f.data(), f.size(), md, &mdLen, EVP_sha1(), nullptr);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double mb = static_cast<double>(bytes) / 1048576;
  std::printf("liblz4+SHA-1: %zu files, %.1f MB in %.2f s (%.1f MB/s); LZ4 %.2f\n", files.size(), mb, s,
              mb / (s + 1e-9), stored ? static_cast<double>(bytes) / static_cast<double>(stored) : 0.0);
  return 0;
}
