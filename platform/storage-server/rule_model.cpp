/*
 * Turns the storage rule tables into JSON text and back, and answers lookups on them. Load reads
 * the same field names that JSON writes for Save, so a field added to one must be added to the
 * other. The sub-rule lookups rely on the map's order, by rule first and then by sub-rule.
 */
#include "platform/storage-server/rule_model.h"

#include <nlohmann/json.hpp>

#include "platform/storage-server/json_text.h"

namespace jorv::platform::storageserver {

using json = nlohmann::json;

json RuleModel::JSON() const {
  json r = json::object();
  for (const auto& [name, row] : rules)
    r[name] = {{"type", row.type}, {"targetServer", row.targetServer}, {"maxSession", row.maxSession}};
  // An array, since the key is a pair of names and a JSON object key is a single string.
  json subs = json::array();
  for (const auto& [key, row] : subrules)
    subs.push_back({{"rule", key.first},
                    {"subrule", key.second},
                    {"id", row.id},
                    {"node", row.node},
                    {"action", row.action},
                    {"filespaces", row.filespaces}});
  return {{"rules", r}, {"subrules", subs}, {"replEnabled", replEnabled}, {"nextSubRuleId", nextSubRuleId}};
}

std::string RuleModel::Save() const { return StateText(JSON()); }

Error RuleModel::Load(const std::string& text) {
  const json j = ParseStateText(text);
  if (j.is_discarded() || !j.is_object()) return errors::New("stgrules: a JSON object expected");
  // Parsed into a separate model, so that a missing key or wrong type, which throws partway,
  // leaves the current tables untouched.
  RuleModel next;
  try {
    for (const auto& [name, row] : j.at("rules").items())
      next.rules[name] = {row.at("type").get<std::string>(), row.at("targetServer").get<std::string>(),
                          row.at("maxSession").get<int64_t>()};
    for (const auto& s : j.at("subrules")) {
      SubRuleRow row;
      row.id = s.at("id").get<uint64_t>();
      row.node = s.at("node").get<std::string>();
      row.action = s.at("action").get<std::string>();
      row.filespaces = s.at("filespaces").get<std::set<uint32_t>>();
      next.subrules[{s.at("rule").get<std::string>(), s.at("subrule").get<std::string>()}] = std::move(row);
    }
    next.replEnabled = j.at("replEnabled").get<std::set<std::string>>();
    next.nextSubRuleId = j.at("nextSubRuleId").get<uint64_t>();
  } catch (const json::exception&) {
    return errors::New("stgrules: malformed state");
  }
  rules = std::move(next.rules);
  subrules = std::move(next.subrules);
  replEnabled = std::move(next.replEnabled);
  nextSubRuleId = next.nextSubRuleId;
  return {};
}

// Null for an unknown rule; otherwise the pointer is good until that rule is erased or Load
// replaces the map.
const StgRuleRow* RuleModel::FindRule(const std::string& rule) const {
  auto it = rules.find(rule);
  return it == rules.end() ? nullptr : &it->second;
}

std::vector<RuleMember> RuleModel::Members(const std::string& rule) const {
  std::vector<RuleMember> out;
  // With keys (A,X), (B,P), (B,Q), (C,Z), asking for B starts at (B,P) and stops at (C,Z).
  for (auto it = subrules.lower_bound({rule, ""}); it != subrules.end() && it->first.first == rule; ++it)
    for (uint32_t fsid : it->second.filespaces) out.push_back({it->first.second, it->second.node, fsid});
  return out;
}

// Also true when the sub-rules hold no file spaces and Members returns nothing.
bool RuleModel::HasSubRules(const std::string& rule) const {
  auto it = subrules.lower_bound({rule, ""});
  return it != subrules.end() && it->first.first == rule;
}

// A sub-rule that loses its last id keeps its row.
void RuleModel::ForgetFilespace(uint32_t fsid) {
  for (auto& [key, row] : subrules) row.filespaces.erase(fsid);
}

}  // namespace jorv::platform::storageserver
