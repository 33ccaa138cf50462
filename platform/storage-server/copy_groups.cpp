/*
 * Converts the copy group rows to and from one JSON form, used for requests and for saved state
 * alike. Save writes what JSON builds, and Load hands the parsed text to Set, so saved state
 * passes the same checks as a request.
 */
#include "platform/storage-server/copy_groups.h"

#include <nlohmann/json.hpp>

#include "platform/storage-server/json_text.h"

namespace jorv::platform::storageserver {

nlohmann::json CopyGroups::JSON() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rows)
    list.push_back({{"domain", r.domain},
                    {"destination", r.destination},
                    {"setName", r.setName},
                    {"className", r.className},
                    {"copyGroupName", r.copyGroupName}});
  return {{"copygroups", list}};
}

// Rows are collected aside and swapped in at the end, so an error in a later entry leaves the old
// ones untouched. An empty array clears the table.
Error CopyGroups::Set(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("copygroups") || !j["copygroups"].is_array())
    return errors::New("copy groups: {\"copygroups\": [...]} expected");
  std::vector<CopyGroupRow> out;
  for (const auto& e : j["copygroups"]) {
    if (!e.is_object()) return errors::New("copy groups: each entry is an object");
    for (const char* key : {"domain", "destination"})
      if (!e.contains(key) || !e[key].is_string()) return errors::Errorf("copy groups: {} must be a string", key);
    CopyGroupRow r;
    r.domain = e["domain"].get<std::string>();
    r.destination = e["destination"].get<std::string>();
    // Missing keys keep the row's defaults: domain and destination alone give ACTIVE, STANDARD and
    // STANDARD.
    r.setName = e.value("setName", r.setName);
    r.className = e.value("className", r.className);
    r.copyGroupName = e.value("copyGroupName", r.copyGroupName);
    out.push_back(std::move(r));
  }
  rows = std::move(out);
  return {};
}

std::string CopyGroups::Save() const { return StateText(JSON()); }

Error CopyGroups::Load(const std::string& text) {
  auto j = ParseStateText(text);
  if (j.is_discarded()) return errors::New("copy groups: not JSON");
  return Set(j);
}

}  // namespace jorv::platform::storageserver
