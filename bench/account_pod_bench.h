// For benches of an account pod through the route fixture (a gtest
// program): the account, its pod's starts timed. Include it first, as the
// fixture asks.
#pragma once

#include "control-agent/api/testing_account_routes.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace jorv::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class AccountPodBench : public ::jorv::controlagent::api::testing::AccountRoutesTest {
 protected:
  // The fixture with the account `name`.
  void SetUpAccount(const std::string& name) {
    AccountRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    acct_ = Account(name);
  }
  // Starts the account's pod (the running one stopped first); the seconds
  // its start took, or -1.
  double Start() {
    const auto t = Clock::now();
    if (!StartPod()) return -1;
    return Seconds(Clock::now() - t);
  }
};

}  // namespace jorv::bench
