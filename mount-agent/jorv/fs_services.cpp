/*
 * Keeps the mount's background work running and brings its writing to an orderly end. Start
 * launches a heartbeat thread and, if asked, a thread that trims the heap; both wait on something
 * that Stop can end, the heartbeat on a cancellable context and the trimmer on gcchan, and Stop
 * then joins them. DrainForStop pushes data down level by level, from the kernel's pages through
 * the open handles to the journal's upload queue, and each level has to be emptied before the next
 * is counted. The cache statistics are text built by EmitCacheStats, aligned and appended to a
 * report by callbacks that live from Start to Stop.
 */
#include "mount-agent/jorv/fs_services.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/journal/journal.h"

namespace jorv::mountagent::jorv {

// Waits on a queue that nobody fills, so Pop can end in just two ways: at the deadline, which is
// Timeout and true, or by the cancelled context, which is false. A plain sleep would hold up Stop
// for the rest of the interval.
bool FsServices::sleepFor(const Context& stop, std::chrono::nanoseconds d) {
  sync::BoundedQueue<bool> never(1);
  bool unused = false;
  return never.Pop(unused, &stop, sync::Clock::now() + std::chrono::duration_cast<sync::Clock::duration>(d)) ==
         sync::QueueStatus::Timeout;
}

// Trims at most once per interval, and only after a signal. With 60 s and a trim at 0, a signal at
// 10 s leads to a trim at 60 s; a signal at 200 s, when the due time is long past, is served at
// once.
void FsServices::gchelper(std::chrono::seconds interval) {
  auto due = std::chrono::steady_clock::now() + interval;
  for (;;) {
    bool signal = false;
    // A closed queue is how Stop ends this thread while it waits.
    if (gcchan.Pop(signal) != sync::QueueStatus::Ok) return;
    std::this_thread::sleep_until(due);
    // The queue may have been closed during the sleep; a trim would then only delay the join.
    if (gcchan.closed()) return;
    // Gives the heap's free pages back to the system.
    ::malloc_trim(0);
    // Counted from the end of the trim, so the time it takes does not shorten the pause that
    // follows.
    due = std::chrono::steady_clock::now() + interval;
  }
}

// Each beat asks the journal's database first and the server only if that succeeded, so one
// failure is logged per beat. The loop goes on after a failure, but a later good beat does not
// reset hbStatus.
void FsServices::HeartbeatMonitor(const Context& stop) {
  if (logs::TraceRunning()) logs::Entry(logs::TrFsInit, {});
  while (!stop.Done()) {
    Error err;
    if (fs_.Journal) err = fs_.Journal->CheckDBConnection(fs_.Ctx);
    if (!err && fs_.SessPool) err = fs_.targetPool.refreshStgpoolStats(fs_.SessPool, fs_.Ctx);
    if (err) {
      logs::LogError(err);
      fs_.hbStatus.store(HBStatusRecoveryRequired);
    }
    // The wait comes after the check, so the first beat runs as soon as the thread starts.
    if (!sleepFor(stop, kHeartbeatInterval)) return;
  }
}

void FsServices::Start(std::chrono::seconds gcHelperInterval) {
  // Stop does not clear started_, so a Start after a Stop begins nothing.
  if (started_) return;
  started_ = true;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  stop_ = ctx;
  cancel_ = cancel;
  // The callbacks keep a reference to their element of CacheWrappers: the container must not move
  // or drop its elements until Stop has unregistered them.
  if (fs_.ns.nsSettings.CacheMetrics)
    for (const CacheWrapper& c : fs_.ns.CacheWrappers)
      instrCallbacks_.push_back(api::InstrumentRegisterCallback([&c](const std::string& path) { return cacheCallback(c, path); }));
  threads_.emplace_back([this, ctx] { HeartbeatMonitor(ctx); });
  if (gcHelperInterval.count() > 0) {
    threads_.emplace_back([this, gcHelperInterval] { gchelper(gcHelperInterval); });
  } else {
    // With no helper to take signals, the queue is closed at once instead of being left to fill.
    gcchan.Close();
  }
}

// The order matters: both threads are told to end, by the cancel and by the close, before either
// is joined, or the join would wait for a thread that nobody woke. A repeated call finds the lists
// empty; the destructor relies on that.
void FsServices::Stop() {
  for (uint64_t id : instrCallbacks_) api::InstrumentUnregisterCallback(id);
  instrCallbacks_.clear();
  if (cancel_) cancel_();
  gcchan.Close();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void StartTracing(logs::Tracer* tracer, bool logDebug, std::string traceFlags) {
  if (!logDebug || !tracer) return;
  if (traceFlags.empty()) traceFlags = "*";
  tracer->TraceBegin(true);
  // Flags that the tracer does not accept do not stop the start; they are only reported in the log
  // line.
  logs::TraceEnableResult r = tracer->TraceEnable(traceFlags, true);
  logs::LogInfo("trace flag state", {logs::String("enabled flags", r.enabled), logs::String("invalid flags", r.invalid)});
}

void StartFsServices(Filesystem& fs, std::chrono::seconds gcHelperInterval) {
  if (!fs.services) fs.services = std::make_shared<FsServices>(fs);
  fs.services->Start(gcHelperInterval);
}

void StopFsServices(Filesystem& fs) {
  if (fs.services) fs.services->Stop();
}

namespace {

// The path under the mount of an inode, from the names its directories
// list now; none when one of them no longer lists it.
std::optional<std::string> mountPathOf(Filesystem& fs, const inodeInfo& info) {
  // Built from the leaf up: for a file c in directory b under the root, path is "/c", then "/b/c",
  // and baseDir goes in front at the end. The root itself gives baseDir alone.
  std::string path;
  uint64_t child = info.ID;
  uint64_t parent = info.place().Parent;
  for (int depth = 0; child != RootInodeID; ++depth) {
    // An inode without a parent can't be traced to the root, and the depth limit ends the walk
    // should the parent links form a loop.
    if (parent == 0 || depth > 4096) return std::nullopt;
    auto [dir, err] = fs.ns.getInodeFromWorkerPool(fs.Ctx, parent, false);
    if (err || !dir) return std::nullopt;
    std::optional<std::string> name;
    const std::string tag = GetRegisteredLocation(-1);
    if (!fs.ns.lockInodeChildrenShared(parent, tag)) return std::nullopt;
    for (const Dirent& d : dir->Children)
      if (d.Inode == child) {
        // Copied, because the entry may change once the children's lock is released.
        name = d.Name;
        break;
      }
    fs.ns.unlockInodeChildren(parent, tag);
    if (!name) return std::nullopt;
    path = "/" + *name + path;
    child = parent;
    parent = dir->place().Parent;
  }
  return fs.baseDir + path;
}

}  // namespace

void Filesystem::syncKernelPages(uint32_t fsID) {
  // Without the kernel's write-back cache there are no written pages held back to ask for.
  if (!kernelWritebackCache || baseDir.empty()) return;
  // syncfs starts the kernel's write-back of every file but, on kernels
  // that mark FUSE mappings as without data integrity, returns before the
  // writes are answered. An fsync waits for them: it is made on each file
  // held open, the only ones the kernel can still hold written pages of.
  const int fd = ::open(baseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0)
    logs::LogErrorWithMsg("the kernel's written pages could not be synced",
                          {logs::String("path", baseDir), logs::String("error", std::strerror(errno))});
  if (fd >= 0) ::close(fd);
  // Keyed by inode, so a file open through several handles is synced once. The shared pointers
  // keep the inodes alive after handleLock is released, which has to happen first: the opens below
  // go through the mount and come back to this process as requests.
  std::map<uint64_t, std::shared_ptr<inodeInfo>> files;
  {
    std::shared_lock<std::shared_mutex> l(handleTable.handleLock);
    // An fsID of 0 selects the files of every filespace.
    for (const auto& [id, h] : handleTable.openHandles)
      if (h->Inode && !h->Inode->IsDir && (fsID == 0 || h->Inode->Filespace.ID == fsID))
        files.emplace(h->Inode->ID, h->Inode);
  }
  for (const auto& [inodeID, info] : files) {
    {
      std::shared_lock<std::shared_mutex> l(info->attrMutex);
      if (info->Attributes.Nlink == 0) continue;  // no name to open it by; its last close writes it back
    }
    std::optional<std::string> path = mountPathOf(*this, *info);
    if (!path) continue;
    // O_NONBLOCK keeps the open from hanging on a pipe, and O_NOFOLLOW from leading through a
    // symbolic link to another file.
    const int f = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) continue;  // gone meanwhile
    struct stat st {};
    // The path was put together without a lock on the whole way, so a rename may have put another
    // file there; the inode number tells whether this is still the one meant.
    if (::fstat(f, &st) == 0 && st.st_ino == inodeID && ::fsync(f) != 0)
      logs::LogErrorWithMsg("the kernel's written pages of a file could not be synced",
                            {logs::Uint("inodeID", inodeID), logs::String("path", *path),
                             logs::String("error", std::strerror(errno))});
    ::close(f);
  }
}

namespace {
// Dedup containers whose upload is not done (open or closed); none when the
// store cannot say. An uploaded one only waits for its sweep: its chunks
// are the server's.
std::optional<int64_t> containersNotSent(db::DbHandle& store) {
  db::Partial<std::vector<db::CntrPoolStateEntry>> by = store.ContainerQueryPoolStatus();
  // Not found means that there are no containers, which counts as 0; any other error leaves the
  // number unknown.
  if (by.err && !db::IsNotFound(by.err)) return std::nullopt;
  int64_t n = 0;
  for (const db::CntrPoolStateEntry& e : by.value)
    if (e.State != db::CntrStateDone) n += e.Count;
  return n;
}
}  // namespace

bool DrainForStop(Filesystem& fs, std::chrono::seconds noProgress) {
  // Must come before the volumes are set flushing: from then on new writes fail, and the pages
  // that the kernel still holds arrive as writes.
  fs.syncKernelPages();
  std::vector<uint32_t> volumes;
  {
    std::shared_lock<std::shared_mutex> l(fs.ns.FilespMutex);
    for (const auto& [inode, filespace] : fs.ns.FilespaceMap) volumes.push_back(filespace.ID);
  }
  {
    std::unique_lock<std::shared_mutex> l(fs.ns.volumeAccess.VolAccessMapMutex);
    for (uint32_t id : volumes) {
      VolumeAccessState& st = fs.ns.volumeAccess.VolAccessMap[id];
      // Only volumes open for writing change state; one in any other state keeps it, along with
      // its FlushTime.
      if (st.WriteState == VolumeReadWrite) {
        st.WriteState = VolumeFlushing;
        st.FlushTime = std::chrono::system_clock::now();
      }
    }
  }
  // A change let in before is written back too: its caller counts it as made.
  if (!fs.ns.volumeAccess.WaitForChangesLetIn(std::chrono::steady_clock::now() + noProgress, "the stop")) return false;
  // Copied so that handleLock is not held through the write-backs; the shared pointers keep the
  // handles alive meanwhile.
  std::vector<std::shared_ptr<Handle>> handles;
  {
    std::shared_lock<std::shared_mutex> l(fs.handleTable.handleLock);
    for (const auto& [id, h] : fs.handleTable.openHandles) handles.push_back(h);
  }
  bool failed = false;
  for (const auto& h : handles) {
    if (!fs.handleTable.handleWriteBack || h->closing.load()) continue;  // a closing handle's release wrote it back
    // A directory's handle, or a file's that changed nothing, has nothing to store.
    if (!fs.writeRoad.holdsUnstoredChanges(*h)) continue;
    if (Error e = fs.handleTable.handleWriteBack(fs.Ctx, h)) {
      logs::LogErrorWithMsg("a handle could not be written back before the stop",
                            {logs::Uint("handle", h->HandleID), logs::Uint("inodeID", h->Inode->ID), logs::Err(e)});
      // One failure does not keep the other handles from being written back, but the result is
      // false even if all uploads finish.
      failed = true;
    }
  }
  if (!fs.Journal) return !failed;

  // The smallest count seen so far, -1 before the first. Only a new minimum counts as progress, so
  // a count that swings between 5 and 6 does not put off the end.
  int64_t best = -1;
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    // The counts read 0 when the store cannot be asked: ask it first.
    Error dbErr = fs.Journal->CheckDBConnection(fs.Ctx);
    db::UploadStatus st = fs.ns.GetUploadStatus();
    const std::optional<int64_t> notSent = containersNotSent(*fs.Journal->dbHandle);
    // An unknown count becomes the largest value, never 0, so a store that is down can't pass for
    // an empty one. Once it answers again, any real count is lower than that and, if no lower one
    // was seen before, restarts the clock.
    const int64_t left = dbErr || !notSent ? std::numeric_limits<int64_t>::max() : st.UcCount + *notSent;
    // The store is asked again because it may have failed between the first check and the counts,
    // which would then read 0 for no good reason.
    if (left == 0 && !fs.Journal->CheckDBConnection(fs.Ctx)) return !failed;
    if (best < 0 || left < best) {
      best = left;
      lastProgress = std::chrono::steady_clock::now();
    }
    // Measures the time since the last progress, not since the start: with 60 s, a drop at 50 s
    // moves the earliest end to 110 s.
    if (std::chrono::steady_clock::now() - lastProgress >= noProgress) {
      logs::LogErrorWithMsg("giving up waiting for uploads before the stop",
                            {logs::Int("upload cache rows", st.UcCount),
                             logs::Int("dedup containers", st.DedupCntrCount),
                             logs::Int("dedup containers not sent", notSent.value_or(-1)),
                             logs::Int("containers not uploaded", st.Cntrs.Waiting),
                             logs::Int("containers failing", st.Cntrs.Failing),
                             logs::NamedError("store", dbErr)});
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void EmitCacheStats(const CacheWrapper& c, std::ostream& w) {
  const costcache::Metrics* m = c.metrics;
  // Reads one counter through a pointer to its getter, or 0 when the cache has no metrics, so that
  // the lines below need no test of their own.
  auto v = [m](uint64_t (costcache::Metrics::*get)() const) { return m ? (m->*get)() : 0; };
  w << "\nMetrics for cache " << c.name << "\n";
  w << "Cost Added:\t" << v(&costcache::Metrics::CostAdded) << "\n";
  w << "Cost Evicted:\t" << v(&costcache::Metrics::CostEvicted) << "\n";
  w << "Gets Dropped:\t" << v(&costcache::Metrics::GetsDropped) << "\n";
  w << "Gets Kept:\t" << v(&costcache::Metrics::GetsKept) << "\n";
  w << "Hits:\t" << v(&costcache::Metrics::Hits) << "\n";
  w << "Keys Added:\t" << v(&costcache::Metrics::KeysAdded) << "\n";
  w << "Keys Evicted:\t" << v(&costcache::Metrics::KeysEvicted) << "\n";
  w << "Keys Updated:\t" << v(&costcache::Metrics::KeysUpdated) << "\n";
  w << "Misses:\t" << v(&costcache::Metrics::Misses) << "\n";
  const uint64_t hits = v(&costcache::Metrics::Hits), misses = v(&costcache::Metrics::Misses);
  // Guards the division for a cache not yet asked; otherwise 3 hits and 1 miss give 0.75.
  const double ratio = hits + misses == 0 ? 0 : static_cast<double>(hits) / static_cast<double>(hits + misses);
  w << "Ratio:\t" << fmt::format("{}", ratio) << "\n";
  w << "Sets Dropped:\t" << v(&costcache::Metrics::SetsDropped) << "\n";
  w << "Sets Rejected:\t" << v(&costcache::Metrics::SetsRejected) << "\n";
}

namespace {
// Right-aligned columns, at least one blank apart, as the instrumentation
// files show them.
std::string alignColumns(const std::string& text) {
  // Two passes: the first splits the lines at tabs and finds each column's width, the second pads,
  // since a width is known only after the last line.
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> width;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (cells.size() > width.size()) width.resize(cells.size(), 0);
    // Lines with a single cell count too, so the title sets the first column when it is the
    // longest: "Metrics for cache InodeCache" has 28 characters, and "Cost Added:" gets 17 blanks
    // before it.
    for (size_t i = 0; i < cells.size(); ++i) width[i] = std::max(width[i], cells[i].size());
    rows.push_back(std::move(cells));
  }
  std::string out;
  for (const auto& cells : rows) {
    // A line without a tab, such as the title or the empty line, is written as it is, without
    // padding.
    if (cells.size() == 1) {
      out += cells[0] + "\n";
      continue;
    }
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out += ' ';
      out += std::string(width[i] - cells[i].size(), ' ') + cells[i];
    }
    out += "\n";
  }
  return out;
}
}  // namespace

Error cacheCallback(const CacheWrapper& c, const std::string& path) {
  if (logs::TraceRunning()) logs::Entry(logs::TrFsInit, {logs::String("Cache", c.name), logs::String("Path", path)});
  Error result;
  // O_APPEND puts each report after what is already there. O_CREAT makes the file but not its
  // directory, so a missing directory is an error.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0777);
  if (fd < 0) {
    result = errors::Errorf("{}: {}", path, std::strerror(errno));
    logs::LogErrorWithMsg("error opening instr file", {logs::String("instr file", path), logs::Err(result)});
  } else {
    std::ostringstream s;
    EmitCacheStats(c, s);
    const std::string text = alignColumns(s.str());
    size_t off = 0;
    // A write may take only part of the text, so the loop goes on from what was taken; one
    // interrupted by a signal is tried again.
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result = errors::Errorf("{}: {}", path, std::strerror(errno));
        logs::LogErrorWithMsg("error flushing instr file", {logs::String("instr file", path), logs::Err(result)});
        break;
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  if (logs::TraceRunning()) logs::Exit(logs::TrFsInit, {logs::Err(result)});
  return result;
}

// ---- credential operations and health
void Filesystem::PauseCredentialUse() {
  // The credential calls do nothing when there is no client.
  if (client) client->PrepareUpdateCredential(true);
}
void Filesystem::UnpauseCredentialUse() {
  if (client) client->CancelCredentialUpdate();
}
void Filesystem::UpdateStrivelCredential(const std::string& node, std::string_view password) {
  if (client) client->UpdateCredential(node, password);
}
HBStatus Filesystem::HBStatusGet() const { return static_cast<HBStatus>(hbStatus.load()); }
// True for a recovery that is pending as well as for one that is required, the state that
// HeartbeatMonitor sets.
bool Filesystem::IsHBStatusRecoveryPending() const {
  const int v = hbStatus.load();
  return v == HBStatusRecoveryPending || v == HBStatusRecoveryRequired;
}

}  // namespace jorv::mountagent::jorv
