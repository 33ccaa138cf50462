/*
 * Answers the control requests by which another server copies a node's file spaces to this one.
 * ServeReplicaControl matches the path, reads the body where the route takes JSON, and hands over
 * to a function that checks the request and does its work in one Read or Write of the StateStore.
 * A sender has to go in order: node, file space, chunks, then the objects made of them; a step
 * whose groundwork is missing is refused with 409. Snapshots need their file space first and use
 * ids obtained from the snapshotids route. JSON errors from the handlers end up as a 400 in one
 * place.
 */
#include "platform/storage-server/replication_target.h"

#include <xxhash.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/storage-server/json_text.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

namespace {

using json = nlohmann::json;

// The whole text must be one number that fits T. For uint32_t, "7001" is taken, while "", "12x",
// "-1" and "4294967296" give nothing.
template <class T>
std::optional<T> ReplicaNumber(std::string_view s) {
  T n{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops without an error at the first character it cannot use, so the end position
  // has to be checked as well.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

struct ReplicaAnswer {
  unsigned status = 200;
  json body = json::object();
};

// The completion code goes into the body when one is given, which lets the sender tell a missing
// domain (12) from other failures (4).
ReplicaAnswer ReplicaRefuse(unsigned status, std::string why, std::optional<int64_t> compCode = std::nullopt) {
  ReplicaAnswer a{status, {{"error", std::move(why)}}};
  if (compCode) a.body["compCode"] = *compCode;
  return a;
}

std::string ReplicaUpper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

ReplicaAnswer ReplicaPutNode(StateStore& store, const std::string& node, const json& body) {
  // The order of the tests matters: indexing a const JSON value by a key it lacks is undefined, so
  // contains comes first.
  if (!body.is_object() || !body.contains("sourceServer") || !body["sourceServer"].is_string())
    return ReplicaRefuse(400, "sourceServer is required");
  const std::string source = body["sourceServer"].get<std::string>();
  const std::string domain = ReplicaDomainOf(node);
  // Both refusals come before the first change, so a refused node leaves no account behind.
  return store.Write([&](State& s) -> ReplicaAnswer {
    if (!s.pools.domains.count(domain))
      return ReplicaRefuse(409, fmt::format("Domain {} of node {} is not defined", domain, node), kCompCodeNoDomain);
    Account a;
    // An account that is already a replica is copied and changed, which keeps its other fields. An
    // ordinary node of this server is refused, so a replication cannot take over its account.
    if (const Account* old = s.accounts.Find(AccountKind::Node, node)) {
      if (old->replMode != "RECEIVE" && old->replMode != "SYNCRECEIVE")
        return ReplicaRefuse(409, fmt::format("Node {} is not a replica here", node), kCompCodeFailed);
      a = *old;
    } else {
      a.name = node;
      a.kind = AccountKind::Node;
    }
    a.domain = domain;
    // A SYNCRECEIVE replica is let through above and becomes RECEIVE here.
    a.replMode = "RECEIVE";
    s.accounts.Put(a);
    // Indexing creates the node's entry on its first replication. The source's name is stored in
    // upper case whatever the sender wrote.
    s.pools.nodes[node].replicationPrimaryServer = ReplicaUpper(source);
    return {200, {{"node", node}, {"domain", domain}}};
  });
}

ReplicaAnswer ReplicaPutFilespace(StateStore& store, uint32_t fsid, const json& body) {
  StoredFilespace fs = FilespaceOfJSON(body);
  // The id in the path wins over one in the body.
  fs.id = fsid;
  return store.Write([&](State& s) -> ReplicaAnswer {
    if (!s.accounts.Find(AccountKind::Node, fs.node)) return ReplicaRefuse(409, "no such node: " + fs.node, kCompCodeFailed);
    // The same node may send its file space again, as later runs do; an id that belongs to another
    // node is refused.
    if (const StoredFilespace* old = s.objects.FindFilespace(fsid); old && old->node != fs.node)
      return ReplicaRefuse(409, fmt::format("file space {} belongs to node {}", fsid, old->node), kCompCodeFailed);
    s.objects.PutFilespace(fs);
    return {200, {{"id", fsid}}};
  });
}

// Gives the sender what it needs to compare both sides: the object ids held here, and each
// snapshot's id with the id it has at the source, null where none is recorded.
ReplicaAnswer ReplicaGetFilespace(StateStore& store, uint32_t fsid) {
  return store.Read([&](const State& s) -> ReplicaAnswer {
    if (!s.objects.FindFilespace(fsid)) return ReplicaRefuse(404, "no such file space");
    json snaps = json::array();
    if (auto it = s.snapshots.byFilespace.find(fsid); it != s.snapshots.byFilespace.end())
      for (const auto& [id, snap] : it->second)
        snaps.push_back({{"snapId", id}, {"sourceSnapId", snap.sourceSnapId ? json(*snap.sourceSnapId) : json(nullptr)}});
    return {200, {{"objects", s.objects.ObjectIDsOf(fsid)}, {"snapshots", snaps}}};
  });
}

ReplicaAnswer ReplicaQueryChunks(StateStore& store, const json& body) {
  // Decoded in full before the state is read, so one malformed entry refuses the whole query.
  std::vector<std::pair<std::string, uint32_t>> asked;
  for (const auto& c : body.at("chunks")) {
    auto sha1 = BytesOfHex(c.at("sha1").get<std::string>());
    // 40 hexadecimal digits decode to the 20 bytes of a SHA-1.
    if (!sha1 || sha1->size() != 20) return ReplicaRefuse(400, "sha1: 40 hexadecimal digits");
    asked.emplace_back(*sha1, c.at("size").get<uint32_t>());
  }
  return store.Read([&](const State& s) -> ReplicaAnswer {
    json missing = json::array();
    // Positions in the request are returned, not hashes: of three chunks asked for with the second
    // one absent, the answer is [1]. A chunk asked for twice is looked up twice.
    for (size_t i = 0; i < asked.size(); ++i)
      if (!std::as_const(s.chunks).Find(asked[i].first, asked[i].second)) missing.push_back(i);
    return {200, {{"missing", missing}}};
  });
}

ReplicaAnswer ReplicaPutChunk(StateStore& store, const std::string& hex, const std::string& sizeText, const std::string& data) {
  auto sha1 = BytesOfHex(hex);
  auto size = ReplicaNumber<uint32_t>(sizeText);
  if (!sha1 || sha1->size() != 20 || !size) return ReplicaRefuse(400, "use /replica/chunks/{sha1 in hex}/{size}");
  // What is stored must be what the index claims it is.
  if (data.size() != *size || Sha1(data) != *sha1) return ReplicaRefuse(400, "the bytes do not match the chunk's SHA-1 and size");
  const int64_t id = store.Write([&](State& s) { return s.chunks.Put(*sha1, data, 0); });
  // Zero is the store's sign of failure, not a usable chunk id.
  if (id == 0) return ReplicaRefuse(500, "the chunk could not be stored");
  return {200, {{"chunkId", id}}};
}

ReplicaAnswer ReplicaPutObject(StateStore& store, uint64_t id, const json& body) {
  StoredObject o = ObjectOfJSON(body);
  o.id = id;
  return store.Write([&](State& s) -> ReplicaAnswer {
    const StoredFilespace* fs = s.objects.FindFilespace(o.fsId);
    // The file space must exist and belong to the node that the object names.
    if (!fs || fs->node != o.node) return ReplicaRefuse(409, "the object's file space is not here", kCompCodeFailed);
    // The size is checked before it is narrowed to 32 bits; otherwise 4294967301 would be looked
    // up as 5.
    for (const auto& c : o.chunks)
      if (c.size > UINT32_MAX || !std::as_const(s.chunks).Find(c.sha1, static_cast<uint32_t>(c.size)))
        return ReplicaRefuse(409, "a chunk of the object is not here", kCompCodeFailed);
    // The counter is read before the insert and put back after it. When object 2000 arrives while
    // the next own id is 5000000000, the next own id is still 5000000000 afterwards.
    const uint64_t next = s.objects.nextObjectID();
    s.objects.PutObjectAsIs(std::move(o));
    s.objects.SetNextObjectID(next);
    return {200, {{"id", id}}};
  });
}

// Here snapId is this server's id, while sourceSnapId keeps the source's. The keys desc and
// replDate must be present but may be null, which leaves those fields unset; size is text, so a
// JSON number is answered with 400.
ReplicaAnswer ReplicaPutSnapshot(StateStore& store, uint32_t fsid, int64_t snapId, const json& body) {
  StoredSnapshot snap;
  snap.snapId = snapId;
  if (!body.at("desc").is_null()) snap.desc = body.at("desc").get<std::string>();
  snap.size = body.at("size").get<std::string>();
  snap.crtDate = body.at("crtDate").get<std::string>();
  if (!body.at("replDate").is_null()) snap.replDate = body.at("replDate").get<std::string>();
  snap.sourceSnapId = body.at("sourceSnapId").get<int64_t>();
  return store.Write([&](State& s) -> ReplicaAnswer {
    if (!s.objects.FindFilespace(fsid)) return ReplicaRefuse(409, "no such file space", kCompCodeFailed);
    // Sending a snapshot again under the same id replaces its row.
    s.snapshots.byFilespace[fsid][snapId] = snap;
    return {200, {{"snapId", snapId}}};
  });
}

}  // namespace

// Depends on nothing but the node's name, so source and target arrive at the same domain without
// exchanging it. The name is hashed as given: another letter case leads to another domain.
std::string ReplicaDomainOf(const std::string& node) {
  return ReplicaUpper(fmt::format("JORV.{:x}", XXH64(node.data(), node.size(), 0)));
}

bool ServeReplicaControl(StateStore& store, const std::string& method, const std::vector<std::string>& p,
                         const std::string& body, unsigned& status, json& reply) {
  if (p.size() < 2 || p[0] != "replica") return false;
  // Stands unless a route below replaces it, so a known path with the wrong method is also
  // answered 404.
  ReplicaAnswer a = ReplicaRefuse(404, "no such resource");
  // A body that is not JSON throws, answered 400 below.
  auto in = [&] { return json::parse(body.empty() ? std::string("{}") : body); };
  try {
    const std::string& what = p[1];
    if (what == "nodes" && p.size() == 3 && method == "PUT") {
      a = ReplicaPutNode(store, p[2], in());
    } else if (what == "filespaces" && (p.size() == 3 || p.size() == 5)) {
      auto fsid = ReplicaNumber<uint32_t>(p[2]);
      if (!fsid) {
        a = ReplicaRefuse(400, "file space id must be an unsigned 32-bit number");
      } else if (p.size() == 3 && method == "PUT") {
        a = ReplicaPutFilespace(store, *fsid, in());
      } else if (p.size() == 3 && method == "GET") {
        a = ReplicaGetFilespace(store, *fsid);
      } else if (p.size() == 5 && p[3] == "snapshots" && method == "PUT") {
        auto snapId = ReplicaNumber<int64_t>(p[4]);
        a = snapId ? ReplicaPutSnapshot(store, *fsid, *snapId, in()) : ReplicaRefuse(400, "snapshot id must be an integer");
      }
    } else if (what == "chunks" && p.size() == 3 && p[2] == "query" && method == "POST") {
      a = ReplicaQueryChunks(store, in());
    } else if (what == "chunks" && p.size() == 4 && method == "PUT") {
      a = ReplicaPutChunk(store, p[2], p[3], body);
    } else if (what == "objects" && p.size() == 3) {
      auto id = ReplicaNumber<uint64_t>(p[2]);
      if (!id) {
        a = ReplicaRefuse(400, "object id must be an unsigned 64-bit number");
      } else if (method == "PUT") {
        a = ReplicaPutObject(store, *id, in());
      } else if (method == "DELETE") {
        // The answer is 200 with the id whether or not the object was there.
        store.Write([&](State& s) { s.objects.RemoveObject(*id); });
        a = {200, {{"id", *id}}};
      }
    } else if (what == "snapshotids" && p.size() == 2 && method == "POST") {
      // Needs Write although it is a request for a number, because handing out an id changes the
      // state. The sender then names this id when it puts the snapshot.
      a = {200, {{"snapId", store.Write([](State& s) { return s.snapshots.NewSnapshotID(); })}}};
    }
  } catch (const json::exception& e) {
    a = ReplicaRefuse(400, "bad request: " + JsonErrorText(e));
  }
  status = a.status;
  reply = std::move(a.body);
  return true;
}

}  // namespace jorv::platform::storageserver
