// The file system's own background services: the memory-reclaim helper and
// the heartbeat monitor (the chunk-cache transactions are the chunk store's,
// cache_chunk_writes.h); the cache statistics of the instrumentation; and the
// credential operations of the REST credential routes (Filesystem methods,
// fs_services.cpp).
//
//   StartFsServices(fs, gcHelperIntervalSeconds);  // once the store is open
//   ...
//   StopFsServices(fs);  // before the file system is destroyed
//
// Thread safety: Start and Stop on the owner's thread; the queues may be
// used by any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/errors.h"
#include "common/logs/tracer.h"
#include "common/sync/context.h"
#include "common/sync/queue.h"

namespace jorv::mountagent::jorv {

class Filesystem;
struct CacheWrapper;

inline constexpr std::chrono::seconds kHeartbeatInterval{10};

class FsServices {
 public:
  explicit FsServices(Filesystem& fs) : fs_(fs) {}
  FsServices(const FsServices&) = delete;
  FsServices& operator=(const FsServices&) = delete;
  ~FsServices() { Stop(); }

  // A handle's close signals it without waiting; closed when the helper ends.
  sync::BoundedQueue<bool> gcchan{1};

  // Starts the services once; gcHelperInterval <= 0: no memory-reclaim helper.
  // With cache metrics on, the end of each instrumentation appends every
  // cache's statistics to its report (cacheCallback).
  void Start(std::chrono::seconds gcHelperInterval);
  // Ends and joins every service and aborts the transactions of the ready
  // records. Idempotent.
  void Stop();

 private:
  void gchelper(std::chrono::seconds interval);
  void HeartbeatMonitor(const Context& stop);
  // Sleeps d or until stop is cancelled; false when cancelled.
  static bool sleepFor(const Context& stop, std::chrono::nanoseconds d);

  Filesystem& fs_;
  std::vector<uint64_t> instrCallbacks_;  // the cache statistics' callbacks
  Context stop_ = Context::Background();
  sync::CancelFunc cancel_;
  std::vector<std::jthread> threads_;
  bool started_ = false;
};

// With logDebug on, the tracing of the start: tracer is begun and traceFlags
// ("*" when empty) enabled on it; logs "trace flag state". tracer may be null.
void StartTracing(logs::Tracer* tracer, bool logDebug, std::string traceFlags);

// Starts fs.services (made when missing) once.
void StartFsServices(Filesystem& fs, std::chrono::seconds gcHelperInterval);
// Stops fs.services, if any.
void StopFsServices(Filesystem& fs);

// The end of writing before a stop: the pages the kernel's write-back cache
// holds are sent first, every mounted volume is set flushing (new writes
// fail with EROFS), the changes let in before end (changeGate), every open
// handle is written back, then the call waits until the upload cache is
// empty and every dedup container is uploaded (not for the sweep that
// removes it later). It gives up once noProgress passes without the
// changes ending or the counts shrinking, logging what is left.
// True when nothing is left to upload.
bool DrainForStop(Filesystem& fs, std::chrono::seconds noProgress = std::chrono::seconds(60));

// The statistics of one cache: an empty line, "Metrics for cache <name>",
// then twelve "label\tvalue" lines (0 for a cache without metrics).
void EmitCacheStats(const CacheWrapper& c, std::ostream& w);
// Appends EmitCacheStats, columns aligned to the right, to the file at
// path (made 0777 less the umask when missing).
Error cacheCallback(const CacheWrapper& c, const std::string& path);

}  // namespace jorv::mountagent::jorv
