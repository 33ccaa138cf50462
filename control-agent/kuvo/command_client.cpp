/*
 * Keeps a server thread's session pool usable across failures: a failed request only sets a flag,
 * and the next Borrow shuts the old pool down and builds another before asking it for a session.
 */
#include "control-agent/kuvo/command_client_internal.h"

#include "common/logs/logs.h"
#include "security/sec/agent_security.h"

namespace jorv::controlagent::kuvo::internal {

Result<sec::SSLCtxPtr> ClientTLS(sec::SSLCtxPtr tls) {
  if (tls) return tls;
  auto agent = sec::GlobalAgentSecurityConfig();
  if (!agent) return errors::New("the agent's TLS identity is not set up");
  return agent->ClientTLSConfig();
}

void ServerPool::reset() {
  if (!pool_) return;
  pool_->Shutdown();  // returns once the pool's threads have closed its sessions
  pool_.reset();
}

Result<api::SessionPtr> ServerPool::Borrow(const Context& ctx) {
  if (failed_ || !pool_) {
    reset();
    pool_ = std::make_unique<api::SessionPool>(client_, cfg_);
    failed_ = false;
  }
  auto s = pool_->Session(ctx);
  // An ok result may still hold a null session, so both are tested.
  if (s.ok() && *s) return s;
  Error cause = s.ok() ? errors::New("no session") : s.error();
  logs::LogErrorWithMsg("Failed to get session from session pool",
                        {logs::String("session pool", pool_->tracking()), logs::Err(cause)});
  // Makes the next Borrow rebuild the pool even though the caller, having no session, may not call
  // SetFailed.
  failed_ = true;
  return errors::WithCode(errors::New("Failed to get session"), errors::GRC_INTERNAL_ERROR, false);
}

void ServerPool::Return(const Context& ctx, api::SessionPtr s, const Error& err) {
  if (s && pool_) pool_->RecycleWithErr(ctx, std::move(s), err);
}

}  // namespace jorv::controlagent::kuvo::internal
