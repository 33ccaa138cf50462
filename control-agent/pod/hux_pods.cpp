/*
 * Keeps the registry of account pods and carries each pod from creation to registration.
 * AddHuxAPIKey either hands a key to the pod its identifier already has or goes through
 * AddToGlobalHuxPods, which makes the pod, copies the common settings, reads the configuration,
 * sets key and schema, and runs IntializeHuxPod. Only a pod that gets through all of this enters
 * the key map and the list, both guarded by rwmutex; a failed one goes through StopAccountPod. The
 * status and purge walks take a copy of the list first, so they hold no registry lock while they
 * work on a pod.
 */
#include "control-agent/pod/hux_pods.h"

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/db/resource_hwm.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/lookups.h"
#include "control-agent/pod/core/pod_timings.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/credentials/rotator.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/pools/pool_discovery.h"
#include "control-agent/pod/proxies/heartbeat.h"
#include "control-agent/pod/proxies/network_info.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/replication/relationship.h"
#include "control-agent/pod/replication/repl_session.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/pod/shares/share_cache.h"
#include "control-agent/pod/volumes/clone_link.h"
#include "control-agent/pod/volumes/snapshot_cache.h"
#include "control-agent/pod/volumes/volume_cache.h"
#include "control-agent/pod/volumes/volume_fetch.h"
#include "control-agent/util/names.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

Pods HuxPods;

namespace {

// The account with this identifier keeps DBSchema as it stands; InitializeHuxSpecifics adds a
// suffix for every other one.
constexpr const char* kLegacyAccount = "X-Api-Key";
constexpr int kAdmcServers = 3;  // one standard, two on demand

// Builds the errors that originate here: a duplicate account, a full registry, bulk
// reconciliation. They carry GRC_INTERNAL_ERROR, while a failing step's own error is passed on
// unchanged.
Error Refused(const std::string& text) {
  return errors::WithCode(errors::New(text), errors::GRC_INTERNAL_ERROR, false);
}

// The caches whose resources' loaders do not exist yet read nothing: no row
// is found, an iteration yields nothing, and an idle entry stays.
template <class V>
std::shared_ptr<hashmap::HashMap2<int64_t, V>> NewCache(const Pod& pod, const std::string& kind, int64_t bound) {
  using Map = hashmap::HashMap2<int64_t, V>;
  auto timeout = std::chrono::minutes(pod.S.HM2ExpInterval);
  if (pod.DisableCaching) {
    bound = 1;
    timeout = std::chrono::minutes(30);
  }
  return Map::NewHashMap2(
      bound, pod.Label() + kind,
      timeout, [](const int64_t&) -> Result<std::optional<typename Map::Record>> { return std::optional<typename Map::Record>(); },
      [](typename Map::Queue&) {}, [](Map&, const int64_t&) { return false; });
}

// The thread holds the pod by plain reference and does not keep it alive, so StopAccountPod has to
// join it before the pod is destroyed.
void StartThread(Pod& pod, void (*body)(Pod&, std::stop_token)) {
  pod.Threads.emplace_back([&pod, body](std::stop_token st) { body(pod, std::move(st)); });
}

}  // namespace

// ---- the registry ----

int Pods::Len() const {
  std::shared_lock l(rwmutex);
  return static_cast<int>(s.size());
}

// The returned shared_ptr keeps the pod alive after the lock is released. An unknown key gives a
// null pointer and false.
std::pair<std::shared_ptr<Pod>, bool> Pods::GetHuxPodByKey(const std::string& key) const {
  std::shared_lock l(rwmutex);
  auto it = m.find(key);
  if (it == m.end()) return {nullptr, false};
  return {it->second, true};
}

// The caller must hold rwmutex, shared or exclusive. Taking it here would lock it twice, since
// AddToGlobalHuxPods calls this with the exclusive lock held, and a shared_mutex is not recursive.
// A plain scan is enough for at most kMaxHuxPods entries.
std::shared_ptr<Pod> Pods::byIdentifierLocked(const std::string& identifier) const {
  for (const auto& p : s)
    if (p->PUser && p->PUser->Name == identifier) return p;
  return nullptr;
}

std::pair<std::shared_ptr<Pod>, bool> Pods::GetHuxPodByIdentifier(const std::string& identifier) const {
  std::shared_lock l(rwmutex);
  auto p = byIdentifierLocked(identifier);
  return {p, p != nullptr};
}

std::vector<std::shared_ptr<Pod>> Pods::List() const {
  std::shared_lock l(rwmutex);
  return s;
}

// Earlier keys of the pod stay in the map and still find it; only PUser's current key is replaced,
// and that is the one status records show.
Error Pods::AddNewAPIKey(Pod& pod, const std::string& key) {
  pod.PUser->SetAPIKey(key);
  {
    std::unique_lock l(rwmutex);
    // The pod's entry in the list is the one shared by every key.
    for (const auto& p : s)
      if (p.get() == &pod) m[key] = p;
    defender_.Add(key, user::HUX_ACC);
  }
  logs::LogInfo(pod.PodLog("Pod associated with a new API key"), {logs::String("api key", key)});
  return {};
}

Error Pods::AddToGlobalHuxPods(const std::string& identifier, const std::string& key) {
  const logs::Field hux = logs::String("hux", identifier);
  // Checked before the start, so that no pod is started in vain, and again
  // at registration, for a registration of the same account meanwhile.
  auto admissible = [&]() -> Error {
    // Needs rwmutex held by the caller: shared for the early check, exclusive for the one at
    // registration. The duplicate test comes first, so a known account in a full registry is
    // reported as a duplicate, not as over the limit.
    if (byIdentifierLocked(identifier)) {
      logs::LogErrorWithMsg("Creating duplicate pods for Storage Strivel Plus account", {hux});
      return Refused("Creating duplicate pods for Storage Strivel Plus account");
    }
    if (static_cast<int>(s.size()) >= kMaxHuxPods) {
      logs::LogErrorWithMsg("Amount of registered Storage Strivel Plus pods is over the theshold",
                            {logs::Int("max", kMaxHuxPods), hux});
      return Refused("Amount of registered Storage Strivel Plus pods is over the theshold");
    }
    return {};
  };
  {
    std::shared_lock l(rwmutex);
    if (Error err = admissible()) return err;
  }

  Result<std::shared_ptr<Pod>> made = NewPod(identifier);
  if (!made.ok()) return made.error();
  std::shared_ptr<Pod> pod = *made;
  if (CommonPod) CopyFromCommon(*pod, *CommonPod);
  // Used for failures after the pod exists. It stops whatever part of the pod already runs, then
  // passes the error on unchanged.
  auto failed = [&](const Error& err, const char* what) {
    logs::LogErrorWithMsg(pod->PodLog(what), {hux, logs::Err(err)});
    StopAccountPod(*pod);
    return err;
  };
  if (Error err = pod->ReadConfigSetlore()) return failed(err, "Failed to read the configuration of the account pod");
  // Comes after the configuration is read because it appends to the DBSchema found at that point,
  // and before the start, which opens the database.
  InitializeHuxSpecifics(*pod, key);
  if (Error err = IntializeHuxPod(*pod)) return failed(err, "Failed to start the account pod");

  {
    // From here to the end of the block the exclusive lock covers both the second check and the
    // insertion, so two starts of one account cannot both pass.
    std::unique_lock l(rwmutex);
    if (Error err = admissible()) {
      // Released first because StopAccountPod waits for the pod's threads to end, and lookups
      // would be blocked for that long.
      l.unlock();
      StopAccountPod(*pod);
      return err;
    }
    m[pod->PUser->APIKey()] = pod;
    s.push_back(pod);
    // The login record is added only when registration can no longer be refused, so a failed or
    // refused start leaves none behind.
    defender_.Add(key, user::HUX_ACC);
  }
  logs::LogInfo(pod->PodLog("Pod for Storage Strivel Plus account initialized"), {logs::String("hux api key", key)});
  return {};
}

Error Pods::AddHuxAPIKey(const std::string& identifier, const std::string& key) {
  if (auto [pod, found] = GetHuxPodByIdentifier(identifier); found) return AddNewAPIKey(*pod, key);
  // The limit counts only a key that needs a new pod.
  if (Len() >= kMaxHuxPods) {
    logs::LogErrorWithMsg("Amount of registered Storage Strivel Plus pods is over the theshold",
                          {logs::Int("max", kMaxHuxPods), logs::String("hux", identifier)});
    return Refused("Amount of registered Storage Strivel Plus pods is over the theshold");
  }
  return AddToGlobalHuxPods(identifier, key);
}

void Pods::AllHuxPodsSys(std::map<std::string, SysInfo>& sysMap) const {
  for (const auto& pod : List()) {
    const std::string id = pod->PUser->Name;
    // The record has to start out fresh because AccountSysInfo counts proxies upwards in it: a
    // reused record with 2 proxies would show 4 for the same two.
    sysMap.erase(id);
    AccountSysInfo(*pod, sysMap[id]);
  }
}

void BasicSysInfo(const Pod& pod, SysInfo& rec) {
  nlohmann::ordered_json sys;
  to_json(sys, pod.S);
  (void)FromJSON(sys, rec.System);  // the serialised fields, as the pod holds them
  rec.StartTime = pod.StartTime;
}

void AccountSysInfo(const Pod& pod, SysInfo& rec) {
  BasicSysInfo(pod, rec);
  pod.ProxyAgentsHM.Range([&](const int64_t&, const auto&) {
    ++rec.NumProxies;
    return true;
  });
  {
    // Held over all five fields so that they come from one state of the server facts.
    std::lock_guard<std::mutex> l(pod.KuvoS.Mutex);
    rec.Kuvo = pod.KuvoS.ServerAddr;
    rec.KuvoPort = pod.KuvoS.ServerPort;
    rec.KuvoServerName = pod.KuvoS.ServerName;
    rec.KuvoServerGUID = pod.KuvoS.ServerGUID;
    rec.KuvoStatus = pod.KuvoS.Status;
  }
  rec.HuxIdentifier = pod.PUser ? pod.PUser->Name : std::string();
  rec.HuxAPIkey = pod.PUser ? pod.PUser->APIKey() : std::string();
}

// A failure on one pod is logged and the walk goes on, so the other accounts' tables are still
// dropped. The pods themselves stay registered.
void Pods::PurgeDBHuxPods() const {
  for (const auto& pod : List()) {
    if (!pod->DbHandle) continue;
    if (Error err = pod->DbHandle->DeleteCATables(nullptr))
      logs::LogErrorWithMsg(pod->PodLog("Failed to drop the control agent tables"), {logs::Err(err)});
  }
}

// ---- the start of one account pod ----

void CopyFromCommon(Pod& pod, const Pod& common) {
  pod.StartTime = common.StartTime;
  // Copies the administrator's value into the pod's own object, so the two pods do not share one.
  // The pod's KuvoAdmin must already exist.
  if (common.KuvoAdmin) *pod.KuvoAdmin = *common.KuvoAdmin;
  pod.S.HttpSrv = common.S.HttpSrv;
  pod.S.Version = common.S.Version;
  pod.ConfigPath = common.ConfigPath;
  pod.DisableCaching = common.DisableCaching;
  pod.ReturnAllReplicaSnapshots = common.ReturnAllReplicaSnapshots;
}

Error InitializeHuxSpecifics(Pod& pod, const std::string& key) {
  pod.PUser->SetAPIKey(key);
  pod.IsAccount = true;
  // Appends, so it must run once per pod. With DBSchema "S_" and account "acct" the result is "S_"
  // followed by the translated "acct"; a second call would add the suffix again.
  if (pod.PUser->Name != kLegacyAccount) pod.S.DBSchema += util::TranslateUserToSchema(pod.PUser->Name);
  logs::LogInfo(pod.PodLog("Using Quarn database for Storage Strivel Plus user"),
                {logs::String("db alias", pod.S.DBAlias), logs::String("db schema", pod.S.DBSchema),
                 logs::String("db instance", pod.S.DBInstance), logs::String("hux user", pod.PUser->Name),
                 logs::String("kuvo schema", pod.S.DBSchemaKuvo)});
  return {};
}

Error IntializeHuxPod(Pod& pod) {
  if (Error err = RefreshNetworkInfo(pod)) return err;

  pod.VolumesHM2 = NewVolumeCache(pod);
  pod.SnapshotsHM2 = NewSnapshotCache(pod);
  pod.SharesHM2 = NewShareCache(pod);
  pod.RelationHM2 = NewRelationshipCache(pod);

  // Each account keeps its rows in a database of its own (so no load or
  // sweep touches another account's rows).
  if (Error err = pod.NewDBHanlde()) return err;

  pod.resHWM = std::make_shared<db::ResourceHWM>(pod.HWMOwner());
  if (Error err = pod.resHWM->InitHWM()) return err;

  StoredCredential admin = GetAdminCredential(pod.KuvoAdmin->Name);
  if (admin.err) return admin.err;

  auto admc = kuvo::NewKuvoAdmc(pod.KuvoAdmin->Name, admin.password, pod.KuvoS.ServerAddr,
                                static_cast<int>(pod.KuvoS.ServerPort), pod.Secret, pod.IsCA, pod.AgentHost,
                                kAdmcServers);
  if (!admc.ok()) return admc.error();
  pod.Admc = admc->first;
  // The subscription is keyed by the pod's address, so StopAccountPod must delete it before the
  // pod goes away, also when a later step of this start fails.
  if (CommonPod && CommonPod->adminCredSubscribers) CommonPod->adminCredSubscribers->Store(&pod, admc->second);

  Result<std::optional<kuvo::KuvoNameAndVersion>> nv = kuvo::ExtractKuvoNameAndVersion(*pod.Admc);
  if (!nv.ok()) return nv.error();
  Result<std::optional<std::string>> guid = kuvo::ExtractKuvoGUID(*pod.Admc);
  if (!guid.ok()) return guid.error();
  // A failure here is returned only after the block below, so the server's name and GUID are kept
  // even then, with RestartDate set to an empty time.
  Result<std::chrono::sys_seconds> restart = kuvo::ExtractKuvoRestartDate(*pod.Admc);
  {
    std::lock_guard<std::mutex> l(pod.KuvoS.Mutex);
    if (*nv) {
      pod.KuvoS.ServerName = (*nv)->ServerName;
      pod.KuvoS.ServerV = (*nv)->ServerV;
    }
    if (*guid) pod.KuvoS.ServerGUID = **guid;
    pod.KuvoS.RestartDate = restart.ok() ? jorv::util::Time::FromSys(*restart) : jorv::util::Time();
  }
  if (!restart.ok()) return restart.error();

  if (pod.ReconcileInBulk)
    return Refused(fmt::format("bulk reconciliation is only supported for quarn driver, {}", pod.S.DBDriver));

  // The pools live on the server only; the volume step of their load marks
  // and sweeps the volume rows of each node itself.
  if (Error e = FetchPoolsFromKuvov1(pod, false, nullptr, [](Poolv1& pool, PoolCredential& c) {
        return FetchVolumes(pool, c, {}, false, false);
      }))
    return e;
  // Clones are linked to snapshots only after the pool load above has brought in the volumes of
  // every pool.
  if (Error e = LinkCloneWithSnapshot(pod)) return e;
  if (Error e = BuildSharesFromDB(pod)) return e;
  if (const auto& load = ProxyAgentOps().LoadProxyAgents)
    if (Error e = load(pod)) return e;
  if (Error e = LoadPartners(pod)) return e;
  if (Error e = LoadVGs(pod)) return e;
  if (Error e = LoadRelationships(pod)) return e;
  // Each load sweeps its own table's stale rows (a sweep of a table no
  // load marked would empty it).
  if (Error e = LoadSessions(pod)) return e;

  // The threads start last, when nothing can fail any more: they find a fully loaded pod, and a
  // failed start has none to join.
  StartThread(pod, heartbeatWithProxies);
  StartThread(pod, heartbeatWithKuvo);
  StartThread(pod, credentialRotator);
  // CentralServer takes no stop token, so closing its queue is what ends it. If the stop was
  // requested before the callback is set up, the callback runs at once and the request is not
  // lost.
  pod.Threads.emplace_back([&pod](std::stop_token st) {
    // The writer ends once its queue is closed.
    std::stop_callback close(st, [&pod] { pod.RWCh.Close(); });
    pod.CentralServer();
  });
  pod.Threads.emplace_back([&pod](std::stop_token st) { PruneExcessSessions(pod, std::move(st)); });
  return {};
}

// Works for a pod at any stage of its start. All threads are asked to stop before clear() joins
// them one by one, so they wind down side by side. It must not run on one of these threads, which
// would then wait for itself.
void StopAccountPod(Pod& pod) {
  for (auto& t : pod.Threads) t.request_stop();
  pod.Threads.clear();
  StopReplSessionTasks(pod);
  if (CommonPod && CommonPod->adminCredSubscribers) CommonPod->adminCredSubscribers->Delete(&pod);
}

}  // namespace jorv::controlagent::pod
