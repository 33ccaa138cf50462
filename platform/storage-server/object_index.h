// Sorted maps and sets that the copies of their holder share: the entries
// are kept in leaves of at most 2 * LeafLength, the leaves under a tree of
// nodes of at most 2 * BranchLength children each, as deep as the number of
// entries needs, every leaf and node a CopyOnWrite. Copying one copies a
// pointer; a change copies the leaf it lands in and the nodes above it, so
// its cost grows with the logarithm of the number of entries. The object
// table and the object store's look-ups by name, parent, group and
// megablock are kept in these, and so are the file spaces, their names and
// active bytes and the chunk index: a commit works on a copy of the state,
// and a query names its range instead of walking every entry.
//
// A pointer to a value, or an iterator, stays valid only until the next
// change to this map: a change copies a shared leaf it lands in, and an
// insert may split its leaf, moving half of the entries to a new one. Only
// erases in a map whose leaves are its own leave the other entries where
// they are.
//
// Thread safety: as for a plain value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/storage-server/copy_on_write.h"

namespace jorv::platform::storageserver {

template <class K, class V, size_t LeafLength = 64, size_t BranchLength = 32>
class SharedSortedMap {
  static_assert(LeafLength > 0 && BranchLength > 1);
  using Leaf = std::map<K, V>;
  // Each child under a key no larger than its smallest and larger than
  // every key before it. A bottom node's children are leaves.
  struct Node {
    bool bottom = true;
    std::vector<std::pair<K, CopyOnWrite<Leaf>>> leaves;
    std::vector<std::pair<K, CopyOnWrite<Node>>> nodes;
    size_t count() const { return bottom ? leaves.size() : nodes.size(); }
    const K& firstKey() const { return bottom ? leaves.front().first : nodes.front().first; }
  };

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
    bool operator==(const const_iterator& o) const { return end_ == o.end_ && (end_ || l_ == o.l_); }

   private:
    friend class SharedSortedMap;
    // Down from the child the last step names to the first entry under it.
    void descend() {
      for (;;) {
        const auto& [n, i] = path_.back();
        if (n->bottom) {
          const Leaf& leaf = n->leaves[i].second.get();
          l_ = leaf.begin();
          lEnd_ = leaf.end();
          return;
        }
        path_.emplace_back(&n->nodes[i].second.get(), 0);
      }
    }
    // Moves past ends of leaves to the next entry, or to the end.
    void settle() {
      while (l_ == lEnd_) {
        while (!path_.empty() && path_.back().second + 1 >= path_.back().first->count()) path_.pop_back();
        if (path_.empty()) {
          end_ = true;
          return;
        }
        ++path_.back().second;
        descend();
      }
    }
    std::vector<std::pair<const Node*, size_t>> path_;  // from the root: the child taken at each node
    typename Leaf::const_iterator l_, lEnd_;
    bool end_ = true;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator begin() const {
    const_iterator it;
    if (root_.get().count() == 0) return it;
    it.end_ = false;
    it.path_.emplace_back(&root_.get(), 0);
    it.descend();
    it.settle();
    return it;
  }
  const_iterator end() const { return {}; }
  // The first entry whose key is not below k.
  const_iterator lower_bound(const K& k) const {
    const_iterator it;
    const Node* n = &root_.get();
    if (n->count() == 0) return it;
    it.end_ = false;
    for (;;) {
      const size_t i = FloorIndex(*n, k).value_or(0);  // below all: from the first
      it.path_.emplace_back(n, i);
      if (n->bottom) {
        const Leaf& leaf = n->leaves[i].second.get();
        it.l_ = leaf.lower_bound(k);
        it.lEnd_ = leaf.end();
        break;
      }
      n = &n->nodes[i].second.get();
    }
    it.settle();
    return it;
  }

  const V* Find(const K& k) const {
    const Node* n = &root_.get();
    for (;;) {
      const auto i = FloorIndex(*n, k);
      if (!i) return nullptr;
      if (n->bottom) {
        const Leaf& leaf = n->leaves[*i].second.get();
        auto e = leaf.find(k);
        return e == leaf.end() ? nullptr : &e->second;
      }
      n = &n->nodes[*i].second.get();
    }
  }
  // The value to change, its leaf made this map's own; null (nothing
  // copied) when missing.
  V* FindMut(const K& k) { return Find(k) ? &MutAt(k) : nullptr; }
  // The same for a key known to be there, in one walk.
  V& MutAt(const K& k) {
    Node* n = &root_.mut();
    for (;;) {
      const size_t i = *FloorIndex(*n, k);
      if (n->bottom) return n->leaves[i].second.mut().find(k)->second;
      n = &n->nodes[i].second.mut();
    }
  }

  // Stores v under k; true when k is new.
  bool Put(const K& k, V v) {
    Node& root = root_.mut();
    if (root.count() == 0) {
      CopyOnWrite<Leaf> leaf;
      leaf.mut().emplace(k, std::move(v));
      root.leaves.emplace_back(k, std::move(leaf));
      ++size_;
      return true;
    }
    const bool added = PutIn(root, k, std::move(v));
    if (added) ++size_;
    if (root.count() > 2 * BranchLength) {
      // The root splits: the tree grows one level.
      CopyOnWrite<Node> lower;
      lower.mut() = std::move(root);
      CopyOnWrite<Node> upper = SplitNode(lower.mut());
      Node top;
      top.bottom = false;
      const K lowKey = lower.get().firstKey(), highKey = upper.get().firstKey();
      top.nodes.emplace_back(lowKey, std::move(lower));
      top.nodes.emplace_back(highKey, std::move(upper));
      root_.mut() = std::move(top);
    }
    return added;
  }

  // False when k was not there.
  bool Erase(const K& k) {
    if (!Find(k)) return false;
    EraseIn(root_.mut(), k);
    --size_;
    // A root of one node gives way to it: the tree shrinks one level.
    while (!root_.get().bottom && root_.get().nodes.size() == 1) {
      CopyOnWrite<Node> only = root_.get().nodes.front().second;
      root_ = std::move(only);
    }
    return true;
  }

 private:
  // The child whose range holds k; none when k is below all.
  template <class Children>
  static std::optional<size_t> FloorIn(const Children& c, const K& k) {
    auto it = std::upper_bound(c.begin(), c.end(), k, [](const K& x, const auto& e) { return x < e.first; });
    if (it == c.begin()) return std::nullopt;
    return static_cast<size_t>(std::prev(it) - c.begin());
  }
  static std::optional<size_t> FloorIndex(const Node& n, const K& k) {
    return n.bottom ? FloorIn(n.leaves, k) : FloorIn(n.nodes, k);
  }
  // The same, but a k below all goes to the first child, which then takes
  // k as its key.
  static size_t FloorOrFirst(Node& n, const K& k) {
    if (auto i = FloorIndex(n, k)) return *i;
    if (n.bottom) n.leaves.front().first = k;
    else n.nodes.front().first = k;
    return 0;
  }
  // Moves what `from` holds past its first `keep` to `to`.
  template <class Children>
  static void MoveUpper(Children& from, Children& to, size_t keep) {
    auto mid = std::next(from.begin(), static_cast<std::ptrdiff_t>(keep));
    to.insert(to.end(), std::make_move_iterator(mid), std::make_move_iterator(from.end()));
    from.erase(mid, from.end());
  }
  static CopyOnWrite<Node> SplitNode(Node& n) {
    CopyOnWrite<Node> upper;
    Node& u = upper.mut();
    u.bottom = n.bottom;
    if (n.bottom) MoveUpper(n.leaves, u.leaves, BranchLength);
    else MoveUpper(n.nodes, u.nodes, BranchLength);
    return upper;
  }
  static bool PutIn(Node& n, const K& k, V v) {
    const size_t i = FloorOrFirst(n, k);
    if (n.bottom) {
      Leaf& leaf = n.leaves[i].second.mut();
      const bool added = leaf.insert_or_assign(k, std::move(v)).second;
      if (leaf.size() > 2 * LeafLength) {
        CopyOnWrite<Leaf> upper;
        auto mid = std::next(leaf.begin(), static_cast<std::ptrdiff_t>(LeafLength));
        upper.mut().insert(std::make_move_iterator(mid), std::make_move_iterator(leaf.end()));
        leaf.erase(mid, leaf.end());
        const K first = upper.get().begin()->first;
        n.leaves.emplace(n.leaves.begin() + static_cast<std::ptrdiff_t>(i) + 1, first, std::move(upper));
      }
      return added;
    }
    Node& child = n.nodes[i].second.mut();
    const bool added = PutIn(child, k, std::move(v));
    if (child.count() > 2 * BranchLength) {
      CopyOnWrite<Node> upper = SplitNode(child);
      const K first = upper.get().firstKey();
      n.nodes.emplace(n.nodes.begin() + static_cast<std::ptrdiff_t>(i) + 1, first, std::move(upper));
    }
    return added;
  }
  // k is there: erases it, and a leaf or node left empty.
  static void EraseIn(Node& n, const K& k) {
    const size_t i = *FloorIndex(n, k);
    if (n.bottom) {
      Leaf& leaf = n.leaves[i].second.mut();
      leaf.erase(k);
      if (leaf.empty()) n.leaves.erase(n.leaves.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    Node& child = n.nodes[i].second.mut();
    EraseIn(child, k);
    if (child.count() == 0) n.nodes.erase(n.nodes.begin() + static_cast<std::ptrdiff_t>(i));
  }

  CopyOnWrite<Node> root_;
  size_t size_ = 0;
};

// A sorted set of the same shape.
template <class K, size_t LeafLength = 64, size_t BranchLength = 32>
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
  SharedSortedMap<K, None, LeafLength, BranchLength> m_;
};

}  // namespace jorv::platform::storageserver
