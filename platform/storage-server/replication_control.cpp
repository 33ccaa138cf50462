/*
 * Answers the HTTP control routes for replication: it reads and changes the engine's options,
 * lists its runs, and edits or removes job rows in the store. The dispatcher at the end matches
 * the path first, and returns false for a path that is not its own. Otherwise it sets status to
 * 200 and hands over to a handler, which changes status only to report an error. Job routes need
 * the store alone, so they work on a server without an engine; the other routes answer 404 there.
 */
#include "platform/storage-server/replication_control.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "platform/storage-server/replication_engine.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

namespace {

using json = nlohmann::json;

json ReplOptionsJSON(const ReplicationOptions& o) {
  return {{"hold", o.hold},
          {"instant", o.instant},
          {"noActivitySummary", o.noActivitySummary},
          {"failFsid", o.failFsid ? json(*o.failFsid) : json(nullptr)},
          {"holdAfterObjects", o.holdAfterObjects ? json(*o.holdAfterObjects) : json(nullptr)}};
}

// Returns true even though the request failed: to the caller, true means that the path was one of
// ours. Handlers can therefore set the error and leave in one statement.
bool ReplRouteFail(unsigned& status, json& reply, unsigned code, std::string why) {
  status = code;
  reply = {{"error", std::move(why)}};
  return true;
}

bool ServeReplOptions(ReplicationEngine& engine, const std::string& method, const json& body, unsigned& status,
                  json& reply) {
  if (method == "GET") {
    reply = ReplOptionsJSON(engine.options());
    return true;
  }
  if (method != "PUT") return ReplRouteFail(status, reply, 405, "GET or PUT");
  if (!body.is_object()) return ReplRouteFail(status, reply, 400, "a JSON object is expected");
  // Changes gather in a copy that reaches the engine only after each key has passed its check. A
  // valid "hold" followed by a bad "failFsid" thus changes nothing.
  ReplicationOptions o = engine.options();
  for (auto [key, field] : {std::pair{"hold", &o.hold}, std::pair{"instant", &o.instant},
                            std::pair{"noActivitySummary", &o.noActivitySummary}}) {
    if (!body.contains(key)) continue;
    if (!body[key].is_boolean()) return ReplRouteFail(status, reply, 400, std::string(key) + " must be true or false");
    *field = body[key].get<bool>();
  }
  // A missing key keeps the option, null clears it. The range is checked before narrowing to 32
  // bits, as 4294967296 would otherwise become file space 0.
  if (body.contains("failFsid")) {
    const json& f = body["failFsid"];
    if (f.is_null()) o.failFsid.reset();
    else if (f.is_number_unsigned() && f.get<uint64_t>() <= UINT32_MAX) o.failFsid = f.get<uint32_t>();
    else return ReplRouteFail(status, reply, 400, "failFsid must be a file-space id or null");
  }
  if (body.contains("holdAfterObjects")) {
    const json& h = body["holdAfterObjects"];
    if (h.is_null()) o.holdAfterObjects.reset();
    else if (h.is_number_unsigned()) o.holdAfterObjects = h.get<uint64_t>();
    else return ReplRouteFail(status, reply, 400, "holdAfterObjects must be a count or null");
  }
  engine.SetOptions(o);
  reply = ReplOptionsJSON(o);
  return true;
}

bool ServeReplJob(StateStore& store, const std::string& method, const std::string& idText, const json& body,
              unsigned& status, json& reply) {
  int64_t id = 0;
  auto [p, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  // from_chars stops at the first character it cannot use, so success alone is not enough: "12x"
  // gives 12 with p left at the x. A number too large for int64_t shows in ec.
  if (idText.empty() || ec != std::errc() || p != idText.data() + idText.size())
    return ReplRouteFail(status, reply, 400, "job id must be a number");
  if (method == "PUT") {
    if (!body.is_object() || !body.contains("status") || !body["status"].is_string() ||
        body["status"].get<std::string>().empty())
      return ReplRouteFail(status, reply, 400, "status must be a text");
    const bool found = store.Write([&](State& s) {
      JobRow* job = s.jobs.Find(id);
      if (job) job->status = body["status"].get<std::string>();
      return job != nullptr;
    });
    if (!found) return ReplRouteFail(status, reply, 404, "no such job");
    reply = {{"jobId", id}, {"status", body["status"]}};
    return true;
  }
  if (method == "DELETE") {
    // erase returns the number of rows removed, so 0 means an unknown id. A run still going looks
    // its row up by id at each update and skips the update when there is none.
    if (!store.Write([&](State& s) { return s.jobs.jobs.erase(id) != 0; })) return ReplRouteFail(status, reply, 404, "no such job");
    reply = {{"jobId", id}};
    return true;
  }
  return ReplRouteFail(status, reply, 405, "PUT or DELETE");
}

}  // namespace

bool ServeReplicationControl(StateStore& store, const std::string& method, const std::vector<std::string>& p,
                             const json& body, unsigned& status, json& reply) {
  const bool options = p.size() == 1 && p[0] == "replication";
  const bool runs = p.size() == 2 && p[0] == "replication" && p[1] == "runs";
  const bool job = p.size() == 2 && p[0] == "jobs";
  if (!options && !runs && !job) return false;
  status = 200;
  if (job) return ServeReplJob(store, method, p[1], body, status, reply);
  ReplicationEngine* engine = ReplicationEngine::Of(store);
  if (!engine) return ReplRouteFail(status, reply, 404, "this server replicates nothing");
  if (runs) {
    if (method != "GET") return ReplRouteFail(status, reply, 405, "GET only");
    reply = engine->Runs();
    return true;
  }
  return ServeReplOptions(*engine, method, body, status, reply);
}

}  // namespace jorv::platform::storageserver
