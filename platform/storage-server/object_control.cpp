#include <climits>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/objects.h"
#include "platform/storage-server/json_text.h"
#include "platform/storage-server/object_verbs.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

using json = nlohmann::json;

namespace {

void SetFailure(unsigned& status, json& reply, unsigned code, std::string msg) {
  status = code;
  reply = json{{"error", std::move(msg)}};
}

std::string Printable(const std::string& s) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up compare as large values and format as
  // two digits. Byte 0x18 becomes the four characters \x18, while "a" stays as it is.
  for (unsigned char c : s) out += c >= 0x20 && c < 0x7F ? std::string(1, char(c)) : fmt::format("\\x{:02x}", c);
  return out;
}

json FilespacesJSON(const ObjectStore& st) {
  json out = json::array();
  for (const auto& [id, fs] : st.filespaces()) {
    json objs = json::array();
    for (uint64_t oid : st.ObjectIDsOf(id)) {
      const StoredObject& o = *st.FindObject(oid);
      json mbs = json::object();
      for (auto [seq, mb] : o.megablocks) mbs[std::to_string(seq)] = mb;
      json mode = nullptr;  // the object info's, when it has one
      // The parse returns an error that is false on success, so mode is set only for a main object
      // whose info parses; otherwise it stays null.
      if (api::objInfoWrapper w; !o.megablock && !w.parse(o.objInfo)) mode = w.StrivelObjectInfo.Mode;
      objs.push_back({{"id", o.id}, {"megablock", o.megablock}, {"hl", Printable(o.hl)}, {"ll", Printable(o.ll)},
                      {"size", o.size}, {"state", o.state}, {"groupId", o.groupId}, {"chunks", o.chunks.size()},
                      {"megablocks", mbs}, {"parentObjId", o.parentObjId}, {"objType", o.objType}, {"mode", mode},
                      {"maxMbSeq", o.maxMbSeq}});
    }
    out.push_back({{"id", fs.id}, {"node", fs.node}, {"name", fs.name}, {"type", fs.type}, {"paType", fs.paType},
                   {"objects", objs}});
  }
  return out;
}

// {"entries":[{"offset","size","chunkId","chunkType","digestType","sha1" (hex)}]}
Result<std::vector<StoredReconEntry>> ReconOrderFromJSON(const json& body) {
  if (!body.is_object() || !body.contains("entries") || !body["entries"].is_array())
    return errors::New("entries must be an array");
  std::vector<StoredReconEntry> out;
  for (const json& e : body["entries"]) {
    if (!e.is_object()) return errors::New("an entry must be an object");
    StoredReconEntry x;
    // A missing offset, size or sha1 makes at() throw, and a value of the wrong type makes get()
    // or value() throw; both end in the one message below. The other three fields may be left out
    // and take their defaults.
    try {
      x.offset = e.at("offset").get<uint64_t>();
      x.size = e.at("size").get<uint32_t>();
      x.chunkId = e.value("chunkId", uint64_t{0});
      x.chunkType = e.value("chunkType", uint8_t{0});
      x.digestType = e.value("digestType", uint8_t{4});
      auto sha = BytesOfHex(e.at("sha1").get<std::string>());
      // The digest is checked after decoding: 40 digits make 20 bytes.
      if (!sha || sha->size() != 20) return errors::New("sha1 must be 40 hexadecimal digits");
      x.sha1 = *sha;
    } catch (const json::exception&) {
      return errors::New("an entry needs offset, size and sha1 of the right types");
    }
    out.push_back(std::move(x));
  }
  return out;
}

// The object id of a route's segment; none (with the 400 answer set) when it
// is no unsigned integer.
std::optional<uint64_t> ObjectIDOf(const std::string& seg, unsigned& status, json& reply) {
  try {
    size_t used = 0;
    uint64_t id = std::stoull(seg, &used);
    // stoull accepts a minus sign and wraps the value, so "-1" would become the largest 64-bit id;
    // hence the test of the first character. An empty segment has already thrown in stoull, so
    // front() has a character to read. The throw here lands in the catch below, like stoull's own.
    if (used != seg.size() || seg.front() == '-') throw std::invalid_argument("trailing");
    return id;
  } catch (const std::exception&) {
    SetFailure(status, reply, 400, "object id must be an unsigned integer");
    return std::nullopt;
  }
}

// PUT {"refCount": n} makes the object answer n to reference-count requests
// (a file shared with a clone); {"refCount": null} goes back to counting.
bool ServeRefCount(StateStore& store, const std::string& method, const std::string& seg, const json& body,
                   unsigned& status, json& reply) {
  if (method != "PUT") {
    SetFailure(status, reply, 405, "PUT only");
    return true;
  }
  std::optional<uint64_t> id = ObjectIDOf(seg, status, reply);
  if (!id) return true;
  // An empty count stands for null in the body and is stored as such, which clears an earlier
  // fixed count. A missing member is refused instead of being read as null.
  std::optional<int32_t> count;
  if (!body.is_object() || !body.contains("refCount")) {
    SetFailure(status, reply, 400, "refCount must be an integer or null");
    return true;
  }
  if (const json& v = body["refCount"]; !v.is_null()) {
    // The value is read as 64 bits before the range test, so 2147483648 is refused here instead of
    // being cut down to 32 bits. Zero is accepted.
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > INT32_MAX) {
      SetFailure(status, reply, 400, "refCount must be an integer or null");
      return true;
    }
    count = v.get<int32_t>();
  }
  const bool found = store.Write([&](State& s) {
    StoredObject* o = s.objects.FindObject(*id);
    if (!o) return false;
    o->refCount = count;
    return true;
  });
  if (!found) SetFailure(status, reply, 404, "no such object");
  else reply = json{{"id", *id}, {"refCount", count ? json(*count) : json(nullptr)}};
  return true;
}

}  // namespace

bool ServeObjectControl(StateStore& store, const std::string& method, const std::vector<std::string>& p,
                        const json& body, unsigned& status, json& reply) {
  // Success is assumed from the start; SetFailure overwrites it where a request is refused.
  status = 200;
  if (p.size() == 1 && p[0] == "policy") {
    if (method == "GET") {
      reply = store.Read([](const State& s) { return s.policy.PolicyJSON(); });
    } else if (method == "PUT") {
      Error e = store.Write([&](State& s) { return s.policy.SetPolicyJSON(body); });
      // After a PUT the reply is read back from the store in a second access, so it shows the
      // policy as held at that moment and not an echo of the body.
      if (e) SetFailure(status, reply, 400, e.Message());
      else reply = store.Read([](const State& s) { return s.policy.PolicyJSON(); });
    } else {
      SetFailure(status, reply, 405, "GET or PUT only");
    }
    return true;
  }
  if (p.size() == 2 && p[0] == "stgpools") {
    int32_t id = 0;
    try {
      size_t used = 0;
      id = std::stoi(p[1], &used);
      // The pool id must use up the segment: "3x" is refused although stoi reads 3 from it.
      if (used != p[1].size()) throw std::invalid_argument("trailing");
    } catch (const std::exception&) {
      SetFailure(status, reply, 400, "pool id must be an integer");
      return true;
    }
    if (method == "GET") {
      reply = store.Read([&](const State& s) { return s.policy.PoolJSON(id); });
    } else if (method == "PUT") {
      Error e = store.Write([&](State& s) { return s.policy.SetPoolJSON(id, body); });
      if (e) SetFailure(status, reply, 400, e.Message());
      else reply = store.Read([&](const State& s) { return s.policy.PoolJSON(id); });
    } else {
      SetFailure(status, reply, 405, "GET or PUT only");
    }
    return true;
  }
  if (p.size() == 3 && p[0] == "nodes" && p[2] == "inodehwm") {
    const std::string node = p[1];
    if (method == "PUT") {
      if (!body.is_object() || !body.contains("inodeHwm") || !body["inodeHwm"].is_number_unsigned()) {
        SetFailure(status, reply, 400, "inodeHwm must be an unsigned integer");
        return true;
      }
      uint64_t v = body["inodeHwm"].get<uint64_t>();
      // The mark is set to the given value even when that is lower than the present one.
      store.Write([&](State& s) { s.objects.inodeHwm[node] = v; });
    } else if (method != "GET") {
      SetFailure(status, reply, 405, "GET or PUT only");
      return true;
    }
    // PUT and GET share this reading. A node without an entry answers 0, and the look-up uses find
    // so that asking adds no entry.
    uint64_t v = store.Read([&](const State& s) {
      auto it = s.objects.inodeHwm.find(node);
      return it == s.objects.inodeHwm.end() ? uint64_t{0} : it->second;
    });
    reply = json{{"node", node}, {"inodeHwm", v}};
    return true;
  }
  if (p.size() == 3 && p[0] == "objects" && p[2] == "refcount")
    return ServeRefCount(store, method, p[1], body, status, reply);
  if (p.size() == 3 && p[0] == "objects" && p[2] == "reconorder") {
    if (method != "PUT") {
      SetFailure(status, reply, 405, "PUT only");
      return true;
    }
    std::optional<uint64_t> parsed = ObjectIDOf(p[1], status, reply);
    if (!parsed) return true;
    const uint64_t id = *parsed;
    Result<std::vector<StoredReconEntry>> order = ReconOrderFromJSON(body);
    if (!order.ok()) {
      SetFailure(status, reply, 400, order.error().Message());
      return true;
    }
    const bool found = store.Write([&](State& s) {
      StoredObject* o = s.objects.FindObject(id);
      // Only a megablock object takes a recon order, so the id of a main object gets the same 404
      // as an unknown one.
      if (!o || !o->megablock) return false;
      // The new list replaces the old one whole; an empty entries array clears it.
      o->reconOrder = *order;
      return true;
    });
    if (!found) SetFailure(status, reply, 404, "no such megablock");
    else reply = json{{"id", id}, {"entries", order->size()}};
    return true;
  }
  if (p.size() == 1 && p[0] == "filespaces") {
    if (method != "GET") SetFailure(status, reply, 405, "GET only");
    else reply = store.Read([](const State& s) { return FilespacesJSON(s.objects); });
    return true;
  }
  return false;
}

}  // namespace jorv::platform::storageserver
