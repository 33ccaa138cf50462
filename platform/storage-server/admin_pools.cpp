#include "platform/storage-server/admin_pools.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {
namespace {

using json = nlohmann::json;

// The server's code for an object still in use (a domain with nodes).
constexpr uint16_t kInUse = 13;

std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

api::CellValue TextOrNull(const std::string& s) { return s.empty() ? api::CellValue{} : api::CellValue{s}; }

AdminReply Message(uint16_t rc, std::string text) {
  AdminReply r;
  r.resultCode = rc;
  r.texts.push_back(std::move(text));
  return r;
}

AdminTable NodesTable(const State& s) {
  AdminTable t;
  t.columns = {"NODE_NAME", "NODE_ID", "DOMAIN_NAME", "REPL_MODE", "CONTACT", "NODETYPE", "REPLICATION_PRIMARY_SERVER"};
  for (const auto& a : s.accounts.List()) {
    if (a.kind != AccountKind::Node) continue;
    NodeExtra x;
    if (auto it = s.pools.nodes.find(a.name); it != s.pools.nodes.end()) x = it->second;
    t.rows.push_back({a.name, std::to_string(a.nodeId), a.domain, a.replMode, x.contact, x.nodeType,
                      TextOrNull(x.replicationPrimaryServer)});
  }
  return t;
}

AdminTable DomainsTable(const State& s) {
  AdminTable t;
  t.columns = {"DOMAIN_NAME", "DOMAINTYPE"};
  for (const auto& [n, d] : s.pools.domains) t.rows.push_back({n, d.type});
  return t;
}

AdminTable StgPoolsTable(const State& s) {
  AdminTable t;
  t.columns = {"STGPOOL_NAME"};
  for (const auto& [k, v] : StgPoolColumnDefaults()) t.columns.push_back(k);
  for (const auto& p : s.pools.pools) {
    std::vector<api::CellValue> row{p.name};
    for (const auto& [k, v] : StgPoolColumnDefaults()) {
      auto it = p.columns.find(k);
      row.push_back(it == p.columns.end() ? v : it->second);
    }
    t.rows.push_back(std::move(row));
  }
  return t;
}

AdminTable StgPoolDirsTable(const State& s) {
  AdminTable t;
  t.columns = {"STGPOOL_NAME", "DIR_NAME", "ACCESS", "FREE_SPACE_MB", "TOTAL_SPACE_MB", "FILE_SYSTEM", "ABS_PATH"};
  for (const auto& p : s.pools.pools)
    for (const auto& d : p.dirs)
      t.rows.push_back({p.name, d.dirName, d.access, d.freeSpaceMB, d.totalSpaceMB, TextOrNull(d.fileSystem),
                        TextOrNull(d.absPath)});
  return t;
}

void RemoveCopyGroups(State& s, const std::string& domain) {
  auto& rows = s.copyGroups.rows;
  rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const CopyGroupRow& r) { return r.domain == domain; }),
             rows.end());
}

void DefineDomain(State& s, const std::string& domain, const std::string& dest) {
  s.pools.domains[domain] = DomainRow{};
  RemoveCopyGroups(s, domain);
  CopyGroupRow r;
  r.domain = domain;
  r.destination = dest;
  s.copyGroups.rows.push_back(std::move(r));
}

AdminReply DefineJorvDomain(const AdminRequest& rq, StateStore& store) {
  auto opts = KeywordOptions(rq.tokens, 3);
  if (!opts || !opts->count("DESTPOOL"))
    return Message(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E DEFINE JORVDOMAIN: Invalid syntax.");
  const std::string domain = Upper(rq.tokens[2].text);
  return store.Write([&](State& s) {
    if (s.pools.domains.count(domain))
      return Message(api::ADMCMDRC_ITEM_ALREADY_EXISTS, fmt::format("KEZ2071E Domain {} is already defined.", domain));
    DefineDomain(s, domain, opts->at("DESTPOOL"));
    return Message(api::ADMCMDRC_OK, fmt::format("KEZ2072I Domain {} defined.", domain));
  });
}

AdminReply DeleteDomain(const AdminRequest& rq, StateStore& store) {
  const std::string domain = Upper(rq.tokens[2].text);
  return store.Write([&](State& s) {
    if (!s.pools.domains.count(domain))
      return Message(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ2073E Domain {} is not defined.", domain));
    for (const auto& a : s.accounts.List())
      if (a.kind == AccountKind::Node && a.domain == domain)
        return Message(kInUse, fmt::format("KEZ2074E Domain {} still has nodes.", domain));
    s.pools.domains.erase(domain);
    RemoveCopyGroups(s, domain);
    return Message(api::ADMCMDRC_OK, fmt::format("KEZ2075I Domain {} deleted.", domain));
  });
}

AdminReply RegisterNode(const AdminRequest& rq, StateStore& store) {
  auto syntax = [] { return Message(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E REGISTER NODE: Invalid syntax."); };
  if (rq.tokens.size() < 4) return syntax();
  auto opts = KeywordOptions(rq.tokens, 4);
  if (!opts || !opts->count("DOMAIN")) return syntax();
  const std::string name = Upper(rq.tokens[2].text);
  const std::string domain = Upper(opts->at("DOMAIN"));
  return store.Write([&](State& s) {
    if (s.accounts.Find(AccountKind::Node, name))
      return Message(api::ADMCMDRC_ITEM_ALREADY_EXISTS, fmt::format("KEZ2076E Node {} is already registered.", name));
    if (!s.pools.domains.count(domain))
      return Message(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ2073E Domain {} is not defined.", domain));
    Account a;
    a.name = name;
    a.kind = AccountKind::Node;
    a.password = rq.tokens[3].text;
    a.domain = domain;
    s.accounts.Put(std::move(a));
    NodeExtra x;
    if (opts->count("TYPE")) x.nodeType = Upper(opts->at("TYPE"));
    if (opts->count("CONTACT")) x.contact = opts->at("CONTACT");
    s.pools.nodes[name] = std::move(x);
    return Message(api::ADMCMDRC_OK, fmt::format("KEZ2077I Node {} registered.", name));
  });
}

AdminReply UpdateContact(const AdminRequest& rq, StateStore& store) {
  const std::string name = Upper(rq.tokens[2].text);
  return store.Write([&](State& s) {
    if (!s.accounts.Find(AccountKind::Node, name))
      return Message(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ2061E UPDATE NODE: Node {} is not registered.", name));
    s.pools.nodes[name].contact = rq.tokens[5].text;
    return Message(api::ADMCMDRC_OK, fmt::format("KEZ2063I Node {} updated.", name));
  });
}

AdminReply RemoveNode(const AdminRequest& rq, StateStore& store) {
  const std::string name = Upper(rq.tokens[2].text);
  return store.Write([&](State& s) {
    if (!s.accounts.Remove(AccountKind::Node, name))
      return Message(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ2061E REMOVE NODE: Node {} is not registered.", name));
    s.pools.nodes.erase(name);
    return Message(api::ADMCMDRC_OK, fmt::format("KEZ2078I Node {} removed.", name));
  });
}

AdminReply ShowSSP(const AdminRequest&, StateStore& store) {
  AdminReply r;
  r.texts = store.Read([](const State& s) { return s.pools.ShowSSP(); });
  return r;
}

AdminReply SynchronizeVolume(const AdminRequest& rq, StateStore& store) {
  // SYNCHRONIZE VOLUME nodeid = <n> fsid = <f>
  auto number = [](const AdminToken& t) { return !t.text.empty() && std::all_of(t.text.begin(), t.text.end(), ::isdigit); };
  if (rq.tokens.size() != 8 || rq.tokens[2].upper() != "NODEID" || rq.tokens[3].text != "=" || !number(rq.tokens[4]) ||
      rq.tokens[5].upper() != "FSID" || rq.tokens[6].text != "=" || !number(rq.tokens[7]))
    return Message(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E SYNCHRONIZE VOLUME: Invalid syntax.");
  AdminReply r;
  store.Read([&](const State& s) {
    if (!s.pools.syncVolumeNoLine) r.texts.push_back(std::to_string(s.pools.syncVolumeRC));
  });
  return r;
}

void Fail(unsigned& status, json& reply, unsigned code, std::string msg) {
  status = code;
  reply = {{"error", std::move(msg)}};
}

}  // namespace

void RegisterPoolCommands(AdminEngine& e) {
  e.AddCommand("DEFINE JORVDOMAIN ? *", DefineJorvDomain);
  e.AddCommand("DELETE DOMAIN ?", DeleteDomain);
  e.AddCommand("REGISTER NODE *", RegisterNode);
  e.AddCommand("UPDATE NODE ? CONTACT = ?", UpdateContact);
  e.AddCommand("REMOVE NODE ?", RemoveNode);
  e.AddCommand("SHOW SSP", ShowSSP);
  e.AddCommand("SYNCHRONIZE VOLUME *", SynchronizeVolume);
}

void RegisterPoolTables(AdminEngine& e) {
  e.AddTable("NODES", NodesTable);
  e.AddTable("DOMAINS", DomainsTable);
  e.AddTable("STGPOOLS", StgPoolsTable);
  e.AddTable("STGPOOL_DIRS", StgPoolDirsTable);
}

bool ServePoolControl(StateStore& store, const std::string& method, const std::vector<std::string>& p,
                      const json& body, unsigned& status, json& reply) {
  if (p.empty() || p[0] != "poolmodel") return false;
  status = 200;
  if (p.size() == 1) {
    if (method != "GET") Fail(status, reply, 405, "GET only");
    else reply = store.Read([](const State& s) { return s.pools.JSON(); });
    return true;
  }
  if (p.size() == 2 && p[1] == "ssp") {
    if (method != "PUT") return Fail(status, reply, 405, "PUT only"), true;
    if (!body.is_object() || !body.contains("lines") || !(body["lines"].is_null() || body["lines"].is_array()))
      return Fail(status, reply, 400, "{\"lines\": [text, ...] or null} expected"), true;
    std::optional<std::vector<std::string>> lines;
    if (!body["lines"].is_null()) {
      lines.emplace();
      for (const auto& l : body["lines"]) {
        if (!l.is_string()) return Fail(status, reply, 400, "lines must be text"), true;
        lines->push_back(l.get<std::string>());
      }
    }
    store.Write([&](State& s) { s.pools.sspLines = lines; });
    reply = {{"lines", lines ? json(*lines) : json(nullptr)}};
    return true;
  }
  if (p.size() == 2 && p[1] == "synchronize") {
    if (method != "PUT") return Fail(status, reply, 405, "PUT only"), true;
    if (!body.is_object() || (body.contains("rc") && !body["rc"].is_number_integer()) ||
        (body.contains("noLine") && !body["noLine"].is_boolean()))
      return Fail(status, reply, 400, "{\"rc\": number, \"noLine\": bool} expected"), true;
    store.Write([&](State& s) {
      s.pools.syncVolumeRC = body.value("rc", int64_t{0});
      s.pools.syncVolumeNoLine = body.value("noLine", false);
    });
    reply = {{"rc", body.value("rc", int64_t{0})}, {"noLine", body.value("noLine", false)}};
    return true;
  }
  if (p.size() != 3) return Fail(status, reply, 404, "use /poolmodel/{pools|domains|nodes}/{name}"), true;
  const std::string& name = p[2];
  if (p[1] == "pools") {
    if (method == "DELETE") {
      if (!store.Write([&](State& s) { return s.pools.RemovePool(name); }))
        return Fail(status, reply, 404, "no such pool"), true;
      reply = nullptr;
      return true;
    }
    if (method != "PUT") return Fail(status, reply, 405, "PUT or DELETE"), true;
    auto row = PoolModel::PoolFrom(name, body);
    if (!row.ok()) return Fail(status, reply, 400, row.error().Message()), true;
    reply = PoolModel::PoolJSON(*row);
    store.Write([&](State& s) { s.pools.PutPool(std::move(*row)); });
    return true;
  }
  if (method != "PUT") return Fail(status, reply, 405, "PUT only"), true;
  if (!body.is_object()) return Fail(status, reply, 400, "body must be a JSON object"), true;
  for (const auto& [k, v] : body.items())
    if (!v.is_string()) return Fail(status, reply, 400, k + " must be a string"), true;
  if (p[1] == "domains") {
    if (!body.contains("destination")) return Fail(status, reply, 400, "destination is needed"), true;
    const std::string domain = Upper(name);
    store.Write([&](State& s) { DefineDomain(s, domain, body["destination"].get<std::string>()); });
    reply = {{"domain", domain}, {"destination", body["destination"]}};
    return true;
  }
  if (p[1] == "nodes") {
    reply = store.Write([&](State& s) {
      NodeExtra& x = s.pools.nodes[name];
      x.contact = body.value("contact", x.contact);
      x.nodeType = body.value("nodeType", x.nodeType);
      x.replicationPrimaryServer = body.value("replicationPrimaryServer", x.replicationPrimaryServer);
      return json{{"contact", x.contact}, {"nodeType", x.nodeType},
                  {"replicationPrimaryServer", x.replicationPrimaryServer}};
    });
    return true;
  }
  Fail(status, reply, 404, "use /poolmodel/{pools|domains|nodes}/{name}");
  return true;
}

}  // namespace jorv::platform::storageserver
