/*
 * Keeps file spaces and objects with sorted indexes over them, answers look-ups by name, parent,
 * group and megablock, and turns its content or its latest changes into JSON text and back. An
 * object change takes two steps: Touch notes the keys the object is indexed under before it
 * changes, and Reindex later swaps them for the present ones. Queries made in between judge
 * touched objects by their own fields. Touch also collects the unsaved ids that TakeChanges writes
 * as a journal line, which ApplyChanges replays on top of a loaded state.
 */
#include "platform/storage-server/object_store.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/storage-server/json_text.h"

namespace jorv::platform::storageserver {

using json = nlohmann::json;

namespace {

// Blobs and digests are bytes: kept as hexadecimal text in the JSON form.
std::string Unhex(const json& v) {
  auto bytes = BytesOfHex(v.get<std::string>());
  if (!bytes) throw std::invalid_argument("not hexadecimal");
  return *bytes;
}

}  // namespace

// Byte 0x18 in the pattern stands for any run of bytes, the empty one included. With pattern a,
// 0x18, c and name "abcc", the wildcard first takes nothing, then "b"; the "c" matches too early
// with one byte left over, so the wildcard grows to "bc" and the last "c" ends the match.
bool WildcardMatch(std::string_view p, std::string_view n) {
  // Iterative match with back-tracking to the last wildcard.
  size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '\x18') {
      star = pi++;
      mark = ni;
    } else if (pi < p.size() && p[pi] == n[ni]) {
      ++pi, ++ni;
    } else if (star != std::string_view::npos) {
      // Retry from just after the last wildcard, which now takes one more byte. Earlier wildcards
      // need no retry, since the last one can take whatever they could have given up.
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '\x18') ++pi;
  return pi == p.size();
}

// Lookups go through the shared content first: only a hit that is to be
// changed makes the content this store's own.

const StoredFilespace* ObjectStore::FindFilespace(const std::string& node, std::string_view name) const {
  const StoredFilespace* found = nullptr;
  // Id 0 starts the range at the lowest id under this node and name. The callback returns false at
  // once, so only that first key is looked at, and it may belong to another name.
  d_.get().filespaceNames.ForEachFrom({node, std::string(name), 0}, [&](const FilespaceNameKey& k) {
    if (std::get<0>(k) == node && std::get<1>(k) == name) found = FindFilespace(std::get<2>(k));
    return false;
  });
  return found;
}
const StoredFilespace* ObjectStore::FindFilespace(uint32_t id) const { return filespaces().Find(id); }

uint32_t ObjectStore::AddFilespace(StoredFilespace fs) {
  Data& d = d_.mut();
  // A replica keeps its source's id, which may lie ahead of ours.
  while (d.filespaces.Find(d.nextFsId)) ++d.nextFsId;
  // With nextFsId at 5 and ids 5 and 6 taken, the new file space gets 7 and the counter moves to
  // 8.
  fs.id = d.nextFsId++;
  const uint32_t id = fs.id;
  PutFilespace(std::move(fs));
  return id;
}

void ObjectStore::PutFilespace(StoredFilespace fs) {
  const uint32_t id = fs.id;
  WriteFilespace(d_.mut(), id, std::move(fs));
  MarkFilespace(id);
}

// Puts the file space under id, or removes it when fs is empty, and keeps the name index in step.
// The result tells whether one was there before. It does no marking for the journal; callers that
// need that call MarkFilespace themselves.
bool ObjectStore::WriteFilespace(Data& d, uint32_t id, std::optional<StoredFilespace> fs) {
  const StoredFilespace* old = d.filespaces.Find(id);
  const bool had = old != nullptr;
  // The old name goes out before the new one goes in: with an unchanged name, the other order
  // would erase the key just inserted. It also has to happen while old still points at the stored
  // value, before Put or Erase below.
  if (old) d.filespaceNames.Erase({old->node, old->name, id});
  if (fs) {
    d.filespaceNames.Insert({fs->node, fs->name, id});
    d.filespaces.Put(id, std::move(*fs));
  } else if (had) {
    d.filespaces.Erase(id);
  }
  return had;
}

void ObjectStore::SetFilespaces(Data& d, const std::vector<StoredFilespace>& fss) {
  d.filespaces = {};
  d.filespaceNames = {};
  for (const StoredFilespace& fs : fss) WriteFilespace(d, fs.id, fs);
}


void ObjectStore::RemoveFilespace(uint32_t id) {
  // Settling the index first means the name range below holds exactly this file space's objects,
  // with no touched ones to check apart.
  Reindex();
  std::vector<uint64_t> ids;
  // The range starts at the main objects and runs on into the megablocks, because false sorts
  // before true in the key.
  d_.get().idx.names.ForEachFrom({id, false, "", "", 0}, [&](const NameKey& k) {
    if (std::get<0>(k) != id) return false;
    ids.push_back(std::get<4>(k));
    return true;
  });
  Data& d = d_.mut();
  if (WriteFilespace(d, id, std::nullopt)) MarkFilespace(id);
  for (uint64_t oid : ids) {
    // Touch has to come before the erase, as it reads the keys from the object that is about to
    // go. The Reindex at the end then takes those keys out.
    Touch(oid);
    d.objects.Erase(oid);
  }
  Reindex();
}

// Whoever gets this pointer may change any field, so the object is touched before it is handed
// out. The index follows at the next Reindex. A missing id returns before anything is copied or
// marked.
StoredObject* ObjectStore::FindObject(uint64_t id) {
  if (!std::as_const(*this).FindObject(id)) return nullptr;
  Touch(id);
  return d_.mut().objects.FindMut(id);
}
const StoredObject* ObjectStore::FindObject(uint64_t id) const { return objects().Find(id); }

// These are the values the indexes are built from. A field that gets an index of its own must be
// added here, or Reindex could not find its old entry.
ObjectStore::Keys ObjectStore::KeysOf(const StoredObject& o) {
  Keys k{o.fsId, o.megablock, o.hl, o.ll, o.parentObjId, o.groupId, {}, 0};
  k.megablocks.assign(o.megablocks.begin(), o.megablocks.end());
  // Megablocks and inactive objects count as 0 active bytes, so only active main objects add to a
  // file space's sum.
  if (!o.megablock && o.state == kStateActive) k.activeBytes = o.size;
  return k;
}

// Every object is entered by name, but only main objects by parent, and group 0 means no group.
// RemoveKeys has to mirror each of these conditions.
void ObjectStore::AddKeys(Indexes& idx, uint64_t id, const Keys& k) {
  idx.names.Insert({k.fsId, k.megablock, k.hl, k.ll, id});
  if (!k.megablock) idx.parents.Insert({k.fsId, k.parentObjId, id});
  if (k.groupId != 0) idx.groups.Insert({k.groupId, id});
  // The key begins with the megablock's id, so that all references to one megablock lie side by
  // side.
  for (const auto& [seq, mb] : k.megablocks) idx.refs.Insert({mb, id, seq});
  if (k.activeBytes != 0) {
    const uint64_t* sum = idx.activeBytes.Find(k.fsId);
    idx.activeBytes.Put(k.fsId, (sum ? *sum : 0) + k.activeBytes);
  }
}

// Must be given the very keys that AddKeys entered. Other keys would leave stale entries behind
// and subtract the wrong number of bytes.
void ObjectStore::RemoveKeys(Indexes& idx, uint64_t id, const Keys& k) {
  idx.names.Erase({k.fsId, k.megablock, k.hl, k.ll, id});
  if (!k.megablock) idx.parents.Erase({k.fsId, k.parentObjId, id});
  if (k.groupId != 0) idx.groups.Erase({k.groupId, id});
  for (const auto& [seq, mb] : k.megablocks) idx.refs.Erase({mb, id, seq});
  if (k.activeBytes != 0) {
    uint64_t* sum = idx.activeBytes.FindMut(k.fsId);
    // A sum that reaches 0 is dropped, because a missing entry already reads as 0. With objects of
    // 100 and 200 bytes, removing the second leaves 100 and removing the first erases the entry.
    if ((*sum -= k.activeBytes) == 0) idx.activeBytes.Erase(k.fsId);
  }
}

// Switching in either direction forgets what was collected so far and takes the present state as
// the saved one.
void ObjectStore::KeepChanges(bool on) {
  keepChanges_ = on;
  MarkSaved();
}

void ObjectStore::MarkSaved() {
  unsaved_.clear();
  unsavedFs_.clear();
  savedNextFsId_ = d_.get().nextFsId;
  savedNextObjectId_ = d_.get().nextObjectId;
  savedHwm_ = inodeHwm;
}

// Call it before the object is changed, added or erased. Only the first call since the last
// Reindex notes the keys, since those are the ones the index holds; a later call would see fields
// already changed.
void ObjectStore::Touch(uint64_t id) {
  // This stands before the early return because the two sets are emptied at different times:
  // touched_ by Reindex, unsaved_ by MarkSaved.
  if (keepChanges_) unsaved_.insert(id);
  if (touched_.contains(id)) return;
  const StoredObject* o = objects().Find(id);
  // An empty entry records that the id had no object, so Reindex has nothing to remove for it.
  touched_.emplace(id, o ? std::optional<Keys>(KeysOf(*o)) : std::nullopt);
}

void ObjectStore::Reindex() {
  // Leaving here avoids the mut() below, which would copy shared content for nothing.
  if (touched_.empty()) return;
  Data& d = d_.mut();
  for (const auto& [id, was] : touched_) {
    // The old keys go out before the present ones go in, so keys that did not change are there
    // again afterwards. A new object only adds and an erased one only removes.
    if (was) RemoveKeys(d.idx, id, *was);
    if (const StoredObject* o = d.objects.Find(id)) AddKeys(d.idx, id, KeysOf(*o));
  }
  touched_.clear();
}

// For use after the whole table was replaced, when the keys noted in touched_ no longer say
// anything about the index.
void ObjectStore::RebuildIndexes() {
  Data& d = d_.mut();
  d.idx = Indexes{};
  for (const auto& [id, o] : d.objects) AddKeys(d.idx, id, KeysOf(o));
  touched_.clear();
}

template <class Pred>
std::vector<const StoredObject*> ObjectStore::Collect(std::vector<uint64_t> ids, Pred&& keep) const {
  // An id from the index whose object was touched since may have moved away
  // from the range: the object itself decides, as for every touched one.
  for (const auto& [id, was] : touched_) ids.push_back(id);
  // An id may come both from the index and from touched_; sorting and dropping doubles keeps each
  // object once and returns the result in id order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<const StoredObject*> out;
  for (uint64_t id : ids)
    if (const StoredObject* o = objects().Find(id); o && keep(*o)) out.push_back(o);
  return out;
}

namespace {

// The text of a pattern before its first wildcard, and whether that is all.
std::pair<std::string_view, bool> LiteralPrefix(std::string_view pattern) {
  const size_t star = pattern.find('\x18');
  // Pattern "ab", 0x18, "c" gives "ab" and false; a pattern without the wildcard gives itself and
  // true.
  return {pattern.substr(0, star), star == std::string_view::npos};
}

}  // namespace

std::vector<const StoredFilespace*> ObjectStore::MatchFilespaces(const std::string& node,
                                                                 std::string_view pattern) const {
  const std::string_view prefix = LiteralPrefix(pattern).first;
  std::vector<const StoredFilespace*> out;
  d_.get().filespaceNames.ForEachFrom({node, std::string(prefix), 0}, [&](const FilespaceNameKey& k) {
    const auto& [n, name, id] = k;
    // Names with the same start lie together in the sorted index, so the first one that differs
    // ends the walk.
    if (n != node || name.compare(0, prefix.size(), prefix) != 0) return false;
    if (WildcardMatch(pattern, name)) out.push_back(FindFilespace(id));
    return true;
  });
  // The walk came in name order; callers get the file spaces by id.
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
  return out;
}

std::vector<const StoredObject*> ObjectStore::ByNames(uint32_t fsId, std::string_view hlPattern,
                                                      std::string_view llPattern) const {
  const std::pair<std::string_view, bool> hlLit = LiteralPrefix(hlPattern), llLit = LiteralPrefix(llPattern);
  const std::string_view hlPrefix = hlLit.first, llPrefix = llLit.first;
  const bool hlExact = hlLit.second, llExact = llLit.second;
  std::vector<uint64_t> ids;
  // The range the literal start of the names bounds: one name, one
  // directory's names, or the names that begin alike.
  NameKey from{fsId, false, std::string(hlPrefix), hlExact ? std::string(llPrefix) : std::string(), 0};
  d_.get().idx.names.ForEachFrom(from, [&](const NameKey& k) {
    const auto& [fs, mb, hl, ll, id] = k;
    // Main objects sort before megablocks, so the first megablock ends the range.
    if (fs != fsId || mb) return false;
    // The low-level name can narrow the range only when the high-level one is exact, because it is
    // sorted within a single high-level name. For "/a" and the pattern "f", 0x18, the walk starts
    // at "/a", "f" and stops at the first name there that does not begin with "f".
    if (hlExact) {
      if (hl != hlPrefix || ll.compare(0, llPrefix.size(), llPrefix) != 0) return false;
      if (llExact && ll != llPrefix) return false;
    } else if (hl.compare(0, hlPrefix.size(), hlPrefix) != 0) {
      return false;
    }
    ids.push_back(id);
    return true;
  });
  // The range only covers the literal starts, so both full patterns are tested here, on the
  // objects themselves.
  return Collect(std::move(ids), [&](const StoredObject& o) {
    return !o.megablock && o.fsId == fsId && WildcardMatch(hlPattern, o.hl) && WildcardMatch(llPattern, o.ll);
  });
}

// Includes the megablock objects of the file space, unlike ByNames and ByParent.
std::vector<uint64_t> ObjectStore::ObjectIDsOf(uint32_t fsId) const {
  std::vector<uint64_t> ids;
  d_.get().idx.names.ForEachFrom({fsId, false, "", "", 0}, [&](const NameKey& k) {
    if (std::get<0>(k) != fsId) return false;
    ids.push_back(std::get<4>(k));
    return true;
  });
  std::vector<uint64_t> out;
  for (const StoredObject* o : Collect(std::move(ids), [&](const StoredObject& o) { return o.fsId == fsId; }))
    out.push_back(o->id);
  return out;
}

std::vector<const StoredObject*> ObjectStore::ByParent(uint32_t fsId, uint64_t parentObjId) const {
  std::vector<uint64_t> ids;
  d_.get().idx.parents.ForEachFrom({fsId, parentObjId, 0}, [&](const ParentKey& k) {
    if (std::get<0>(k) != fsId || std::get<1>(k) != parentObjId) return false;
    ids.push_back(std::get<2>(k));
    return true;
  });
  return Collect(std::move(ids), [&](const StoredObject& o) {
    return !o.megablock && o.fsId == fsId && o.parentObjId == parentObjId;
  });
}

std::vector<const StoredObject*> ObjectStore::ByGroup(uint64_t groupId) const {
  // The object whose own id is groupId belongs to the result even when it is not indexed under
  // that group. Collect drops the id if there is no such object.
  std::vector<uint64_t> ids{groupId};
  d_.get().idx.groups.ForEachFrom({groupId, 0}, [&](const GroupKey& k) {
    if (k.first != groupId) return false;
    ids.push_back(k.second);
    return true;
  });
  return Collect(std::move(ids), [&](const StoredObject& o) { return o.id == groupId || o.groupId == groupId; });
}

// Counts entries, not objects: an object that names the megablock under two numbers counts twice.
// Index entries of touched objects are passed over, and the maps of those objects are read
// directly instead.
int32_t ObjectStore::MegablockReferences(uint64_t mbId) const {
  int32_t n = 0;
  d_.get().idx.refs.ForEachFrom({mbId, 0, INT32_MIN}, [&](const RefKey& k) {
    if (std::get<0>(k) != mbId) return false;
    n += !touched_.contains(std::get<1>(k));
    return true;
  });
  for (const auto& [id, was] : touched_)
    if (const StoredObject* o = objects().Find(id))
      for (const auto& [seq, mb] : o->megablocks) n += mb == mbId;
  return n;
}

uint64_t ObjectStore::ActiveBytes(uint32_t fsId) const {
  const uint64_t* sum = d_.get().idx.activeBytes.Find(fsId);
  uint64_t n = sum ? *sum : 0;
  // What touched objects were indexed with leaves the sum; what they hold now
  // joins it.
  for (const auto& [id, was] : touched_) {
    // With an indexed sum of 500 and a touched object that went from 200 bytes to 50, the result
    // is 500 - 200 + 50 = 350. An object that moved to another file space only leaves the sum.
    if (was && was->fsId == fsId) n -= was->activeBytes;
    if (const StoredObject* o = objects().Find(id); o && o->fsId == fsId) n += KeysOf(*o).activeBytes;
  }
  return n;
}

std::vector<StoredObject*> ObjectStore::ActiveByName(uint32_t fsId, std::string_view hl, std::string_view ll) {
  std::vector<uint64_t> ids;
  // ByNames reads both names as patterns, so a 0x18 byte in a stored name could match others too;
  // the comparison below keeps only the exact name. Ids are collected first because FindObject may
  // copy shared content and leave these pointers behind.
  for (const StoredObject* o : ByNames(fsId, hl, ll))
    if (o->state == kStateActive && o->hl == hl && o->ll == ll) ids.push_back(o->id);
  std::vector<StoredObject*> out;
  for (uint64_t id : ids) out.push_back(FindObject(id));
  return out;
}

std::vector<const StoredObject*> ObjectStore::MatchObjects(uint32_t fsId, std::string_view hl,
                                                           std::string_view llPattern, uint8_t state) const {
  std::vector<const StoredObject*> out;
  for (const StoredObject* o : ByNames(fsId, hl, llPattern)) {
    // The high-level name is exact here, a wildcard byte in it included.
    if (o->hl != hl) continue;
    // State 255 takes objects in any state.
    if (state != 255 && o->state != state) continue;
    out.push_back(o);
  }
  return out;
}

// Storing an active main object makes any other active one of the same file space and names
// inactive, so one active version remains. If object 7 is active and object 9 comes in under its
// names, 7 turns inactive and its bytes leave the active sum. An object stored again under its own
// id is left out of this.
void ObjectStore::PutObject(StoredObject o) {
  Reindex();
  if (!o.megablock && o.state == kStateActive)
    for (StoredObject* old : ActiveByName(o.fsId, o.hl, o.ll))
      if (old->id != o.id) old->state = kStateInactive;
  PutObjectAsIs(std::move(o));
}

void ObjectStore::PutObjectAsIs(StoredObject o) {
  Reindex();
  Touch(o.id);
  Data& d = d_.mut();
  uint64_t id = o.id;
  // Ids handed out later must lie past every id stored here: with the counter at 10, storing id 15
  // moves it to 16.
  if (id >= d.nextObjectId) d.nextObjectId = id + 1;
  d.objects.Put(std::move(o));
  Reindex();
}

void ObjectStore::RemoveObject(uint64_t id) {
  // The non-const FindObject also touches the object, which the Reindex below needs to take out
  // its keys.
  if (!FindObject(id)) return;
  d_.mut().objects.Erase(id);
  Reindex();
}

// ObjectOfJSON requires nearly all of these members by name, so the two have to change together.
// Object names, the object info and digests are written as hexadecimal because they may hold bytes
// that are not valid UTF-8.
json ObjectJSON(const StoredObject& o) {
  json mbs = json::object();
  for (auto& [seq, mb] : o.megablocks) mbs[std::to_string(seq)] = mb;
  json chunks = json::array();
  for (auto& c : o.chunks) chunks.push_back({{"sha1", HexOf(c.sha1)}, {"size", c.size}});
  json recon = json::array();
  for (auto& e : o.reconOrder)
    recon.push_back({{"offset", e.offset}, {"size", e.size}, {"chunkId", e.chunkId}, {"chunkType", e.chunkType},
                     {"digestType", e.digestType}, {"sha1", HexOf(e.sha1)}});
  return {{"id", o.id},           {"node", o.node},
          {"fsId", o.fsId},       {"megablock", o.megablock},
          {"mbSeq", o.mbSeq},     {"hl", HexOf(o.hl)},
          {"ll", HexOf(o.ll)},      {"objType", o.objType},
          {"owner", o.owner},     {"mgmtClass", o.mgmtClass},
          {"mgmtClassId", o.mgmtClassId}, {"copyGroupId", o.copyGroupId},
          {"objInfo", HexOf(o.objInfo)}, {"size", o.size},
          {"state", o.state},     {"snapId", o.snapId},
          {"parentObjId", o.parentObjId}, {"parentInodeId", o.parentInodeId},
          {"groupType", o.groupType}, {"groupId", o.groupId},
          {"groupLeader", o.groupLeader}, {"insDate", o.insDate},
          {"megablocks", mbs},    {"chunks", chunks}, {"reconOrder", recon},
          {"maxMbSeq", o.maxMbSeq}, {"refCount", o.refCount ? json(*o.refCount) : json(nullptr)}};
}

StoredObject ObjectOfJSON(const json& x) {
  StoredObject o;
  o.id = x.at("id");
  o.node = x.at("node");
  o.fsId = x.at("fsId");
  o.megablock = x.at("megablock");
  o.mbSeq = x.at("mbSeq");
  o.hl = Unhex(x.at("hl"));
  o.ll = Unhex(x.at("ll"));
  o.objType = x.at("objType");
  o.owner = x.at("owner");
  o.mgmtClass = x.at("mgmtClass");
  o.mgmtClassId = x.at("mgmtClassId");
  o.copyGroupId = x.at("copyGroupId");
  o.objInfo = Unhex(x.at("objInfo"));
  o.size = x.at("size");
  o.state = x.at("state");
  o.snapId = x.at("snapId");
  o.parentObjId = x.at("parentObjId");
  o.parentInodeId = x.at("parentInodeId");
  o.groupType = x.at("groupType");
  o.groupId = x.at("groupId");
  o.groupLeader = x.at("groupLeader");
  o.insDate = x.at("insDate");
  for (auto& [seq, mb] : x.at("megablocks").items()) o.megablocks[std::stoi(seq)] = mb.get<uint64_t>();
  // This member, refCount and reconOrder may be missing from the text; the other members must be
  // there, or at() throws.
  o.maxMbSeq = x.value("maxMbSeq", int32_t{-1});
  if (x.contains("refCount") && !x.at("refCount").is_null()) o.refCount = x.at("refCount").get<int32_t>();
  for (auto& c : x.at("chunks")) o.chunks.push_back({Unhex(c.at("sha1")), c.at("size")});
  if (x.contains("reconOrder"))
    for (auto& e : x.at("reconOrder"))
      o.reconOrder.push_back({e.at("offset"), e.at("size"), e.at("chunkId"), e.at("chunkType"), e.at("digestType"),
                              Unhex(e.at("sha1"))});
  return o;
}

json FilespaceJSON(const StoredFilespace& f) {
  return {{"id", f.id},     {"node", f.node},         {"name", f.name},    {"type", f.type},
          {"info", f.info}, {"dirDelimiter", f.dirDelimiter}, {"paType", f.paType}};
}

StoredFilespace FilespaceOfJSON(const json& f) {
  return {f.at("id"), f.at("node"), f.at("name"), f.at("type"), f.at("info"), f.at("dirDelimiter"), f.at("paType")};
}

std::string ObjectStore::Save() const {
  json fss = json::array();
  for (auto& [id, f] : filespaces()) fss.push_back(FilespaceJSON(f));
  json objs = json::array();
  for (auto& [id, o] : objects()) objs.push_back(ObjectJSON(o));
  json j = {{"filespaces", fss}, {"objects", objs}, {"nextFsId", d_.get().nextFsId},
            {"nextObjectId", d_.get().nextObjectId}, {"inodeHwm", inodeHwm}};
  return StateText(std::move(j));
}

Error ObjectStore::Load(const std::string& text) {
  json j = ParseStateText(text);
  if (j.is_discarded() || !j.is_object()) return errors::New("objects: not a JSON object");
  try {
    // Everything is read into a separate Data first and moved in only when all of it parsed, so a
    // bad text leaves the store as it was.
    Data next;
    std::map<std::string, uint64_t> hwm;
    std::vector<StoredFilespace> fss;
    for (auto& f : j.at("filespaces")) fss.push_back(FilespaceOfJSON(f));
    SetFilespaces(next, fss);
    for (auto& x : j.at("objects")) next.objects.Put(ObjectOfJSON(x));
    next.nextFsId = j.at("nextFsId");
    next.nextObjectId = j.at("nextObjectId");
    hwm = j.at("inodeHwm").get<std::map<std::string, uint64_t>>();
    d_.mut() = std::move(next);
    inodeHwm = std::move(hwm);
  } catch (const json::exception& e) {
    return errors::Errorf("objects: {}", JsonErrorText(e));
  } catch (const std::exception&) {
    return errors::New("objects: a malformed number or hexadecimal text");
  }
  // The text holds no indexes, so they are built from the objects. MarkSaved then keeps the loaded
  // state from being reported as a change.
  RebuildIndexes();
  MarkSaved();
  return {};
}

// One line: {"put":[objects],"removed":[ids],"filespaces":[file spaces],
// "filespacesRemoved":[ids],"counters":{next ids, marks}}, each part only
// when something of it changed (the objects' parts always). Every entry is
// whole, so a line replayed twice leaves what it left once.
std::optional<std::string> ObjectStore::TakeChanges() {
  const Data& d = d_.get();
  const bool countersChanged =
      d.nextFsId != savedNextFsId_ || d.nextObjectId != savedNextObjectId_ || inodeHwm != savedHwm_;
  if (unsaved_.empty() && unsavedFs_.empty() && !countersChanged) return std::nullopt;
  json put = json::array(), removed = json::array();
  for (uint64_t id : unsaved_) {
    // Only the id was noted, so the object's present state decides: several changes to one object
    // give a single entry, and an object added and removed since the last call is listed as
    // removed.
    if (const StoredObject* o = objects().Find(id)) put.push_back(ObjectJSON(*o));
    else removed.push_back(id);
  }
  json line = {{"put", put}, {"removed", removed}};
  if (!unsavedFs_.empty()) {
    json fss = json::array(), fssRemoved = json::array();
    for (uint32_t id : unsavedFs_) {
      if (const StoredFilespace* fs = FindFilespace(id)) fss.push_back(FilespaceJSON(*fs));
      else fssRemoved.push_back(id);
    }
    line["filespaces"] = std::move(fss);
    line["filespacesRemoved"] = std::move(fssRemoved);
  }
  if (countersChanged)
    line["counters"] = {{"nextFsId", d.nextFsId}, {"nextObjectId", d.nextObjectId}, {"inodeHwm", inodeHwm}};
  // From here on the returned line is the only record of these changes; another call without new
  // ones returns nothing.
  MarkSaved();
  return StateText(std::move(line), -1);
}

Error ObjectStore::ApplyChanges(const std::string& text) {
  json line = ParseStateText(text);
  if (line.is_discarded() || !line.is_object()) return errors::New("objects journal: not a JSON object");
  try {
    Data& d = d_.mut();
    for (auto& x : line.at("put")) {
      StoredObject o = ObjectOfJSON(x);
      // The object may replace one that is already indexed, so its old keys are noted before the
      // Put.
      Touch(o.id);
      d.objects.Put(std::move(o));
    }
    for (auto& id : line.at("removed")) {
      Touch(id.get<uint64_t>());
      d.objects.Erase(id.get<uint64_t>());
    }
    if (line.contains("filespaces"))
      for (auto& f : line.at("filespaces")) PutFilespace(FilespaceOfJSON(f));
    if (line.contains("filespacesRemoved"))
      for (auto& id : line.at("filespacesRemoved")) WriteFilespace(d, id.get<uint32_t>(), std::nullopt);
    // "head": every file space whole, as journals of earlier stand-ins wrote it.
    const json* counters = line.contains("counters") ? &line.at("counters") : nullptr;
    if (line.contains("head")) {
      counters = &line.at("head");
      std::vector<StoredFilespace> fss;
      for (auto& f : counters->at("filespaces")) fss.push_back(FilespaceOfJSON(f));
      SetFilespaces(d, fss);
    }
    // The Put above does not advance nextObjectId as PutObjectAsIs does; the counters in the line
    // bring it up to date. A line without them leaves the counters as they are.
    if (counters) {
      d.nextFsId = counters->at("nextFsId");
      d.nextObjectId = counters->at("nextObjectId");
      inodeHwm = counters->at("inodeHwm").get<std::map<std::string, uint64_t>>();
    }
  } catch (const json::exception& e) {
    return errors::Errorf("objects journal: {}", JsonErrorText(e));
  } catch (const std::exception&) {
    return errors::New("objects journal: a malformed number or hexadecimal text");
  }
  Reindex();
  // Touch has listed the replayed objects as unsaved; clearing that keeps TakeChanges from writing
  // them out again.
  MarkSaved();
  return {};
}

}  // namespace jorv::platform::storageserver
