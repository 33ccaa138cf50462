// The account pods of Hux: the registry HuxPods (API key -> pod, and the
// pods in the order they were added), the start of an account pod, and the
// pods' status records (SysInfo).
//
// An account pod is made, configured and started outside the registry's
// lock and registered under it, so lookups (every REST request's
// authentication) never wait on a start; the identifier and the limit of
// kMaxHuxPods are checked before the start and again at registration. A pod
// whose start fails is stopped and left out: AddToGlobalHuxPods logs and
// returns the error, and the caller goes on with the other accounts (at
// program start) or refuses the registration (at run time). Pods are never
// removed once registered; keys are only added.
//
// Thread safety: every member may be called from any thread. Walks of the
// list work on a copy taken under the read lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/sys_info.h"
#include "control-agent/user/defender.h"

namespace jorv::controlagent::pod {

inline constexpr int kMaxHuxPods = 10;

// Fills rec with the pod's System settings and start time.
void BasicSysInfo(const Pod& pod, SysInfo& rec);
// BasicSysInfo, then the pod's proxy count, storage server facts and
// status, and its user's name and API key.
void AccountSysInfo(const Pod& pod, SysInfo& rec);

class Pods {
 public:
  // Every API key that becomes a pod's gets a login record of type HUX_ACC
  // in `defender`, which must outlive the registry.
  explicit Pods(user::Defender& defender = user::ProcessDefender()) : defender_(defender) {}
  Pods(const Pods&) = delete;
  Pods& operator=(const Pods&) = delete;

  int Len() const;
  std::pair<std::shared_ptr<Pod>, bool> GetHuxPodByKey(const std::string& key) const;
  // The first pod whose user name equals identifier (case counts).
  std::pair<std::shared_ptr<Pod>, bool> GetHuxPodByIdentifier(const std::string& identifier) const;
  // A copy of the list, in the order the pods were added.
  std::vector<std::shared_ptr<Pod>> List() const;

  // Makes, starts and registers the account's pod with its first key. A
  // duplicate identifier, a full registry or a failing start is logged and
  // returned; nothing is registered then.
  Error AddToGlobalHuxPods(const std::string& identifier, const std::string& key);
  // The key becomes the pod's current API key and maps to it. Never fails.
  Error AddNewAPIKey(Pod& pod, const std::string& key);
  // One API key of the secret store at program start: added to the pod of
  // its identifier when there is one, else a new pod; a new pod is refused
  // once kMaxHuxPods exist ("Amount of registered Storage Strivel Plus pods
  // is over the theshold", logged with "max").
  Error AddHuxAPIKey(const std::string& identifier, const std::string& key);

  // One record per pod, under its identifier.
  void AllHuxPodsSys(std::map<std::string, SysInfo>& sysMap) const;
  // Drops every pod's control-agent tables; errors are logged.
  void PurgeDBHuxPods() const;

 private:
  std::shared_ptr<Pod> byIdentifierLocked(const std::string& identifier) const;

  mutable std::shared_mutex rwmutex;
  std::map<std::string, std::shared_ptr<Pod>> m;  // every API key of every pod
  std::vector<std::shared_ptr<Pod>> s;            // one entry per pod
  user::Defender& defender_;
};

// The process's registry.
extern Pods HuxPods;

// The steps of an account pod's start (the pod made by NewPod).
void CopyFromCommon(Pod& pod, const Pod& common);
Error InitializeHuxSpecifics(Pod& pod, const std::string& key);
// Networks, caches, database, id marks, administrator client (registered in
// the common pod's adminCredSubscribers), server facts, then the threads.
// The first failing step's error is returned; StopAccountPod undoes it.
Error IntializeHuxPod(Pod& pod);
// Stops the pod's threads and drops its administrator-credential subscription.
void StopAccountPod(Pod& pod);

}  // namespace jorv::controlagent::pod
