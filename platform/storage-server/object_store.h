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
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "platform/storage-server/copy_on_write.h"
#include "platform/storage-server/object_index.h"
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

// The objects by id, in leaves that copies of the table share until a
// change reaches them (object_index.h): a commit, which works on a copy of
// the state, copies a few short lists, not every object. Iterates in id
// order.
class ObjectTable {
 public:
  // The fewest objects a leaf holds once it has been split: the run a
  // change copies.
  static constexpr uint64_t kRunLength = 16;

 private:
  using Map = SharedSortedMap<uint64_t, StoredObject, kRunLength, 32>;

 public:
  using const_iterator = Map::const_iterator;

  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }
  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }

  const StoredObject* Find(uint64_t id) const { return m_.Find(id); }
  // The object to change (its leaf made this table's own); null when missing.
  StoredObject* FindMut(uint64_t id) { return m_.FindMut(id); }
  void Put(StoredObject o) {
    const uint64_t id = o.id;
    m_.Put(id, std::move(o));
  }
  void Erase(uint64_t id) { m_.Erase(id); }
  // Erases the objects for which pred holds.
  template <class P>
  void EraseIf(P pred) {
    std::vector<uint64_t> ids;
    for (const auto& [id, o] : *this)
      if (pred(o)) ids.push_back(id);
    for (uint64_t id : ids) Erase(id);
  }

 private:
  Map m_;
};

// Queries that name a file space's names, a parent, a group or a megablock
// read indexes kept beside the objects, so that their cost follows what they
// find, not the size of the store. A pointer handed out by the changing
// FindObject or ActiveByName may change any field; a change of the indexed
// ones (names, parent, group, megablocks, and state and size for the file
// space's active bytes) is taken into the indexes at the next PutObject,
// RemoveObject or Reindex, and queries see it at once. File spaces are
// found by node and name through an index of their own; they change only
// through PutFilespace and ChangeFilespace, which keep it in step.
class ObjectStore final : public StateComponent {
 public:
  std::string Name() const override { return "objects"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;
  // Each write logs the objects it changed, never the whole store.
  bool Journaled() const override { return true; }
  void KeepChanges(bool on) override;
  std::optional<std::string> TakeChanges() override;
  Error ApplyChanges(const std::string& line) override;

  const StoredFilespace* FindFilespace(const std::string& node, std::string_view name) const;
  const StoredFilespace* FindFilespace(uint32_t id) const;
  // Runs f on the file space of this id (its id kept) and stores the result;
  // false when there is none.
  template <class F>
  bool ChangeFilespace(uint32_t id, F&& f) {
    const StoredFilespace* fs = FindFilespace(id);
    if (!fs) return false;
    StoredFilespace next = *fs;
    f(next);
    next.id = id;
    PutFilespace(std::move(next));
    return true;
  }
  // File spaces of the node whose names match pattern, in id order.
  std::vector<const StoredFilespace*> MatchFilespaces(const std::string& node, std::string_view pattern) const;
  uint32_t AddFilespace(StoredFilespace fs);  // gives the new id
  void SetNextFilespaceID(uint32_t id) { d_.mut().nextFsId = id; }
  // Adds or replaces the file space under its own id: a replica keeps the
  // id its source gave it.
  void PutFilespace(StoredFilespace fs);
  // The ids of the file space's objects and megablocks, in id order.
  std::vector<uint64_t> ObjectIDsOf(uint32_t fsId) const;
  void RemoveFilespace(uint32_t id);          // and its objects

  StoredObject* FindObject(uint64_t id);
  const StoredObject* FindObject(uint64_t id) const;
  // Active objects of the file space with these exact names.
  std::vector<StoredObject*> ActiveByName(uint32_t fsId, std::string_view hl, std::string_view ll);
  // Objects of the file space whose names match the patterns and whose
  // state is `state` (255: any), in id order.
  std::vector<const StoredObject*> MatchObjects(uint32_t fsId, std::string_view hl, std::string_view llPattern,
                                                uint8_t state) const;
  // The file space's objects (no megablocks) whose names match both
  // patterns, in id order.
  std::vector<const StoredObject*> ByNames(uint32_t fsId, std::string_view hlPattern,
                                           std::string_view llPattern) const;
  // The file space's objects (no megablocks) under this parent, in id order.
  std::vector<const StoredObject*> ByParent(uint32_t fsId, uint64_t parentObjId) const;
  // The object of this id and the members of its group, in id order.
  std::vector<const StoredObject*> ByGroup(uint64_t groupId) const;
  // How many megablock entries of objects name this megablock.
  int32_t MegablockReferences(uint64_t mbId) const;
  // The sizes of the file space's active objects (no megablocks), summed.
  uint64_t ActiveBytes(uint32_t fsId) const;
  // Stores the object under its id; an active object of the same name is
  // made inactive (the new one is its newer version).
  void PutObject(StoredObject o);
  // Stores the object under its id and leaves every other object as it is:
  // a replica copies the states its source gave them.
  void PutObjectAsIs(StoredObject o);
  void RemoveObject(uint64_t id);
  // Takes the changes made through handed-out pointers into the indexes.
  void Reindex();
  // Ids are handed out when a verb stages an insert, before any commit.
  // Replicated objects keep their ids, which may lie ahead of ours.
  uint64_t NextObjectID() {
    Data& d = d_.mut();
    while (d.objects.Find(d.nextObjectId)) ++d.nextObjectId;
    return d.nextObjectId++;
  }
  uint64_t nextObjectID() const { return d_.get().nextObjectId; }
  void SetNextObjectID(uint64_t id) { d_.mut().nextObjectId = id; }

  using FilespaceTable = SharedSortedMap<uint32_t, StoredFilespace, 32, 32>;
  const FilespaceTable& filespaces() const { return d_.get().filespaces; }
  const ObjectTable& objects() const { return d_.get().objects; }

  std::map<std::string, uint64_t> inodeHwm;  // node -> high-water mark

 private:
  // What an object is indexed under.
  struct Keys {
    uint32_t fsId = 0;
    bool megablock = false;
    std::string hl, ll;
    uint64_t parentObjId = 0;
    uint64_t groupId = 0;
    std::vector<std::pair<int32_t, uint64_t>> megablocks;
    uint64_t activeBytes = 0;  // the size of an active object, else 0
  };
  using NameKey = std::tuple<uint32_t, bool, std::string, std::string, uint64_t>;  // fs, megablock, hl, ll, id
  using ParentKey = std::tuple<uint32_t, uint64_t, uint64_t>;                     // fs, parent, id
  using GroupKey = std::pair<uint64_t, uint64_t>;                                 // group, id
  using RefKey = std::tuple<uint64_t, uint64_t, int32_t>;                         // megablock, owner, sequence
  struct Indexes {
    SharedSortedSet<NameKey> names;
    SharedSortedSet<ParentKey> parents;  // objects, not megablocks
    SharedSortedSet<GroupKey> groups;    // members of a group
    SharedSortedSet<RefKey> refs;
    SharedSortedMap<uint32_t, uint64_t> activeBytes;  // file space -> sum
  };
  using FilespaceNameKey = std::tuple<std::string, std::string, uint32_t>;  // node, name, id
  struct Data {
    FilespaceTable filespaces;
    SharedSortedSet<FilespaceNameKey> filespaceNames;
    ObjectTable objects;
    Indexes idx;
    uint32_t nextFsId = 1;
    uint64_t nextObjectId = 1000;
  };

  static Keys KeysOf(const StoredObject& o);
  static void AddKeys(Indexes& idx, uint64_t id, const Keys& k);
  static void RemoveKeys(Indexes& idx, uint64_t id, const Keys& k);
  // Notes the object's indexed keys before it may change.
  void Touch(uint64_t id);
  // The objects of ids from an index, with every touched object not yet
  // reindexed, that keep holds for; in id order.
  template <class Pred>
  std::vector<const StoredObject*> Collect(std::vector<uint64_t> ids, Pred&& keep) const;
  void RebuildIndexes();
  // Replaces the file spaces, and their names' index with them.
  static void SetFilespaces(Data& d, const std::vector<StoredFilespace>& fss);
  // The one write of the file-space table: fs under id, or (none) the
  // entry of id gone, the names' index kept in step. Whether id had one.
  static bool WriteFilespace(Data& d, uint32_t id, std::optional<StoredFilespace> fs);
  // Notes a changed file space and the counters for TakeChanges.
  void MarkFilespace(uint32_t id) {
    if (keepChanges_) unsavedFs_.insert(id);
  }
  void MarkSaved();

  CopyOnWrite<Data> d_;
  // Objects touched since the last reindex, with the keys they were indexed
  // under (none: not indexed).
  std::map<uint64_t, std::optional<Keys>> touched_;
  // Objects changed since the last TakeChanges, while changes are kept.
  bool keepChanges_ = false;
  std::set<uint64_t> unsaved_;
  std::set<uint32_t> unsavedFs_;
  // The counters and marks as last logged.
  uint32_t savedNextFsId_ = 0;
  uint64_t savedNextObjectId_ = 0;
  std::map<std::string, uint64_t> savedHwm_;
};

// An object and a file space as the state files hold them (blobs and names
// in hexadecimal); the ...OfJSON forms throw json::exception on a bad value.
nlohmann::json ObjectJSON(const StoredObject& o);
StoredObject ObjectOfJSON(const nlohmann::json& x);
nlohmann::json FilespaceJSON(const StoredFilespace& f);
StoredFilespace FilespaceOfJSON(const nlohmann::json& f);

// Whether name matches pattern, where the byte 0x18 matches any sequence.
bool WildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace jorv::platform::storageserver
