#include "platform/storage-server/object_store.h"

#include <algorithm>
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
  for (auto& [id, fs] : filespaces())
    if (fs.node == node && fs.name == name) return &fs;
  return nullptr;
}
StoredFilespace* ObjectStore::FindFilespace(uint32_t id) {
  if (!std::as_const(*this).FindFilespace(id)) return nullptr;
  return &d_.mut().filespaces.at(id);
}
const StoredFilespace* ObjectStore::FindFilespace(uint32_t id) const {
  auto it = filespaces().find(id);
  return it == filespaces().end() ? nullptr : &it->second;
}

std::vector<const StoredFilespace*> ObjectStore::MatchFilespaces(const std::string& node,
                                                                 std::string_view pattern) const {
  std::vector<const StoredFilespace*> out;
  for (auto& [id, fs] : filespaces())
    if (fs.node == node && WildcardMatch(pattern, fs.name)) out.push_back(&fs);
  return out;
}

uint32_t ObjectStore::AddFilespace(StoredFilespace fs) {
  Data& d = d_.mut();
  fs.id = d.nextFsId++;
  uint32_t id = fs.id;
  d.filespaces[id] = std::move(fs);
  return id;
}

void ObjectStore::RemoveFilespace(uint32_t id) {
  Data& d = d_.mut();
  d.filespaces.erase(id);
  d.objects.EraseIf([&](const StoredObject& o) { return o.fsId == id; });
}

const StoredObject* ObjectTable::Find(uint64_t id) const {
  auto r = runs_.find(id / kRunLength);
  if (r == runs_.end()) return nullptr;
  auto it = r->second.get().find(id);
  return it == r->second.get().end() ? nullptr : &it->second;
}

StoredObject* ObjectTable::FindMut(uint64_t id) {
  if (!Find(id)) return nullptr;
  return &runs_.at(id / kRunLength).mut().at(id);
}

void ObjectTable::Put(StoredObject o) {
  Run& run = runs_[o.id / kRunLength].mut();
  const uint64_t id = o.id;
  if (run.insert_or_assign(id, std::move(o)).second) ++size_;
}

void ObjectTable::Erase(uint64_t id) {
  auto r = runs_.find(id / kRunLength);
  if (r == runs_.end() || !r->second.get().contains(id)) return;
  Run& run = r->second.mut();
  run.erase(id);
  --size_;
  if (run.empty()) runs_.erase(r);
}

StoredObject* ObjectStore::FindObject(uint64_t id) {
  if (!std::as_const(*this).FindObject(id)) return nullptr;
  return d_.mut().objects.FindMut(id);
}
const StoredObject* ObjectStore::FindObject(uint64_t id) const { return objects().Find(id); }

std::vector<StoredObject*> ObjectStore::ActiveByName(uint32_t fsId, std::string_view hl, std::string_view ll) {
  auto matches = [&](const StoredObject& o) {
    return !o.megablock && o.fsId == fsId && o.state == kStateActive && o.hl == hl && o.ll == ll;
  };
  std::vector<StoredObject*> out;
  if (std::none_of(objects().begin(), objects().end(), [&](const auto& kv) { return matches(kv.second); }))
    return out;
  std::vector<uint64_t> ids;
  for (const auto& [id, o] : objects())
    if (matches(o)) ids.push_back(id);
  ObjectTable& table = d_.mut().objects;
  for (uint64_t id : ids) out.push_back(table.FindMut(id));
  return out;
}

std::vector<const StoredObject*> ObjectStore::MatchObjects(uint32_t fsId, std::string_view hl,
                                                           std::string_view llPattern, uint8_t state) const {
  std::vector<const StoredObject*> out;
  for (auto& [id, o] : objects()) {
    if (o.megablock || o.fsId != fsId || o.hl != hl || !WildcardMatch(llPattern, o.ll)) continue;
    if (state != 255 && o.state != state) continue;
    out.push_back(&o);
  }
  return out;
}

void ObjectStore::PutObject(StoredObject o) {
  if (!o.megablock && o.state == kStateActive)
    for (StoredObject* old : ActiveByName(o.fsId, o.hl, o.ll))
      if (old->id != o.id) old->state = kStateInactive;
  Data& d = d_.mut();
  uint64_t id = o.id;
  if (id >= d.nextObjectId) d.nextObjectId = id + 1;
  d.objects.Put(std::move(o));
}

void ObjectStore::RemoveObject(uint64_t id) {
  if (FindObject(id)) d_.mut().objects.Erase(id);
}

std::string ObjectStore::Save() const {
  json fss = json::array();
  for (auto& [id, f] : filespaces())
    fss.push_back({{"id", f.id}, {"node", f.node}, {"name", f.name}, {"type", f.type}, {"info", f.info},
                   {"dirDelimiter", f.dirDelimiter}, {"paType", f.paType}});
  json objs = json::array();
  for (auto& [id, o] : objects()) {
    json mbs = json::object();
    for (auto& [seq, mb] : o.megablocks) mbs[std::to_string(seq)] = mb;
    json chunks = json::array();
    for (auto& c : o.chunks) chunks.push_back({{"sha1", HexOf(c.sha1)}, {"size", c.size}});
    json recon = json::array();
    for (auto& e : o.reconOrder)
      recon.push_back({{"offset", e.offset}, {"size", e.size}, {"chunkId", e.chunkId}, {"chunkType", e.chunkType},
                       {"digestType", e.digestType}, {"sha1", HexOf(e.sha1)}});
    objs.push_back({{"id", o.id},           {"node", o.node},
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
                    {"maxMbSeq", o.maxMbSeq}, {"refCount", o.refCount ? json(*o.refCount) : json(nullptr)}});
  }
  json j = {{"filespaces", fss}, {"objects", objs}, {"nextFsId", d_.get().nextFsId},
            {"nextObjectId", d_.get().nextObjectId}, {"inodeHwm", inodeHwm}};
  return StateText(std::move(j));
}

Error ObjectStore::Load(const std::string& text) {
  json j = ParseStateText(text);
  if (j.is_discarded() || !j.is_object()) return errors::New("objects: not a JSON object");
  try {
    Data next;
    std::map<std::string, uint64_t> hwm;
    for (auto& f : j.at("filespaces")) {
      StoredFilespace fs{f.at("id"), f.at("node"), f.at("name"), f.at("type"), f.at("info"),
                         f.at("dirDelimiter"), f.at("paType")};
      next.filespaces[fs.id] = fs;
    }
    for (auto& x : j.at("objects")) {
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
      o.maxMbSeq = x.value("maxMbSeq", int32_t{-1});
      if (x.contains("refCount") && !x.at("refCount").is_null()) o.refCount = x.at("refCount").get<int32_t>();
      for (auto& c : x.at("chunks")) o.chunks.push_back({Unhex(c.at("sha1")), c.at("size")});
      if (x.contains("reconOrder"))
        for (auto& e : x.at("reconOrder"))
          o.reconOrder.push_back({e.at("offset"), e.at("size"), e.at("chunkId"), e.at("chunkType"),
                                  e.at("digestType"), Unhex(e.at("sha1"))});
      next.objects.Put(std::move(o));
    }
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
  return {};
}

}  // namespace jorv::platform::storageserver
