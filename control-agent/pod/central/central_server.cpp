/*
 * Runs queued write jobs one at a time on a thread that stays in Pod::CentralServer, keeping them
 * apart from API requests. Each job taken from RWCh passes through wait, which closes the gate
 * RWing and lets running requests drain, then runJob, then wakeup, which opens the gate again. The
 * mutex guards RWing and OngoingRequests. WakeCentralWriter signals over TimeoutCh that the count
 * is worth checking again. The drain is bounded by RWWaitBound, so a job can start while requests
 * are still running.
 */
#include "control-agent/pod/central/central_server.h"

#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"

namespace jorv::controlagent::pod {
namespace {

// Kind 8, action 1: the entry goes only when nobody holds it and nobody
// used it within the cache's shortest expiry period.
void removeExpired(const Pod& p, const hm2resource& r) {
  // A lambda, so the fields are put together by the logger and not on every call here.
  auto fields = [&] { return logs::Fields{logs::Int("key", r.key), logs::String("name", r.m->Name())}; };
  // Adding the mark both claims the entry and reads its count in one atomic step. With no holder
  // the result is exactly the mark; with two holders it is the mark plus 2, and the removal is
  // given up. Both early returns must subtract the mark again.
  const int32_t n = r.m->AtomicIncRefcount(r.key, kHM2RemoverMark);
  if (n > kHM2RemoverMark) {
    logs::LogDebug(logs::TrApi,
                   p.PodLog("Bailed out deletion of element off hashmap2 for its refcount is just updated"), fields);
    r.m->AtomicIncRefcount(r.key, -kHM2RemoverMark);
    return;
  }
  // A free entry may have been used a moment ago, so its time is checked after the claim and not
  // before.
  if (r.m->GetTime(r.key) > hashmap::Clock::now() - r.m->MinimalExpDuring()) {
    logs::LogDebug(logs::TrApi,
                   p.PodLog("Bailed out deletion of element off hashmap2 for its timestamp is changed recently"),
                   fields);
    r.m->AtomicIncRefcount(r.key, -kHM2RemoverMark);
    return;
  }
  r.m->Del(r.key);
  logs::LogDebug(logs::TrApi, p.PodLog("Element removed off hashmap2"), fields);
}

void unsupported(const Pod& p, const char* text, int action) {
  logs::LogErrorWithMsg(p.PodLog(text), {logs::Int("action", action)});
}

void runJob(Pod& p, const resourceWrite& job) {
  switch (job.kind) {
    case kRWKindAgent: {
      // The pointer form of any_cast gives null for a wrong type instead of throwing, so a
      // mismatched job ends up in the log and the writer goes on.
      const auto* res = std::any_cast<std::shared_ptr<agentResource>>(&job.resource);
      if (job.action != kRWActionHardReset || !res || !*res) {
        unsupported(p, "Unsupported action for agent resource", job.action);
        return;
      }
      if (Error e = (*res)->hardreset())
        logs::LogErrorWithMsg(p.PodLog("Delete pool credential failed"),
                              {logs::String("pool name", (*res)->ResourceName()), logs::Err(e)});
      return;
    }
    case kRWKindHM2: {
      const auto* res = std::any_cast<hm2resource>(&job.resource);
      if (job.action != kRWActionHM2Remove || !res || !res->m) {
        unsupported(p, "Unsupported action for hm2 resource", job.action);
        return;
      }
      removeExpired(p, *res);
      return;
    }
    case kRWKindQuarn:
      if (job.action != kRWActionQuarnRestart) {
        unsupported(p, "Unsupported action for Quarn resource", job.action);
        return;
      }
      // Needs no resource from the job, since it works on the pod itself.
      p.restartQuarn();
      return;
    default:
      return;
  }
}

}  // namespace

std::shared_ptr<resourceWrite> NewResourceWrite(int kind, int action, std::any resource) {
  auto job = std::make_shared<resourceWrite>();
  job->kind = kind;
  job->action = action;
  job->resource = std::move(resource);
  job->result = std::make_shared<sync::BoundedQueue<resourceResult>>(0);
  return job;
}

void QueueResourceWrite(Pod& pod, std::shared_ptr<resourceWrite> job) { pod.RWCh.Push(std::move(job)); }

void WakeCentralWriter(Pod& pod) {
  // Never wait here: the writer needs mutex to open the gate again.
  pod.TimeoutCh.TryPush(Signal{});
  logs::LogDebug(logs::TrApi, pod.PodLog("Waking up central writer"));
}

// Returns when RWCh no longer delivers, which is the way to end the loop. A null job is not run
// but still passes through wait and wakeup, so the two stay paired.
void Pod::CentralServer() {
  for (;;) {
    std::shared_ptr<resourceWrite> job;
    if (RWCh.Pop(job) != sync::QueueStatus::Ok) return;
    wait();
    if (job) runJob(*this, *job);
    wakeup();
  }
}

void Pod::wait() {
  bool running;
  {
    // The count is read and the gate closed under one lock, so no request can be counted in
    // between.
    std::lock_guard l(mutex);
    running = OngoingRequests > 0;
    RWing = true;
    logs::LogDebug(logs::TrApi, PodLog("Central writer"), {logs::Bool("wait", running), logs::Bool("working", RWing)});
  }
  if (!running) return;
  // The bound counts from here; stale signals do not renew it.
  const auto deadline = sync::Clock::now() + RWWaitBound;
  // A signal is only a hint: it may be left from earlier, so the count is read again under the
  // mutex and the loop goes on while requests remain. Reaching the deadline also returns, with
  // requests possibly still active.
  for (;;) {
    Signal s;
    if (TimeoutCh.Pop(s, nullptr, deadline) != sync::QueueStatus::Ok) {
      logs::LogDebug(logs::TrApi, PodLog("Central writer woke up for timeout setting "));
      return;
    }
    std::lock_guard l(mutex);
    if (OngoingRequests == 0) {
      logs::LogDebug(logs::TrApi, PodLog("Central writer woke up for zero API request"));
      return;
    }
  }
}

void Pod::wakeup() {
  {
    std::lock_guard l(mutex);
    RWing = false;
    // The flag is cleared under the same mutex before the notification, so a woken request finds
    // the gate open.
    RWCond.notify_all();
    logs::LogDebug(logs::TrApi, PodLog("Waking up all pending API request"));
  }
}

void Pod::restartQuarn() {
  S.Quiesce();
  // Lifts the quiesce in its destructor, so the failure return below releases the system just as
  // success does.
  struct Unquiesce {
    System& s;
    ~Unquiesce() { s.Unquiesce(); }
  } unquiesce{S};
  // The old pool closes when its last user lets go of it.
  DbHandle.reset();
  if (Error e = NewDBHanlde()) {
    logs::LogErrorWithMsg(PodLog("Failed to restart quarn"), {logs::Err(e)});
    return;
  }
  logs::LogInfo(PodLog("Quarn successfully restarted"));
}

}  // namespace jorv::controlagent::pod
