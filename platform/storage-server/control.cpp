/*
 * Turns HTTP requests on a control socket into reads and changes of a running StandinServer and
 * answers each with JSON. The serve loop reads a request and passes it to handle, which splits the
 * path and picks a branch, either in this class or in one of the Serve*Control functions, and the
 * Reply that comes back is written to the same socket. Account, settings and copy group data sit
 * in the server's shared State and are reached through its Read and Write, while faults and the
 * verb log are separate objects of the server. Input is mostly checked before Write is entered, so
 * a refused request leaves the State as it was.
 */
#include "platform/storage-server/control.h"
#include "platform/storage-server/megablock_objects.h"

#include <array>
#include <climits>
#include <cstdint>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "api/verb.h"
#include "api/verbs.h"
#include "common/logs/logs.h"
#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/admin_filespaces.h"
#include "platform/storage-server/admin_pools.h"
#include "platform/storage-server/servers.h"
#include "platform/storage-server/json_text.h"
#include "platform/storage-server/listener.h"
#include "platform/storage-server/object_verbs.h"
#include "platform/storage-server/replication_control.h"
#include "platform/storage-server/replication_target.h"
#include "platform/storage-server/server.h"

namespace jorv::platform::storageserver {

namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using tcp = boost::asio::ip::tcp;

namespace {

// What a handler hands back to serve. The status starts at 200, so code that fills in only the
// body answers with success.
struct Reply {
  unsigned status = 200;
  json body;
};

Reply ControlFail(unsigned status, std::string msg) { return {status, json{{"error", std::move(msg)}}}; }

// Empty segments are dropped, so leading, trailing and doubled slashes make no difference:
// "/accounts//node/" gives "accounts" and "node", and "/" gives an empty list.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Percent-decodes one path segment or query value.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and hexadecimal, otherwise the percent sign is kept as plain
    // text: "%41" becomes "A", while "%4" and "%zz" pass unchanged. A plus sign is not turned into
    // a space.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // The loop's own increment steps over the last digit, so two here consume all three
      // characters of the escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Iso(std::chrono::system_clock::time_point t) {
  // strftime has no field for fractions, so the time is cut into whole seconds and a remainder
  // that is appended afterwards. For example 1234567 ms gives 1234 s and 567 ms, and the text ends
  // in 00:20:34.567Z.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r writes into the local tm instead of a shared static one, which matters because
  // requests run on threads of their own.
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms % 1000));
}

// Accepts a JSON number or a string. A string is looked up among the known verb names first and
// read as a number only when none matches. A negative JSON number is neither and gets the final
// error.
Result<uint32_t> VerbOf(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint32_t>();
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (auto& [code, name] : api::Verbs())
      if (name == s) return code;
    try {
      size_t used = 0;
      // Base 0 lets the prefix choose the notation, so "31" and "0x1F" name the same verb. The
      // used count must reach the end of the text, which refuses "31x". stoul throws on text
      // without digits, and the empty catch lets that fall through to the unknown verb error.
      unsigned long n = std::stoul(s, &used, 0);
      if (used == s.size()) return static_cast<uint32_t>(n);
    } catch (...) {
    }
    return errors::Errorf("unknown verb {}", s);
  }
  return errors::New("verb must be a name or a number");
}

Result<std::string> FromHex(const std::string& hex) {
  std::string digits;
  // White space is removed before the digits are counted, so dumps with spaces or line breaks can
  // be pasted in: "5A 01" counts as four digits and yields two bytes.
  for (char ch : hex)
    if (!std::isspace(static_cast<unsigned char>(ch))) digits += ch;
  if (digits.size() % 2) return errors::New("garbage: odd number of hex digits");
  auto bytes = BytesOfHex(digits);
  if (!bytes) return errors::New("garbage: not hexadecimal");
  return *bytes;
}

// Shows a fault with the key names ParseFault accepts, plus id, verbId and fired. Optional fields
// are tested for presence, not for value, so a result of 0 is still listed, whereas a delay of 0
// and empty texts are left out. Garbage armed by length comes back as the hex of the generated
// bytes, under "garbage".
json FaultJson(const Fault& f) {
  json j = {{"id", f.id},
            {"verb", api::VerbName(f.verb)},
            {"verbId", f.verb},
            {"count", f.count},
            {"fired", f.fired}};
  if (!f.account.empty()) j["account"] = f.account;
  if (f.container) j["container"] = *f.container;
  if (!f.command.empty()) j["command"] = f.command;
  if (f.result) j["result"] = *f.result;
  if (f.abortReason) j["abortReason"] = *f.abortReason;
  if (f.delay.count()) j["delayMs"] = f.delay.count();
  if (f.drop) j["drop"] = true;
  if (f.dropAfterCommit) j["dropAfterCommit"] = true;
  if (f.rawReply) j["rawReply"] = *f.rawReply;
  if (!f.garbage.empty()) j["garbage"] = HexOf(f.garbage);
  if (f.shortBody) j["shortBody"] = *f.shortBody;
  if (f.oversizeLength) j["oversizeLength"] = *f.oversizeLength;
  if (f.cutAt) j["cutAt"] = *f.cutAt;
  if (f.extraBytes) j["extraBytes"] = *f.extraBytes;
  if (f.item) j["item"] = *f.item;
  if (f.itemResult) j["itemResult"] = *f.itemResult;
  if (!f.seq.empty()) j["seq"] = f.seq;
  return j;
}

// Bytes that cannot end a header search early: no 0xA5 among them.
std::string GarbageOf(size_t n) {
  std::string g;
  // Repeats the four-byte pattern until n bytes are made, so n = 5 gives 5A 01 7E 33 5A. The index
  // modulo 4 keeps the literal's terminating zero out of the output.
  for (size_t i = 0; i < n; ++i) g += static_cast<char>("\x5A\x01\x7E\x33"[i % 4]);
  return g;
}

// The integer under key, checked against [lo, hi]; none when absent.
Result<std::optional<int64_t>> IntIn(const json& j, const char* key, int64_t lo, int64_t hi) {
  // Callers see three outcomes: an error, a good Result holding an empty optional when the key is
  // absent, and a good Result holding the number. That is why they test the Result first and then
  // dereference twice to reach the value.
  if (!j.contains(key)) return std::optional<int64_t>{};
  const json& v = j[key];
  if (!v.is_number_integer()) return errors::Errorf("{} must be an integer", key);
  // JSON numbers above INT64_MAX are held as unsigned and would turn negative in a plain
  // conversion. They are clamped to INT64_MAX, so any smaller upper bound still refuses them
  // instead of seeing a wrapped value.
  int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v.get<int64_t>();
  if (n < lo || n > hi) return errors::Errorf("{} must lie in {}..{}", key, lo, hi);
  return std::optional<int64_t>(n);
}

// The keys aimed at one answer of a dedup query or chunk request.
Error ParseAnswerFault(const json& j, Fault& f) {
  auto item = IntIn(j, "item", 0, UINT32_MAX);
  auto itemResult = IntIn(j, "itemResult", INT32_MIN, INT32_MAX);
  for (auto* r : {&item, &itemResult})
    if (!*r) return r->error();
  const bool answers = f.verb == api::VB_PaDedupChunksQry || f.verb == api::VB_PaChunkRequest;
  // The mere presence of seq counts here, whatever its type, so a misplaced key is reported before
  // its value is looked at.
  if ((*item || *itemResult || j.contains("seq")) && !answers)
    return errors::New("item, itemResult and seq are keys of VB_PaDedupChunksQry and VB_PaChunkRequest faults only");
  if (*itemResult && !*item) return errors::New("itemResult needs item");
  if (*item) f.item = static_cast<uint32_t>(**item);
  if (*itemResult) f.itemResult = **itemResult;
  // The type test comes before the comparisons. Of the two verbs admitted above, only
  // VB_PaDedupChunksQry may carry seq, so the verb is tested again.
  if (j.contains("seq")) {
    if (!j["seq"].is_string() || (j["seq"] != "unasked" && j["seq"] != "repeat") ||
        f.verb != api::VB_PaDedupChunksQry)
      return errors::New("seq is \"unasked\" or \"repeat\", on VB_PaDedupChunksQry faults");
    f.seq = j["seq"].get<std::string>();
  }
  return {};
}

// Builds a Fault from a request body without touching the fault table, so an error leaves the
// armed faults as they were. An empty request body arrives as JSON null and fails the object test.
// Values of a wrong type that are not tested here, such as a text for "drop", make the JSON
// library throw, and handle turns that into status 400.
Result<Fault> ParseFault(const json& j) {
  if (!j.is_object()) return errors::New("body must be a JSON object");
  if (!j.contains("verb")) return errors::New("a fault needs a verb");
  Fault f;
  auto verb = VerbOf(j["verb"]);
  if (!verb) return verb.error();
  f.verb = *verb;
  f.account = j.value("account", "");
  auto result = IntIn(j, "result", INT64_MIN, INT64_MAX);
  auto abort = IntIn(j, "abortReason", 0, 0xFFFF);
  auto delay = IntIn(j, "delayMs", 0, 3600 * 1000);
  auto garbageLength = IntIn(j, "garbageLength", 0, 1 << 20);
  auto shortBody = IntIn(j, "shortBody", 0, api::MaxExtVerbLength);
  auto oversize = IntIn(j, "oversizeLength", 0, UINT32_MAX);
  auto count = IntIn(j, "count", 0, UINT32_MAX);
  auto container = IntIn(j, "container", 0, UINT32_MAX);
  auto cutAt = IntIn(j, "cutAt", 0, UINT32_MAX);
  auto extraBytes = IntIn(j, "extraBytes", 1, 1 << 24);
  // Each range check has to be known good before the code below dereferences any of them. Listing
  // a new key here is part of adding it, and the first failing one in this order is the error
  // reported.
  for (auto* r : {&result, &abort, &delay, &garbageLength, &shortBody, &oversize, &count, &container, &cutAt,
                  &extraBytes})
    if (!*r) return r->error();
  // Keys that belong to a single verb are refused on others, so a misdirected fault is reported
  // when it is armed. The outer dereference reaches the optional, the second one its number.
  if (*cutAt) {
    if (f.verb != api::VB_PaDownloadReconOrderIdent)
      return errors::New("cutAt is a key of VB_PaDownloadReconOrderIdent faults only");
    f.cutAt = static_cast<size_t>(**cutAt);
  }
  if (*extraBytes) {
    if (f.verb != api::VB_PaChunkRequest) return errors::New("extraBytes is a key of VB_PaChunkRequest faults only");
    f.extraBytes = static_cast<size_t>(**extraBytes);
  }
  if (*container) {
    if (f.verb != api::VB_PaUploadContainerIdent)
      return errors::New("container is a key of VB_PaUploadContainerIdent faults only");
    f.container = static_cast<uint32_t>(**container);
  }
  if (j.contains("command")) {
    if (f.verb != api::VB_AdmCmd || !j["command"].is_string() || j["command"].get<std::string>().empty())
      return errors::New("command is a key of VB_AdmCmd faults only: the command's leading words");
    f.command = j["command"].get<std::string>();
  }
  if (*result) f.result = **result;
  if (*abort) f.abortReason = static_cast<uint16_t>(**abort);
  if (*delay) f.delay = std::chrono::milliseconds(**delay);
  f.drop = j.value("drop", false);
  f.dropAfterCommit = j.value("dropAfterCommit", false);
  // Only a true value is bound to these two verbs; an explicit false is accepted on any verb
  // because it equals the default.
  if (f.dropAfterCommit && f.verb != api::VB_EndTxnEnhanced && f.verb != api::VB_AdmCmd)
    return errors::New("dropAfterCommit is a key of VB_EndTxnEnhanced and VB_AdmCmd faults only");
  if (j.contains("rawReply")) {
    const json& raw = j["rawReply"];
    bool texts = raw.is_array() && f.verb == api::VB_AdmCmd;
    // One element that is not a string spoils the whole list. An empty list passes, and since the
    // optional is then set, it still counts as an effect in the last check of this function.
    if (texts)
      for (const auto& t : raw) texts = texts && t.is_string();
    if (!texts) return errors::New("rawReply is a key of VB_AdmCmd faults only: a list of text lines");
    f.rawReply = raw.get<std::vector<std::string>>();
  }
  // Explicit bytes win over a length: when both keys are given, garbageLength is range-checked but
  // otherwise ignored.
  if (j.contains("garbage")) {
    auto g = FromHex(j["garbage"].get<std::string>());
    if (!g) return g.error();
    f.garbage = *g;
  } else if (*garbageLength) {
    f.garbage = GarbageOf(static_cast<size_t>(**garbageLength));
  }
  if (*shortBody) f.shortBody = static_cast<size_t>(**shortBody);
  if (*oversize) f.oversizeLength = static_cast<uint32_t>(**oversize);
  if (*count) f.count = static_cast<uint32_t>(**count);
  if (Error e = ParseAnswerFault(j, f)) return e;
  // A fault that would do nothing is refused. Presence is enough for the optional fields, so
  // "result": 0 passes alone, but "delayMs": 0 or "garbageLength": 0 alone does not. Selectors
  // such as account, container, command, item and count are no effects. A new effect needs an
  // entry in this condition and in the message.
  if (!f.result && !f.abortReason && f.delay.count() == 0 && !f.drop && !f.dropAfterCommit && !f.rawReply &&
      f.garbage.empty() &&
      !f.shortBody &&
      !f.oversizeLength && !f.cutAt && !f.extraBytes && !f.itemResult && f.seq.empty())
    return errors::New("a fault needs one of result, abortReason, delayMs, drop, dropAfterCommit, rawReply, garbage, garbageLength, "
                       "shortBody, oversizeLength, cutAt, extraBytes, itemResult, seq");
  return f;
}

// The version is shown as four numbers even when there is no sublevel, so hasSubLevel tells a real
// 0 from an absent one: after a PUT of [8, 1, 0, null] the reply has [8, 1, 0, 0] and hasSubLevel
// false.
json SettingsJson(const ServerSettings& s) {
  return {{"serverName", s.serverName},
          {"serverType", s.serverType},
          {"version", {s.version, s.release, s.level, s.subLevel}},
          {"capabilities", CapabilityBits(s.capabilities)},
          {"txnGroupLimit", s.txnGroupLimit},
          {"hasSubLevel", s.hasSubLevel},
          {"machineGuid", s.machineGuid},
          {"restartDate", s.restartDate}};
}

// The password is left out on purpose of every reply built here. The last three keys appear for
// node accounts only, matching the keys that a PUT accepts for nodes alone.
json AccountJson(const Account& a) {
  json j = {{"name", a.name},
            {"kind", AccountKindName(a.kind)},
            {"locked", a.locked},
            {"passwordExpired", a.passwordExpired},
            {"signOns", a.signOns}};
  if (a.kind == AccountKind::Node) {
    j["nodeId"] = a.nodeId;
    j["domain"] = a.domain;
    j["replMode"] = a.replMode;
  }
  return j;
}

}  // namespace

struct ControlServer::Impl {
  // The listener's callback captures this object, so an Impl must stay at one address for as long
  // as the listener can call it; ControlServer keeps it behind a unique_ptr.
  explicit Impl(StandinServer& s)
      : server(s), listener("control", [this](tcp::socket& sock) { serve(sock); }) {}

  Reply handle(const std::string& method, const std::string& target, const std::string& body);
  Reply accounts(const std::string& method, const std::vector<std::string>& p, const json& body);
  Reply settings(const std::string& method, const json& body);
  Reply faults(const std::string& method, const std::vector<std::string>& p, const json& body);
  Reply verbs(const std::string& method, const std::string& query);
  json status();
  json sessions();
  json uploads();
  void serve(tcp::socket& sock);

  StandinServer& server;
  Listener listener;
};

// Picks the handler by path and then by method, so a known path with a wrong method gives 405 and
// an unknown path 404. Handlers return a Reply for expected failures.
Reply ControlServer::Impl::handle(const std::string& method, const std::string& target, const std::string& body) {
  std::string path = target, query;
  if (auto q = target.find('?'); q != std::string::npos) path = target.substr(0, q), query = target.substr(q + 1);
  auto p = Split(path);
  // Decoding follows the split so that an escaped slash stays inside its segment:
  // "/accounts/node/A%2FB" has three segments, the last being "A/B". Decoding the whole path first
  // would give four.
  for (auto& s : p) s = Unescape(s);
  // Its own body format: a chunk's bytes.
  if (Reply r; ServeReplicaControl(server.state(), method, p, body, r.status, r.body)) return r;
  json in;
  // An empty body leaves the value null, on which contains is false for every key. Parsing runs
  // without exceptions and marks bad text as discarded.
  if (!body.empty()) {
    in = json::parse(body, nullptr, false);
    if (in.is_discarded()) return ControlFail(400, "body is not JSON");
  }
  // The replica call above lies outside this block, so a JSON exception from there reaches serve
  // and gives 500. Inside it, a missing or wrongly typed value in any handler becomes a 400.
  try {
    if (p.size() == 1 && p[0] == "status") {
      if (method != "GET") return ControlFail(405, "GET only");
      return {200, status()};
    }
    if (p.size() == 1 && p[0] == "sessions") {
      if (method != "GET") return ControlFail(405, "GET only");
      return {200, sessions()};
    }
    if (!p.empty() && p[0] == "accounts") return accounts(method, p, in);
    if (p.size() == 1 && p[0] == "server") return settings(method, in);
    if (p.size() == 2 && p[0] == "server" && p[1] == "restart") {
      if (method != "POST") return ControlFail(405, "POST only");
      return server.state().Write([](State& s) -> Reply {
        s.server.restartDate = RestartDateText(std::chrono::system_clock::now());
        return {200, SettingsJson(s.server)};
      });
    }
    if (p.size() == 1 && p[0] == "copygroups") {
      if (method == "GET") return {200, server.state().Read([](const State& s) { return s.copyGroups.JSON(); })};
      if (method != "PUT") return ControlFail(405, "GET or PUT");
      return server.state().Write([&](State& s) -> Reply {
        // The new rows are set on a copy, which replaces the old ones only after Set has
        // succeeded. A body that fails halfway therefore leaves the current copy groups whole.
        CopyGroups next = s.copyGroups;
        if (Error e = next.Set(in)) return ControlFail(400, e.Message());
        s.copyGroups = std::move(next);
        return {200, s.copyGroups.JSON()};
      });
    }
    if (!p.empty() && p[0] == "faults") return faults(method, p, in);
    if (p.size() == 1 && p[0] == "verbs") return verbs(method, query);
    if (p.size() == 1 && p[0] == "commands") {
      if (method != "GET") return ControlFail(405, "GET only");
      json texts = json::array();
      for (const auto& c : DefaultAdminEngine().CommandLog()) texts.push_back(c.text);
      return {200, {{"commands", texts}}};
    }
    if (p.size() == 1 && p[0] == "uploads") {
      if (method != "GET") return ControlFail(405, "GET only");
      return {200, uploads()};
    }
    if (p.size() == 1 && p[0] == "chunks") {
      if (method != "GET") return ControlFail(405, "GET only");
      const auto t = server.state().Read([](const State& s) { return s.chunks.Sum(); });
      return {200, {{"chunks", t.chunks}, {"rawBytes", t.rawBytes}, {"storedBytes", t.storedBytes}}};
    }
    // Each of these returns true when it has answered, with the status and body filled in through
    // the references. The first to claim a path wins, so a new one must not take paths that a
    // later one serves.
    if (Reply r; ServeFilespaceControl(server.state(), method, p, in, r.status, r.body)) return r;
    if (Reply r; ServeObjectControl(server.state(), method, p, in, r.status, r.body)) return r;
    if (Reply r; ServeMegablockControl(server.state(), method, p, in, r.status, r.body)) return r;
    if (Reply r; ServePoolControl(server.state(), method, p, in, r.status, r.body)) return r;
    if (Reply r; ServeServerControl(server.state(), method, p, in, r.status, r.body)) return r;
    if (Reply r; ServeReplicationControl(server.state(), method, p, in, r.status, r.body)) return r;
  } catch (const json::exception& e) {
    return ControlFail(400, "bad request: " + JsonErrorText(e));
  }
  // The message shows the path as it was sent, escapes included, without its query.
  return ControlFail(404, "no such resource: " + path);
}

json ControlServer::Impl::status() {
  // The counters are fetched once, so the values taken from them belong to the same call.
  Counters c = server.counters();
  return {{"nodePort", server.nodePort()},
          {"adminPort", server.adminPort()},
          {"connections", c.connections},
          {"liveConnections", c.liveConnections},
          {"liveSessions", c.liveSessions},
          {"signOns", c.signOns},
          {"uploadBytesHeld", c.uploadBytesHeld}};
}

json ControlServer::Impl::sessions() {
  json list = json::array();
  for (auto& s : server.sessions())
    list.push_back({{"connection", s.connection},
                    {"endpoint", s.endpoint},
                    {"account", s.account},
                    {"signOnID", s.signOnID},
                    {"sessionType", s.sessionType},
                    {"authMethod", s.authMethod},
                    {"signedOn", s.signedOn},
                    {"enhanced", s.enhanced},
                    {"srvSessNum", s.srvSessNum},
                    {"parentAffinityID", s.parentAffinityID},
                    {"destPool", s.destPool},
                    {"inTransaction", s.inTransaction},
                    {"clientCapabilities", s.clientCapabilities}});
  return {{"sessions", list}};
}

json ControlServer::Impl::uploads() {
  json list = json::array();
  // The lambda returns the list by value, so the JSON is built from a copy rather than inside the
  // Read.
  for (const auto& u : server.state().Read([](const State& s) { return s.chunks.uploads; }))
    list.push_back({{"container", u.cntrId},
                    {"dataSize", u.dataSize},
                    {"pieces", u.pieces},
                    {"result", u.resultCode},
                    {"why", u.why},
                    {"sha256", u.dataSha256},
                    {"paddingZero", u.paddingZero}});
  return {{"uploads", list}};
}

// Serves the list with one path segment and a single account with three; a path of two or more
// than three segments gets 404. A PUT merges: keys that are absent keep the existing account's
// values.
Reply ControlServer::Impl::accounts(const std::string& method, const std::vector<std::string>& p, const json& body) {
  if (p.size() == 1) {
    if (method != "GET") return ControlFail(405, "GET only");
    json list = json::array();
    for (auto& a : server.state().Read([](const State& s) { return s.accounts.List(); }))
      list.push_back(AccountJson(a));
    return {200, {{"accounts", list}}};
  }
  if (p.size() != 3) return ControlFail(404, "use /accounts/{kind}/{name}");
  auto kind = ParseAccountKind(p[1]);
  if (!kind) return ControlFail(400, "kind must be node, admin or server");
  const std::string& name = p[2];
  if (method == "GET") {
    // Find yields a pointer into the State, which is good only inside the Read. The account is
    // therefore copied into an optional, whose empty state means not found.
    auto a = server.state().Read([&](const State& s) -> std::optional<Account> {
      if (auto* a = s.accounts.Find(*kind, name)) return *a;
      return std::nullopt;
    });
    if (!a) return ControlFail(404, "no such account");
    return {200, AccountJson(*a)};
  }
  if (method != "PUT") return ControlFail(405, "GET or PUT");
  if (!body.is_object()) return ControlFail(400, "body must be a JSON object");
  if (body.contains("password") && !body["password"].is_string()) return ControlFail(400, "password must be a string");
  // These two are checked before the Write, both for type and for the kind of account, so a PUT of
  // "domain" on an admin account is refused instead of stored.
  for (const char* key : {"domain", "replMode"}) {
    if (!body.contains(key)) continue;
    if (*kind != AccountKind::Node) return ControlFail(400, fmt::format("{} is a key of node accounts only", key));
    if (!body[key].is_string()) return ControlFail(400, fmt::format("{} must be a string", key));
  }
  return server.state().Write([&](State& s) -> Reply {
    // Looking up and storing happen in the same Write, so the choice between changing and adding
    // is made on the data that is then replaced.
    Account* existing = s.accounts.Find(*kind, name);
    Account a;
    unsigned status = 200;
    if (existing) {
      a = *existing;
    } else {
      if (!body.contains("password")) return ControlFail(400, "a new account needs a password");
      a.name = name;
      a.kind = *kind;
      status = 201;
    }
    // All changes go to the local copy until Put. If "locked" has a wrong type, value throws and
    // the stored account is untouched. Taking the current field as the default is what keeps
    // omitted keys unchanged.
    if (body.contains("password")) a.password = body["password"].get<std::string>();
    a.locked = body.value("locked", a.locked);
    a.passwordExpired = body.value("passwordExpired", a.passwordExpired);
    a.domain = body.value("domain", a.domain);
    a.replMode = body.value("replMode", a.replMode);
    s.accounts.Put(a);
    return {status, AccountJson(a)};
  });
}

Reply ControlServer::Impl::settings(const std::string& method, const json& body) {
  if (method == "GET") return {200, SettingsJson(server.state().Read([](const State& s) { return s.server; }))};
  if (method != "PUT") return ControlFail(405, "GET or PUT");
  if (!body.is_object()) return ControlFail(400, "body must be a JSON object");
  // An absent key gives an empty list, so the loops that apply the bits need no special case. An
  // element that cannot be read as a number throws and ends as a 400 in handle.
  auto bits = [&](const char* key) -> Result<std::vector<int>> {
    if (!body.contains(key)) return std::vector<int>{};
    auto v = body[key].get<std::vector<int>>();
    for (int b : v)
      if (b < 0 || b >= 128) return errors::Errorf("{}: bit {} outside 0..127", key, b);
    return v;
  };
  auto all = bits("capabilities"), set = bits("setCapabilities"), clear = bits("clearCapabilities");
  for (auto* r : {&all, &set, &clear})
    if (!*r) return ControlFail(400, r->error().Message());
  auto limit = IntIn(body, "txnGroupLimit", 0, 0xFFFF);
  if (!limit) return ControlFail(400, limit.error().Message());
  // The outer optional tells whether a version was sent at all, the inner ones whether each number
  // was. Only the fourth may stay empty, which is why the first three can be dereferenced when the
  // version is applied.
  std::optional<std::array<std::optional<uint16_t>, 4>> version;
  if (body.contains("version")) {
    const json& v = body["version"];
    if (!v.is_array() || v.size() != 4) return ControlFail(400, "version: four numbers (the last may be null)");
    version.emplace();
    for (size_t i = 0; i < 4; ++i) {
      if (i == 3 && v[i].is_null()) continue;
      if (!v[i].is_number_unsigned() || v[i].get<uint64_t>() > 0xFFFF)
        return ControlFail(400, "version: numbers in 0..65535");
      (*version)[i] = v[i].get<uint16_t>();
    }
  }
  for (const char* key : {"machineGuid", "restartDate"})
    if (body.contains(key) && !body[key].is_string()) return ControlFail(400, fmt::format("{} must be a string", key));
  if (body.contains("restartDate") && !IsRestartDateText(body["restartDate"].get<std::string>()))
    return ControlFail(400, "restartDate: YYYY-MM-DD HH:MM:SS (UTC), or empty");
  return server.state().Write([&](State& s) -> Reply {
    ServerSettings& st = s.server;
    // This is the one value whose type was not checked above. It has to stay the first assignment:
    // if it throws, no other setting has been changed yet.
    if (body.contains("serverName")) st.serverName = body["serverName"].get<std::string>();
    if (*limit) st.txnGroupLimit = static_cast<uint16_t>(**limit);
    if (version) {
      st.version = *(*version)[0], st.release = *(*version)[1], st.level = *(*version)[2];
      st.hasSubLevel = (*version)[3].has_value();
      st.subLevel = (*version)[3].value_or(0);
    }
    if (body.contains("machineGuid")) st.machineGuid = body["machineGuid"].get<std::string>();
    if (body.contains("restartDate")) st.restartDate = body["restartDate"].get<std::string>();
    // The presence of the key is tested, not the list, so an empty list clears all capabilities.
    if (body.contains("capabilities")) {
      st.capabilities = {};
      for (int b : *all) SetCapability(st.capabilities, b, true);
    }
    // Order decides between the lists: replace, then set, then clear. With capabilities [1, 2],
    // setCapabilities [3] and clearCapabilities [2, 3], only bit 1 remains, since clearing comes
    // last.
    for (int b : *set) SetCapability(st.capabilities, b, true);
    for (int b : *clear) SetCapability(st.capabilities, b, false);
    return {200, SettingsJson(st)};
  });
}

Reply ControlServer::Impl::faults(const std::string& method, const std::vector<std::string>& p, const json& body) {
  FaultTable& t = server.faults();
  if (p.size() == 1) {
    if (method == "GET") {
      json list = json::array();
      for (auto& f : t.List()) list.push_back(FaultJson(f));
      return {200, {{"faults", list}}};
    }
    if (method == "POST") {
      auto f = ParseFault(body);
      if (!f) return ControlFail(400, f.error().Message());
      // The table assigns the id, which is copied into the local fault so that the reply carries
      // what a later DELETE needs.
      f->id = t.Add(*f);
      return {201, FaultJson(*f)};
    }
    if (method == "DELETE") {
      t.Clear();
      return {200, json::object()};
    }
    return ControlFail(405, "GET, POST or DELETE");
  }
  if (p.size() != 2) return ControlFail(404, "use /faults/{id}");
  if (method != "DELETE") return ControlFail(405, "DELETE only");
  uint64_t id = 0;
  try {
    // stoull throws on text without leading digits and on numbers too large for it, and both
    // become a 400 instead of escaping to serve.
    id = std::stoull(p[1]);
  } catch (...) {
    return ControlFail(400, "fault id must be a number");
  }
  if (!t.Remove(id)) return ControlFail(404, "no such fault");
  return {200, json::object()};
}

Reply ControlServer::Impl::verbs(const std::string& method, const std::string& query) {
  if (method == "DELETE") {
    server.verbLog().Clear();
    return {200, json::object()};
  }
  if (method != "GET") return ControlFail(405, "GET or DELETE");
  uint64_t since = 0;
  size_t i = 0;
  // Walks the query pair by pair at each ampersand. Unknown keys are skipped and the last "since"
  // wins: "x=1&since=5&since=9" gives 9. Without one it stays 0.
  while (i < query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string::npos) j = query.size();
    std::string kv = query.substr(i, j - i);
    if (kv.rfind("since=", 0) == 0) {
      try {
        since = std::stoull(Unescape(kv.substr(6)));
      } catch (...) {
        return ControlFail(400, "since must be a number");
      }
    }
    i = j + 1;
  }
  json list = json::array();
  for (auto& e : server.verbLog().Since(since)) {
    // The fields are stored as JSON text and parsed again so that they nest as an object, not as a
    // quoted string. Text that does not parse is shown as an empty object, which keeps the rest of
    // the entry visible.
    json fields = json::parse(e.fieldsJson, nullptr, false);
    if (fields.is_discarded()) fields = json::object();
    list.push_back({{"seq", e.seq},
                    {"time", Iso(e.time)},
                    {"connection", e.connection},
                    {"srvSessNum", e.srvSessNum},
                    {"endpoint", e.endpoint},
                    {"account", e.account},
                    {"verb", e.name},
                    {"verbId", e.verb},
                    {"fields", fields},
                    {"payloadLen", e.payloadLen}});
  }
  return {200, {{"last", server.verbLog().LastSeq()}, {"verbs", list}}};
}

// Serves one connection until the peer closes it, a read or write fails, or a request asks not to
// keep it alive.
void ControlServer::Impl::serve(tcp::socket& sock) {
  // The buffer outlives the single request because a read may take in bytes of the next one. The
  // parser, by contrast, is good for one message and is made anew each time.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Room for the largest chunk a replication sends (4,096,000 bytes).
    parser.body_limit(8 << 20);
    boost::system::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    // Whatever a request runs into ends that request, never the stand-in.
    const std::string method(req.method_string()), target(req.target());
    // The failure reply is prepared first and replaced only when handle returns, so an exception
    // leaves it in place and the client still gets an answer.
    Reply r = ControlFail(500, "the request failed inside the stand-in");
    try {
      r = handle(method, target, req.body());
    } catch (const std::exception& e) {
      logs::LogErrorWithMsg("stand-in: control request failed", {logs::String("method", method),
                                                                 logs::String("target", target),
                                                                 logs::String("cause", e.what())});
    } catch (...) {
      logs::LogErrorWithMsg("stand-in: control request failed",
                            {logs::String("method", method), logs::String("target", target)});
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    // Names are bytes: those that are not UTF-8 are shown with U+FFFD.
    res.body() = ReplyText(r.body) + "\n";
    // Sets the content length from the body, so it must come after the body is assigned. Without
    // it the client could not tell where the reply ends on a kept connection.
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

ControlServer::ControlServer(StandinServer& server) : impl_(std::make_unique<Impl>(server)) {}
// Stops the listener before the Impl is destroyed, since its callback uses that object. After an
// explicit Stop, this is a second call.
ControlServer::~ControlServer() { Stop(); }

Error ControlServer::Start(uint16_t port) {
  // A failed bind is returned before the listener is started.
  if (auto e = impl_->listener.Bind("127.0.0.1", port)) return e;
  impl_->listener.Start();
  return {};
}

void ControlServer::Stop() { impl_->listener.Stop(); }
uint16_t ControlServer::port() const { return impl_->listener.port(); }

}  // namespace jorv::platform::storageserver
