/*
 * Runs administrator commands on server threads that take requests from two queues. ExecSync
 * traces the command, queues it with a one-place reply queue and waits; Serve pops it, borrows a
 * session, runs it and pushes the reply. Transport failures become the reply's error in Serve,
 * while result codes are judged in ExecSync against the caller's list. A caller that gives up sets
 * a shared flag, which makes Serve renew its pool.
 */
#include "control-agent/kuvo/kuvo_admc.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "common/logs/json_string.h"
#include "common/logs/logs.h"
#include "control-agent/kuvo/command_text.h"
#include "control-agent/kuvo/command_client_internal.h"
#include "control-agent/kuvo/tracer.h"

namespace jorv::controlagent::kuvo {

using namespace std::chrono_literals;

namespace {

api::PoolConfiguration AdminPool(sec::SSLCtxPtr tls, std::chrono::nanoseconds idle, std::chrono::nanoseconds age) {
  api::PoolConfiguration c;
  c.MaxSessions = 2;
  c.Timeout = idle;
  c.MaxWait = 60s;
  c.MaxTime = age;
  c.SessionType = api::AdminGenSessionType;
  c.TLSConfig = std::move(tls);
  c.AuthMode = api::SimpleAuthentication;
  c.JorvSess = false;
  c.DestPoolID = 0;
  c.MaxRequests = 100;
  return c;
}

// The request as the log shows it: its command masked.
std::string RequestJSON(const AdmCmdReq& rq) {
  std::string out = "{\"Command\":";
  logs::AppendJSONString(out, sanitizeCommand(rq.Command));
  out += fmt::format(",\"Commit\":{},\"Confirm\":{}}}", rq.Commit, rq.Confirm);
  return out;
}

Error Coded24(Error e) { return errors::WithCode(std::move(e), errors::GRC_KUVO_INTERNAL_ERROR, true); }

}  // namespace

api::PoolConfiguration AdminStandardPool(sec::SSLCtxPtr tls) { return AdminPool(std::move(tls), 600s, 3600s); }
// Its sessions are in practice used for one command each (closed at 1 s of age).
api::PoolConfiguration AdminOnDemandPool(sec::SSLCtxPtr tls) { return AdminPool(std::move(tls), 60s, 1s); }

KuvoAdmc::KuvoAdmc(std::shared_ptr<api::StrivelClient> client, sec::SSLCtxPtr tls)
    : client_(std::move(client)), tlsConfig_(std::move(tls)) {}

KuvoAdmc::~KuvoAdmc() {
  // The queues must close before the join: a server thread returns only when Pop fails, so
  // clearing servers_ first would wait forever.
  Requests.Close();
  OnDemandRequests.Close();
  servers_.clear();  // joins
}

Result<std::pair<std::shared_ptr<KuvoAdmc>, KuvoAdmc::CredentialUpdate>> NewKuvoAdmc(
    std::string admin, std::string_view pwd, const std::string& addr, int port, const std::string& /*secPath*/,
    bool /*isCA*/, const std::vector<std::string>& /*hosts*/, int numServers, sec::SSLCtxPtr tls) {
  auto t = internal::ClientTLS(std::move(tls));
  if (!t) return t.error();
  auto client = api::NewStrivelClient(std::move(admin), "", pwd, "", true, fmt::format("{}:{}", addr, port));
  std::shared_ptr<KuvoAdmc> c(new KuvoAdmc(client, *t));
  c->Servers(numServers);
  // The function holds its own reference to client and stays callable after the KuvoAdmc is gone.
  KuvoAdmc::CredentialUpdate update = [client](std::string name, std::string_view password) {
    client->UpdateCredential(std::move(name), password);
  };
  return std::make_pair(std::move(c), std::move(update));
}

void KuvoAdmc::Servers(int num) {
  // The threads use this, so the destructor must join them before the members go. With num 3 there
  // are one standard and two on-demand threads; with 1 or less just the standard one runs.
  servers_.emplace_back([this] { Serve(false); });
  for (int i = 1; i < num; ++i) servers_.emplace_back([this] { Serve(true); });
}

void KuvoAdmc::Serve(bool ondemand) {
  const Context bg = Context::Background();
  // Local to the thread: it is destroyed when Serve returns, so the join also waits for the
  // sessions to close.
  internal::ServerPool pool(client_, ondemand ? AdminOnDemandPool(tlsConfig_) : AdminStandardPool(tlsConfig_));
  auto& queue = ondemand ? OnDemandRequests : Requests;
  for (;;) {
    AdmCmdReq rq;
    if (queue.Pop(rq) != sync::QueueStatus::Ok) return;  // closed and drained
    AdmResponse reply;
    if (auto s = pool.Borrow(bg); !s) {
      reply.Err = s.error();
    } else {
      auto [res, err] = api::Command(**s, bg, rq.Command, rq.Commit, rq.Confirm);
      // A result code is the caller's to judge, not a failure of the session.
      if (err.Is<api::AdmCmdFailed>()) err = {};
      if (err)
        logs::LogErrorWithMsg("Error encountered while executing command",
                              {logs::String("command", sanitizeCommand(rq.Command)), logs::Err(err)});
      // A session may still hold output of a command whose caller gave up.
      pool.SetFailed(err || (rq.Abandoned && rq.Abandoned->load()));
      pool.Return(bg, std::move(*s), err);
      reply.Res = std::make_shared<const api::CommandResult>(std::move(res));
      reply.Err = err;
    }
    if (!rq.Response || !rq.Response->TryPush(std::move(reply)))
      logs::LogErrorWithMsg("Failed to queue response", {logs::JSON("request", RequestJSON(rq))});
  }
}

std::pair<AdmResponse, Error> KuvoAdmc::ExecSync(bool ondemand, std::string_view command, bool commit, bool confirm,
                                                 const std::vector<uint16_t>& toleratedErrors,
                                                 std::optional<std::chrono::nanoseconds> timeout) {
  // The server gets the text LogCMD returns, which may carry an added marker, while the debug
  // record below shows the caller's text.
  const std::string sent = specialTracer().LogCMD(command);
  // Shared with the request, so a reply that comes after the time-out still has a live queue to go
  // to.
  auto response = std::make_shared<sync::BoundedQueue<AdmResponse>>(1);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto& queue = ondemand ? OnDemandRequests : Requests;
  if (queue.Push(AdmCmdReq{sent, commit, confirm, response, abandoned}) != sync::QueueStatus::Ok)
    return {{}, Coded24(errors::New("the administrator command client is closed"))};
  const std::chrono::nanoseconds wait = timeout.value_or(kAdmDefaultTimeout);
  logs::LogDebug(logs::TrApi, "Executing Storage Strivel server command", [&] {
    return logs::Fields{logs::String("command", sanitizeCommand(command)), logs::Duration("timeout", wait)};
  });
  AdmResponse reply;
  if (response->Pop(reply, nullptr, sync::Clock::now() + wait) != sync::QueueStatus::Ok) {
    // Serve reads this after the command has run and then rebuilds its pool on the next Borrow.
    abandoned->store(true);
    return {{}, Coded24(errors::New("Storage Strivel server failed to respond within specified time"))};
  }
  if (reply.Err) {
    // Built before reply is moved, so the error reaches the caller both in the reply and beside
    // it.
    Error e = Coded24(reply.Err);
    return {std::move(reply), std::move(e)};
  }
  // No Res and no error counts as code 0. For rc 11, a list of 10 and 11 lets the reply pass,
  // while a list of just 10 gives an error wrapping AdmRCError(11), with the reply still returned.
  const uint16_t rc = reply.Res ? reply.Res->ResultCode : api::ADMCMDRC_OK;
  if (rc == api::ADMCMDRC_OK ||
      std::find(toleratedErrors.begin(), toleratedErrors.end(), rc) != toleratedErrors.end())
    return {std::move(reply), {}};
  Error e = Coded24(errors::Wrap(Error::Make<AdmRCError>(rc), "command " + sanitizeCommand(sent)));
  return {std::move(reply), std::move(e)};
}

std::shared_ptr<sync::BoundedQueue<AdmResponse>> KuvoAdmc::ExecASync(std::string_view command, bool commit,
                                                                     bool confirm) {
  // On a closed queue the error is pushed here as the reply, so the caller gets a queue to read
  // from either way. The request carries no abandoned flag, since no wait is timed here.
  auto response = std::make_shared<sync::BoundedQueue<AdmResponse>>(1);
  if (Requests.Push(AdmCmdReq{specialTracer().LogCMD(command), commit, confirm, response, nullptr}) !=
      sync::QueueStatus::Ok)
    response->TryPush({nullptr, Coded24(errors::New("the administrator command client is closed"))});
  return response;
}

void KuvoAdmc::PauseAdminCredential() { client_->PrepareUpdateCredential(true); }
void KuvoAdmc::UnpauseAdminCredential() { client_->CancelCredentialUpdate(); }
void KuvoAdmc::UpdateCredential(std::string admin, std::string_view password) {
  client_->UpdateCredential(std::move(admin), password);
}
// Requests already queued are still served; OnDemandRequests stays open until the destructor.
void KuvoAdmc::Close() { Requests.Close(); }

}  // namespace jorv::controlagent::kuvo
