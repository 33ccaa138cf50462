// The target storage pool's figures, read from the storage server.
#include <mutex>
#include <shared_mutex>

#include "api/filespace_ops.h"
#include "api/session_pool.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/containers/target_pool.h"

namespace jorv::mountagent::jorv {

namespace {
logs::Fields figures(TargetPool& fs, const Error& err) {
  std::shared_lock<std::shared_mutex> l(fs.targetPoolStateMutex);
  logs::Fields f{logs::Uint("capacity", fs.targetPoolCapacity),
                 logs::Uint("usedSpace", fs.targetPoolUsedSpace),
                 logs::Uint("freeSpace", fs.targetPoolFreeSpace),
                 logs::Uint("access", fs.targetPoolAccess),
                 logs::Uint("compression", fs.targetPoolCompression)};
  if (err) f.push_back(logs::Err(err));
  return f;
}
}  // namespace

Error TargetPool::refreshStgpoolStats(api::SessionPool* sessions, const Context& ctx) {
  logs::Entry(logs::TrFsInode, {logs::Int("targetPoolID", targetPoolID)});
  if (sessions == nullptr) return errors::New("no session pool for the storage pool statistics");
  auto sess = sessions->Session(ctx);
  if (!sess.ok()) {
    logs::LogErrorWithMsg("error getting query session", {logs::Err(sess.error())});
    return sess.error();
  }
  auto [st, err] = api::GetStgpoolStats(**sess, ctx, targetPoolID);
  if (!err) {
    // A failed query reports zeros, and zero access reads as writable: the
    // figures of the last good query stay instead.
    std::unique_lock<std::shared_mutex> l(targetPoolStateMutex);
    targetPoolCapacity = st.capacity;
    targetPoolUsedSpace = st.occupancy;
    targetPoolFreeSpace = st.free;
    targetPoolAccess = st.access;
    targetPoolCompression = st.compress;
  }
  sessions->RecycleWithErr(ctx, *sess, err);
  if (logs::TraceRunning()) logs::Exit(logs::TrFsUtil, figures(*this, err));
  return err;
}

bool TargetPool::poolRefusesWrites(std::string_view what) {
  uint8_t access = 0;
  {
    std::shared_lock<std::shared_mutex> l(targetPoolStateMutex);
    access = targetPoolAccess;
  }
  if (access == 0) return false;
  // A refused create or write-back shows at error level: a copy that loses
  // files must leave a trace in the log.
  logs::LogErrorWithMsg("target stgpool is not accessible: write refused",
                        {logs::Int("targetPoolID", targetPoolID), logs::String("targetPoolName", targetPoolName),
                         logs::Uint("access", access), logs::String("refused", std::string(what))});
  return true;
}

}  // namespace jorv::mountagent::jorv
