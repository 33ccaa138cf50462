/*
 * Stores domains, node details and storage pools, converts them to and from JSON, and prints the
 * pool listing. The column defaults serve twice: they fill each newly built pool row and define
 * which column names parsed input may use. Loading sends every saved pool through the same parser,
 * PoolFrom, and replaces the model only after the whole text has been accepted.
 */
#include "platform/storage-server/pool_model.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/storage-server/json_text.h"

namespace jorv::platform::storageserver {

using json = nlohmann::json;

// Built once, on the first call, and shared by reference afterwards. A column added here also
// becomes acceptable to PoolFrom.
const std::vector<std::pair<std::string, std::string>>& StgPoolColumnDefaults() {
  static const std::vector<std::pair<std::string, std::string>> cols = {
      {"STG_TYPE", "DIRECTORY"},       {"PCT_UTILIZED", "0.0"},        {"ACCESS", "READWRITE"},
      {"EST_CAPACITY_MB", "100000.0"}, {"COMPRESSED", "Yes"},           {"DEDUPLICATE", "Yes"},
      {"ENCRYPTED", "No"},             {"DEDUP_SPACE_SAVED_MB", "0"},   {"COMP_SPACE_SAVED_MB", "0"},
      {"SPACE_SAVED_MB", "0"},         {"PCT_ENCRYPTED", "0"},
  };
  return cols;
}

namespace {

json DirJSON(const PoolDirRow& d) {
  return {{"dirName", d.dirName},           {"access", d.access},   {"freeSpaceMB", d.freeSpaceMB},
          {"totalSpaceMB", d.totalSpaceMB}, {"fileSystem", d.fileSystem}, {"absPath", d.absPath}};
}

// A missing key gives the default, but a key that is present must hold a string: an explicit null
// is an error, not a request for the default.
Result<std::string> Text(const json& j, const char* key, std::string def) {
  if (!j.contains(key)) return def;
  if (!j[key].is_string()) return errors::Errorf("{} must be a string", key);
  return j[key].get<std::string>();
}

}  // namespace

json PoolModel::PoolJSON(const StgPoolRow& p) {
  json cols = json::object();
  for (const auto& [k, v] : p.columns) cols[k] = v;
  json dirs = json::array();
  for (const auto& d : p.dirs) dirs.push_back(DirJSON(d));
  return {{"name", p.name}, {"id", p.id}, {"columns", cols}, {"dirs", dirs}};
}

// Defaults go in first so that the given columns overwrite them; passing only ACCESS leaves the
// other columns at their default text.
StgPoolRow NewStgPoolRow(std::string name, int64_t id, const std::map<std::string, std::string>& columns) {
  StgPoolRow p;
  p.name = std::move(name);
  p.id = id;
  for (const auto& [k, v] : StgPoolColumnDefaults()) p.columns[k] = v;
  for (const auto& [k, v] : columns) p.columns[k] = v;
  return p;
}

// The result is a complete row, not a patch: whatever the JSON leaves out takes its default, even
// if a pool of that name exists with other values. The name comes from the argument, and a "name"
// inside the JSON is not read here.
Result<StgPoolRow> PoolModel::PoolFrom(const std::string& name, const json& j) {
  if (!j.is_object()) return errors::New("a pool is a JSON object");
  StgPoolRow p = NewStgPoolRow(name, 0);
  if (j.contains("id")) {
    if (!j["id"].is_number_integer()) return errors::New("id must be an integer");
    p.id = j["id"].get<int64_t>();
  }
  if (j.contains("columns")) {
    if (!j["columns"].is_object()) return errors::New("columns must be an object");
    for (const auto& [k, v] : j["columns"].items()) {
      // The row already holds every default column, so a key not found in it is unknown.
      if (!p.columns.count(k)) return errors::Errorf("unknown STGPOOLS column {}", k);
      if (!v.is_string()) return errors::Errorf("column {} must be text", k);
      p.columns[k] = v.get<std::string>();
    }
  }
  if (j.contains("dirs")) {
    if (!j["dirs"].is_array()) return errors::New("dirs must be an array");
    for (const auto& e : j["dirs"]) {
      if (!e.is_object()) return errors::New("each directory is an object");
      PoolDirRow d;
      // The defaults come from the fresh row, so a directory that gives only dirName gets
      // READWRITE access and "0" for both sizes.
      auto dn = Text(e, "dirName", ""), ac = Text(e, "access", d.access), fr = Text(e, "freeSpaceMB", d.freeSpaceMB),
           to = Text(e, "totalSpaceMB", d.totalSpaceMB), fs = Text(e, "fileSystem", ""), ap = Text(e, "absPath", "");
      // All six results are checked before any is dereferenced below.
      for (auto* r : {&dn, &ac, &fr, &to, &fs, &ap})
        if (!r->ok()) return r->error();
      d.dirName = *dn, d.access = *ac, d.freeSpaceMB = *fr, d.totalSpaceMB = *to, d.fileSystem = *fs,
      d.absPath = *ap;
      p.dirs.push_back(std::move(d));
    }
  }
  return p;
}

json PoolModel::JSON() const {
  json doms = json::object();
  for (const auto& [n, d] : domains) doms[n] = {{"type", d.type}};
  json nds = json::object();
  for (const auto& [n, x] : nodes)
    nds[n] = {{"contact", x.contact}, {"nodeType", x.nodeType}, {"replicationPrimaryServer", x.replicationPrimaryServer}};
  // Pools are written as an array because their order matters to the listing; domains and nodes
  // are maps sorted by name.
  json ps = json::array();
  for (const auto& p : pools) ps.push_back(PoolJSON(p));
  json j = {{"domains", doms}, {"nodes", nds}, {"pools", ps}};
  // Written only when set, so that loading can tell "no override" from an override with zero
  // lines.
  if (sspLines) j["sspLines"] = *sspLines;
  return j;
}

std::string PoolModel::Save() const { return StateText(JSON()); }

Error PoolModel::Load(const std::string& text) {
  auto j = ParseStateText(text);
  if (!j.is_object()) return errors::New("pool model: not a JSON object");
  // Starting from an empty model means nothing old survives a load; the two syncVolume settings,
  // which are not saved, also return to their defaults.
  PoolModel m;
  try {
    const json doms = j.value("domains", json::object()), nds = j.value("nodes", json::object()),
               ps = j.value("pools", json::array());
    for (const auto& [n, d] : doms.items()) m.domains[n].type = d.value("type", "JORV");
    for (const auto& [n, x] : nds.items()) {
      NodeExtra e;
      e.contact = x.value("contact", "");
      e.nodeType = x.value("nodeType", e.nodeType);
      e.replicationPrimaryServer = x.value("replicationPrimaryServer", "");
      m.nodes[n] = std::move(e);
    }
    for (const auto& p : ps) {
      // value() throws when an entry is not an object, so that case ends in the catch below and
      // not in PoolFrom's own check.
      auto row = PoolFrom(p.value("name", ""), p);
      if (!row.ok()) return errors::WithMessage(row.error(), "pool model");
      m.pools.push_back(std::move(*row));
    }
    if (j.contains("sspLines")) m.sspLines = j["sspLines"].get<std::vector<std::string>>();
  } catch (const json::exception& e) {
    return errors::New("pool model: " + JsonErrorText(e));
  }
  *this = std::move(m);
  return {};
}

// The pointer is good only until the pools vector changes: appending through PutPool, removing a
// pool or loading can move or destroy the row.
StgPoolRow* PoolModel::FindPool(const std::string& name) {
  for (auto& p : pools)
    if (p.name == name) return &p;
  return nullptr;
}

void PoolModel::PutPool(StgPoolRow p) {
  if (StgPoolRow* old = FindPool(p.name)) *old = std::move(p);
  else pools.push_back(std::move(p));
}

bool PoolModel::RemovePool(const std::string& name) {
  auto it = std::find_if(pools.begin(), pools.end(), [&](const StgPoolRow& p) { return p.name == name; });
  if (it == pools.end()) return false;
  pools.erase(it);
  return true;
}

std::vector<std::string> PoolModel::ShowSSP() const {
  // An empty override still counts as set and answers no lines at all.
  if (sspLines) return *sspLines;
  std::vector<std::string> out;
  for (const auto& p : pools) {
    out.push_back("Pool " + p.name);
    // Looked up with find because this method is const and operator[] could insert. A DIRECTORY
    // pool P1 with id 7 ends its second line in "Pool P1 (7) type DIRECTORY".
    auto type = p.columns.find("STG_TYPE");
    out.push_back(fmt::format("  Pool {} ({}) type {}", p.name, p.id,
                              type == p.columns.end() ? std::string() : type->second));
  }
  return out;
}

}  // namespace jorv::platform::storageserver
