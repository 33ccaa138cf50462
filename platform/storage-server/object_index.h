// Sorted maps and sets that the copies of their holder share: the entries
// are kept in leaves of at most 2 * LeafLength, the leaves in branches of at
// most 2 * BranchLength, each level a CopyOnWrite. Copying one copies a
// pointer; a change copies the top list, one branch and one leaf, so its
// cost hardly grows with the number of entries. The object table and the
// object store's look-ups by name, parent, group and megablock are kept in
// these, and so are the file spaces, their names and active bytes and the
// chunk index: a commit works on a copy of the state, and a query names its
// range instead of walking every entry.
//
// Thread safety: as for a plain value.
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <utility>

#include "platform/storage-server/copy_on_write.h"

namespace jorv::platform::storageserver {

template <class K, class V, size_t LeafLength = 256, size_t BranchLength = 64>
class SharedSortedMap {
  using Leaf = std::map<K, V>;
  // Each leaf and each branch under a key no larger than its smallest and
  // larger than every key before it.
  using Branch = std::map<K, CopyOnWrite<Leaf>>;
  using Top = std::map<K, CopyOnWrite<Branch>>;

 public:
  class const_iterator {
   public:
    using value_type = typename Leaf::value_type;
    using reference = const value_type&;
    using pointer = const value_type*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return *l_; }
    pointer operator->() const { return &*l_; }
    const_iterator& operator++() {
      ++l_;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return t_ == o.t_ && (t_ == tEnd_ || l_ == o.l_); }

   private:
    friend class SharedSortedMap;
    // Moves past ends of leaves and branches to the next entry, or to the end.
    void settle() {
      while (t_ != tEnd_ && l_ == b_->second.get().end()) {
        if (++b_ == t_->second.get().end()) {
          if (++t_ == tEnd_) return;
          b_ = t_->second.get().begin();
        }
        l_ = b_->second.get().begin();
      }
    }
    typename Top::const_iterator t_, tEnd_;
    typename Branch::const_iterator b_;
    typename Leaf::const_iterator l_;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator begin() const { return lower_bound_all(); }
  const_iterator end() const {
    const_iterator it;
    it.t_ = it.tEnd_ = top_.get().end();
    return it;
  }
  // The first entry whose key is not below k.
  const_iterator lower_bound(const K& k) const {
    const Top& top = top_.get();
    const_iterator it;
    it.tEnd_ = top.end();
    if (top.empty()) {
      it.t_ = top.end();
      return it;
    }
    it.t_ = Floor(top, k);
    if (it.t_ == top.end()) return lower_bound_all();
    const Branch& b = it.t_->second.get();
    it.b_ = Floor(b, k);
    if (it.b_ == b.end()) it.b_ = b.begin();
    it.l_ = it.b_->second.get().lower_bound(k);
    it.settle();
    return it;
  }

  const V* Find(const K& k) const {
    const Top& top = top_.get();
    auto t = Floor(top, k);
    if (t == top.end()) return nullptr;
    const Branch& b = t->second.get();
    auto l = Floor(b, k);
    if (l == b.end()) return nullptr;
    auto e = l->second.get().find(k);
    return e == l->second.get().end() ? nullptr : &e->second;
  }
  // The value to change, its leaf made this map's own; null when missing.
  V* FindMut(const K& k) {
    if (!Find(k)) return nullptr;
    Top& top = top_.mut();
    Branch& b = Floor(top, k)->second.mut();
    return &Floor(b, k)->second.mut().find(k)->second;
  }

  // Stores v under k; true when k is new.
  bool Put(const K& k, V v) {
    Top& top = top_.mut();
    if (top.empty()) {
      top[k].mut()[k].mut().emplace(k, std::move(v));
      ++size_;
      return true;
    }
    auto t = FloorOrFirst(top, k);
    Branch& b = t->second.mut();
    auto l = FloorOrFirst(b, k);
    Leaf& leaf = l->second.mut();
    const bool added = leaf.insert_or_assign(k, std::move(v)).second;
    if (!added) return false;
    ++size_;
    if (leaf.size() > 2 * LeafLength) SplitInto(b, leaf, LeafLength);
    if (b.size() > 2 * BranchLength) SplitInto(top, b, BranchLength);
    return true;
  }

  // False when k was not there.
  bool Erase(const K& k) {
    if (!Find(k)) return false;
    Top& top = top_.mut();
    auto t = Floor(top, k);
    Branch& b = t->second.mut();
    auto l = Floor(b, k);
    Leaf& leaf = l->second.mut();
    leaf.erase(k);
    --size_;
    if (leaf.empty()) b.erase(l);
    if (b.empty()) top.erase(t);
    return true;
  }

 private:
  const_iterator lower_bound_all() const {
    const Top& top = top_.get();
    const_iterator it;
    it.t_ = top.begin();
    it.tEnd_ = top.end();
    if (it.t_ == top.end()) return it;
    it.b_ = it.t_->second.get().begin();
    it.l_ = it.b_->second.get().begin();
    it.settle();
    return it;
  }
  // The last entry whose key is not above k; end when k is below all.
  template <class M>
  static auto Floor(M& m, const K& k) -> decltype(m.begin()) {
    auto it = m.upper_bound(k);
    if (it == m.begin()) return m.end();
    return std::prev(it);
  }
  // The same, but a k below all goes to the first entry, which then takes
  // k as its key.
  template <class M>
  static auto FloorOrFirst(M& m, const K& k) -> typename M::iterator {
    auto it = Floor(m, k);
    if (it != m.end()) return it;
    auto node = m.extract(m.begin());
    node.key() = k;
    return m.insert(std::move(node)).position;
  }
  // Moves the upper entries of full (past the first `keep`) into a new
  // part of parent, under its first key.
  template <class Parent, class Part>
  static void SplitInto(Parent& parent, Part& full, size_t keep) {
    CopyOnWrite<Part> upper;
    Part& u = upper.mut();
    auto mid = std::next(full.begin(), static_cast<std::ptrdiff_t>(keep));
    u.insert(std::make_move_iterator(mid), std::make_move_iterator(full.end()));
    full.erase(mid, full.end());
    const K first = u.begin()->first;
    parent.emplace(first, std::move(upper));
  }

  CopyOnWrite<Top> top_;
  size_t size_ = 0;
};

// A sorted set of the same shape.
template <class K>
class SharedSortedSet {
  struct None {};

 public:
  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  bool Contains(const K& k) const { return m_.Find(k) != nullptr; }
  void Insert(const K& k) {
    if (!m_.Find(k)) m_.Put(k, None{});
  }
  void Erase(const K& k) { m_.Erase(k); }
  // Calls f(key) for each key from `from` on, in order, while f returns true.
  template <class F>
  void ForEachFrom(const K& from, F&& f) const {
    for (auto it = m_.lower_bound(from); it != m_.end(); ++it)
      if (!f(it->first)) return;
  }

 private:
  SharedSortedMap<K, None> m_;
};

}  // namespace jorv::platform::storageserver
