#include "platform/storage-server/servers.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/json_text.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

namespace {

using json = nlohmann::json;

std::string ServerNameUpper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

AdminTable ServersTable(const State& s) {
  AdminTable t;
  t.columns = {"SERVER_NAME", "HL_ADDRESS", "LL_ADDRESS"};
  for (const auto& [name, r] : s.servers.rows) t.rows.push_back({name, r.hlAddress, r.llAddress});
  return t;
}

// A row from the control form; an error text when a member is not a string.
std::string RowFrom(const json& body, ServerRow& out) {
  if (!body.is_object()) return "a JSON object is expected";
  for (const char* key : {"hlAddress", "llAddress", "controlUrl"}) {
    if (!body.contains(key) || body[key].is_null()) continue;
    if (!body[key].is_string()) return std::string(key) + " must be a string";
  }
  out.hlAddress = body.value("hlAddress", "");
  out.llAddress = body.value("llAddress", "");
  out.controlUrl = body.contains("controlUrl") && body["controlUrl"].is_string() ? body["controlUrl"].get<std::string>() : "";
  return "";
}

}  // namespace

json Servers::JSON() const {
  json m = json::object();
  for (const auto& [name, r] : rows)
    m[name] = {{"hlAddress", r.hlAddress}, {"llAddress", r.llAddress}, {"controlUrl", r.controlUrl}};
  return {{"servers", m}};
}

std::string Servers::Save() const { return StateText(JSON()); }

Error Servers::Load(const std::string& text) {
  json j = ParseStateText(text);
  if (j.is_discarded() || !j.is_object() || !j.contains("servers") || !j["servers"].is_object())
    return errors::New("servers: {\"servers\": {...}} expected");
  std::map<std::string, ServerRow> next;
  for (const auto& [name, body] : j["servers"].items()) {
    ServerRow r;
    if (std::string why = RowFrom(body, r); !why.empty()) return errors::New("servers: " + why);
    next[name] = std::move(r);
  }
  rows = std::move(next);
  return {};
}

void RegisterServerTables(AdminEngine& e) { e.AddTable("SERVERS", ServersTable); }

bool ServeServerControl(StateStore& store, const std::string& method, const std::vector<std::string>& p,
                        const json& body, unsigned& status, json& reply) {
  if (p.empty() || p[0] != "servers" || p.size() > 2) return false;
  status = 200;
  if (p.size() == 1) {
    if (method != "GET") {
      status = 405;
      reply = {{"error", "GET only"}};
    } else {
      reply = store.Read([](const State& s) { return s.servers.JSON(); });
    }
    return true;
  }
  const std::string name = ServerNameUpper(p[1]);
  if (method == "PUT") {
    ServerRow r;
    if (std::string why = RowFrom(body.is_null() ? json::object() : body, r); !why.empty()) {
      status = 400;
      reply = {{"error", why}};
      return true;
    }
    reply = store.Write([&](State& s) {
      const bool known = s.servers.rows.count(name) != 0;
      s.servers.rows[name] = r;
      status = known ? 200 : 201;
      return s.servers.JSON();
    });
    return true;
  }
  if (method == "DELETE") {
    reply = store.Write([&](State& s) {
      if (!s.servers.rows.erase(name)) {
        status = 404;
        return json{{"error", "no such server: " + name}};
      }
      return s.servers.JSON();
    });
    return true;
  }
  status = 405;
  reply = {{"error", "PUT or DELETE"}};
  return true;
}

}  // namespace jorv::platform::storageserver
