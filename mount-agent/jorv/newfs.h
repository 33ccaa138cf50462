// NewJorvFS: builds the mount agent's file system and starts its services.
//
// NewJorvFS builds the whole file system in its fixed order: the inode
// table (number assigner, reference counter, the three inode caches, the
// inode worker pool and reply slots), the lock manager, the page pools and
// the read-ahead cache, the policy and transaction group limit read on a
// query session, the chunk hashers, the worker pools, the journal over the
// given store, the container pool, the snapshot mounts stored before, the
// chunk writers, the clone page writers, the downloads, the target storage
// pool and its figures; then it wraps the file system in its FUSE server.
// When a step fails every task started so far is stopped and joined, and
// the error is returned.
//
// NewNamespaceFS builds only the namespace part (inode table, journal, lock
// manager, snapshot mounts, downloads) for callers that need no page pool,
// container directory or policy.
//
// The returned file system must outlive its server; Destroy (the FUSE
// server's last call) and the destructor stop every task it started.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/logs/tracer.h"
#include "fuse/mount.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/jorv/filesystem.h"

namespace jorv::mountagent::jorv {

struct JorvFSConfig {
  api::SessionPool* SessPool = nullptr;  // required; must outlive the file system
  std::shared_ptr<api::StrivelClient> client;
  std::unique_ptr<db::DbHandle> dbHandle;  // NewNamespaceFS: none is a file system without a journal
  // NewNamespaceFS only: the query session's announced transaction group
  // limit (NewJorvFS reads it from its query session). The journal groups
  // at most the smaller of it and 1024 megablocks a batch.
  uint16_t TxnGroupLimit = 1024;
  JournalHooks journalHooks;  // the upload code binds them
  bool enableJournalInodeCache = true;     // setting "enableJournalInodeCache"
  std::unique_ptr<JorvOptions> Options;    // none: NewJorvOptions()
  NamespaceSettings settings;
  Context ctx = Context::Background();  // the file system's own context

  // ---- NewJorvFS only
  std::string mountDir;              // "localmount"
  int64_t cacheSize = 2147483648;    // bytes of the main page pool
  int64_t readAheadCacheSize = 1073741824;
  double readAheadFreePageFactor = 0.15;
  uint64_t readAheadBytes = 4194304;  // "mountAgentReadAhead"
  int32_t poolID = 0;                 // the target storage pool
  std::string cntrPoolPath;           // the prepared container pool directory
  int64_t cntrPoolPct = 70;
  ContainerPoolTuning cntrPoolTuning;
  bool tableRebuildEnabled = false;
  uint64_t tableRebuildThreshold = 0;
  double tableRebuildRatio = 0;
  uint64_t tableRebuildInterval = 0;  // minutes
  std::function<void()> apiShutdownFunc;  // stops the REST server; called by Destroy
  // Tracing from the start (StartTracing); tracer, when given, outlives the
  // file system.
  logs::Tracer* tracer = nullptr;
  bool logDebug = false;   // "logjorvdebug"
  std::string traceFlags;  // "traceflags"
};

struct JorvFS {
  std::unique_ptr<Filesystem> fs;
  std::unique_ptr<fuse::Server> server;
};

// The run-time options with their initial values (megablock flush on, 30
// clone page writers, 10 event writers, 50 container uploaders, pages of
// 4096 / 1048576 / 4096 bytes, chunk transactions renewed every 60 s, event
// logging on); the start sequence changes what its configuration sets.
std::unique_ptr<JorvOptions> NewJorvOptions();

Result<JorvFS> NewJorvFS(JorvFSConfig cfg);
Result<JorvFS> NewNamespaceFS(JorvFSConfig cfg);

// Attaches, under their old directory inodes, the volumes whose uploads the
// previous run left queued, so that the upload monitor finds their files
// while the mount serves. A volume that cannot be attached now is logged;
// a mkdir of it later attaches it. Call once the services run.
void AttachKeptVolumes(Filesystem& f);

}  // namespace jorv::mountagent::jorv
