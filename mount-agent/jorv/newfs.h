// NewJorvFS: builds the mount agent's file system with its inode table.
//
// This builds the namespace part of the file system: the inode number
// assigner and reference counter, the three inode caches, the inode worker
// pool and reply slots, the journal over the given store, the lock manager,
// the fake inode ranges and the snapshot mounts stored before; then it
// wraps the file system in its FUSE server. The page stack, the dedup
// engine and the journal's uploads join it with their own parts.
//
// The returned file system must outlive its server; destroying it stops
// every thread it started.
#pragma once

#include <memory>

#include "fuse/mount.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/jorv/filesystem.h"

namespace jorv::mountagent::jorv {

struct JorvFSConfig {
  api::SessionPool* SessPool = nullptr;  // required; must outlive the file system
  std::shared_ptr<api::StrivelClient> client;
  std::unique_ptr<db::DbHandle> dbHandle;  // none: a file system without a journal
  // The query session's announced transaction group limit; the journal
  // groups at most the smaller of it and 1024 megablocks a batch.
  uint16_t TxnGroupLimit = 1024;
  JournalHooks journalHooks;  // the upload code binds them
  bool enableJournalInodeCache = true;     // setting "enableJournalInodeCache"
  std::unique_ptr<JorvOptions> Options;    // none: all options zero
  NamespaceSettings settings;
  Context ctx = Context::Background();  // the file system's own context
};

struct JorvFS {
  std::unique_ptr<Filesystem> fs;
  std::unique_ptr<fuse::Server> server;
};

Result<JorvFS> NewJorvFS(JorvFSConfig cfg);

}  // namespace jorv::mountagent::jorv
