#include "platform/storage-server/admin_filespaces.h"

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {
namespace {

using json = nlohmann::json;

api::CellValue FsTextOrNull(const std::optional<std::string>& s) { return s ? api::CellValue{*s} : api::CellValue{}; }

template <class T>
std::optional<T> FsNumber(std::string_view s) {
  T n{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

std::optional<std::string> NewestSnapshot(const State& s, uint32_t fsid) {
  auto it = s.snapshots.byFilespace.find(fsid);
  if (it == s.snapshots.byFilespace.end()) return std::nullopt;
  std::optional<std::string> newest;
  for (const auto& [id, snap] : it->second)
    if (!newest || snap.crtDate > *newest) newest = snap.crtDate;
  return newest;
}

// A query for one node's file spaces, or for one FSID, reads those alone
// through the store's indexes; the engine's WHERE still decides.
AdminTable FilespacesTable(const State& s, const AdminTableKeys& keys) {
  AdminTable t;
  t.columns = {"NODE_NAME", "FILESPACE_NAME", "FILESPACE_ID", "LAST_SNAPSHOT_COMPLETE"};
  auto add = [&](const StoredFilespace& fs) {
    t.rows.push_back({fs.node, fs.name, std::to_string(fs.id), FsTextOrNull(NewestSnapshot(s, fs.id))});
  };
  // Both columns hold text, which the WHERE compares as written.
  if (auto id = keys.find("FILESPACE_ID"); id != keys.end()) {
    const auto n = FsNumber<uint32_t>(id->second);
    const StoredFilespace* fs = n && std::to_string(*n) == id->second ? s.objects.FindFilespace(*n) : nullptr;
    if (fs) add(*fs);
    return t;
  }
  if (auto node = keys.find("NODE_NAME"); node != keys.end()) {
    for (const StoredFilespace* fs : s.objects.MatchFilespaces(node->second, "\x18")) add(*fs);
    return t;
  }
  for (const auto& [id, fs] : s.objects.filespaces()) add(fs);
  return t;
}

// Keyed by file space like the server's table: a query for one FSID reads
// only that file space's snapshots.
AdminTable SnapshotsTable(const State& s, const AdminTableKeys& keys) {
  AdminTable t;
  t.columns = {"NODEID", "FSID", "SNAPID", "DESC", "SIZE", "CRTDATE", "REPLDATE"};
  auto add = [&](uint32_t fsid, const std::map<int64_t, StoredSnapshot>& snaps) {
    const StoredFilespace* fs = s.objects.FindFilespace(fsid);
    if (!fs) return;
    const Account* node = s.accounts.Find(AccountKind::Node, fs->node);
    const std::string nodeId = node ? std::to_string(node->nodeId) : "0";
    for (const auto& [id, snap] : snaps)
      t.rows.push_back({nodeId, std::to_string(fsid), std::to_string(id), FsTextOrNull(snap.desc), snap.size,
                        snap.crtDate, FsTextOrNull(snap.replDate)});
  };
  auto key = keys.find("FSID");
  if (auto one = key == keys.end() ? std::nullopt : FsNumber<uint32_t>(key->second)) {
    if (auto it = s.snapshots.byFilespace.find(*one); it != s.snapshots.byFilespace.end()) add(it->first, it->second);
    return t;
  }
  for (const auto& [fsid, snaps] : s.snapshots.byFilespace) add(fsid, snaps);
  return t;
}

AdminReply FsMessage(uint16_t rc, std::string text) {
  AdminReply r;
  r.resultCode = rc;
  r.texts.push_back(std::move(text));
  return r;
}

void RemoveWithSnapshots(State& s, uint32_t id) {
  s.objects.RemoveFilespace(id);
  s.snapshots.byFilespace.erase(id);
  s.rules.ForgetFilespace(id);
}

// "*" for the file space: every file space of the node, 11 when it has none.
AdminReply DeleteAllFilespaces(const std::string& node, StateStore& store) {
  return store.Write([&](State& s) {
    std::vector<uint32_t> ids;
    for (const StoredFilespace* fs : s.objects.MatchFilespaces(node, "\x18")) ids.push_back(fs->id);
    if (ids.empty())
      return FsMessage(api::ADMCMDRC_ITEM_NOT_FOUND,
                       fmt::format("KEZ2034E DELETE FILESPACE: No matching file spaces for node {}.", node));
    for (uint32_t id : ids) RemoveWithSnapshots(s, id);
    return FsMessage(api::ADMCMDRC_OK, fmt::format("KEZ0988I Deletion of {} file spaces of node {} complete.", ids.size(), node));
  });
}

AdminReply DeleteFilespace(const AdminRequest& rq, StateStore& store) {
  if (rq.tokens.size() < 4) return FsMessage(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E DELETE FILESPACE: Invalid syntax.");
  const std::string node = rq.tokens[2].upper();
  if (rq.tokens[3].text == "*" && !rq.tokens[3].literal) return DeleteAllFilespaces(node, store);
  auto id = FsNumber<uint32_t>(rq.tokens[3].text);
  if (!id) return FsMessage(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E DELETE FILESPACE: Invalid file space id.");
  return store.Write([&](State& s) {
    const StoredFilespace* fs = s.objects.FindFilespace(*id);
    if (!fs || fs->node != node)
      return FsMessage(api::ADMCMDRC_ITEM_NOT_FOUND,
                     fmt::format("KEZ2034E DELETE FILESPACE: No matching file space for node {} and id {}.", node, *id));
    RemoveWithSnapshots(s, *id);
    return FsMessage(api::ADMCMDRC_OK, fmt::format("KEZ0988I Deletion of file space {} of node {} complete.", *id, node));
  });
}

void FsFail(unsigned& status, json& reply, unsigned code, std::string msg) {
  status = code;
  reply = json{{"error", std::move(msg)}};
}

json SnapshotJSON(const StoredSnapshot& s) {
  return {{"snapId", s.snapId},
          {"desc", s.desc ? json(*s.desc) : json(nullptr)},
          {"size", s.size},
          {"crtDate", s.crtDate},
          {"replDate", s.replDate ? json(*s.replDate) : json(nullptr)}};
}

std::optional<std::string> OptionalText(const json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  return body[key].get<std::string>();
}

}  // namespace

void RegisterFilespaceCommands(AdminEngine& e) { e.AddCommand("DELETE FILESPACE ? ? *", DeleteFilespace); }

void RegisterFilespaceTables(AdminEngine& e) {
  e.AddTable("FILESPACES", AdminTableLookup(FilespacesTable));
  e.AddTable("JORVSNAPSHOTS", AdminTableLookup(SnapshotsTable));
}

bool ServeFilespaceControl(StateStore& store, const std::string& method, const std::vector<std::string>& p,
                           const json& body, unsigned& status, json& reply) {
  if (p.empty() || p[0] != "filespaces") return false;
  status = 200;
  if (p.size() == 1) {
    if (method != "POST") return false;  // GET lists them (object_control.cpp)
    if (!body.is_object() || !body.contains("node") || !body.contains("name")) {
      FsFail(status, reply, 400, "node and name are required");
      return true;
    }
    StoredFilespace fs;
    fs.node = body["node"].get<std::string>();
    fs.name = body["name"].get<std::string>();
    fs.type = body.value("type", std::string("API:Jorv"));
    const uint32_t id = store.Write([&](State& s) { return s.objects.AddFilespace(fs); });
    reply = json{{"id", id}};
    return true;
  }
  if (p.size() == 2 && p[1] == "nextid") {
    if (method != "PUT") {
      FsFail(status, reply, 405, "PUT only");
    } else if (!body.is_object() || !body.contains("nextId") || !body["nextId"].is_number_unsigned() ||
               body["nextId"].get<uint64_t>() == 0 || body["nextId"].get<uint64_t>() > 0xFFFFFFFFULL) {
      FsFail(status, reply, 400, "nextId must be an unsigned 32-bit number above 0");
    } else {
      const auto next = body["nextId"].get<uint32_t>();
      store.Write([&](State& s) { s.objects.SetNextFilespaceID(next); });
      reply = json{{"nextId", next}};
    }
    return true;
  }
  auto id = FsNumber<uint32_t>(p[1]);
  if (!id) {
    FsFail(status, reply, 400, "file space id must be an unsigned 32-bit number");
    return true;
  }
  if (p.size() == 2) {
    if (method != "DELETE") {
      FsFail(status, reply, 405, "DELETE only");
      return true;
    }
    const bool found = store.Write([&](State& s) {
      if (!s.objects.FindFilespace(*id)) return false;
      RemoveWithSnapshots(s, *id);
      return true;
    });
    if (!found) FsFail(status, reply, 404, "no such file space");
    else reply = json{{"id", *id}};
    return true;
  }
  if (p[2] != "snapshots" || p.size() > 4) return false;
  if (p.size() == 3) {
    if (method != "GET") {
      FsFail(status, reply, 405, "GET only");
      return true;
    }
    reply = store.Read([&](const State& s) {
      json out = json::array();
      if (auto it = s.snapshots.byFilespace.find(*id); it != s.snapshots.byFilespace.end())
        for (const auto& [sid, snap] : it->second) out.push_back(SnapshotJSON(snap));
      return out;
    });
    return true;
  }
  auto snapId = FsNumber<int64_t>(p[3]);
  if (!snapId) {
    FsFail(status, reply, 400, "snapshot id must be an integer");
    return true;
  }
  if (method == "PUT") {
    if (!body.is_object() || !body.contains("crtDate")) {
      FsFail(status, reply, 400, "crtDate is required");
      return true;
    }
    StoredSnapshot snap;
    snap.snapId = *snapId;
    snap.desc = OptionalText(body, "desc");
    snap.size = body.value("size", std::string("0"));
    snap.crtDate = body["crtDate"].get<std::string>();
    snap.replDate = OptionalText(body, "replDate");
    const bool found = store.Write([&](State& s) {
      if (!s.objects.FindFilespace(*id)) return false;
      s.snapshots.byFilespace[*id][*snapId] = snap;
      return true;
    });
    if (!found) FsFail(status, reply, 404, "no such file space");
    else reply = SnapshotJSON(snap);
  } else if (method == "DELETE") {
    const bool found = store.Write([&](State& s) {
      auto it = s.snapshots.byFilespace.find(*id);
      if (it == s.snapshots.byFilespace.end() || !it->second.erase(*snapId)) return false;
      if (it->second.empty()) s.snapshots.byFilespace.erase(it);
      return true;
    });
    if (!found) FsFail(status, reply, 404, "no such snapshot");
    else reply = json{{"snapId", *snapId}};
  } else {
    FsFail(status, reply, 405, "PUT or DELETE");
  }
  return true;
}

}  // namespace jorv::platform::storageserver
