// Requests per second of kept-alive TLS connections over loopback, each
// sending one request again and again: the measuring loop of the REST
// benchmarks.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/http/testing.h"

namespace jorv::bench {

using namespace std::chrono_literals;

// Requests per second of conns connections sending request for d.
inline double Rate(SSL_CTX* ctx, uint16_t port, int conns, const std::string& request, int wantStatus,
                   std::chrono::milliseconds d) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, wrong{0};
  std::vector<std::jthread> ts;
  std::atomic<int> ready{0};
  for (int i = 0; i < conns; ++i)
    ts.emplace_back([&] {
      http::testing::RawTLS c(ctx, port);
      ++ready;
      if (!c.ok()) {
        ++wrong;
        return;
      }
      const std::string want = fmt::format("HTTP/1.1 {} ", wantStatus);
      while (!stop) {
        if (!c.Send(request)) {
          ++wrong;
          return;
        }
        std::string reply = c.ReadReply();
        if (!reply.starts_with(want)) {
          ++wrong;
          return;
        }
        ++done;
      }
    });
  while (ready < conns) std::this_thread::sleep_for(1ms);
  int64_t start = done;
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(d);
  int64_t n = done - start;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  ts.clear();
  if (wrong) std::fprintf(stderr, "  %lld connections saw a wrong reply\n", static_cast<long long>(wrong.load()));
  return static_cast<double>(n) / secs;
}

}  // namespace jorv::bench
