// ResourceHWM: the id counters of an account pod, one per resource kind.
//
// Each kind's counter is the next id NextId hands out. So that a restart
// never hands out an id in use, the table resourcehwm keeps a mark per kind
// that is always above every id handed out; it moves one step (the pod's
// IDIncStep) at a time, so only one NextId in a step writes to the database.
// InitHWM resumes each counter at the larger of the mark and the highest id
// of the kind's table + 1, and moves the mark one step above it; ResetHWM
// (after a pool's hard reset) recomputes the counters from the tables alone.
//
// Thread safety: NextId may be called from any thread; calls for one kind
// are serialised, calls for different kinds run in parallel. InitHWM and
// ResetHWM exclude every NextId while they run. The owner must outlive the
// counters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "control-agent/db/handle.h"

namespace jorv::controlagent::db {

// Resource kinds that have a table; 1, 2, 7, 8 and 9 have a counter only.
inline constexpr int64_t KindVolume = 3, KindSnapshot = 4, KindShare = 5, KindProxyAgent = 6, KindPartner = 10,
                         KindVolumeGroup = 11, KindRelationship = 12, KindReplSession = 13;
inline constexpr int64_t kMinResourceKind = 1, kMaxResourceKind = 13;

// What the counters need of their pod.
class HWMOwner {
 public:
  virtual ~HWMOwner() = default;
  // The id persistence step (1 to 1024).
  virtual int64_t IDIncStep() const = 0;
  // The pod's current database handle.
  virtual std::shared_ptr<DBHandle> DbHandle() const = 0;
  // The pod user's name, "" for the common pod (log lines).
  virtual std::string PodUserName() const = 0;
};

class ResourceHWM {
 public:
  explicit ResourceHWM(HWMOwner& pod) : pod_(pod) {}
  ResourceHWM(const ResourceHWM&) = delete;
  ResourceHWM& operator=(const ResourceHWM&) = delete;

  // Makes the 13 counters on the first call, then seeds the eight table
  // kinds in one transaction. A failed transaction start, highest-id read
  // (code 3) or commit (code 2) is returned with nothing changed; a failed
  // read or write of a mark is a FatalError (ExitIfFatal).
  Error InitHWM();
  // The next id of kind; a kind outside 1..13, or before InitHWM, ends the
  // process. A failed mark write is logged; the id is still good.
  int64_t NextId(int64_t kind);
  // Reseeds the eight table kinds from their tables; ids of deleted
  // resources may come again. Errors as InitHWM; counters read before a
  // failure stay changed.
  Error ResetHWM();

 private:
  struct resourcehwm {
    int64_t hwm = 1;
    std::mutex mutex;  // serialises NextId of this kind
  };
  void makeCounters();  // the 13 counters at 1, once; rwMutex_ held
  // Holds rwMutex_ exclusively and runs seed in one transaction; when it
  // succeeds, commits and then runs committed (may be null).
  Error inTxn(const std::function<Error(Txn&, DBHandle&, int64_t step)>& seed,
              const std::function<void()>& committed);
  // The counters (kind, next id) that InitHWM's marks cover.
  Error seedInit(Txn& txn, DBHandle& db, int64_t step, std::vector<std::pair<int64_t, int64_t>>& next);
  Error seedReset(Txn& txn, DBHandle& db, int64_t step);
  std::string podLog(const std::string& msg) const;
  Result<int64_t> highestId(Txn& txn, DBHandle& db, std::string_view table);

  std::map<int64_t, std::unique_ptr<resourcehwm>> res_;
  std::shared_mutex rwMutex_;
  int64_t step_ = 16;  // the owner's step, read by InitHWM and ResetHWM
  HWMOwner& pod_;
};

}  // namespace jorv::controlagent::db
