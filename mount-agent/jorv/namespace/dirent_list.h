// DirentList: a directory's entries in listing order, found by name and by
// inode without a walk of the list once the directory is large.
//
// The entries stay one vector (the listing, a resumed listing's binary
// search by offset and every reader that walks them see it as before); a
// list of kIndexFrom entries or more also keeps two hash indexes, from a
// name's hash and from an inode to the entry's offset, and finds the
// entry's place by its offset. That needs the offsets strictly rising
// along the list, which every writer keeps (a new entry gets a higher
// offset than any before it); a list that breaks it is walked as before.
// An erase still moves the entries after it: a constant per entry, not a
// compare of names.
//
// Thread safety: as for a plain value (the owner's children lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fuse/fuseutil/dirent.h"

namespace jorv::mountagent::jorv {

class DirentList {
 public:
  using Dirent = fuse::fuseutil::Dirent;
  using const_iterator = std::vector<Dirent>::const_iterator;
  // Below this a walk costs less than the indexes.
  static constexpr size_t kIndexFrom = 64;

  DirentList() = default;
  explicit DirentList(std::vector<Dirent> entries) { assign(std::move(entries)); }
  DirentList& operator=(std::vector<Dirent> entries) {
    assign(std::move(entries));
    return *this;
  }

  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  const Dirent& operator[](size_t i) const { return v_[i]; }
  const Dirent& front() const { return v_.front(); }
  const Dirent& back() const { return v_.back(); }
  const std::vector<Dirent>& entries() const { return v_; }
  operator const std::vector<Dirent>&() const { return v_; }  // NOLINT: read as the plain list

  // The first entry, in listing order, of that name or of that inode.
  const Dirent* findName(std::string_view name) const;
  const Dirent* findInode(uint64_t inode) const;
  std::optional<size_t> positionOfName(std::string_view name) const;
  std::optional<size_t> positionOfInode(uint64_t inode) const;

  void push_back(Dirent d);
  void eraseAt(size_t pos);
  // The entry at pos keeps its place and offset.
  void renameAt(size_t pos, std::string name);
  void setInodeAt(size_t pos, uint64_t inode);
  void clear() { assign({}); }

 private:
  void assign(std::vector<Dirent> entries);
  void build();
  void addKeys(const Dirent& d);
  void removeKeys(const Dirent& d);
  // The place of the entry of that offset (the offsets rise along v_).
  size_t placeOf(uint64_t offset) const;
  template <class Match>
  std::optional<size_t> firstOf(std::unordered_multimap<uint64_t, uint64_t>::const_iterator from,
                                std::unordered_multimap<uint64_t, uint64_t>::const_iterator to,
                                Match&& match) const;
  static uint64_t nameKey(std::string_view name);

  std::vector<Dirent> v_;
  bool rising_ = true;    // offsets strictly rise along v_
  bool indexed_ = false;  // the indexes hold every entry
  std::unordered_multimap<uint64_t, uint64_t> byName_;   // hash of the name -> offset
  std::unordered_multimap<uint64_t, uint64_t> byInode_;  // inode -> offset
};

}  // namespace jorv::mountagent::jorv
