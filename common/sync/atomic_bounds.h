// A bound that several threads move at once, only ever one way: each call
// leaves the atomic at least (RaiseTo) or at most (LowerTo) the value given.
#pragma once

#include <atomic>

namespace jorv::sync {

template <class T>
void RaiseTo(std::atomic<T>& v, T to) {
  T cur = v.load();
  while (cur < to && !v.compare_exchange_weak(cur, to)) {
  }
}

template <class T>
void LowerTo(std::atomic<T>& v, T to) {
  T cur = v.load();
  while (to < cur && !v.compare_exchange_weak(cur, to)) {
  }
}

}  // namespace jorv::sync
