// The primary's calls to a proxy agent's REST API ("https://<Addr>:<Port>" +
// PROXY_PREFIX + route), one function per proxy operation.
//
// Each call builds its own client (ProxyClient: pinned trust, connection
// closed after the reply, the time-outs of proxy_tls.h), sends the record as
// compact JSON without a Content-Type, waits in the caller's thread and
// judges the reply with TranslateResponse: 200 or a tolerated status is
// success; anything else, or no reply, is code 5 "statuscode(proxy) %d ...".
// A request or record that cannot be built, or a reply that cannot be read,
// is code 2. The agent's and the volume's fields change only after success.
//
// Locks: the calls take none of their own but Shutdown (the agent's write
// lock); callers hold the chain locks of what they change (Part of the
// agent record's contract, proxy_agent.h).
//
// Volumes, snapshots and shares travel as the proxy's own records
// (util::VolReq, SnapReq, ShareReq): the caller fills them from its records
// and stores what the call reports back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors/errors.h"
#include "control-agent/util/records.h"

namespace jorv::http {
struct Request;
class Response;
}  // namespace jorv::http

namespace jorv::controlagent::pod {
struct ProxyAgent;
struct Poolv1;
struct PoolCredential;
}  // namespace jorv::controlagent::pod

namespace jorv::controlagent::pod::proxies {

// "/api/v1beta/proxy/".
extern const std::string PROXY_PREFIX;

// "https://<Addr>:<Port>" + PROXY_PREFIX + route.
std::string ProxyURL(const ProxyAgent& pa, const std::string& route);

// POST pool (201 tolerated) with every member of PoolReq; the password from
// the secret store (missing: code 2, nothing sent). Then Pool and Node.
Error AssignPoolRest(ProxyAgent& pa, const std::shared_ptr<Poolv1>& pool,
                     const std::shared_ptr<PoolCredential>& node);
// DELETE pool/{poolid} (201 tolerated); then Pool and Node cleared.
Error DeletePoolRest(ProxyAgent& pa, int64_t poolid, int64_t nodeid);
// Clears Pool and Node; sends nothing.
Error CancelPoolRest(ProxyAgent& pa);
// PATCH pool/{id} with the caller's record, whose pool id (required) goes
// into the route and is cleared in the record (the body carries null).
Error UpdatePoolRest(ProxyAgent& pa, util::PoolReq& req);
// POST and DELETE pool/{id}/pause (406 tolerated).
Error PausePoolCredentialRest(ProxyAgent& pa, int64_t poolId);
Error UnpausePoolCredentialRest(ProxyAgent& pa, int64_t poolId);

// GET credentialvote: (vote, no communication, no error) on a vote; (false,
// true, err) when no reply or an error status came; (false, false, err) for
// a 200 reply that holds no vote.
struct CredUpdateVote {
  bool vote = false;
  bool commFailure = false;
  Error err;
};
CredUpdateVote GetCredUpdateVote(ProxyAgent& pa);

// POST volume (201 tolerated). Unless the volume is a clone or skipSync,
// first "synchronize volume nodeid=%d fsid=%d" on the storage server (a
// failure of the command as it is; a non-zero or missing return code,
// code 5). The reply's "kuvo_fsid" is adopted when kuvoId < 1, else must
// equal it (code 5). On success the volume id joins Vols and the file-space
// id to keep is returned.
Result<int32_t> MakeVolumeRest(ProxyAgent& pa, const util::VolReq& vol, int32_t kuvoId, int32_t nodeId, bool isClone,
                               bool skipSync);
// DELETE volume/{id} (404 tolerated); the id leaves Vols.
Error DeleteVolumeRest(ProxyAgent& pa, int64_t volId);
Error UnassignVolume(ProxyAgent& pa, int64_t volId);
// POST volume/{parentId}/flush with the snapshot's id and name.
Error FlushVolumeRest(ProxyAgent& pa, int64_t parentId, const util::SnapReq& snap);
// POST volume/{volId}/share (201 tolerated); DELETE share/{id} (404
// tolerated). A share of type "mockup" sends nothing.
Error MakeShareRest(ProxyAgent& pa, int64_t volId, const util::ShareReq& share);
Error DeleteShareRest(ProxyAgent& pa, const util::ShareReq& share);
// POST system with the caller's record.
Error UpdateSys(ProxyAgent& pa, const util::SysReq& payload);
// POST shutdown, sent from a task of its own under the agent's write lock
// held while it is started; its outcome is dropped. Always success. A task
// still running when the process exits is waited for then.
Error Shutdown(ProxyAgent& pa);
// Forwards GET or DELETE "volume/{id}/path" to the proxy: the target is
// built from volId and the query "path" alone (percent-encoded); the
// proxy's body is written back with 200 also when it answered 404.
void PathRest(ProxyAgent& pa, int64_t volId, const http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::pod::proxies
