// KeyValue: one item of a cache or database iteration, and IterExit, the
// signal by which its consumer ends the iteration early.
//
// All items of one iteration share one IterExit; a consumer that stops
// reading calls CloseIter once, and the producer stops at its next item.
//
// Thread safety: IterExit may be closed and tested from any thread.
#pragma once

#include <memory>
#include <utility>

#include "common/sync/context.h"

namespace jorv::hashmap {

class IterExit {
 public:
  // Closed by Close, or when `parent` ends.
  explicit IterExit(const Context& parent = Context::Background()) {
    auto [ctx, cancel] = Context::WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  IterExit(const IterExit&) = delete;
  IterExit& operator=(const IterExit&) = delete;

  // Idempotent.
  void Close() { cancel_(); }
  bool Closed() const { return ctx_.Done(); }
  // Done once closed: a producer waits on its output with this context.
  const Context& context() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  sync::CancelFunc cancel_;
};

// A fresh exit signal for one iteration.
inline std::shared_ptr<IterExit> NewIterExit() { return std::make_shared<IterExit>(); }

template <class K, class V>
struct KeyValue {
  K Key{};
  V Value{};
  std::shared_ptr<IterExit> ExitIter;  // may be null

  // Ends the iteration this item belongs to; nothing when it has no signal.
  void CloseIter() const {
    if (ExitIter) ExitIter->Close();
  }
};

}  // namespace jorv::hashmap
