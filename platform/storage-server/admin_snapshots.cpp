#include "platform/storage-server/admin_snapshots.h"

#include <charconv>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {
namespace {

AdminReply SnapMessage(uint16_t rc, std::string text) {
  AdminReply r;
  r.resultCode = rc;
  r.texts.push_back(std::move(text));
  return r;
}

// key=value pairs after the two command words, keys upper-cased; none when
// the tail is not made of such pairs or a key comes twice.
std::optional<std::map<std::string, AdminToken>> Keywords(const std::vector<AdminToken>& tk) {
  std::map<std::string, AdminToken> out;
  for (size_t i = 2; i < tk.size(); i += 3) {
    if (i + 2 >= tk.size() || tk[i].literal || tk[i + 1].text != "=" || tk[i + 1].literal) return std::nullopt;
    if (!out.emplace(tk[i].upper(), tk[i + 2]).second) return std::nullopt;
  }
  return out;
}

template <class T>
std::optional<T> NumberOf(const std::map<std::string, AdminToken>& kw, const char* key) {
  auto it = kw.find(key);
  if (it == kw.end() || it->second.literal) return std::nullopt;
  const std::string& s = it->second.text;
  T n{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// The node's file space of that id; null when another node holds it or it
// does not exist.
const StoredFilespace* NodeFilespace(const State& s, uint64_t nodeId, uint32_t fsid) {
  const StoredFilespace* fs = s.objects.FindFilespace(fsid);
  if (!fs) return nullptr;
  const Account* node = s.accounts.Find(AccountKind::Node, fs->node);
  return node && node->nodeId == nodeId ? fs : nullptr;
}

std::string NowUTC() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

AdminReply CreateSnapshot(const AdminRequest& rq, StateStore& store) {
  auto kw = Keywords(rq.tokens);
  if (!kw) return SnapMessage(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E CREATE SNAPSHOT: Invalid syntax.");
  auto nodeId = NumberOf<uint64_t>(*kw, "NODEID");
  auto fsid = NumberOf<uint32_t>(*kw, "FSID");
  auto parent = NumberOf<int64_t>(*kw, "PARENTID");
  auto type = NumberOf<int64_t>(*kw, "SNAPTYPE");
  auto desc = kw->find("DESC");
  if (!nodeId || !fsid || !parent || !type || desc == kw->end() || kw->size() != 5)
    return SnapMessage(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E CREATE SNAPSHOT: Invalid syntax.");
  const std::string text = desc->second.text;
  return store.Write([&](State& s) {
    if (!NodeFilespace(s, *nodeId, *fsid))
      return SnapMessage(api::ADMCMDRC_ITEM_NOT_FOUND,
                         fmt::format("KEZ2034E CREATE SNAPSHOT: No matching file space for node id {} and id {}.",
                                     *nodeId, *fsid));
    StoredSnapshot snap;
    snap.snapId = s.snapshots.NewSnapshotID();
    snap.desc = text;
    snap.size = std::to_string(s.objects.ActiveBytes(*fsid));
    snap.crtDate = NowUTC();
    s.snapshots.byFilespace[*fsid][snap.snapId] = snap;
    return SnapMessage(api::ADMCMDRC_OK, fmt::format("~{}~", snap.snapId));
  });
}

AdminReply DeleteSnapshot(const AdminRequest& rq, StateStore& store) {
  auto kw = Keywords(rq.tokens);
  std::optional<uint64_t> nodeId;
  std::optional<uint32_t> fsid;
  std::optional<int64_t> snapId;
  if (kw) nodeId = NumberOf<uint64_t>(*kw, "NODEID"), fsid = NumberOf<uint32_t>(*kw, "FSID"),
          snapId = NumberOf<int64_t>(*kw, "SNAPID");
  if (!kw || !nodeId || !fsid || !snapId || kw->size() != 3)
    return SnapMessage(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E DELETE SNAPSHOT: Invalid syntax.");
  return store.Write([&](State& s) {
    auto it = s.snapshots.byFilespace.find(*fsid);
    if (!NodeFilespace(s, *nodeId, *fsid) || it == s.snapshots.byFilespace.end() || !it->second.erase(*snapId))
      return SnapMessage(api::ADMCMDRC_ITEM_NOT_FOUND,
                         fmt::format("KEZ2036E DELETE SNAPSHOT: No snapshot {} of file space {} of node id {}.",
                                     *snapId, *fsid, *nodeId));
    if (it->second.empty()) s.snapshots.byFilespace.erase(it);
    return SnapMessage(api::ADMCMDRC_OK, fmt::format("KEZ0990I Snapshot {} of file space {} deleted.", *snapId, *fsid));
  });
}

}  // namespace

void RegisterSnapshotCommands(AdminEngine& e) {
  e.AddCommand("CREATE SNAPSHOT *", CreateSnapshot);
  e.AddCommand("DELETE SNAPSHOT *", DeleteSnapshot);
}

}  // namespace jorv::platform::storageserver
