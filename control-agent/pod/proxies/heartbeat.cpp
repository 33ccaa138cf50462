/*
 * Runs the pod's two periodic loops and offers the calls that wake them early. The storage-server
 * loop reads the restart date first, then name and version, and writes each outcome to KuvoS under
 * its mutex. The proxy loop starts one thread per agent, joins them all, and only then answers
 * whoever asked for that cycle. Between cycles both loops wait on a trigger queue with the next
 * tick as deadline, and a stop request ends that wait by cancelling a context.
 */
#include "control-agent/pod/proxies/heartbeat.h"

#include <chrono>
#include <thread>
#include <vector>

#include "common/logs/logs.h"
#include "common/logs/trace.h"
#include "common/sync/context.h"
#include "control-agent/kuvo/lookups.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/core/defaults.h"
#include "control-agent/pod/core/pod_timings.h"
#include "control-agent/pod/proxies/proxy_agent.h"

namespace jorv::controlagent::pod {
namespace {

// Cancelled once the thread is asked to stop, so its waits end.
struct StopContext {
  // If stop was requested before this point, the callback runs inside the constructor and the
  // context starts out cancelled.
  explicit StopContext(std::stop_token st)
      : pair(Context::WithCancel(Context::Background())), cb(st, [c = pair.second] { c(); }) {}
  const Context& ctx() const { return pair.first; }
  // Must stay declared before cb: members are destroyed in reverse order, and the destructor of cb
  // waits for a callback running on another thread, so the cancel function is still valid while it
  // runs.
  std::pair<Context, sync::CancelFunc> pair;
  std::stop_callback<std::function<void()>> cb;
};

std::string ServerName(const Pod& pod) {
  std::lock_guard<std::mutex> l(pod.KuvoS.Mutex);
  return pod.KuvoS.ServerName;
}

// The driver of the pod's database handle; the configured one while the
// pod has none ("quarn" never gets one).
std::string Driver(const Pod& pod) { return pod.DbHandle ? pod.DbHandle->Driver : pod.S.DBDriver; }

// Takes KuvoS.Mutex three times for short steps and queries the server in between. The restart
// date decides Status; the name and version query only runs after that one succeeded.
void KuvoCycle(Pod& pod, const Context& ctx) {
  jorv::util::Time previous;
  {
    std::lock_guard<std::mutex> l(pod.KuvoS.Mutex);
    previous = pod.KuvoS.RestartDate;
  }
  // Without a client the cycle takes the same path as with a server that does not answer: a
  // warning and Status 1.
  Result<std::chrono::sys_seconds> date =
      pod.Admc ? kuvo::ExtractKuvoRestartDate(*pod.Admc) : Result<std::chrono::sys_seconds>(errors::New("no administrator client"));
  bool restarted = false, online = false;
  {
    std::lock_guard<std::mutex> l(pod.KuvoS.Mutex);
    const logs::Field server = logs::String("kuvo", pod.KuvoS.ServerName);
    if (!date.ok()) {
      logs::LogWarning(pod.PodLog("Storage Strivel server not responding"), {server, logs::Err(date.error())});
      // RestartDate is left alone, so a restart during the outage still shows as a later date at
      // the first good answer.
      pod.KuvoS.Status = 1;
    } else {
      if (pod.KuvoS.Status != 0) {
        logs::LogInfo(pod.PodLog("Storage Strivel server is back online"), {server});
      } else {
        logs::LogDebug(logs::TrApi, pod.PodLog("Storage Strivel server is online"), {server});
      }
      pod.KuvoS.Status = 0;
      pod.KuvoS.RestartDate = jorv::util::Time::FromSys(*date);
      // Strictly later counts as a restart. A server back from an outage with an unchanged date
      // does not, while a pod whose date is still zero treats its first answer as one.
      if (pod.KuvoS.RestartDate > previous) {
        logs::LogInfo(pod.PodLog("Updated Storage Strivel server restart date"),
                      {logs::String("previous value", previous.FormatRFC3339Nano()),
                       logs::String("now", pod.KuvoS.RestartDate.FormatRFC3339Nano())});
        restarted = true;
      }
    }
    online = pod.KuvoS.Status == 0;
  }
  // Queued without KuvoS.Mutex: a full job queue holds back only this thread.
  if (restarted && Driver(pod) == kQuarnDriver) {
    // The context lets a stop request end the wait for room in the queue.
    if (pod.RWCh.Push(NewResourceWrite(kRWKindQuarn, kRWActionQuarnRestart), &ctx) == sync::QueueStatus::Ok)
      logs::LogInfo(pod.PodLog("quarn is queued for restart"));
  }
  if (!online || !pod.Admc) return;
  Result<std::optional<kuvo::KuvoNameAndVersion>> nv = kuvo::ExtractKuvoNameAndVersion(*pod.Admc);
  std::lock_guard<std::mutex> l(pod.KuvoS.Mutex);
  // A failure here leaves Status at 0 and keeps the earlier name and version.
  if (!nv.ok()) {
    logs::LogWarning(pod.PodLog("Failed to extract Storage Strivel server name and version"),
                     {logs::String("Storage Strivel server addr", pod.KuvoS.ServerAddr), logs::Err(nv.error())});
    return;
  }
  if (*nv) {
    pod.KuvoS.ServerName = (*nv)->ServerName;
    pod.KuvoS.ServerV = (*nv)->ServerV;
  }
  logs::LogDebug(logs::TrDetail1, pod.PodLog("Storage Strivel server name and version set"),
                 {logs::String("name", pod.KuvoS.ServerName), logs::String("version", pod.KuvoS.ServerV)});
}

}  // namespace

void heartbeatWithKuvo(Pod& pod, std::stop_token stop) {
  StopContext sc(stop);
  logs::LogDebug(logs::TrApi, pod.PodLog("Start heartbeating with kuvo"), {logs::String("kuvo", ServerName(pod))});
  const auto interval = FixedTimes().KuvoHeartbeat;
  // With a 60 s interval, a trigger at 20 s leaves the next tick at 60 s, and a cycle that ends at
  // 130 s moves it on to 180 s.
  auto tick = sync::Clock::now() + interval;  // the ticker keeps its rhythm
  for (;;) {
    if (!pod.S.IsQuiescent()) KuvoCycle(pod, sc.ctx());
    // Triggers that came while the cycle ran are dropped: nobody was waiting.
    Signal s;
    while (pod.HBKuvoCh.TryPop(s) == sync::QueueStatus::Ok) {
    }
    const sync::QueueStatus st = pod.HBKuvoCh.Pop(s, &sc.ctx(), tick);
    if (st == sync::QueueStatus::Cancelled || st == sync::QueueStatus::Closed) return;
    if (st == sync::QueueStatus::Ok) {
      logs::LogDebug(logs::TrDetail1, pod.PodLog("Received heartbeat, refreshing signal"));
    } else {
      logs::LogDebug(logs::TrDetail1, pod.PodLog("Storage Strivel heartbeat interval time reached"),
                     {logs::Duration("interval time", interval)});
    }
    // Ticks missed while a cycle ran are dropped, as a ticker does.
    const auto now = sync::Clock::now();
    while (tick <= now) tick += interval;
  }
}

void heartbeatWithProxies(Pod& pod, std::stop_token stop) {
  StopContext sc(stop);
  logs::LogDebug(logs::TrApi, pod.PodLog("Start heartbeat for all proxies"));
  const auto interval = FixedTimes().ProxyHeartbeat;
  // Reply queue of the request that started the coming cycle; null when a tick or a request
  // without one did.
  std::shared_ptr<sync::BoundedQueue<Signal>> pending;
  for (;;) {
    if (!pod.S.IsQuiescent()) {
      // Declared inside this block so that its destructor joins the threads before the reply below
      // is sent. The slowest beat therefore sets the length of the cycle, and a stop request waits
      // for it too.
      std::vector<std::jthread> beats;
      pod.ProxyAgentsHM.Range([&](const int64_t&, const std::shared_ptr<ProxyAgent>& pa) {
        if (pa)
          beats.emplace_back([pa] {
            if (const auto& beat = ProxyAgentOps().Heartbeat) beat(*pa);
          });
        return true;
      });
    }  // every beat of the cycle has ended here
    // Also reached when the cycle was skipped, so a requester gets its answer even from a quiesced
    // pod.
    if (pending) {
      if (pending->Push(Signal{}, &sc.ctx()) != sync::QueueStatus::Ok) return;
      pending.reset();
    }
    // Counted from the end of the cycle, unlike the other loop: with 60 s and a cycle of 10 s,
    // ticked cycles begin 70 s apart.
    const auto tick = sync::Clock::now() + interval;  // reset after every cycle
    // A request with a reply queue that came during the cycle is served by
    // the next one; one without a reply queue is dropped.
    HBPARequest req;
    // Stops at the first request that has a reply queue and leaves later ones in HBPACh. Such a
    // request skips the wait below, so its cycle starts at once.
    bool got = false;
    while (!got && pod.HBPACh.TryPop(req) == sync::QueueStatus::Ok) got = static_cast<bool>(req.resp);
    const sync::QueueStatus st = got ? sync::QueueStatus::Ok : pod.HBPACh.Pop(req, &sc.ctx(), tick);
    if (st == sync::QueueStatus::Cancelled || st == sync::QueueStatus::Closed) return;
    if (st == sync::QueueStatus::Ok) {
      pending = req.resp;
      logs::LogDebug(logs::TrDetail1, pod.PodLog("Received heartbeat refreshing signal"),
                     {logs::Bool("resp channel", static_cast<bool>(pending))});
    } else {
      pending.reset();
      logs::LogDebug(logs::TrDetail1, pod.PodLog("Proxy agent heartbeat interval time reached"),
                     {logs::Duration("interval time", interval)});
    }
  }
}

void TriggerKuvoHeartbeat(Pod& pod) {
  if (!pod.HBKuvoCh.TryPush(Signal{})) logs::LogDebug(logs::TrApi, "skipped heartbeat trigger queuing");
}

// Must not be called with resp from inside a proxy beat: the beat would wait for a later cycle,
// while the current one cannot end before the beat does.
void TriggerProxyHeartbeat(Pod& pod, std::shared_ptr<sync::BoundedQueue<Signal>> resp) {
  if (!resp) {
    if (!pod.HBPACh.TryPush(HBPARequest{})) logs::LogDebug(logs::TrApi, "skipped heartbeat trigger queuing");
    return;
  }
  if (pod.HBPACh.Push(HBPARequest{resp}) != sync::QueueStatus::Ok) return;
  resp->Pop();
}

}  // namespace jorv::controlagent::pod
