// Test helpers of the page stack: a file system with pools of chosen sizes
// whose flush requests are recorded, and waits for conditions.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mount-agent/jorv/filesystem.h"

namespace jorv::mountagent::jorv::testing {

inline constexpr int kDataPage = 4096;

struct PageSizes {
  int64_t poolSize;
  int base;
  int clone = kDataPage;
  int data = kDataPage;
};

class PagesTest : public ::testing::Test {
 protected:
  PagesTest() {
    fs_.pages.flushAllFileHandles = [this](int64_t openRangesAllow) {
      std::lock_guard<std::mutex> g(mu_);
      flushes_.push_back(openRangesAllow);
    };
  }

  // A pool of fs_ (superblocks of 128 MiB of data pages).
  std::unique_ptr<ioPagePool> Pool(PageSizes s, bool monitor = false) {
    auto p = newPagePool(&fs_.pages, s.poolSize, 134217728 / s.data, s.data, s.base, s.clone, monitor);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  std::vector<int64_t> Flushes() {
    std::lock_guard<std::mutex> g(mu_);
    return flushes_;
  }
  void ClearFlushes() {
    std::lock_guard<std::mutex> g(mu_);
    flushes_.clear();
  }

  // Waits until cond holds; false after a generous bound.
  static bool Eventually(const std::function<bool()>& cond,
                         std::chrono::seconds bound = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::mutex mu_;
  std::vector<int64_t> flushes_;
  Filesystem fs_;  // last: its pools call the recorder while they run
};

}  // namespace jorv::mountagent::jorv::testing
