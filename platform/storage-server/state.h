// The stand-in server's state and the one lock that guards it.
//
// State holds one member per component. To add a component (file spaces,
// objects, chunks, containers, ...): derive it from StateComponent, add it as
// a member of State and list it in State::Components(); StateStore then loads
// it at start and saves it after every write. Every commit copies the State
// (transaction.h): a component that can grow large keeps its content in a
// CopyOnWrite (copy_on_write.h), so that the copy shares it.
//
// StateStore runs readers and writers under one shared mutex: a stand-in
// serves a handful of sessions, and one lock keeps a transaction's commit
// atomic across components. With a directory, every Write() that returns
// saves each component whose JSON changed ("<dir>/<name>.json", written
// to a temporary file and renamed), except the journaled ones (the objects
// and the chunk index, which grow with the data stored), which append that
// write's changes to "<dir>/<name>.journal"; the journal
// is folded into the JSON when the store opens and when it goes. The chunk
// bytes are kept in "<dir>/chunks". Without a directory the state lives in
// memory and the chunk bytes in a temporary directory, removed with the store.
//
// Thread safety: StateStore may be used from any thread. Callbacks must not
// call back into the same StateStore.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "platform/storage-server/accounts.h"
#include "platform/storage-server/chunk_store.h"
#include "platform/storage-server/copy_groups.h"
#include "platform/storage-server/filespace_snapshots.h"
#include "platform/storage-server/servers.h"
#include "platform/storage-server/object_store.h"
#include "platform/storage-server/policy_state.h"
#include "platform/storage-server/pool_model.h"
#include "platform/storage-server/rule_model.h"
#include "platform/storage-server/replication_jobs.h"
#include "platform/storage-server/server_settings.h"

namespace jorv::platform::storageserver {

struct State {
  Accounts accounts;
  ServerSettings server;
  ObjectStore objects;
  PolicyState policy;
  ChunkStore chunks;
  CopyGroups copyGroups;
  PoolModel pools;
  Servers servers;
  FilespaceSnapshots snapshots;
  RuleModel rules;
  ReplicationJobs jobs;
  // The clients signed on to the running server now; not saved. The server
  // sets it at start; it takes only the server's own session lock.
  std::function<std::vector<std::string>()> liveClients;

  std::vector<StateComponent*> Components() {
    return {&accounts, &server, &objects, &policy, &chunks, &copyGroups, &pools, &servers, &snapshots, &rules, &jobs};
  }
  std::vector<const StateComponent*> Components() const {
    return {&accounts, &server, &objects, &policy, &chunks, &copyGroups, &pools, &servers, &snapshots, &rules, &jobs};
  }
};

class StateStore {
 public:
  // `dir` empty: memory only. Open() must be called before use.
  explicit StateStore(std::string dir = "");
  // Folds the journals into the saved components.
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Creates the directory when missing and loads every component found in
  // it; without one, makes the temporary directory of the chunk bytes.
  Error Open();
  const std::string& dir() const { return dir_; }

  template <class F>
  auto Read(F&& f) const {
    std::shared_lock l(mu_);
    return f(static_cast<const State&>(state_));
  }

  // Runs f under the write lock, then saves what changed. A save failure is
  // logged, not returned: the in-memory state stays authoritative.
  template <class F>
  auto Write(F&& f) {
    std::unique_lock l(mu_);
    if constexpr (std::is_void_v<decltype(f(state_))>) {
      f(state_);
      state_.objects.Reindex();
      saveLocked();
    } else {
      auto r = f(state_);
      state_.objects.Reindex();
      saveLocked();
      return r;
    }
  }

 private:
  void saveLocked();
  // Writes the journaled components whole and empties their journals.
  void compactLocked();

  const std::string dir_;
  mutable std::shared_mutex mu_;
  State state_;
  std::map<std::string, std::string> saved_;  // component name -> last JSON written
  bool opened_ = false;
};

}  // namespace jorv::platform::storageserver
