/*
 * Runs node operations one at a time on a single server thread. ExecSync queues an op with its
 * content and waits up to kNodeTimeout for the reply; Serve borrows a session from its own pool,
 * runs the op and answers through the request's reply queue. A failed Borrow or makefs has the
 * pool renewed for the next request. Serving ends with the op "stop" or once the closed queue is
 * empty.
 */
#include "control-agent/kuvo/kuvo_nodec.h"

#include <fmt/format.h>

#include "api/filespace_ops.h"
#include "api/session.h"
#include "common/logs/logs.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/command_client_internal.h"

namespace jorv::controlagent::kuvo {

using namespace std::chrono_literals;

namespace {

// A content as "%v" would print it.
std::string ContentText(const std::any& a) {
  // Each any_cast matches the exact stored type, so a const char* is not printed as text but ends
  // at the last line as a type name in angle brackets.
  if (!a.has_value()) return "<nil>";
  if (auto* p = std::any_cast<std::string>(&a)) return *p;
  if (auto* p = std::any_cast<int>(&a)) return std::to_string(*p);
  if (auto* p = std::any_cast<int64_t>(&a)) return std::to_string(*p);
  if (auto* p = std::any_cast<uint32_t>(&a)) return std::to_string(*p);
  if (auto* p = std::any_cast<uint64_t>(&a)) return std::to_string(*p);
  if (auto* p = std::any_cast<double>(&a)) return fmt::format("{}", *p);
  if (auto* p = std::any_cast<bool>(&a)) return *p ? "true" : "false";
  return fmt::format("<{}>", a.type().name());
}

// Null unless a holds a std::string; the pointer looks into a and lives no longer.
const std::string* ContentString(const std::any& a) { return std::any_cast<std::string>(&a); }

Error Coded(int64_t code, Error e) { return errors::WithCode(std::move(e), code, false); }

}  // namespace

api::PoolConfiguration NodePool(sec::SSLCtxPtr tls, int32_t poolId) {
  api::PoolConfiguration c;
  c.MaxSessions = 2;
  c.Timeout = 60s;
  c.MaxWait = 300s;
  c.MaxTime = 1s;
  c.SessionType = api::JorvAgentSessionType;
  c.TLSConfig = std::move(tls);
  c.AuthMode = api::SimpleAuthentication;
  c.JorvSess = true;
  c.DestPoolID = poolId;
  c.MaxRequests = 100;
  return c;
}

KuvoNodec::KuvoNodec(std::shared_ptr<api::StrivelClient> client, sec::SSLCtxPtr tls, int32_t poolId)
    : client_(std::move(client)), tlsConfig_(std::move(tls)), poolId_(poolId) {}

KuvoNodec::~KuvoNodec() {
  // Serve returns once the closed queue is drained; joining without the close would never end.
  Requests.Close();
  if (server_.joinable()) server_.join();
}

Result<std::unique_ptr<KuvoNodec>> NewKuvoNodec(std::string node, std::string_view pwd, const std::string& addr,
                                                int port, const std::string& /*secPath*/, bool /*isCA*/,
                                                const std::vector<std::string>& /*hosts*/, int32_t poolid,
                                                sec::SSLCtxPtr tls) {
  auto t = internal::ClientTLS(std::move(tls));
  if (!t) return t.error();
  auto client = api::NewStrivelClient(std::move(node), "", pwd, fmt::format("{}:{}", addr, port), true, "");
  std::unique_ptr<KuvoNodec> c(new KuvoNodec(std::move(client), *t, poolid));
  // Started after the constructor is done. The thread keeps a raw pointer, which stays valid when
  // the unique_ptr is moved and until the destructor has joined.
  c->server_ = std::jthread([p = c.get()] { p->Serve(); });
  return c;
}

void KuvoNodec::Serve() {
  const Context bg = Context::Background();
  internal::ServerPool pool(client_, NodePool(tlsConfig_, poolId_));
  // TryPush does not wait, so a reply that cannot be queued is logged and the server thread goes
  // on.
  auto offer = [](NodeReq& rq, NodeResponse r) {
    if (!rq.Response || !rq.Response->TryPush(std::move(r)))
      logs::LogErrorWithMsg("Failed to queue response",
                            {logs::String("request", fmt::format("{{Op:{} Content:{}}}", rq.Op, ContentText(rq.Content)))});
  };
  for (;;) {
    NodeReq rq;
    if (Requests.Pop(rq) != sync::QueueStatus::Ok) return;
    // Handled before Borrow, so stopping needs no session and works while the storage server is
    // down.
    if (rq.Op == "stop") {
      logs::LogInfo("Stopping Storage Strivel server node client", {logs::String("node", client_->Node())});
      Requests.Close();  // later callers learn at once that no one serves them
      offer(rq, {});
      return;
    }
    auto s = pool.Borrow(bg);
    if (!s) {
      offer(rq, {{}, s.error()});
      // Borrow has already marked the pool for renewal.
      continue;
    }
    NodeResponse r;
    if (rq.Op == "makefs") {
      // Content of the wrong type is refused before the session is used, so the pool is not marked
      // failed.
      if (const std::string* name = ContentString(rq.Content); !name) {
        r.Err = Coded(errors::GRC_SYSTEM_ERROR,
                      errors::Errorf("Failed to convert content {} to string", ContentText(rq.Content)));
      } else {
        // A content of fs1 creates the filespace /fs1.
        auto fs = api::NewFilespace(**s, bg, "/" + *name, std::string(api::JorvFSType), "");
        if (fs) r.Load = *fs;
        else r.Err = fs.error();
        pool.SetFailed(!fs.ok());
      }
    } else {
      r.Err = Coded(errors::GRC_SYSTEM_ERROR, errors::Errorf("unsupported op {}", rq.Op));
    }
    // Given back without an error even after a failed makefs; the flag set above makes the next
    // Borrow shut the whole pool down.
    pool.Return(bg, std::move(*s));
    offer(rq, std::move(r));
  }
}

NodeResponse KuvoNodec::ExecSync(std::string op, std::any content) {
  auto response = std::make_shared<sync::BoundedQueue<NodeResponse>>(1);
  logs::LogDebug(logs::TrApi, "Executing node op", [&] {
    return logs::Fields{logs::String("op", op), logs::String("content", ContentText(content)),
                        logs::Duration("timeout", kNodeTimeout)};
  });
  // content is moved only here, after the debug record above has read it.
  if (Requests.Push(NodeReq{op, std::move(content), response}) != sync::QueueStatus::Ok)
    return {{}, Coded(errors::GRC_KUVO_INTERNAL_ERROR, errors::New("the node client is closed"))};
  NodeResponse r;
  if (response->Pop(r, nullptr, sync::Clock::now() + kNodeTimeout) != sync::QueueStatus::Ok)
    return {{}, Coded(errors::GRC_KUVO_INTERNAL_ERROR,
                      errors::New("Storage Strivel server failed to respond within specified time"))};
  return r;
}

void KuvoNodec::SetClientPassword(std::string user, std::string_view password) {
  client_->UpdateCredential(std::move(user), password);
}
void KuvoNodec::PauseClientCredential() { client_->PrepareUpdateCredential(true); }
void KuvoNodec::UnpauseClientCredential() { client_->CancelCredentialUpdate(); }
// Requests already queued, up to a stop, are still served; the thread is joined in the destructor.
void KuvoNodec::Close() { Requests.Close(); }

}  // namespace jorv::controlagent::kuvo
