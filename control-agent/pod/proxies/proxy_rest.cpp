/*
 * Carries the pod's orders to a proxy agent as HTTPS requests with JSON bodies. Most functions
 * build a route and a body and hand them to Call, which makes the client, sends the request and
 * judges the status; Judged then reduces the reply to an error. The record's Pool, Node and Vols
 * follow the proxy: they change after it has accepted the request, except where a binding is
 * dropped locally. The vote, the shutdown and the path relay make their own client, because they
 * treat replies differently, and the shutdown is sent from a background thread that is joined at
 * process exit.
 */
#include "control-agent/pod/proxies/proxy_rest.h"

#include <atomic>
#include <charconv>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/logs/logs.h"
#include "common/logs/trace.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/proxies_internal.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_tls.h"
#include "control-agent/util/names.h"
#include "control-agent/util/respond.h"
#include "control-agent/util/translate_response.h"

namespace jorv::controlagent::pod::proxies {

const std::string PROXY_PREFIX = "/api/v1beta/proxy/";

namespace {

// Code for failures on this side of the exchange, such as no client, no credential to send or a
// reply that cannot be decoded.
constexpr int64_t kBuild = errors::GRC_SYSTEM_ERROR;

// One call of the common frame: the reply when it passed TranslateResponse.
Result<http::ClientResponse> Call(const ProxyAgent& pa, CallKind kind, const std::string& method,
                                  const std::string& route, std::string body, const std::vector<int>& tolerated) {
  // The list tolerated names the statuses that pass besides 200. Creating calls give 201, and
  // deletions of volumes and shares give 404, so an object already gone counts as deleted.
  auto client = ProxyClient(pa, kind);
  if (!client.ok()) return errors::WithCode(client.error(), kBuild, true);
  http::ClientRequest req;
  req.method = method;
  req.url = ProxyURL(pa, route);
  req.body = std::move(body);
  auto reply = client->Do(req);
  if (Error err = util::TranslateResponse(reply, tolerated)) return err;
  if (reply.ok() && reply->status != 200)
    logs::LogDebug(logs::TrApi, "returned status code is tolerated", {logs::Int("status code", reply->status)});
  return reply;
}

// For calls whose reply body does not matter: success is an empty Error.
Error Judged(const Result<http::ClientResponse>& r) { return r.ok() ? Error() : r.error(); }

// Calls the caller does not wait for. Each owns what it uses (its client and
// TLS context), but a thread left running when the process exits would run
// into the teardown of the TLS library and the logs: the process waits for
// those still in flight (each bounded by its call time-out) as it exits.
class BackgroundCalls {
 public:
  ~BackgroundCalls() {
    std::lock_guard l(mu_);
    // Joining under the lock cannot deadlock, since the threads set their done flag without taking
    // mu_.
    for (auto& c : calls_) c.thread.join();
  }
  // Starts the call on its own thread and first clears away the finished ones, so the list does
  // not grow with each call. The call must not throw, as an exception leaving a thread ends the
  // process.
  void Run(std::function<void()> call) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard l(mu_);
    // A set flag means the call has returned, so the join is brief. The join is required before
    // erasing, because destroying a joinable std::thread terminates the process.
    std::erase_if(calls_, [](Call& c) {
      if (!c.done->load()) return false;
      c.thread.join();
      return true;
    });
    // The flag is shared by the thread and the list entry through the shared_ptr, so it stays
    // valid when the vector moves its entries.
    calls_.push_back({std::thread([call = std::move(call), done] {
                        call();
                        done->store(true);
                      }),
                      done});
  }

 private:
  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Made at the first call, after the TLS library and the logs are set up, so
// destroyed before them.
BackgroundCalls& UnawaitedCalls() {
  static BackgroundCalls calls;
  return calls;
}

// The first text line of a command's output, without "~", as a number.
Result<int64_t> ReturnCodeOf(const std::vector<std::string>& texts) {
  // The loop returns in its first pass, so only the first text counts; an empty list falls through
  // to the error below. For example "~0\r\nmore" is cut to "~0\r", loses the tilde and the
  // carriage return, and gives 0.
  for (const std::string& t : texts) {
    std::string line = t.substr(0, t.find('\n'));
    std::string digits;
    for (char c : line)
      if (c != '~') digits += c;
    while (!digits.empty() && (digits.back() == '\r' || digits.back() == ' ')) digits.pop_back();
    while (!digits.empty() && digits.front() == ' ') digits.erase(0, 1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The number has to fill the line: "12 rows" stops at the blank and is an error, not 12.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
      return errors::Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", digits);
    return v;
  }
  return errors::New("no output line");
}

// "a b/c" -> "a%20b%2Fc": every byte but the unreserved ones escaped.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The byte is unsigned because std::isalnum is undefined for negative values, which a plain
    // char above 0x7F could be. Escaping "&" as "%26" keeps a path from being split into further
    // query parameters.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::string ProxyURL(const ProxyAgent& pa, const std::string& route) {
  const bool v6 = pa.Addr.find(':') != std::string::npos && pa.Addr.front() != '[';
  return fmt::format("https://{}:{}{}{}", v6 ? "[" + pa.Addr + "]" : pa.Addr, pa.Port, PROXY_PREFIX, route);
}

// Hands the node's name and password to the proxy and binds the record to the pool once the proxy
// has accepted them. On failure the previous binding stays.
Error AssignPoolRest(ProxyAgent& pa, const std::shared_ptr<Poolv1>& pool, const std::shared_ptr<PoolCredential>& node) {
  if (!pool || !node) return errors::WithCode(errors::New("no pool or node credential to hand over"), kBuild, true);
  StoredCredential pw = GetNodeCredential(node->User);
  // A password whose rotation entry is unreadable is still the password.
  if (pw.password.empty())
    return errors::WithCode(pw.err ? pw.err : errors::New("credential not in secret store"), kBuild, true);
  util::PoolReq req;
  req.PoolId = pool->ID;
  {
    // The lock covers only the copy of the name and is released before the request, so a slow
    // proxy does not hold up other users of the pool.
    std::lock_guard<std::mutex> l(pool->mu);
    req.PoolName = pool->Name;
  }
  req.DomainName = util::ConvertNodeToDomain(node->User);
  req.NodeName = node->User;
  req.NodePass = pw.password;
  req.NodeId = node->ID;
  if (Error err = Judged(Call(pa, CallKind::kLong, "POST", "pool", util::EncodeRecord(req), {201}))) return err;
  pa.Pool = pool;
  pa.Node = node;
  return {};
}

// The request names only the pool; nodeid serves the log. If the proxy refuses, the binding stays,
// so the record still shows what the proxy holds.
Error DeletePoolRest(ProxyAgent& pa, int64_t poolid, int64_t nodeid) {
  logs::LogDebug(logs::TrApi, "requesting proxy agent to remove pool credential",
                 {logs::Int("pool id", poolid), logs::Int("node id", nodeid)});
  if (Error err = Judged(Call(pa, CallKind::kLong, "DELETE", fmt::format("pool/{}", poolid), "", {201}))) return err;
  pa.Pool.reset();
  pa.Node.reset();
  return {};
}

// Drops the binding in the record without asking the proxy, so it cannot fail.
Error CancelPoolRest(ProxyAgent& pa) {
  pa.Pool.reset();
  pa.Node.reset();
  return {};
}

// The pool id moves from the body into the route, and the caller's record is changed by this:
// PoolId is empty afterwards and has to be set again before the record is used for another call.
Error UpdatePoolRest(ProxyAgent& pa, util::PoolReq& req) {
  if (!req.PoolId) return errors::WithCode(errors::New("the pool credential update names no pool"), kBuild, true);
  const int64_t id = *req.PoolId;
  req.PoolId.reset();
  return Judged(Call(pa, CallKind::kLong, "PATCH", fmt::format("pool/{}", id), util::EncodeRecord(req), {201}));
}

// Pause and unpause share one route and differ in the method, POST to pause and DELETE to lift it.
// Both accept 406 as success.
Error PausePoolCredentialRest(ProxyAgent& pa, int64_t poolId) {
  const std::string route = fmt::format("pool/{}/pause", poolId);
  logs::LogDebug(logs::TrApi, "Pausing pool credential", {logs::String("url", ProxyURL(pa, route))});
  return Judged(Call(pa, CallKind::kLong, "POST", route, "", {406}));
}

Error UnpausePoolCredentialRest(ProxyAgent& pa, int64_t poolId) {
  const std::string route = fmt::format("pool/{}/pause", poolId);
  logs::LogDebug(logs::TrApi, "Unpausing pool credential", {logs::String("url", ProxyURL(pa, route))});
  return Judged(Call(pa, CallKind::kLong, "DELETE", route, "", {406}));
}

// Asks the proxy for its vote on a credential update. The second field of the result is true when
// the request got no answer or a status other than 200, and false when no client could be made or
// a 200 reply could not be decoded. The first is true only for a decoded yes, so each failure
// counts as no vote.
CredUpdateVote GetCredUpdateVote(ProxyAgent& pa) {
  const std::string url = ProxyURL(pa, "credentialvote");
  logs::LogDebug(logs::TrApi, "Getting proxy vote", {logs::String("url", url)});
  auto client = ProxyClient(pa, CallKind::kShort);
  if (!client.ok()) {
    logs::LogErrorWithMsg(WithPod(pa, "Preparing http request failed"),
                          {logs::Err(client.error()), logs::String("proxy agent", pa.Addr)});
    return {false, false, client.error()};
  }
  auto reply = client->Get(url);
  if (!reply.ok()) {
    logs::LogError(errors::WithCode(reply.error(), kBuild, false));
    return {false, true, reply.error()};
  }
  std::string body = reply->body;
  bool comm = false;
  if (reply->status != 200) {
    comm = true;
    std::string text;
    // Parsing with exceptions off yields a discarded value for a malformed body. That is not an
    // object, so parsed stays false and the message text stays empty.
    auto j = nlohmann::ordered_json::parse(body, nullptr, false);
    bool parsed = false;
    if (j.is_object())
      for (auto& [k, v] : j.items()) {
        // The key is compared in lower case, so "Error" and "ERROR" are found as well.
        std::string lower;
        for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "error" && v.is_string()) {
          text = v.get<std::string>();
          parsed = true;
        }
      }
    if (!parsed)
      logs::LogError(errors::WithCode(
          errors::Errorf("parsing response body failed(http status: {}, url: {})", reply->status, url),
          errors::GRC_MA_INTERNAL_ERROR, false));
    logs::LogError(errors::WithCode(errors::Errorf("http status: {}, url: {}, msg: {}", reply->status, url, text),
                                    errors::GRC_MA_INTERNAL_ERROR, false));
    // The proxy sends one object: nothing is left for the vote.
    return {false, true, errors::New("unexpected end of JSON input")};
  }
  auto vote = util::DecodeRecord<util::PoolCredUpdateVote>(body);
  if (!vote.ok()) {
    logs::LogError(errors::WithCode(vote.error(), kBuild, false));
    return {false, comm, vote.error()};
  }
  logs::LogDebug(logs::TrApi, "Got proxy vote response", {logs::String("voteResp", body), logs::Bool("vote", vote->Vote)});
  return {vote->Vote, false, {}};
}

// Creates the volume on the proxy and returns the filespace id to keep. A volume that is neither a
// clone nor exempted by skipSync is first synchronized on the server, and the proxy is not asked
// unless that ended with return code 0.
Result<int32_t> MakeVolumeRest(ProxyAgent& pa, const util::VolReq& vol, int32_t kuvoId, int32_t nodeId, bool isClone,
                               bool skipSync) {
  const logs::Fields trace = {logs::String("proxy agent addr", pa.Addr), logs::Int("volume id", vol.VolId),
                              logs::String("pod", pa.pod ? pa.pod->Label() : "")};
  logs::LogDebug(logs::TrApi, "entry: MakeVolumeRest", trace);
  struct Exit {
    const logs::Fields& f;
    ~Exit() { logs::LogDebug(logs::TrApi, "exit: MakeVolumeRest", f); }
  } exitTrace{trace};

  // Works on a copy, so the caller's record keeps its snapshot and parent ids when they are zeroed
  // for a volume that is no clone.
  util::VolReq req = vol;
  if (!isClone) {
    req.SnapID = 0;
    req.SnapKuvoID = 0;
    req.ParentKuvoID = 0;
  }
  if (!isClone && !skipSync) {
    Pod* pod = pa.pod;
    // An agent without a pod takes the same path as an unknown pool, so pod is not null from here
    // on.
    std::optional<std::shared_ptr<Poolv1>> pool = pod ? pod->PoolsHM.Load(vol.PoolId) : std::nullopt;
    if (!pool || !*pool)
      return errors::WithCode(errors::Errorf("pool id {} not found", vol.PoolId), errors::GRC_DEPENDENT_VOL_NOT_FOUND,
                              true);
    if (!pod->Admc)
      return errors::WithCode(errors::New("no administrator client"), errors::GRC_KUVO_INTERNAL_ERROR, true);
    auto [res, err] = pod->Admc->ExecSync(false, fmt::format("synchronize volume nodeid={} fsid={}", nodeId, kuvoId),
                                          true, true);
    if (err) return err;
    auto rc = ReturnCodeOf(res.Res ? res.Res->RawTexts : std::vector<std::string>{});
    const int32_t primaryNode = (*pool)->PrimaryCredential ? (*pool)->PrimaryCredential->ID : 0;
    if (!rc.ok()) {
      // A reply without a line is a failed check, not a success.
      if (res.Res == nullptr || res.Res->RawTexts.empty())
        return errors::WithCode(errors::Errorf("Failed to synchronize volume for nodeid {}, fsid {} with rc {}",
                                               primaryNode, kuvoId, "missing"),
                                errors::GRC_INTERNAL_ERROR, true);
      return rc.error();
    }
    if (*rc != 0)
      return errors::WithCode(errors::Errorf("Failed to synchronize volume for nodeid {}, fsid {} with rc {}",
                                             primaryNode, kuvoId, *rc),
                              errors::GRC_INTERNAL_ERROR, true);
  }
  auto reply = Call(pa, CallKind::kLong, "POST", "volume", util::EncodeRecord(req), {201});
  if (!reply.ok()) return reply.error();
  // An empty body fails to parse and is an error, while a JSON null is accepted and leaves fsid at
  // 0.
  auto j = nlohmann::ordered_json::parse(reply->body, nullptr, false);
  if (j.is_discarded() || (!j.is_object() && !j.is_null()))
    return errors::WithCode(errors::New("cannot decode the proxy's volume reply"), kBuild, true);
  int32_t fsid = 0;
  if (j.is_object() && j.contains("kuvo_fsid") && !j["kuvo_fsid"].is_null()) {
    if (!j["kuvo_fsid"].is_number_integer())
      return errors::WithCode(errors::New("kuvo_fsid of the proxy's volume reply is not a number"), kBuild, true);
    fsid = j["kuvo_fsid"].get<int32_t>();
  }
  int32_t keep = kuvoId;
  // Below 1 the caller has no id yet and takes the proxy's: kuvoId 0 with a reply of 17 returns
  // 17. A known id has to be confirmed: 17 with a reply of 18, or with no kuvo_fsid in the reply,
  // is an error.
  if (kuvoId < 1) {
    keep = fsid;
    logs::LogDebug(logs::TrApi, WithPod(pa, "updating volume's filespace id"),
                   {logs::Int("filespace id", fsid), logs::String("volume", vol.Name)});
  } else if (fsid != kuvoId) {
    return errors::WithCode(
        errors::New(WithPod(pa, fmt::format("mismatched filespace id {} is returned from proxy for volume {} with fsid {}",
                                            fsid, vol.Name, kuvoId))),
        errors::GRC_INTERNAL_ERROR, true);
  }
  // Reached only after the id check, so a volume with a mismatched filespace is not listed as
  // served by this proxy.
  pa.Vols.Store(vol.VolId, true);
  return keep;
}

// A 404 passes, so repeating a deletion succeeds and also clears a leftover entry in Vols.
Error DeleteVolumeRest(ProxyAgent& pa, int64_t volId) {
  if (Error err = Judged(Call(pa, CallKind::kLong, "DELETE", fmt::format("volume/{}", volId), "", {404}))) return err;
  pa.Vols.Delete(volId);
  return {};
}

Error UnassignVolume(ProxyAgent& pa, int64_t volId) {
  logs::LogDebug(logs::TrApi, WithPod(pa, "sending delete volume request to proxy"),
                 {logs::String("proxy addr", pa.Addr), logs::Int("volid", volId)});
  return DeleteVolumeRest(pa, volId);
}

// The list of tolerated statuses is empty, so nothing but 200 counts as a completed flush.
Error FlushVolumeRest(ProxyAgent& pa, int64_t parentId, const util::SnapReq& snap) {
  return Judged(Call(pa, CallKind::kLong, "POST", fmt::format("volume/{}/flush", parentId), util::EncodeRecord(snap), {}));
}

Error MakeShareRest(ProxyAgent& pa, int64_t volId, const util::ShareReq& share) {
  const logs::Fields trace = {logs::String("proxy agent addr", pa.Addr), logs::Int("share id", share.ShareId),
                              logs::String("pod", pa.pod ? pa.pod->Label() : "")};
  logs::LogDebug(logs::TrApi, "entry: MakeShareRest", trace);
  // A share of this type exists only in the pod's records, so success is reported without a
  // request; DeleteShareRest skips it in the same way.
  if (share.T == "mockup") {
    logs::LogInfo("skip creating share on real proxy", {logs::String("type", share.T)});
    return {};
  }
  Error err = Judged(Call(pa, CallKind::kLong, "POST", fmt::format("volume/{}/share", volId), util::EncodeRecord(share), {201}));
  logs::LogDebug(logs::TrApi, "exit: MakeShareRest", trace);
  return err;
}

Error DeleteShareRest(ProxyAgent& pa, const util::ShareReq& share) {
  if (share.T == "mockup") {
    logs::LogInfo("skip deleting share from real proxy", {logs::String("type", share.T)});
    return {};
  }
  return Judged(Call(pa, CallKind::kLong, "DELETE", fmt::format("share/{}", share.ShareId), "", {404}));
}

Error UpdateSys(ProxyAgent& pa, const util::SysReq& payload) {
  const std::string body = util::EncodeRecord(payload);
  // The label serves the log alone, and Init wins when Cleanup is set too. The payload is sent
  // whole in either case.
  const char* what = payload.Init ? "init proxy agent"
                     : payload.Cleanup ? "prune proxy agent of stale records"
                                       : "sync up proxy agent";
  logs::LogInfo(WithPod(pa, what), {logs::String("proxy agent addr", pa.Addr), logs::JSON("payload", body)});
  return Judged(Call(pa, CallKind::kLong, "POST", "system", body, {}));
}

// Success means that the request was handed to a background thread, not that the proxy has
// stopped; its reply is discarded. The chain lock is held while the client and the URL are made
// from the record, and both return paths have to release it.
Error Shutdown(ProxyAgent& pa) {
  const logs::Fields trace = {logs::String("proxy agent addr", pa.Addr), logs::String("pod", pa.pod ? pa.pod->Label() : "")};
  logs::LogDebug(logs::TrApi, "entry: Shutdown", trace);
  pa.ChainLock(nullptr);
  auto client = ProxyClient(pa, CallKind::kShort);
  if (!client.ok()) {
    pa.UnChainLock(nullptr);
    return errors::WithCode(client.error(), kBuild, true);
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = ProxyURL(pa, "shutdown");
  // The task touches no record: the proxy halts whatever the primary does next.
  UnawaitedCalls().Run([c = std::move(*client), req = std::move(req)] { (void)c.Do(req); });
  pa.UnChainLock(nullptr);
  logs::LogDebug(logs::TrApi, "exit: Shutdown", trace);
  return {};
}

// Passes a path request on with the caller's method and its path value, re-encoded because
// QueryValue gives it as plain text. Errors are written to w as a JSON object, since the function
// returns nothing.
void PathRest(ProxyAgent& pa, int64_t volId, const http::Request& r, http::Response& w) {
  const std::string route = fmt::format("volume/{}/path?path={}", volId, PercentEncode(r.QueryValue("path")));
  logs::LogDebug(logs::TrApi, WithPod(pa, "Manage path with proxy agent"),
                 {logs::String("proxy agent addr", pa.Addr), logs::String("url", r.target),
                  logs::String("url method", r.method)});
  logs::LogDebug(logs::TrApi, "Manage path with proxy agent", {logs::String("url", ProxyURL(pa, route))});
  auto client = ProxyClient(pa, CallKind::kLong);
  if (!client.ok()) {
    Error err = errors::WithCode(client.error(), kBuild, true);
    return util::RespondWithJSON(w, errors::TranslateCodeToHTTPStatus(err), nlohmann::ordered_json{{"error", err.Message()}});
  }
  http::ClientRequest req;
  req.method = r.method;
  req.url = ProxyURL(pa, route);
  auto reply = client->Do(req);
  // A tolerated 404 is not an error here: it goes on to the lines below, and the caller gets
  // status 200 with the proxy's own body.
  if (Error err = util::TranslateResponse(reply, {404}))
    return util::RespondWithJSON(w, errors::TranslateCodeToHTTPStatus(err), nlohmann::ordered_json{{"error", err.Message()}});
  // The header has to be set before WriteHeader, and the body follows as the proxy sent it.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(reply->body);
}

}  // namespace jorv::controlagent::pod::proxies
