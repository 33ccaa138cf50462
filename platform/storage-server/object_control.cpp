#include <nlohmann/json.hpp>

#include "platform/storage-server/object_verbs.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

using json = nlohmann::json;

namespace {

void Fail(unsigned& status, json& reply, unsigned code, std::string msg) {
  status = code;
  reply = json{{"error", std::move(msg)}};
}

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += c >= 0x20 && c < 0x7F ? std::string(1, char(c)) : fmt::format("\\x{:02x}", c);
  return out;
}

json FilespacesJSON(const ObjectStore& st) {
  json out = json::array();
  for (const auto& [id, fs] : st.filespaces()) {
    json objs = json::array();
    for (const auto& [oid, o] : st.objects()) {
      if (o.fsId != id) continue;
      json mbs = json::object();
      for (auto [seq, mb] : o.megablocks) mbs[std::to_string(seq)] = mb;
      objs.push_back({{"id", o.id}, {"megablock", o.megablock}, {"hl", Printable(o.hl)}, {"ll", Printable(o.ll)},
                      {"size", o.size}, {"state", o.state}, {"groupId", o.groupId}, {"chunks", o.chunks.size()},
                      {"megablocks", mbs}});
    }
    out.push_back({{"id", fs.id}, {"node", fs.node}, {"name", fs.name}, {"type", fs.type}, {"paType", fs.paType},
                   {"objects", objs}});
  }
  return out;
}

}  // namespace

bool ServeObjectControl(StateStore& store, const std::string& method, const std::vector<std::string>& p,
                        const json& body, unsigned& status, json& reply) {
  status = 200;
  if (p.size() == 1 && p[0] == "policy") {
    if (method == "GET") {
      reply = store.Read([](const State& s) { return s.policy.PolicyJSON(); });
    } else if (method == "PUT") {
      Error e = store.Write([&](State& s) { return s.policy.SetPolicyJSON(body); });
      if (e) Fail(status, reply, 400, e.Message());
      else reply = store.Read([](const State& s) { return s.policy.PolicyJSON(); });
    } else {
      Fail(status, reply, 405, "GET or PUT only");
    }
    return true;
  }
  if (p.size() == 2 && p[0] == "stgpools") {
    int32_t id = 0;
    try {
      size_t used = 0;
      id = std::stoi(p[1], &used);
      if (used != p[1].size()) throw std::invalid_argument("trailing");
    } catch (const std::exception&) {
      Fail(status, reply, 400, "pool id must be an integer");
      return true;
    }
    if (method == "GET") {
      reply = store.Read([&](const State& s) { return s.policy.PoolJSON(id); });
    } else if (method == "PUT") {
      Error e = store.Write([&](State& s) { return s.policy.SetPoolJSON(id, body); });
      if (e) Fail(status, reply, 400, e.Message());
      else reply = store.Read([&](const State& s) { return s.policy.PoolJSON(id); });
    } else {
      Fail(status, reply, 405, "GET or PUT only");
    }
    return true;
  }
  if (p.size() == 3 && p[0] == "nodes" && p[2] == "inodehwm") {
    const std::string node = p[1];
    if (method == "PUT") {
      if (!body.is_object() || !body.contains("inodeHwm") || !body["inodeHwm"].is_number_unsigned()) {
        Fail(status, reply, 400, "inodeHwm must be an unsigned integer");
        return true;
      }
      uint64_t v = body["inodeHwm"].get<uint64_t>();
      store.Write([&](State& s) { s.objects.inodeHwm[node] = v; });
    } else if (method != "GET") {
      Fail(status, reply, 405, "GET or PUT only");
      return true;
    }
    uint64_t v = store.Read([&](const State& s) {
      auto it = s.objects.inodeHwm.find(node);
      return it == s.objects.inodeHwm.end() ? uint64_t{0} : it->second;
    });
    reply = json{{"node", node}, {"inodeHwm", v}};
    return true;
  }
  if (p.size() == 1 && p[0] == "filespaces") {
    if (method != "GET") Fail(status, reply, 405, "GET only");
    else reply = store.Read([](const State& s) { return FilespacesJSON(s.objects); });
    return true;
  }
  return false;
}

}  // namespace jorv::platform::storageserver
