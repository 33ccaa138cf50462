// Freelist: a stack of free buffers, kept so that large buffers are made
// once and reused.
//
// Thread safety: none; the owner guards it (the connection's mutex).
#pragma once

#include <memory>
#include <vector>

namespace jorv::fuse::internal::freelist {

template <class T>
class Freelist {
 public:
  Freelist() = default;
  Freelist(const Freelist&) = delete;
  Freelist& operator=(const Freelist&) = delete;

  // The most recently put buffer, or nullptr when the list is empty.
  std::unique_ptr<T> Get() {
    if (list_.empty()) return nullptr;
    std::unique_ptr<T> p = std::move(list_.back());
    list_.pop_back();
    return p;
  }
  // Keeps p; the list grows without limit.
  void Put(std::unique_ptr<T> p) { list_.push_back(std::move(p)); }
  size_t size() const { return list_.size(); }

 private:
  std::vector<std::unique_ptr<T>> list_;
};

}  // namespace jorv::fuse::internal::freelist
