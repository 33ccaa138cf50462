// The stand-in's object store: the file spaces of each node and the objects
// in them (named objects, megablocks, their object-info blobs, groups,
// megablock maps and the chunk lists of their data streams), the nodes'
// inode high-water marks, and the policy it hands out with the statistics of
// its storage pools.
//
// A copy of the store (a transaction's staging copy) shares its file spaces
// and objects until one of them changes them.
//
// Not thread-safe by itself: reached only through StateStore, whose lock
// guards it. Verbs of update transactions change it only through staged
// changes (transaction.h), applied on commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "platform/storage-server/copy_on_write.h"
#include "platform/storage-server/state_component.h"

namespace jorv::platform::storageserver {

struct StoredFilespace {
  uint32_t id = 0;
  std::string node;
  std::string name;  // with the leading "/"
  std::string type;  // "API:Jorv" for the agents' volumes
  std::string info;  // the description
  uint8_t dirDelimiter = '/';
  uint16_t paType = 0;
};

// One chunk of an object's data stream: its SHA-1 and size.
struct StoredChunk {
  std::string sha1;  // 20 bytes
  uint64_t size = 0;
};

// One entry of a recon order a test gave a megablock explicitly.
struct StoredReconEntry {
  uint64_t offset = 0;
  uint32_t size = 0;  // chunk type 1 counts its 128-byte image header
  uint64_t chunkId = 0;
  uint8_t chunkType = 0;
  uint8_t digestType = 4;
  std::string sha1;  // 20 bytes
};

inline constexpr uint8_t kStateActive = 1, kStateInactive = 2;

struct StoredObject {
  uint64_t id = 0;
  std::string node;
  uint32_t fsId = 0;
  bool megablock = false;  // made by VB_PaMbIns
  int32_t mbSeq = 0;
  std::string hl, ll;
  uint8_t objType = 0;
  std::string owner;
  std::string mgmtClass;
  uint32_t mgmtClassId = 0;
  uint32_t copyGroupId = 0;
  std::string objInfo;  // the object-info blob as stored
  uint64_t size = 0;
  uint8_t state = kStateActive;
  int64_t snapId = 0;
  uint64_t parentObjId = 0;
  uint64_t parentInodeId = 0;
  uint8_t groupType = 0;  // 0: in no group
  uint64_t groupId = 0;   // the leader's id
  bool groupLeader = false;
  int64_t insDate = 0;  // seconds since the epoch, UTC
  std::map<int32_t, uint64_t> megablocks;  // sequence -> megablock object id
  int32_t maxMbSeq = -1;  // the highest data megablock the object information names
  // A reference count set through the control interface; unset: counted.
  std::optional<int32_t> refCount;
  std::vector<StoredChunk> chunks;         // the last data stream sent for it
  // A megablock's recon order as set through the control interface; empty:
  // derived from chunks.
  std::vector<StoredReconEntry> reconOrder;
};

// The objects by id, kept in runs of consecutive ids that copies of the
// table share until a change reaches them: a copy costs a pointer a run and
// a change copies only its own run, so that a commit, which works on a copy
// of the state, does not copy every object. Iterates in id order.
class ObjectTable {
  using Run = std::map<uint64_t, StoredObject>;
  using Runs = std::map<uint64_t, CopyOnWrite<Run>>;  // id / kRunLength -> run, never empty

 public:
  static constexpr uint64_t kRunLength = 256;

  class const_iterator {
   public:
    using value_type = Run::value_type;
    using reference = const value_type&;
    using pointer = const value_type*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return *in_; }
    pointer operator->() const { return &*in_; }
    const_iterator& operator++() {
      if (++in_ == out_->second.get().end() && ++out_ != end_) in_ = out_->second.get().begin();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return out_ == o.out_ && (out_ == end_ || in_ == o.in_); }

   private:
    friend class ObjectTable;
    const_iterator(Runs::const_iterator out, Runs::const_iterator end) : out_(out), end_(end) {
      if (out_ != end_) in_ = out_->second.get().begin();
    }
    Runs::const_iterator out_, end_;
    Run::const_iterator in_;
  };

  const_iterator begin() const { return {runs_.begin(), runs_.end()}; }
  const_iterator end() const { return {runs_.end(), runs_.end()}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const StoredObject* Find(uint64_t id) const;
  // The object to change (its run made this table's own); null when missing.
  StoredObject* FindMut(uint64_t id);
  void Put(StoredObject o);  // under o.id
  void Erase(uint64_t id);
  // Erases the objects for which pred holds.
  template <class P>
  void EraseIf(P pred) {
    std::vector<uint64_t> ids;
    for (const auto& [id, o] : *this)
      if (pred(o)) ids.push_back(id);
    for (uint64_t id : ids) Erase(id);
  }

 private:
  Runs runs_;
  size_t size_ = 0;
};

class ObjectStore final : public StateComponent {
 public:
  std::string Name() const override { return "objects"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;

  const StoredFilespace* FindFilespace(const std::string& node, std::string_view name) const;
  StoredFilespace* FindFilespace(uint32_t id);
  const StoredFilespace* FindFilespace(uint32_t id) const;
  // File spaces of the node whose names match pattern, in id order.
  std::vector<const StoredFilespace*> MatchFilespaces(const std::string& node, std::string_view pattern) const;
  uint32_t AddFilespace(StoredFilespace fs);  // gives the new id
  void RemoveFilespace(uint32_t id);          // and its objects

  StoredObject* FindObject(uint64_t id);
  const StoredObject* FindObject(uint64_t id) const;
  // Active objects of the file space with these exact names.
  std::vector<StoredObject*> ActiveByName(uint32_t fsId, std::string_view hl, std::string_view ll);
  // Objects of the file space whose names match the patterns and whose
  // state is `state` (255: any), in id order.
  std::vector<const StoredObject*> MatchObjects(uint32_t fsId, std::string_view hl, std::string_view llPattern,
                                                uint8_t state) const;
  // Stores the object under its id; an active object of the same name is
  // made inactive (the new one is its newer version).
  void PutObject(StoredObject o);
  void RemoveObject(uint64_t id);
  // Ids are handed out when a verb stages an insert, before any commit.
  uint64_t NextObjectID() { return d_.mut().nextObjectId++; }

  const std::map<uint32_t, StoredFilespace>& filespaces() const { return d_.get().filespaces; }
  const ObjectTable& objects() const { return d_.get().objects; }

  std::map<std::string, uint64_t> inodeHwm;  // node -> high-water mark

 private:
  struct Data {
    std::map<uint32_t, StoredFilespace> filespaces;
    ObjectTable objects;
    uint32_t nextFsId = 1;
    uint64_t nextObjectId = 1000;
  };
  CopyOnWrite<Data> d_;
};

// Whether name matches pattern, where the byte 0x18 matches any sequence.
bool WildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace jorv::platform::storageserver
