/*
 * Decides whether an authenticated request may reach its handler, and limits how many run at once
 * for an account. GainPass expects authentication to have set the request's pod and auth value; it
 * compares these with the class that ClassOf reads from path and method. Account requests then
 * wait for queued writes to finish and for a free slot. Both waits share one deadline and the
 * counters under the pod's mutex, ContextWake ends them early when the request's context ends, and
 * Release gives the slot back.
 */
#include "control-agent/api/gate.h"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "common/sync/waiter.h"
#include "control-agent/api/auth.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

namespace {

// Path fragment -> method ("*": any) of the insecure class.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> InsecureSkipVerifyKeyMap = {{{"/enccert", "POST"}}};

// Matched anywhere in the path, not just at its start, so a new route containing one of these
// becomes a sys route and needs that credential.
constexpr std::array<std::string_view, 6> kSysFragments = {
    "/trace", "/debug/pprof", "/shutdown", "/login", "/status", "/internal/registration/key"};

// Debug records of the gate are built only while they are written: the
// gate runs on every account request.
bool Tracing() { return logs::DebugEnabled(logs::TrApi); }

bool Contains(std::string_view path, std::string_view part) { return path.find(part) != std::string_view::npos; }

void Refuse(http::Response& w, int status, const char* text) {
  util::RespondWithJSON(w, status, nlohmann::ordered_json{{"error", text}});
}

// The answer is a snapshot: the lock is released on return, and the state may change right after.
bool IsQuiescent(pod::Pod& p) {
  std::lock_guard g(p.S.StatusMutex);
  return p.S.Quiescent;
}

// Wakes the gate's waits on pod.mutex when the request's context ends, so
// that a request the time-out answered leaves at once. Subscribed outside
// pod.mutex; the context's notifier lock is taken before pod.mutex only.
class ContextWake {
 public:
  // The empty locked block before the notifications closes a gap: a waiter that has just found
  // gone() false still holds p.mutex until it sleeps, so the notification cannot fall between its
  // check and its sleep.
  ContextWake(const Context& ctx, pod::Pod& p)
      : ctx_(ctx), waiter_([&p] {
          { std::lock_guard g(p.mutex); }
          p.RWCond.notify_all();
          p.ThrottleCond.notify_all();
        }) {
    // The notifier keeps the address of waiter_, which is why copying is deleted and the
    // destructor unsubscribes before the member goes away.
    ctx_.notifier().Subscribe(&waiter_);
  }
  ~ContextWake() { ctx_.notifier().Unsubscribe(&waiter_); }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

 private:
  const Context& ctx_;
  sync::Waiter waiter_;
};

// Frees the request's slot however the handler ends.
struct Release {
  pod::Pod& p;
  // The last request to finish wakes the central writer if writes are queued or running, since
  // these wait for the count to reach 0. Throttled requests are woken afterwards and check the
  // count again themselves.
  ~Release() {
    {
      std::lock_guard g(p.mutex);
      --p.OngoingRequests;
      if (Tracing()) logs::LogDebug(logs::TrApi, p.PodLog("Decremented ongoing requests"), {logs::Int("amount", p.OngoingRequests)});
      if (p.OngoingRequests == 0 && (p.RWCh.size() > 0 || p.RWing)) pod::WakeCentralWriter(p);
    }
    std::lock_guard g(p.mutex);
    p.ThrottleCond.notify_all();
  }
};

}  // namespace

// The first match wins, so the order of the tests is part of the rule. POST on internal/enccert is
// insecure, while DELETE on the same path matches none of the fragments and falls through to the
// account class.
RouteClass ClassOf(const http::Request& r) {
  std::string_view path = r.Path();
  for (const auto& [text, method] : InsecureSkipVerifyKeyMap)
    if (Contains(path, text) && (method == "*" || method == r.method)) return RouteClass::kInsecure;
  for (std::string_view f : kSysFragments)
    if (Contains(path, f)) return RouteClass::kSys;
  if (Contains(path, "/register")) return RouteClass::kRegistry;
  return RouteClass::kAccount;
}

http::Handler GainPass(http::Handler fn, std::shared_ptr<const AuthEnv> env) {
  return [fn = std::move(fn), env = std::move(env)](http::Request& r, http::Response& w) {
    pod::Pod& common = *env->common;
    // A quiesced common pod stops requests of every class; the account's own state is checked
    // further down, for account requests only.
    if (IsQuiescent(common)) {
      logs::LogInfo(common.PodLog("Service quiesced, request is not accepted"));
      return Refuse(w, 503, "Service not available, please try again later");
    }
    auto p = RequestPod(r);
    if (!p) return Refuse(w, 500, "Pod not found");
    std::string auth = RequestValue(r, kCtxAuth);
    std::string url(r.Path());
    const bool isCommon = p.get() == env->common.get();

    // The first three classes need both the common pod and the matching auth value; either one
    // alone gives 401.
    switch (ClassOf(r)) {
      case RouteClass::kInsecure:
        logs::LogInfo("Insecure request received", {logs::String("url", url)});
        if (isCommon && auth == "insecure") return fn(r, w);
        logs::LogWarning("Insecure request requires common pod");
        return Refuse(w, 401, "Invalid insecure request");
      case RouteClass::kSys:
        logs::LogInfo("sys admin request is received", {logs::String("url", url)});
        if (isCommon && auth == "sys") return fn(r, w);
        logs::LogWarning("System admin credential required for system admin request");
        return Refuse(w, 401, "System admin credential required");
      case RouteClass::kRegistry:
        logs::LogInfo("Registry request received", {logs::String("url", url)});
        if (isCommon && auth == "registry") return fn(r, w);
        logs::LogWarning("Registry key required for registry request");
        return Refuse(w, 401, "Registry key required");
      case RouteClass::kAccount:
        break;
    }
    // The reverse rule for accounts: a pod of their own and an empty auth value. A sys credential
    // therefore does not open an account route.
    if (isCommon || !auth.empty()) {
      logs::LogWarning("Authentication provided is not compatibile with request",
                       {logs::String("auth", auth), logs::String("url", url)});
      return Refuse(w, 401, "Authenication provided is not compatibile with request");
    }
    if (IsQuiescent(*p)) {
      logs::LogInfo(p->PodLog("Service quiesced, request not accepted"));
      return Refuse(w, 503, "Service not available, please try again later");
    }
    {
      std::lock_guard g(p->KuvoS.Mutex);
      if (p->KuvoS.Status != 0) {
        logs::LogInfo(p->PodLog("Storage Strivel server is unavailable, request not accepted"));
        return Refuse(w, 503, "Storage Strivel server is unavailable, please try again later");
      }
    }

    // Computed once, so the wait for writes and the wait for a slot together last no longer than
    // gateWaitBound.
    const auto deadline = sync::Clock::now() + env->gateWaitBound;
    auto gone = [&] { return r.ctx.Done() || sync::Clock::now() >= deadline; };
    ContextWake wake(r.ctx, *p);
    {
      std::unique_lock l(p->mutex);
      // The condition is tested again after each wake, because a wake may be spurious, come from
      // the context or find another write queued.
      while ((p->RWCh.size() > 0 || p->RWing) && !gone()) {
        if (Tracing()) logs::LogDebug(logs::TrApi, p->PodLog("Waiting for queued writes to finish"));
        p->RWCond.wait_until(l, deadline);
      }
      // Answered by the time-out meanwhile: the client is gone.
      if (gone()) return Refuse(w, 503, "Timeout");
      // From here the request counts as backlog, so each way out below must take it off again, or
      // the count would stay too high for good.
      ++p->QueuedRequests;
      if (Tracing()) logs::LogDebug(logs::TrApi, p->PodLog("Incremented queued requests"), {logs::Int("amount", p->QueuedRequests)});
    }
    {
      std::unique_lock l(p->mutex);
      // With MaxConnections at 100, ten requests run at once. The backlog is only tested while no
      // slot is free and includes the request itself, so one that finds 99 others queued is
      // dropped with 429.
      const int64_t slots = p->S.MaxConnections / 10;
      while (p->OngoingRequests >= slots) {
        if (p->QueuedRequests >= p->S.MaxConnections) {
          logs::LogWarning(p->PodLog("Dropped HTTP request for the backlog exceeds threshold"),
                           {logs::Int("backlog", p->QueuedRequests), logs::Int("threshold", p->S.MaxConnections)});
          --p->QueuedRequests;
          l.unlock();
          return Refuse(w, 429, "Too many concurrent requests, request dropped");
        }
        if (gone()) {
          --p->QueuedRequests;
          l.unlock();
          return Refuse(w, 503, "Timeout");
        }
        if (Tracing()) logs::LogDebug(logs::TrApi, p->PodLog("Throttled HTTP request for the backlog exceeds threshold"),
                       {logs::Int("ongoing requests", p->OngoingRequests), logs::Int("backlog", p->QueuedRequests),
                        logs::Int("threshold", slots)});
        p->ThrottleCond.wait_until(l, deadline);
      }
      // Both counters change under one lock, so other threads never see the request in both lists
      // or in neither.
      --p->QueuedRequests;
      ++p->OngoingRequests;
      if (Tracing()) logs::LogDebug(logs::TrApi, p->PodLog("Migrated one request from queue to ongoing list"),
                     {logs::Int("queue", p->QueuedRequests), logs::Int("ongoing requests", p->OngoingRequests)});
    }
    // Must follow the increment directly: its destructor lowers OngoingRequests even when fn
    // throws. It is also destroyed before wake and p, so the pod is still alive then.
    Release release{*p};
    fn(r, w);
  };
}

}  // namespace jorv::controlagent::api
