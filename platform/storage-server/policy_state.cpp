/*
 * Keeps a policy domain with its classes and a table of pool statistics, encodes the policy as a
 * nested binary item list, and converts both to and from JSON. Control updates and state loading
 * go through the same two setters, which work on copies, so a rejected document leaves the current
 * values as they were. Saving wraps the two JSON forms in one object that loading takes apart
 * again.
 */
#include "platform/storage-server/policy_state.h"

#include <nlohmann/json.hpp>

#include "platform/storage-server/json_text.h"

namespace jorv::platform::storageserver {

using json = nlohmann::json;

namespace {

void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}
void PutU32(std::string& out, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) out += static_cast<char>((v >> sh) & 0xFF);
}
// One item: length (head included), code, data.
std::string Item(uint16_t code, const std::string& data) {
  std::string out;
  // The 4 is the head, two bytes of length and two of code, high byte first: one byte of value 1
  // under code 2011 becomes 00 05 07 DB 01.
  PutU16(out, static_cast<uint16_t>(4 + data.size()));
  PutU16(out, code);
  return out + data;
}
std::string U32Data(uint32_t v) {
  std::string s;
  PutU32(s, v);
  return s;
}

json CopyGroupJSON(const CopyGroupConfig& g) {
  return {{"id", g.id}, {"name", g.name}, {"destination", g.destination}, {"containerStg", g.containerStg}};
}

}  // namespace

PolicyState::PolicyState() {
  domain = "STANDARD";
  domainType = 1;
  defaultClass = "STANDARD";
  classes = {{"STANDARD", 2, CopyGroupConfig{3, "STANDARD", "DEDUPPOOL", true}},
             {"COLD", 4, CopyGroupConfig{5, "COLD", "COLDPOOL", false}}};
  pools[1] = PoolStatsConfig{0, 100ull << 30, 0, 100ull << 30, 1, 0};
}

// Items are built from the inside out, since a length must be known before its data is written.
// With the defaults, the STANDARD copy group holds 12 + 8 + 13 + 5 = 38 bytes and becomes a
// 42-byte item, its class comes to 66 bytes with its own head, and the whole list to 152.
std::string PolicyState::Items() const {
  std::string out = Item(2010, domain) + Item(2011, std::string(1, static_cast<char>(domainType))) +
                    Item(2040, defaultClass);
  for (const auto& c : classes) {
    std::string cls = Item(3010, c.name) + Item(3020, U32Data(c.id));
    if (c.copyGroup) {
      const auto& g = *c.copyGroup;
      std::string cg = Item(4010, g.name) + Item(4020, U32Data(g.id));
      if (!g.destination.empty()) cg += Item(4110, g.destination);
      cg += Item(4161, std::string(1, g.containerStg ? '\x01' : '\x00'));
      cls += Item(4000, cg);
    }
    out += Item(3000, cls);
  }
  return out;
}

// The pointer reaches into classes, so it must not be kept across a change to that vector. Among
// duplicate ids the first class wins.
const MgmtClassConfig* PolicyState::ClassByID(uint32_t id) const {
  for (const auto& c : classes)
    if (c.id == id) return &c;
  return nullptr;
}
const MgmtClassConfig* PolicyState::ClassByName(const std::string& name) const {
  for (const auto& c : classes)
    if (c.name == name) return &c;
  return nullptr;
}

json PolicyState::PolicyJSON() const {
  json cls = json::array();
  for (const auto& c : classes) {
    json j = {{"name", c.name}, {"id", c.id}};
    if (c.copyGroup) j["copyGroup"] = CopyGroupJSON(*c.copyGroup);
    cls.push_back(j);
  }
  return {{"domain", domain}, {"domainType", domainType}, {"defaultClass", defaultClass}, {"classes", cls}};
}

Error PolicyState::SetPolicyJSON(const json& j) {
  if (!j.is_object()) return errors::New("policy must be a JSON object");
  try {
    // Fields missing from the JSON keep their current value, and a wrong type throws before
    // anything reaches this object.
    PolicyState next = *this;
    next.domain = j.value("domain", domain);
    next.domainType = j.value("domainType", domainType);
    next.defaultClass = j.value("defaultClass", defaultClass);
    if (j.contains("classes")) {
      // A given list replaces the old one whole, with no merging by name. An entry without a name
      // is refused because at() throws, while a missing id becomes 0.
      next.classes.clear();
      for (const auto& c : j.at("classes")) {
        MgmtClassConfig m;
        m.name = c.at("name").get<std::string>();
        m.id = c.value("id", 0u);
        if (c.contains("copyGroup") && !c["copyGroup"].is_null()) {
          const auto& g = c["copyGroup"];
          m.copyGroup = CopyGroupConfig{g.value("id", 0u), g.value("name", ""), g.value("destination", ""),
                                        g.value("containerStg", false)};
        }
        next.classes.push_back(std::move(m));
      }
    }
    *this = std::move(next);
  } catch (const json::exception& e) {
    return errors::Errorf("policy: {}", JsonErrorText(e));
  }
  return {};
}

json PolicyState::PoolJSON(int32_t pool) const {
  auto it = pools.find(pool);
  // An unknown pool reads as all zeros and is not added to the map.
  PoolStatsConfig p = it == pools.end() ? PoolStatsConfig{} : it->second;
  return {{"numFiles", p.numFiles}, {"capacity", p.capacity}, {"occupancy", p.occupancy},
          {"free", p.free},         {"access", p.access},     {"compress", p.compress}};
}

Error PolicyState::SetPoolJSON(int32_t pool, const json& j) {
  if (!j.is_object()) return errors::New("pool statistics must be a JSON object");
  try {
    // The count test keeps operator[] from adding an entry before the new values have been read
    // without error.
    PoolStatsConfig p = pools.count(pool) ? pools[pool] : PoolStatsConfig{};
    p.numFiles = j.value("numFiles", p.numFiles);
    p.capacity = j.value("capacity", p.capacity);
    p.occupancy = j.value("occupancy", p.occupancy);
    p.free = j.value("free", p.free);
    p.access = j.value("access", p.access);
    p.compress = j.value("compress", p.compress);
    pools[pool] = p;
  } catch (const json::exception& e) {
    return errors::Errorf("pool statistics: {}", JsonErrorText(e));
  }
  return {};
}

std::string PolicyState::Save() const {
  json pj = json::object();
  // JSON object keys are text, so pool 1 is stored under "1" and Load converts it back.
  for (const auto& [id, p] : pools) pj[std::to_string(id)] = PoolJSON(id);
  return StateText(json{{"policy", PolicyJSON()}, {"pools", pj}});
}

Error PolicyState::Load(const std::string& text) {
  json j = ParseStateText(text);
  if (j.is_discarded() || !j.is_object()) return errors::New("policy: not a JSON object");
  PolicyState next = *this;
  // Pools are replaced, not merged: one that the text lacks is gone after loading, even the
  // constructor's pool 1. A missing policy, in contrast, keeps the current one.
  next.pools.clear();
  if (Error e = next.SetPolicyJSON(j.value("policy", json::object()))) return e;
  const json pools = j.contains("pools") ? j["pools"] : json::object();
  for (auto it = pools.begin(); it != pools.end(); ++it)
    if (Error e = next.SetPoolJSON(std::stoi(it.key()), it.value())) return e;
  *this = std::move(next);
  return {};
}

}  // namespace jorv::platform::storageserver
