/*
 * Converts the per-file-space snapshot maps to state text and back, and hands out snapshot ids.
 * Save flattens the nested maps into one array whose entries carry their file space's id, and Load
 * rebuilds the nesting from it.
 */
#include "platform/storage-server/filespace_snapshots.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/storage-server/json_text.h"

namespace jorv::platform::storageserver {

using json = nlohmann::json;

std::string FilespaceSnapshots::Save() const {
  json out = json::array();
  for (const auto& [fs, snaps] : byFilespace)
    for (const auto& [id, s] : snaps)
      out.push_back({{"fsid", fs},
                     {"snapId", s.snapId},
                     {"desc", s.desc ? json(*s.desc) : json(nullptr)},
                     {"size", s.size},
                     {"crtDate", s.crtDate},
                     {"replDate", s.replDate ? json(*s.replDate) : json(nullptr)}});
  return StateText(json{{"snapshots", out}, {"nextSnapId", nextSnapId}});
}

// Ids are unique across file spaces, not per space. Maps are sorted, so rbegin is each space's
// highest id: with the counter at 1 and ids 3 and 7 held, it rises to 8, returns 8 and stays at 9.
int64_t FilespaceSnapshots::NextSnapId() {
  for (const auto& [fs, snaps] : byFilespace)
    if (!snaps.empty()) nextSnapId = std::max(nextSnapId, snaps.rbegin()->first + 1);
  return nextSnapId++;
}

Error FilespaceSnapshots::Load(const std::string& text) {
  json j = ParseStateText(text);
  if (j.is_discarded() || !j.is_object()) return errors::New("snapshots: not a JSON object");
  try {
    // Filled aside, so an entry that throws leaves byFilespace as it was.
    std::map<uint32_t, std::map<int64_t, StoredSnapshot>> next;
    for (const auto& x : j.at("snapshots")) {
      StoredSnapshot s;
      s.snapId = x.at("snapId");
      // The key must be present even when its value is null; at() throws on a missing one.
      if (!x.at("desc").is_null()) s.desc = x.at("desc").get<std::string>();
      s.size = x.at("size");
      s.crtDate = x.at("crtDate");
      if (!x.at("replDate").is_null()) s.replDate = x.at("replDate").get<std::string>();
      next[x.at("fsid").get<uint32_t>()][s.snapId] = std::move(s);
    }
    byFilespace = std::move(next);
    // Text without a counter starts at 1, and NextSnapId then lifts it above the loaded ids.
    nextSnapId = j.value("nextSnapId", int64_t{1});
  } catch (const json::exception& e) {
    return errors::Errorf("snapshots: {}", JsonErrorText(e));
  }
  return {};
}

}  // namespace jorv::platform::storageserver
