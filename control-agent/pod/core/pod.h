// Pod: one tenant context of the control agent in primary mode.
//
// There is one common pod (CommonPod), carrying what belongs to the process
// (configuration, logger, administrator client, HTTPS server, live-log
// queue), and one account pod per Hux account, carrying that account's
// resources, caches, id counters, administrator client, database handle and
// background threads. Every REST request runs against exactly one pod.
//
// A pod is made by NewPod, configured by ReadConfigSetlore and then started;
// pods are never destroyed while the process runs.
//
// Thread safety: fields set during start-up (paths, settings, clients,
// caches) are only read afterwards, except Networks (under NetworksMutex),
// KuvoS.RestartDate and KuvoS.Status (under KuvoS.Mutex), S.Quiescent (under
// S.StatusMutex, see System::Quiesce) and the admission fields (under
// `mutex`). The registries are concurrent maps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "common/util/time.h"
#include "control-agent/db/handle.h"
#include "control-agent/db/resource_hwm.h"
#include "control-agent/pod/core/slow_hashmap.h"
#include "control-agent/user/kuvo_admin.h"
#include "control-agent/user/pod_user.h"
#include "hashmap/concurrent_map.h"

namespace jorv::hashmap {
template <class K, class V>
class HashMap2;
}
namespace jorv::controlagent::kuvo {
class KuvoAdmc;
}

namespace jorv::controlagent::pod {

// Records of the resource subsystems the pod holds; each is defined by its
// own subsystem.
struct Network;
struct Poolv1;
struct ProxyAgent;
struct Partner;
struct VolumeGroup;
struct ReplSession;
class ReplSessionTasks;
struct Volume;
struct Snapshot;
struct Share;
struct Relationship;
struct resourceWrite;

// An empty signal on a queue.
struct Signal {};

// One access-log line for the live-log relay, with the account whose
// request it logs ("" for the common pod and requests no account took).
struct LogLine {
  std::string account;
  std::string line;
};

// A request for an immediate proxy heartbeat pass; when resp is set, one
// signal is sent on it once that pass is over.
struct HBPARequest {
  std::shared_ptr<sync::BoundedQueue<Signal>> resp;
};

// What the halt needs of the HTTPS server that the REST layer builds.
class HTTPServer {
 public:
  virtual ~HTTPServer() = default;
  // Stops accepting, lets requests in progress run for grace, then closes
  // every connection. Not from one of the server's own handlers.
  virtual void Shutdown(std::chrono::milliseconds grace) = 0;
};

// Configuration and run-time switches of a pod. The JSON form holds the
// fields that have a key (to_json below); the rest is never serialised.
struct System {
  System() = default;
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  std::string PodName = "JORV Control Agent";  // "pod_name"
  std::string Mode = "central";                // "pod_mode"
  int64_t MaxConnections = 100;                // "max_connection"
  std::string ApiVerion = "v1beta";            // "api_version"
  int64_t ApiPort = 3337;                      // "api_port"
  // "version": "Server Version: %s; Build: %s; Commit: %s", set at program
  // start; OpenSecretStore replaces it with the version the store records.
  std::string Version;
  std::string DBDriver;      // "db_driver"
  std::string DBInstance;    // "db_instance"
  std::string DBAlias;       // "db_alias"
  std::string DBSchema;      // "db_schema"
  std::string DBHost = "localhost";  // "db_host"
  std::string DBSchemaKuvo;  // "db_schema_kuvo"
  int64_t DBPort = 3306;
  std::string DBDataDir = "/home/jorv/mariadb/data";
  std::string DBBinPath;
  // Set on the common pod after the TLS set-up; shared by every account pod.
  std::shared_ptr<HTTPServer> HttpSrv;
  bool Quiescent = false;                    // guarded by StatusMutex
  int64_t PWDRotationInterval = 1209600;     // "pwd_rotation_interval", seconds
  int64_t PWDRotationInitialDelay = 3600;    // "pwd_rotation_delay", seconds
  int64_t IDIncStep = 16;
  int64_t HM2ExpInterval = 10;  // minutes
  int64_t HM2CacheSize = 1000;
  int64_t LogMaxSize = 500;  // MB
  int64_t LogMaxAge = 5;     // days
  int64_t LogMaxBackups = 10;
  std::string SsysLogPath = "jorv_ssys.log";
  int64_t SsysLogMaxSize = 512;  // MB
  int64_t SsysLogInterval = 60;
  std::mutex StatusMutex;
  std::condition_variable StatusCond;  // signalled when Quiescent is cleared

  // Quiescing lets one task run alone (halt, pool hard reset, database
  // restart): Quiesce waits while another task holds the pod quiesced, then
  // sets Quiescent; Unquiesce clears it and wakes every waiter. Each
  // Quiesce must be followed by one Unquiesce of the same task.
  void Quiesce();
  void Unquiesce();
  bool IsQuiescent();

  // The database settings of this configuration.
  db::DBSettings DBSettings() const;
};

// Facts about the storage server.
struct KuvoSystem {
  KuvoSystem() = default;
  KuvoSystem(const KuvoSystem&) = delete;
  KuvoSystem& operator=(const KuvoSystem&) = delete;

  std::string ServerGUID;      // "KUVO_XXHASH_GUID"
  std::string ServerName;      // "KUVO_name"
  std::string ServerAddr;      // "KUVO_address"
  int64_t ServerPort = 0;      // "KUVO_port"
  std::string ServerV;         // "KUVO_version"
  std::string ReplServer;      // "KUVO_target_server"
  std::string ReplServerAddr;  // "KUVO_target_server_addr"
  jorv::util::Time RestartDate;      // "KUVO_restart_date", under Mutex
  int64_t Status = 0;          // "KUVO_status": 0 online, else offline; under Mutex
  mutable std::mutex Mutex;
};

void to_json(nlohmann::ordered_json& j, const System& s);
// Takes k.Mutex for the restart date and status.
void to_json(nlohmann::ordered_json& j, const KuvoSystem& k);
// Reads the keys of to_json; a missing key or null keeps the field, a value
// of the wrong type is refused naming the key.
Error FromJSON(const nlohmann::ordered_json& j, System& s);
Error FromJSON(const nlohmann::ordered_json& j, KuvoSystem& k);

class Pod;
// The process's common pod (made by the primary's start).
extern std::shared_ptr<Pod> CommonPod;

class Pod {
 public:
  // Use NewPod.
  Pod();
  Pod(const Pod&) = delete;
  Pod& operator=(const Pod&) = delete;
  ~Pod();

  // Configuration, paths and server facts.
  System S;
  std::string LogPath;  // ParentLogPath + "/primary_ca", absolute
  bool IsCA = false;    // the storage server's chain is CA-signed
  std::string Secret;   // secret directory (api.enc, api.pwd, certificates)
  std::vector<std::string> AgentHost;
  std::string BoundPath;
  std::vector<std::shared_ptr<Network>> Networks;  // under NetworksMutex, replaced whole
  mutable std::mutex NetworksMutex;
  std::string ParentLogPath;
  std::string ConfigPath;
  KuvoSystem KuvoS;
  std::shared_ptr<user::KuvoAdmin> KuvoAdmin;
  jorv::util::Time StartTime;
  bool ReconcileInBulk = false;
  bool ReturnAllReplicaSnapshots = false;
  bool DisableCaching = false;
  int32_t ReplRefreshInterval = 5;  // minutes
  int32_t MaxReplSessionDays = 7;
  int32_t MaxReplSessionRecords = 100;
  bool AllowCrossRepl = true;
  std::vector<std::string> Traces;

  // Registries and caches.
  hashmap::ConcurrentMap<int64_t, std::shared_ptr<ProxyAgent>> ProxyAgentsHM;
  hashmap::ConcurrentMap<int64_t, std::shared_ptr<Poolv1>> PoolsHM;
  std::shared_ptr<hashmap::HashMap2<int64_t, std::shared_ptr<Volume>>> VolumesHM2;
  std::shared_ptr<hashmap::HashMap2<int64_t, std::shared_ptr<Snapshot>>> SnapshotsHM2;
  std::shared_ptr<hashmap::HashMap2<int64_t, std::shared_ptr<Share>>> SharesHM2;
  hashmap::ConcurrentMap<int64_t, std::shared_ptr<Partner>> PartnerHM;
  hashmap::ConcurrentMap<int64_t, std::shared_ptr<VolumeGroup>> VGHM;
  std::shared_ptr<hashmap::HashMap2<int64_t, std::shared_ptr<Relationship>>> RelationHM2;
  hashmap::ConcurrentMap<int64_t, std::shared_ptr<ReplSession>> ReplSessionHM;
  hashmap::ConcurrentMap<std::string, std::string> NodeServerMap;  // node -> server name
  slowHashmap ongoingRes;  // keys of resources an operation is running on

  // Clients, counters, database.
  sync::BoundedQueue<HBPARequest> HBPACh{0};
  sync::BoundedQueue<Signal> HBKuvoCh{0};
  std::shared_ptr<kuvo::KuvoAdmc> Admc;
  std::shared_ptr<user::PodUser> PUser;
  std::shared_ptr<db::ResourceHWM> resHWM;
  std::shared_ptr<db::DBHandle> DbHandle;
  // An account's pod keeps its rows in the account's own database, named by
  // S.DBSchema; the common pod's is the process's own.
  bool IsAccount = false;

  // Central writer and admission.
  sync::BoundedQueue<std::shared_ptr<resourceWrite>> RWCh{100};
  std::mutex mutex;
  std::condition_variable RWCond;  // on mutex
  bool RWing = false;              // a structural job holds the pod
  sync::BoundedQueue<Signal> TimeoutCh{10};
  int64_t OngoingRequests = 0;
  int64_t QueuedRequests = 0;
  std::condition_variable ThrottleCond;  // on mutex
  std::shared_mutex RWMutex;
  // The longest wait() lets running requests finish (tests shorten it).
  std::chrono::nanoseconds RWWaitBound = std::chrono::seconds(600);

  // The central writer (central_server.h).
  void CentralServer();
  void wait();
  void wakeup();
  void restartQuarn();
  // Makes DbHandle from the database settings of S; null after a failure,
  // whose error is returned unchanged.
  Error NewDBHanlde();

  // The managed administrator's password (admin_rotation.h).
  Error reconcileAdminCredentials();
  void rotateAdminCredential(std::stop_token stop);
  Error adminRotate();

  // Process-wide (common pod only).
  // Access-log lines for the live-log relay. Buffered, so that a request
  // never waits for the relay (Write drops a line the queue has no room for).
  sync::BoundedQueue<LogLine> LogCh{1024};
  // Account pod -> its administrator client's credential update; made by
  // the common pod's start.
  using CredentialUpdate = std::function<void(std::string name, std::string_view password)>;
  std::shared_ptr<hashmap::ConcurrentMap<const Pod*, CredentialUpdate>> adminCredSubscribers;

  uint64_t IterationTimeoutHM2 = 10;  // minutes

  // The pod's label in log lines: the pod user's name, or "CommonPod".
  std::string Label() const;
  // "(<label>) <msg>".
  std::string PodLog(std::string_view msg) const;

  // The pod as the access log's writer (pod_write.cpp): queues the line for
  // the live-log relay without waiting (a line that finds the queue full is
  // not relayed), then logs it at debug level (class "api"). Returns the
  // line's length. Any thread. account: whose request the line logs.
  size_t Write(std::string_view line, std::string_view account = {});

  // The host-dependent defaults: bound path from the program's location,
  // log and secret directories (created), agent hosts, trace classes and
  // the database driver. Errors carry code 2.
  Error FilloutDefaults();

  // Reads the "pod" stanza of the file ConfigPath names into this pod, then
  // FilloutDefaults. A refused setting (code 5) has already replaced its
  // default; the caller ends the process on any error.
  Error ReadConfigSetlore();

  // The secret store of the pod's secret directory (secret_store.cpp).
  Error OpenSecretStore();
  Error PrepareSecretStore();
  Error PrepareAdminPassword();

  // Reconciliations of the pod's resources with the storage server; they
  // do nothing and return no error.
  Error ReconcileRelationships();
  Error ReconcileVolumes();
  Error ReconcileSnapshots();

  // What the id counters need of this pod (resHWM is made over it).
  db::HWMOwner& HWMOwner() { return *hwmOwner_; }

 private:
  class hwmOwner;
  std::unique_ptr<db::HWMOwner> hwmOwner_;

 public:
  // The follow-up tasks of replication sessions (repl_session.h); made by
  // the sessions' load.
  std::shared_ptr<ReplSessionTasks> ReplTasks;
  // The account pod's background threads; last, so they are stopped and
  // joined before anything they use goes.
  std::vector<std::jthread> Threads;
};

// A pod with every default; identifier is the account (empty for the
// common pod). Never fails.
Result<std::shared_ptr<Pod>> NewPod(std::string identifier);

}  // namespace jorv::controlagent::pod
