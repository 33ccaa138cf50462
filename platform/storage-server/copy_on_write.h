// A value that the copies of its holder share until one of them changes it.
//
// The large state components (objects, chunks) keep their content in one:
// a transaction's commit works on a copy of the state, and with this the
// copy costs a pointer for each such component; only a component that one
// of the transaction's changes reaches is copied, when it first does.
//
// Thread safety: as for a plain value (the StateStore lock guards every
// holder). A shared value is never changed in place, so a copy stays as it
// was when the original changes.
#pragma once

#include <memory>
#include <utility>

namespace jorv::platform::storageserver {

template <class T>
class CopyOnWrite {
 public:
  CopyOnWrite() : p_(std::make_shared<T>()) {}
  // Copies share the value; so do moves, which copy (a holder is never
  // left empty).
  CopyOnWrite(const CopyOnWrite&) = default;
  CopyOnWrite& operator=(const CopyOnWrite&) = default;

  const T& get() const { return *p_; }
  // The value to change: made this holder's own first while others share it.
  T& mut() {
    if (p_.use_count() > 1) p_ = std::make_shared<T>(std::as_const(*p_));
    return *p_;
  }

 private:
  std::shared_ptr<T> p_;
};

}  // namespace jorv::platform::storageserver
