// The store's shares of the table optimizer's table-access lock.
//
// Store operations nest their shares (an operation called while its caller
// holds one, a worker started while an iterator holds one) and must be
// granted a share whenever no rebuild runs, also while a rebuild waits. The
// optimizer's own lock makes new readers wait behind a waiting rebuild, so
// the store does not take it per operation: one holder thread takes a single
// read share for all store shares while any is held, and gives it back once
// none has been held for kGateLinger. Operations that follow each other
// closely so find the share taken and do not wait for the holder to wake;
// past kGateMaxHold the holder gives it back at the next moment no store
// share is held, lingering no more, so that a rebuild is not kept waiting. A
// rebuild therefore runs only once no store share is held, and every share
// asked for while it runs waits for its end.
//
// Thread safety: all operations may be called from any thread; a share may
// be released by another thread than the one that took it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace jorv::db {
class TableOptimizer;
}

namespace jorv::mountagent::db {

class TableAccess {
 public:
  virtual ~TableAccess() = default;
  virtual void RLockTableAccess() = 0;
  virtual void RUnLockTableAccess() = 0;
};

inline constexpr std::chrono::milliseconds kGateLinger{20};
inline constexpr std::chrono::seconds kGateMaxHold{1};

class SharedTableGate final : public TableAccess {
 public:
  // opt must outlive the gate.
  explicit SharedTableGate(::jorv::db::TableOptimizer& opt);
  SharedTableGate(const SharedTableGate&) = delete;
  SharedTableGate& operator=(const SharedTableGate&) = delete;
  // Waits until no share is held, then stops the holder.
  ~SharedTableGate() override;

  void RLockTableAccess() override;
  void RUnLockTableAccess() override;

 private:
  void Hold(std::stop_token st);

  ::jorv::db::TableOptimizer& opt_;
  std::mutex mu_;
  std::condition_variable_any holderCv_;  // wakes the holder: first share, last release
  std::condition_variable grantCv_;       // wakes share takers once held_
  int64_t shares_ = 0;
  uint64_t taken_ = 0;  // shares taken so far: tells the holder whether its linger saw one
  bool held_ = false;   // the holder has the optimizer's read share
  bool holderWaitsForNone_ = false;  // the holder waits for the last release
  std::jthread holder_;
};

}  // namespace jorv::mountagent::db
