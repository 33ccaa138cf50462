/*
 * Funnels the store's shares into one optimizer read share, taken and given back by a single
 * thread. RLockTableAccess counts itself in shares_ and sleeps until Hold sets held_;
 * RUnLockTableAccess counts down and wakes Hold at zero. All state is guarded by mu_.
 */
#include "mount-agent/db/table_access.h"

#include "common/db/optimizer.h"

namespace jorv::mountagent::db {

SharedTableGate::SharedTableGate(::jorv::db::TableOptimizer& opt) : opt_(opt) {
  holder_ = std::jthread([this](std::stop_token st) { Hold(st); });
}

SharedTableGate::~SharedTableGate() {
  holder_.request_stop();
  holderCv_.notify_all();
  holder_.join();
}

void SharedTableGate::RLockTableAccess() {
  std::unique_lock<std::mutex> l(mu_);
  ++taken_;
  if (shares_++ == 0 && !held_) holderCv_.notify_all();
  grantCv_.wait(l, [&] { return held_; });
}

void SharedTableGate::RUnLockTableAccess() {
  std::lock_guard<std::mutex> l(mu_);
  if (shares_ > 0 && --shares_ == 0 && holderWaitsForNone_) holderCv_.notify_all();
}

void SharedTableGate::Hold(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    holderCv_.wait(l, st, [&] { return shares_ > 0; });
    if (st.stop_requested() && shares_ == 0) return;
    // Waiting out a rebuild with mu_ held would block takers and releasers alike.
    l.unlock();
    opt_.RLockTableAccess();  // waits while a rebuild runs
    l.lock();
    held_ = true;
    grantCv_.notify_all();
    const auto giveBackBy = Clock::now() + kGateMaxHold;
    for (;;) {
      if (shares_ > 0) {
        holderWaitsForNone_ = true;
        holderCv_.wait(l, [&] { return shares_ == 0; });
        holderWaitsForNone_ = false;
      }
      if (st.stop_requested() || Clock::now() >= giveBackBy) break;
      // Lingers while shares keep coming, waking once a linger rather than
      // at every release; gives the share back once a whole linger has
      // passed without one.
      const uint64_t seen = taken_;
      holderCv_.wait_for(l, st, kGateLinger, [&] { return st.stop_requested(); });
      // A share taken and released within the linger leaves shares_ at 0 but moves taken_, so the
      // holder lingers again.
      if (shares_ == 0 && taken_ == seen) break;
    }
    held_ = false;
    l.unlock();
    opt_.RUnLockTableAccess();
    l.lock();
  }
}

}  // namespace jorv::mountagent::db
