/*
 * Holds the in-memory side of a pool: its locks, its refresh stamp, its credential's password
 * access, and the copies and JSON that go out to readers. The chain lock covers the pool and its
 * nodes for whole operations, while mu guards the descriptive fields for short reads; DeepCopy
 * takes them in that order. A refresh stamps the pools it saw, and GetPools returns copies of
 * those with the newest stamp, so a pool that has vanished from the server drops out of the list
 * without being erased from PoolsHM.
 */
#include "control-agent/pod/pools/pool.h"

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "common/sync/atomic_bounds.h"
#include "control-agent/kuvo/kuvo_nodec.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/credentials.h"

namespace jorv::controlagent::pod {

namespace {

std::string Label(const Pod* pod, std::string_view msg) {
  return pod ? pod->PodLog(msg) : "(CommonPod) " + std::string(msg);
}

// Packs a time into one integer so that it fits an atomic, with 0 kept for the zero time. 1 s and
// 500000000 ns become 1500000000, which FromNanos splits back into the same two parts.
int64_t Nanos(jorv::util::Time t) {
  return t.IsZero() ? 0 : t.Unix() * 1000000000 + t.Nanosecond();
}

jorv::util::Time FromNanos(int64_t n) {
  if (n == 0) return {};
  return jorv::util::Time::FromUnix(n / 1000000000, n % 1000000000);
}

}  // namespace

// ordered_json keeps the keys in the order written here, so moving an entry changes the output.
void to_json(nlohmann::ordered_json& j, const PoolDirv1& d) {
  j = nlohmann::ordered_json{{"directory", d.Directory},       {"pool_name", d.PoolName},
                             {"access", d.Access},             {"free_capacity", d.FreeCap},
                             {"total_capacity", d.TotalCap},   {"file_system", d.Filesystem},
                             {"absolute_path", d.AbsolutePath}};
}

jorv::util::Time PoolCredential::LastRefreshTime() const {
  std::lock_guard l(timeMu_);
  return lastRefreshTime_;
}

void PoolCredential::SetLastRefreshTime(jorv::util::Time t) {
  std::lock_guard l(timeMu_);
  lastRefreshTime_ = t;
}

// An error counts only when no password came with it; a password that was read is returned even if
// the store also reported a problem. CredentialHasPwSet is stricter and accepts no error.
Result<std::string> PoolCredential::GetPWD() const {
  StoredCredential c = GetNodeCredential(User);
  if (c.err && c.password.empty()) return c.err;
  return c.password;
}

Error PoolCredential::SetPWD(std::string password) const {
  return ProtectNodeCredential(User, std::move(password), jorv::util::Time::Now());
}

bool CredentialHasPwSet(const PoolCredential* c) {
  if (!c) return false;
  StoredCredential s = GetNodeCredential(c->User);
  return !s.err && !s.password.empty();
}

jorv::util::Time Poolv1::LastRefreshed() const { return FromNanos(lastRefreshed_.load()); }

void Poolv1::StampRefreshed(jorv::util::Time t) {
  // Forward only: a slower refresh that began earlier must not take a pool
  // out of the list a later one has already stamped.
  sync::RaiseTo(lastRefreshed_, Nanos(t));
}

// With a node, the pool is locked shared and the node exclusively, so different nodes can change
// side by side. With null, the pool is locked exclusively and shuts out the holders of any node.
// The pool always comes before the node, which keeps two callers from waiting on each other.
bool Poolv1::ChainLock(PoolCredential* c) {
  if (c) {
    rwMutex->lock_shared();
    logs::LogDebug(logs::TrLock, Label(pod, "pool is locked with read mutex"), {logs::Int("id", ID)});
    c->rwMutex->lock();
    logs::LogDebug(logs::TrLock, Label(pod, "node is locked with write mutex"), {logs::String("name", c->User)});
  } else {
    rwMutex->lock();
    logs::LogDebug(logs::TrLock, Label(pod, "pool is locked with write mutex"), {logs::Int("id", ID)});
  }
  return true;
}

bool Poolv1::RChainLock(PoolCredential* c) {
  rwMutex->lock_shared();
  logs::LogDebug(logs::TrLock, Label(pod, "pool is locked with read mutex"), {logs::Int("id", ID)});
  if (c) {
    c->rwMutex->lock_shared();
    logs::LogDebug(logs::TrLock, Label(pod, "node is locked with read mutex"), {logs::String("name", c->User)});
  }
  return true;
}

// Needs the same argument as the matching ChainLock, since that selects which mutexes are released
// and in which mode.
void Poolv1::UnChainLock(PoolCredential* c) {
  if (c) {
    c->rwMutex->unlock();
    logs::LogDebug(logs::TrLock, Label(pod, "node is unlocked with write mutex"), {logs::String("name", c->User)});
    rwMutex->unlock_shared();
    logs::LogDebug(logs::TrLock, Label(pod, "pool is unlocked with read mutex"), {logs::Int("id", ID)});
  } else {
    rwMutex->unlock();
    logs::LogDebug(logs::TrLock, Label(pod, "pool is unlocked with write mutex"), {logs::Int("id", ID)});
  }
}

void Poolv1::RUnChainLock(PoolCredential* c) {
  if (c) {
    c->rwMutex->unlock_shared();
    logs::LogDebug(logs::TrLock, Label(pod, "node is unlocked with read mutex"), {logs::String("name", c->User)});
  }
  rwMutex->unlock_shared();
  logs::LogDebug(logs::TrLock, Label(pod, "pool is unlocked with read mutex"), {logs::Int("id", ID)});
}

// On true the caller holds the read locks and must call RUnChainLock with the same argument; on
// false they are already released.
bool Poolv1::RChainLockAndVerify(PoolCredential* c) {
  RChainLock(c);
  if (IsPrimaryValid()) return true;
  RUnChainLock(c);
  return false;
}

// Valid means registered and not unstaged. It takes no lock, so the answer lasts only as long as
// the caller holds the chain lock.
bool Poolv1::IsPrimaryValid() const {
  const bool ok = PrimaryCredential && PrimaryCredential->isDone.load() != 0 && Unstaged.load() <= 0;
  if (!ok) logs::LogDebug(logs::TrApi, Label(pod, "pool is not added to list yet"), {logs::Int("id", ID)});
  return ok;
}

// Gives readers a snapshot they can use without locks. The read lock waits for a CreateCredential
// or StageUnstagePool running on this pool, which hold it exclusively.
std::shared_ptr<Poolv1> Poolv1::DeepCopy() {
  auto out = std::make_shared<Poolv1>();
  RChainLock(nullptr);
  {
    std::lock_guard l(mu);
    out->ID = ID;
    out->Name = Name;
    out->Status = Status;
    out->Type = Type;
    out->EstCapMB = EstCapMB;
    out->PctUtil = PctUtil;
    out->Access = Access;
    out->IsCompress = IsCompress;
    out->IsDedup = IsDedup;
    out->IsEncrypt = IsEncrypt;
    out->DedupSaving = DedupSaving;
    out->CompSaving = CompSaving;
    out->TotalSpaceSaving = TotalSpaceSaving;
    out->NumAssignedDir = NumAssignedDir;
    out->PctEncrypted = PctEncrypted;
    out->Dirs = Dirs;
  }
  out->Unstaged = Unstaged.load();
  out->Inconsistent = Inconsistent.load();
  // Fills the copy's own credential object instead of sharing the pointer, so later changes to the
  // live pool do not show in it. The node's client is not carried over, but isDone is, so
  // IsPrimaryValid can be asked of the copy.
  if (PrimaryCredential) {
    out->PrimaryCredential->User = PrimaryCredential->User;
    out->PrimaryCredential->ID = PrimaryCredential->ID;
    out->PrimaryCredential->IsReplica = PrimaryCredential->IsReplica;
    out->PrimaryCredential->isDone = PrimaryCredential->isDone.load();
  }
  out->pod = pod;
  out->lastRefreshed_ = lastRefreshed_.load();
  RUnChainLock(nullptr);
  return out;
}

// Judges by free space in MB, not by percentage: 50000 MB at 90 percent leaves 5000 and gives
// WARNING, while 20000 MB at 50 percent leaves exactly 10000 and gives NORMAL. A pool with no
// capacity is CRITICAL.
std::string PoolStatusFor(uint64_t estCapMB, double pctUtil) {
  const double freeMB = static_cast<double>(estCapMB) * (1 - pctUtil / 100);
  if (freeMB < 1000) return "CRITICAL";
  if (freeMB < 10000) return "WARNING";
  return "NORMAL";
}

// Takes no lock, while DeepCopy and to_json read Status under mu, so a caller working on a shared
// pool has to hold mu.
Error Poolv1::CalculateStatus() {
  Status = PoolStatusFor(EstCapMB, PctUtil);
  return {};
}

void to_json(nlohmann::ordered_json& j, const Poolv1& p) {
  std::lock_guard l(p.mu);
  j = nlohmann::ordered_json{
      {"pool_id", p.ID},
      {"pool_name", p.Name},
      {"pool_status", p.Status},
      {"pool_type", p.Type},
      {"est_capacity_mb", p.EstCapMB},
      {"percent_utilized", p.PctUtil},
      {"access_state", p.Access},
      {"is_compression", p.IsCompress},
      {"is_deduplication", p.IsDedup},
      {"is_encrption", p.IsEncrypt},
      {"dedup_saving", p.DedupSaving},
      {"compression_saving", p.CompSaving},
      {"total_space_saving", p.TotalSpaceSaving},
      {"num_assigned_directories", p.NumAssignedDir},
      {"percent_encrypted", p.PctEncrypted},
      {"unstaged", p.Unstaged.load()},
      {"inconsistent", p.Inconsistent.load()},
      {"node_credential", {{"kuvo_pool_node", p.PrimaryCredential ? p.PrimaryCredential->User : std::string()}}},
  };
}

// Compares names exactly and returns the live pool, not a copy, or null when none matches. PoolsHM
// is keyed by ID, so this has to scan.
std::shared_ptr<Poolv1> PoolExists(Pod& pod, std::string_view name) {
  std::shared_ptr<Poolv1> found;
  pod.PoolsHM.Range([&](const int64_t&, const std::shared_ptr<Poolv1>& p) {
    std::lock_guard l(p->mu);
    if (p->Name != name) return true;
    found = p;
    return false;
  });
  return found;
}

jorv::util::Time GetLastestRefresh(Pod& pod) {
  jorv::util::Time latest;
  pod.PoolsHM.Range([&](const int64_t&, const std::shared_ptr<Poolv1>& p) {
    latest = std::max(latest, p->LastRefreshed());
    return true;
  });
  return latest;
}

std::vector<std::shared_ptr<Poolv1>> GetPools(Pod& pod) {
  const jorv::util::Time latest = GetLastestRefresh(pod);
  std::vector<std::shared_ptr<Poolv1>> out;
  pod.PoolsHM.Range([&](const int64_t&, const std::shared_ptr<Poolv1>& p) {
    // With stamps 100, 100 and 90 the first two are returned. If no pool was ever stamped, all
    // compare equal to the zero time and all are returned.
    if (p->LastRefreshed() == latest) out.push_back(p->DeepCopy());
    return true;
  });
  return out;
}

}  // namespace jorv::controlagent::pod
