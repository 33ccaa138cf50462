/*
 * Stores bytes as a megablock object of an existing main object, and serves the control route that
 * does so. The route checks the path, method, numbers and Base64 before it opens a store write.
 * Within that write the chunks go in first, then the new object, and last its id in the main
 * object's map.
 */
#include "platform/storage-server/megablock_objects.h"

#include <nlohmann/json.hpp>

#include "platform/storage-server/chunk_store.h"
#include "platform/storage-server/state.h"
#include "security/sec/base64.h"

namespace jorv::platform::storageserver {

namespace {
constexpr size_t kMbChunk = 4 << 20;

// The whole text must be the number: "12x" is refused because only 2 of 3 characters are used.
// Empty or overflowing text makes stoll throw, which also gives false.
bool ParseNumber(const std::string& text, int64_t& out) {
  try {
    size_t used = 0;
    out = std::stoll(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

Result<uint64_t> PutMegablockObject(State& s, uint64_t mainID, int32_t seq, std::string_view bytes) {
  const StoredObject* main = s.objects.FindObject(mainID);
  if (!main || main->megablock) return errors::Errorf("object {} is no main object", mainID);
  StoredObject mb;
  mb.id = s.objects.NextObjectID();
  mb.node = main->node;
  mb.fsId = main->fsId;
  mb.megablock = true;
  mb.mbSeq = seq;
  mb.hl = main->hl;
  mb.ll = main->ll;
  mb.objType = main->objType;
  mb.snapId = main->snapId;
  mb.size = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += kMbChunk) {
    std::string piece(bytes.substr(at, kMbChunk));
    std::string digest = Sha1(piece);
    // This entry copies the digest and size before the Put below moves both strings away. Bytes of
    // 9 MiB give pieces of 4, 4 and 1 MiB.
    mb.chunks.push_back({digest, piece.size()});
    s.chunks.Put(std::move(digest), std::move(piece), 0);
  }
  const uint64_t id = mb.id;
  s.objects.PutObject(std::move(mb));
  // The main object is looked up again because PutObject changed the table, and a pointer into it
  // holds only until the next change.
  s.objects.FindObject(mainID)->megablocks[seq] = id;
  return id;
}

bool ServeMegablockControl(StateStore& store, const std::string& method, const std::vector<std::string>& p,
                           const nlohmann::json& body, unsigned& status, nlohmann::json& reply) {
  if (p.size() != 4 || p[0] != "objects" || p[2] != "megablocks") return false;
  auto fail = [&](unsigned code, std::string msg) {
    status = code;
    reply = nlohmann::json{{"error", std::move(msg)}};
    return true;
  };
  if (method != "PUT") return fail(405, "PUT only");
  int64_t id = 0, seq = 0;
  if (!ParseNumber(p[1], id) || id <= 0) return fail(400, "object id must be a positive integer");
  // The upper bound keeps the cast to int32_t below exact.
  if (!ParseNumber(p[3], seq) || seq < 0 || seq > INT32_MAX) return fail(400, "megablock number must be 0 or more");
  if (!body.is_object() || !body.contains("data") || !body["data"].is_string())
    return fail(400, "data must be a Base64 text");
  Result<std::string> bytes = sec::Base64Decode(body["data"].get<std::string>());
  if (!bytes.ok()) return fail(400, "data is not Base64");
  Result<uint64_t> mb = store.Write([&](State& s) {
    return PutMegablockObject(s, static_cast<uint64_t>(id), static_cast<int32_t>(seq), *bytes);
  });
  if (!mb.ok()) return fail(404, mb.error().Message());
  status = 200;
  reply = nlohmann::json{{"id", *mb}, {"size", bytes->size()}};
  return true;
}

}  // namespace jorv::platform::storageserver
