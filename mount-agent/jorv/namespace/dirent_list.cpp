/*
 * Keeps a directory's entry vector and its two hash indexes in step. The indexes map to offsets,
 * not positions, so an erase leaves the other entries' keys valid; a lookup turns an offset into a
 * position by binary search. Each change to an indexed entry takes its old keys out first and puts
 * the new ones in afterwards. Lists that are short or whose offsets do not rise are walked
 * instead, with the same answer.
 */
#include "mount-agent/jorv/namespace/dirent_list.h"

#include <algorithm>
#include <functional>

namespace jorv::mountagent::jorv {

uint64_t DirentList::nameKey(std::string_view name) { return std::hash<std::string_view>{}(name); }

void DirentList::assign(std::vector<Dirent> entries) {
  v_ = std::move(entries);
  // Looks for a neighbouring pair that does not rise: 3, 5, 9 passes and 3, 5, 5 does not. An
  // empty list passes.
  rising_ = std::adjacent_find(v_.begin(), v_.end(), [](const Dirent& a, const Dirent& b) {
              return a.Offset >= b.Offset;
            }) == v_.end();
  indexed_ = false;
  byName_.clear();
  byInode_.clear();
  if (rising_ && v_.size() >= kIndexFrom) build();
}

// Adds without clearing, so both indexes must be empty when it is called.
void DirentList::build() {
  byName_.reserve(v_.size());
  byInode_.reserve(v_.size());
  for (const Dirent& d : v_) addKeys(d);
  indexed_ = true;
}

void DirentList::addKeys(const Dirent& d) {
  byName_.emplace(nameKey(d.Name), d.Offset);
  byInode_.emplace(d.Inode, d.Offset);
}

void DirentList::removeKeys(const Dirent& d) {
  auto drop = [&](std::unordered_multimap<uint64_t, uint64_t>& m, uint64_t key) {
    // Several entries can share a key, so the offset picks the one to drop. The entry must still
    // have its old name and inode here.
    auto [from, to] = m.equal_range(key);
    for (auto it = from; it != to; ++it)
      if (it->second == d.Offset) {
        m.erase(it);
        return;
      }
  };
  drop(byName_, nameKey(d.Name));
  drop(byInode_, d.Inode);
}

// The first place whose offset is not lower, or the size if there is none: with 3, 5, 9, offset 5
// gives 1, 6 gives 2 and 10 gives 3. Callers must compare the offset found.
size_t DirentList::placeOf(uint64_t offset) const {
  return static_cast<size_t>(
      std::lower_bound(v_.begin(), v_.end(), offset, [](const Dirent& d, uint64_t o) { return d.Offset < o; }) -
      v_.begin());
}

template <class Match>
std::optional<size_t> DirentList::firstOf(std::unordered_multimap<uint64_t, uint64_t>::const_iterator from,
                                          std::unordered_multimap<uint64_t, uint64_t>::const_iterator to,
                                          Match&& match) const {
  std::optional<uint64_t> first;  // the lowest offset is the first in listing order
  for (auto it = from; it != to; ++it) {
    const size_t at = placeOf(it->second);
    // Different names can share a hash, so the entry itself is compared. Of matches at offsets 70
    // and 12, 12 wins, as the index has no listing order.
    if (at < v_.size() && v_[at].Offset == it->second && match(v_[at]) && (!first || it->second < *first)) first = it->second;
  }
  if (!first) return std::nullopt;
  return placeOf(*first);
}

std::optional<size_t> DirentList::positionOfName(std::string_view name) const {
  auto match = [&](const Dirent& d) { return d.Name == name; };
  if (indexed_) {
    auto [from, to] = byName_.equal_range(nameKey(name));
    return firstOf(from, to, match);
  }
  auto it = std::find_if(v_.begin(), v_.end(), match);
  if (it == v_.end()) return std::nullopt;
  return static_cast<size_t>(it - v_.begin());
}

std::optional<size_t> DirentList::positionOfInode(uint64_t inode) const {
  auto match = [&](const Dirent& d) { return d.Inode == inode; };
  if (indexed_) {
    auto [from, to] = byInode_.equal_range(inode);
    return firstOf(from, to, match);
  }
  auto it = std::find_if(v_.begin(), v_.end(), match);
  if (it == v_.end()) return std::nullopt;
  return static_cast<size_t>(it - v_.begin());
}

// The pointer leads into the vector, so a later change to the list can invalidate it.
const fuse::fuseutil::Dirent* DirentList::findName(std::string_view name) const {
  std::optional<size_t> at = positionOfName(name);
  return at ? &v_[*at] : nullptr;
}

const fuse::fuseutil::Dirent* DirentList::findInode(uint64_t inode) const {
  std::optional<size_t> at = positionOfInode(inode);
  return at ? &v_[*at] : nullptr;
}

void DirentList::push_back(Dirent d) {
  // After a last offset of 9, a 9 or a 7 ends indexing until the list is assigned anew; erasing
  // the entry does not bring it back.
  if (!v_.empty() && d.Offset <= v_.back().Offset && rising_) {
    rising_ = false;
    indexed_ = false;
    byName_.clear();
    byInode_.clear();
  }
  // The keys are taken before the move below empties d's name.
  if (indexed_) addKeys(d);
  v_.push_back(std::move(d));
  if (!indexed_ && rising_ && v_.size() >= kIndexFrom) build();
}

void DirentList::eraseAt(size_t pos) {
  // The index is kept even if the list shrinks below kIndexFrom.
  if (indexed_) removeKeys(v_[pos]);
  v_.erase(v_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void DirentList::renameAt(size_t pos, std::string name) {
  // Must come before the new name is set, since the old key is computed from the old name.
  if (indexed_) removeKeys(v_[pos]);
  v_[pos].Name = std::move(name);
  if (indexed_) addKeys(v_[pos]);
}

void DirentList::setInodeAt(size_t pos, uint64_t inode) {
  if (indexed_) removeKeys(v_[pos]);
  v_[pos].Inode = inode;
  if (indexed_) addKeys(v_[pos]);
}

}  // namespace jorv::mountagent::jorv
