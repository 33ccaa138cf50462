#include "mount-agent/db/table_access.h"

#include "common/db/optimizer.h"

namespace jorv::mountagent::db {

SharedTableGate::SharedTableGate(::jorv::db::TableOptimizer& opt) : opt_(opt) {
  holder_ = std::jthread([this](std::stop_token st) { Hold(st); });
}

SharedTableGate::~SharedTableGate() {
  holder_.request_stop();
  cv_.notify_all();
  holder_.join();
}

void SharedTableGate::RLockTableAccess() {
  std::unique_lock<std::mutex> l(mu_);
  ++shares_;
  cv_.notify_all();
  cv_.wait(l, [&] { return held_; });
}

void SharedTableGate::RUnLockTableAccess() {
  std::lock_guard<std::mutex> l(mu_);
  if (shares_ > 0 && --shares_ == 0) cv_.notify_all();
}

void SharedTableGate::Hold(std::stop_token st) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, st, [&] { return shares_ > 0; });
    if (st.stop_requested() && shares_ == 0) return;
    l.unlock();
    opt_.RLockTableAccess();  // waits while a rebuild runs
    l.lock();
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return shares_ == 0; });
    held_ = false;
    l.unlock();
    opt_.RUnLockTableAccess();
    l.lock();
  }
}

}  // namespace jorv::mountagent::db
