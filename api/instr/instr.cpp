/*
 * Measures how long threads spend in named operations and how long requests take, from
 * InstrumentStart to InstrumentStop, and writes the figures as a text report. InstrumentBegin and
 * InstrumentEnd add to a per-thread record found through getInstrStat. InstrumentRequestBegin puts
 * an id into the Context; InstrumentRequestEnd looks it up and queues the finished request for a
 * summing thread. Stopping closes the queue, joins that thread, writes the report, runs the
 * callbacks and then clears the switch. Start, stop and the request calls meet on instActiveMutex,
 * while operation calls rely on the atomic switch and the record's own mutex.
 */
#include "api/instr/instr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "api/proto_errors.h"
#include "common/errors/stack.h"
#include "common/logs/logs.h"
#include "common/sync/queue.h"

namespace jorv::api {

namespace {

// Indexed by InstCategory, so the order must follow that enum. Too many names fail to compile, but
// too few leave null pointers at the end, which String and the sort would then read as text.
constexpr std::array<const char*, instHookCount> kCategoryNames = {
    "ServSend",        "ServRecv",        "NewFS",           "QueryFS",
    "QueryObject",     "ObjectInfo",      "QueryNode",       "DelObject",
    "DelFS",           "Commit",          "Wait",            "Encrypt",
    "Decrypt",         "ListObject",      "TapeRest",        "RestStat",
    "SliceCopy",       "ReadCacheSet",    "ReadCacheGet",    "ReadCacheDel",
    "WriteCacheSet",   "WriteCacheGet",   "WriteCacheDel",   "InodeCacheSet",
    "InodeCacheGet",   "InodeCacheDel",   "InodeChildAccess", "CacheKeyBuild",
    "PageWait",        "MBQuery",         "MBUpdate",        "JournalWrite",
    "JournalRead",     "JournalQuery",    "JournalUpload",   "JournalUploadCacheLock",
    "JournalDb",       "Fingerprint",     "ServRestPost",    "ServRestDelete",
    "InodeMapSet",     "InodeMapGet"};

// Indexed by InstReqType under the same rule as kCategoryNames.
constexpr std::array<const char*, instReqTypeCount> kReqNames = {
    "StatFS",      "LookUpInode",      "GetInodeAttributes", "SetInodeAttributes",
    "ForgetInode", "MkDir",            "MkNode",             "CreateFile",
    "CreateLink",  "CreateSymlink",    "Rename",             "RmDir",
    "Unlink",      "OpenDir",          "ReadDir",            "ReleaseDirHandle",
    "OpenFile",    "ReadFile",         "WriteFile",          "SyncFile",
    "FlushFile",   "ReleaseFileHandle", "ReadSymlink",       "RemoveXattr",
    "GetXattr",    "ListXattr",        "SetXattr",           "Fallocate"};

using SysTime = std::chrono::system_clock::time_point;
// Minima start here so that the first shorter sample replaces them; starting at 0 would pin each
// minimum to 0.
constexpr uint64_t kDay = 86'400'000'000'000ULL;  // initial minimum: 24 h
constexpr int instTotalRands = 1000;
constexpr int kFunctionDepth = 15;

// Nanoseconds of the steady clock, used for durations because it never steps back when the wall
// clock is adjusted. Wall-clock times are kept apart, for the dates in the report.
uint64_t Mono() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Times are in nanoseconds and totalData in bytes. The same struct serves a thread's record and
// the totals over all threads; begin, the start of the latest interval, has a use only in the
// former.
struct InstHook {
  uint64_t totalTime = 0, count = 0, begin = 0, min = kDay, max = 0, totalData = 0;
};

struct InstGIDStat {
  // Written by its own thread, read by the report.
  std::mutex mu;
  // -1 marks a record not used yet; the first InstrumentBegin or InstrumentEnd that reaches it
  // fills in the start times.
  int64_t gid = -1;
  std::map<int, InstHook> hooks;
  uint64_t begin = 0, end = 0;
  SysTime beginT{}, endT{};
  int unterminated = 0;
  // The one operation now open, or -1. A thread has a single slot, so nested operations are not
  // timed separately.
  int currenthook = -1;
  std::string function;
};

struct InstReq {
  int req = 0;
  uint64_t begin = 0, end = 0;
};

struct InstReqSum {
  uint64_t totalTime = 0, count = 0, min = kDay, max = 0;
};

// instActiveMutex is held exclusively to start, stop or change the directory, and shared by the
// request calls. Where both are needed, it is taken before instReqMutex.
struct InstVars {
  std::atomic<bool> instOn{false};
  std::string instfileName;
  std::string instDir;       // of the running report
  std::string nextDir = ".";  // SetInstrumentDirectory
  uint64_t instBegin = 0;
  SysTime instBeginT{}, instEndT{};
  std::shared_mutex instActiveMutex;
  std::mutex instReqMutex;
  // Totals over all threads, built up only while the report is written and cleared by the next
  // start; writing a report twice in one run would count everything double.
  std::map<int, InstHook> hooks;
};

InstVars instVars;

// Thread statistics of the current run. A thread caches its own record; the
// generation tells it when a new run has replaced the map.
std::mutex gidMapMu;
// Records are shared_ptrs because a thread may still hold one in its cache, or be updating it,
// when the next start clears the map.
std::unordered_map<uint64_t, std::shared_ptr<InstGIDStat>> instGIDMap;
std::atomic<int> instGIDCount{0};
std::atomic<uint64_t> instGeneration{0};
std::vector<int64_t> instGIDRands;

// Requests, guarded by instReqMutex (the queue and summary belong to the run).
std::unordered_map<uint64_t, InstReq> instRIDLookup;
// Shared with the summing thread, which keeps its own reference to the queue of its run.
std::shared_ptr<sync::BoundedQueue<InstReq>> instRIDReqs;
std::map<int, InstReqSum> instRIDSummary;
uint64_t instRequestsDropped = 0;
std::thread instSummer;

struct ThreadCache {
  uint64_t generation = 0;
  int64_t gid = -1;
  std::shared_ptr<InstGIDStat> stat;
};
thread_local ThreadCache tcache;

// Picks the last captured frame, but no deeper than index 14: with 6 frames it takes index 5, with
// 20 it takes min(20, 15) - 1 = 14. An unresolved name becomes empty, which the report prints as
// UNKNOWN.
std::string StartFunctionName() {
  errors::Stack st = errors::CaptureStack(2);
  if (st.empty()) return "";
  size_t idx = std::min<size_t>(st.size(), kFunctionDepth) - 1;
  errors::Frame f(st[idx]);
  return f.name() == "unknown" ? "" : f.name();
}

// Returns the record for gid, creating it on first use. Null means that no run has ever been
// started or that InstMaxGIDs records exist already; callers then skip the measurement.
std::shared_ptr<InstGIDStat> getInstrStat(int64_t gid) {
  // Read before the map is searched. If a start slips in between, the record is cached under the
  // older generation and merely looked up again next time.
  uint64_t gen = instGeneration.load(std::memory_order_acquire);
  if (tcache.generation == gen && tcache.gid == gid && tcache.stat) return tcache.stat;
  uint64_t g = static_cast<uint64_t>(gid < 0 ? -gid : gid);
  std::shared_ptr<InstGIDStat> stat;
  {
    std::lock_guard<std::mutex> l(gidMapMu);
    if (instGIDRands.empty()) return nullptr;
    // The offset depends only on gid, so the same gid finds the same key: gid 2345 uses table
    // entry 345. The sum is unsigned, so overflow wraps and is well defined.
    uint64_t key = g + static_cast<uint64_t>(instGIDRands[g % instTotalRands]);
    auto it = instGIDMap.find(key);
    if (it != instGIDMap.end()) {
      stat = it->second;
    } else {
      // Check and increment both happen under gidMapMu, so two new threads cannot pass the limit
      // together.
      if (instGIDCount.load() >= InstMaxGIDs) return nullptr;
      instGIDCount.fetch_add(1);
      stat = std::make_shared<InstGIDStat>();
      stat->function = StartFunctionName();
      instGIDMap.emplace(key, stat);
    }
  }
  // InstrumentEnd may be given the gid of another thread. Only the thread's own record is cached,
  // or such a call would push it out.
  if (static_cast<int64_t>(logs::ThreadNumber()) == gid) tcache = {gen, gid, stat};
  return stat;
}

// Body of the summing thread; it ends when Pop returns anything but Ok. The lock is taken after
// Pop, so waiting for an entry does not block the request calls.
void manageRequests(std::shared_ptr<sync::BoundedQueue<InstReq>> q) {
  InstReq r;
  while (q->Pop(r) == sync::QueueStatus::Ok) {
    std::lock_guard<std::mutex> l(instVars.instReqMutex);
    InstReqSum& s = instRIDSummary[r.req];
    uint64_t d = r.end - r.begin;
    s.count++;
    s.totalTime += d;
    s.min = std::min(s.min, d);
    s.max = std::max(s.max, d);
  }
}

// Tab-separated cells aligned into columns: within a run of lines that hold
// tabs, each column is as wide as its widest cell plus one blank; the text
// after a line's last tab is left as is.
std::string AlignColumns(const std::string& in) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    // A last line without a newline ends at the end of the input; pos then moves past the end and
    // stops the loop.
    if (nl == std::string::npos) nl = in.size();
    lines.push_back(in.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::string out;
  size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].find('\t') == std::string::npos) {
      out += lines[i] + "\n";
      ++i;
      continue;
    }
    size_t j = i;
    std::vector<std::vector<std::string>> cells;
    std::vector<size_t> widths;
    // Gathers a block of consecutive lines with tabs, which share their widths. The lines
    // "a\tbb\tc" and "ccc\td\te" give widths 4 and 3 and come out as "a   bb c" and "ccc d  e".
    while (j < lines.size() && lines[j].find('\t') != std::string::npos) {
      std::vector<std::string> c;
      std::string_view s = lines[j];
      size_t p = 0;
      for (size_t t; (t = s.find('\t', p)) != std::string_view::npos; p = t + 1) c.emplace_back(s.substr(p, t - p));
      c.emplace_back(s.substr(p));  // the unaligned tail
      // k + 1 leaves out the last cell, the tail, which therefore never widens a column.
      for (size_t k = 0; k + 1 < c.size(); ++k) {
        if (widths.size() <= k) widths.push_back(0);
        widths[k] = std::max(widths[k], c[k].size() + 1);
      }
      cells.push_back(std::move(c));
      ++j;
    }
    for (auto& c : cells) {
      for (size_t k = 0; k + 1 < c.size(); ++k) {
        out += c[k];
        out.append(widths[k] - c[k].size(), ' ');
      }
      out += c.back() + "\n";
    }
    i = j;
  }
  // Each line was given a newline above; the last one is taken back if the input did not end in
  // one.
  if (!in.empty() && in.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

std::string Rfc3339(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is split off first, since dividing a negative offset would put a minus into both
  // parts. An offset of -12600 seconds gives "-", 12600 / 3600 = 3 and 1800 / 60 = 30, hence
  // "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

std::string ZoneAbbrev(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_zone ? tm.tm_zone : "";
}

double Seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }
double Seconds(SysTime a, SysTime b) {
  return std::chrono::duration<double>(b - a).count();
}

// Sorts indices, not names, so the results still work as keys into the hook and request maps.
// Among the categories CacheKeyBuild, index 27, comes first, then Commit, index 9. The string_view
// makes the comparison go by text and not by pointer.
std::vector<int> SortedByName(int n, const char* (*name)(int)) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  std::sort(v.begin(), v.end(), [&](int a, int b) { return std::string_view(name(a)) < name(b); });
  return v;
}
const char* CatName(int i) { return kCategoryNames[i]; }
const char* ReqName(int i) { return kReqNames[i]; }

// One plain name of the report: no directory part, nothing a shell or a
// path resolution would read specially.
bool PlainFileName(std::string_view n) {
  // "." and ".." consist of permitted characters, so they need a test of their own.
  if (n.empty() || n.size() > InstMaxFileNameLen || n == "." || n == "..") return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

Error FileProblem(const std::string& file) {
  auto e = std::make_shared<InstrumentationError>();
  e->FileProblem = true;
  e->File = file;
  return Error(e);
}

Error DirProblem(const std::string& dir) {
  auto e = std::make_shared<InstrumentationError>();
  e->DirProblem = true;
  e->Dir = dir;
  return Error(e);
}

// Opens name in dir for writing, empty. The entry is looked at before
// anything is opened for write: a link, device, pipe or directory there is
// refused untouched; a regular file is truncated only once the descriptor
// is known to be that same file.
Result<int> OpenReport(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  // Looking at the entry and opening it both go through this descriptor, so they concern the same
  // directory even if its path is renamed meanwhile.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return DirProblem(dir);
  struct stat before {};
  int fd = -1;
  bool existed = false;
  if (::fstatat(dfd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
    existed = true;
    // O_NONBLOCK keeps the open from hanging should the entry have become a pipe since it was
    // looked at. O_TRUNC is left out on purpose, as emptying the file has to wait for the identity
    // check.
    if (S_ISREG(before.st_mode)) fd = ::openat(dfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } else if (errno == ENOENT) {
    // O_EXCL makes this fail if an entry has appeared since the lookup, instead of opening it.
    fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  ::close(dfd);
  if (fd < 0) return FileProblem(path);
  struct stat after {};
  bool ok = ::fstat(fd, &after) == 0 && S_ISREG(after.st_mode);
  if (ok && existed) {
    // The order counts: device and inode are compared before ftruncate, so a different file keeps
    // its contents. fchmod is needed because the mode given to openat applies only to files it
    // creates.
    ok = after.st_dev == before.st_dev && after.st_ino == before.st_ino && ::ftruncate(fd, 0) == 0 &&
         ::fchmod(fd, 0600) == 0;
  }
  if (!ok) {
    ::close(fd);
    return FileProblem(path);
  }
  return fd;
}

// Creates the report; the caller holds the write side of instActiveMutex.
Error instrumentFileShow() {
  const std::string file = instVars.instDir + "/" + instVars.instfileName;
  // Opened before any text is built, so an unusable path ends the report before the totals in
  // instVars.hooks are touched.
  auto opened = OpenReport(instVars.instDir, instVars.instfileName);
  if (!opened) return opened.error();
  const int fd = *opened;

  std::string r;
  double elapsed = Seconds(instVars.instBeginT, instVars.instEndT);
  std::string zone = ZoneAbbrev(instVars.instBeginT);
  r += "Varnel Ombrel Strivel\n";
  r += "JORV Instrumentation\n";
  r += fmt::format("Instrumentation began: {} {}\n", Rfc3339(instVars.instBeginT), zone);
  r += fmt::format("Instrumentation ended: {} {}\n", Rfc3339(instVars.instEndT), zone);
  r += fmt::format("Elapsed time: {:.3f} seconds, total tracked tasks: {}\n\n", elapsed, instGIDCount.load());

  const std::vector<int> cats = SortedByName(instHookCount, CatName);
  const std::vector<int> reqs = SortedByName(instReqTypeCount, ReqName);
  const char* dash1 =
      "\t-------------------------\t-----\t-------\t-------\t-------\t-------\t--------\t--------------------------\n";
  double instrumented = 0;
  std::vector<std::shared_ptr<InstGIDStat>> stats;
  {
    // The pointers are copied and the map lock released before any record is locked, so the two
    // locks are never held together and threads can still look up records.
    std::lock_guard<std::mutex> l(gidMapMu);
    for (auto& [k, s] : instGIDMap) stats.push_back(s);
  }
  for (auto& sp : stats) {
    // Needed because the switch is still on during the report, so threads may go on updating their
    // records.
    std::lock_guard<std::mutex> l(sp->mu);
    InstGIDStat& s = *sp;
    s.endT = s.beginT + std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(s.end - s.begin));
    r += fmt::format("task [{}], {}\n", s.gid, s.function.empty() ? "UNKNOWN" : s.function);
    r += fmt::format("{} --> {}\n", Rfc3339(s.beginT), Rfc3339(s.endT));
    r += "\tOperation\tCount\tTottime\tAvgtime\tMintime\tMaxtime\tInstTput\tTotal KB\n";
    r += dash1;
    double sum = 0;
    for (int c : cats) {
      auto it = s.hooks.find(c);
      // An operation that was begun but never properly ended has an entry with count 0; skipping
      // it also avoids a division by zero below.
      if (it == s.hooks.end() || it->second.count == 0) continue;
      const InstHook& h = it->second;
      double tot = Seconds(h.totalTime), kb = static_cast<double>(h.totalData) / 1024;
      if (kb > 0) {
        r += fmt::format("\t{}\t{}\t{:.3f}\t{:.3f}\t{:.3f}\t{:.3f}\t{:.1f}\t{}\n", CatName(c), h.count, tot,
                         tot / h.count, Seconds(h.min), Seconds(h.max), tot == 0 ? 0.0 : kb / tot,
                         static_cast<uint64_t>(kb));
      } else {
        // Without data the last two cells stay empty, but the tabs remain, so the row keeps the
        // number of columns AlignColumns expects.
        r += fmt::format("\t{}\t{}\t{:.3f}\t{:.3f}\t{:.3f}\t{:.3f}\t\t\n", CatName(c), h.count, tot, tot / h.count,
                         Seconds(h.min), Seconds(h.max));
      }
      // The first thread with this category creates the total, whose minimum starts at kDay and so
      // gives way to any smaller value.
      auto [t, fresh] = instVars.hooks.try_emplace(c);
      t->second.count += h.count;
      t->second.totalTime += h.totalTime;
      t->second.totalData += h.totalData;
      t->second.min = std::min(t->second.min, h.min);
      t->second.max = std::max(t->second.max, h.max);
      sum += tot;
      instrumented += tot;
    }
    double span = Seconds(s.end - s.begin);
    r += fmt::format("\t{}\t\t{:.3f}\t\t\t\t\t\n", "Unknown", span - sum);
    r += dash1;
    r += fmt::format("\t{}\t\t{:.3f}\t\t\t\t\t\n\n", "Total", span);
  }

  r += "TOTAL JORV SUMMARY\n";
  r += "\tOperation\tCount\tTottime\tAvgtime\tMintime\tMaxtime\tInstTput\tAggrTput\tTotal KB\n";
  const char* dash2 =
      "\t-------------------------\t-----\t-------\t-------\t-------\t-------\t--------\t--------\t--------------------------\n";
  r += dash2;
  for (int c : cats) {
    auto it = instVars.hooks.find(c);
    if (it == instVars.hooks.end()) continue;
    const InstHook& h = it->second;
    double tot = Seconds(h.totalTime), kb = static_cast<double>(h.totalData) / 1024;
    double avg = h.count ? tot / h.count : 0;
    if (kb > 0) {
      // InstTput divides by the time summed over threads, AggrTput by the length of the run. Four
      // threads moving 1024 KB in 2 s each during a 2 s run give 4096 / 8 = 512 and 4096 / 2 =
      // 2048.
      r += fmt::format("\t{}\t{}\t{:.3f}\t{:.3f}\t{:.3f}\t{:.3f}\t{:.1f}\t{:.1f}\t{}\n", CatName(c), h.count, tot, avg,
                       Seconds(h.min), Seconds(h.max), tot > 0 ? kb / tot : 0.0, elapsed > 0 ? kb / elapsed : 0.0,
                       static_cast<uint64_t>(kb));
    } else {
      r += fmt::format("\t{}\t{}\t{:.3f}\t{:.3f}\t{:.3f}\t{:.3f}\t\t\t\n", CatName(c), h.count, tot, avg,
                       Seconds(h.min), Seconds(h.max));
    }
  }
  r += dash2;
  // Summed over all threads, so it can exceed the elapsed time of the run.
  r += fmt::format("\tInstrumented Total Time\t\t{:.3f}\t\t\t\t\t\t\n\n", instrumented);

  r += "FUSE REQUEST SUMMARY\n";
  r += "\tOperation\tCount\tTottime\tAvgtime\tMintime\tMaxtime\t\t\t\n";
  const char* dash3 = "\t----------------------\t-----\t-------\t-------\t-------\t-------\t\t\t\n";
  r += dash3;
  {
    std::lock_guard<std::mutex> l(instVars.instReqMutex);
    for (int t : reqs) {
      auto it = instRIDSummary.find(t);
      if (it == instRIDSummary.end()) continue;
      const InstReqSum& s = it->second;
      double tot = Seconds(s.totalTime);
      r += fmt::format("\t{}\t{}\t{:.3f}\t{:.3f}\t{:.3f}\t{:.3f}\t\t\t\n", ReqName(t), s.count, tot,
                       s.count ? tot / s.count : 0, Seconds(s.min), Seconds(s.max));
    }
    r += dash3;
    // Counts finished requests that the queue did not accept. They are missing from the rows
    // above.
    r += fmt::format("\tRequests not tracked\t{}\t\t\t\t\t\t\t\n\n", instRequestsDropped);
  }

  std::string text = AlignColumns(r);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too, or the loop could spin forever. Short writes are normal
    // and continue from the new position.
    if (n <= 0) {
      ::close(fd);
      return FileProblem(file);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides as well.
  if (::close(fd) != 0) return FileProblem(file);
  return Error();
}

// One generator per thread, so drawing an id needs no lock.
uint64_t RandomRequestID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

}  // namespace

// A value outside the table gives its number instead, such as "InstCategory(99)", and never reads
// past the array.
std::string String(InstCategory c) {
  int v = static_cast<int>(c);
  if (v >= 0 && v < instHookCount) return kCategoryNames[v];
  return fmt::format("InstCategory({})", v);
}

std::string String(InstReqType t) {
  int v = static_cast<int>(t);
  if (v >= 0 && v < instReqTypeCount) return kReqNames[v];
  return fmt::format("InstReqType({})", v);
}

void SetInstrumentDirectory(const std::string& dir) {
  std::unique_lock<std::shared_mutex> l(instVars.instActiveMutex);
  // Goes to nextDir, not instDir, so a run in progress still writes its report to the directory it
  // started with.
  instVars.nextDir = dir.empty() ? "." : dir;
}

Error InstrumentStart(const std::string& fileName) {
  std::unique_lock<std::shared_mutex> l(instVars.instActiveMutex);
  if (instVars.instOn.load()) {
    auto e = std::make_shared<InstrumentationError>();
    e->Enabling = true;
    e->AlreadyOn = true;
    return Error(e);
  }
  // Checked before any state changes, so a refused name leaves the figures of the previous run as
  // they were.
  if (!PlainFileName(fileName)) return FileProblem(fileName);
  instVars.instfileName = fileName;
  instVars.instDir = instVars.nextDir;
  {
    std::lock_guard<std::mutex> g(gidMapMu);
    instGIDMap.clear();
    instGIDCount = 0;
    // The offsets are drawn once and kept for later runs. Changing them during a run would give a
    // thread a new key and so a second record.
    if (instGIDRands.empty()) {
      std::mt19937_64 rng{std::random_device{}()};
      instGIDRands.resize(instTotalRands);
      // The shift clears the top bit, so the value is at most 2^63 - 1 and fits int64_t without
      // turning negative.
      for (auto& v : instGIDRands) v = static_cast<int64_t>(rng() >> 1);
    }
  }
  // Must come after the map is cleared. Raised earlier, it would let a thread cache a record of
  // the old run under the new generation.
  instGeneration.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> g(instVars.instReqMutex);
    instRIDLookup.clear();
    instRIDSummary.clear();
    instRequestsDropped = 0;
    // Each run gets a new queue because stopping closes the old one.
    instRIDReqs = std::make_shared<sync::BoundedQueue<InstReq>>(InstMaxReqs);
  }
  // Assigning to a std::thread that is still joinable terminates the program; the switch test
  // above and the join in InstrumentStop prevent that.
  instSummer = std::thread(manageRequests, instRIDReqs);
  instVars.instBegin = Mono();
  instVars.instBeginT = std::chrono::system_clock::now();
  instVars.instEndT = SysTime{};
  instVars.hooks.clear();
  // Set last, so that calls which see the switch on find the queue, the start times and the
  // offsets in place.
  instVars.instOn.store(true);
  return Error();
}

namespace {
std::mutex callbacksMu;
std::vector<std::pair<uint64_t, InstrumentCallback>> callbacks;  // under callbacksMu, in registration order
uint64_t lastCallbackID = 0;                                     // under callbacksMu

// Callbacks run in registration order, and the first error keeps the later ones from running. They
// run under callbacksMu and, coming from InstrumentStop, under instActiveMutex. A callback must
// therefore not register or unregister callbacks, start or stop instrumentation, or ask for the
// file name: neither mutex is recursive.
Error runCallbacks(const std::string& path) {
  std::lock_guard<std::mutex> l(callbacksMu);
  for (auto& [id, cb] : callbacks) {
    if (Error e = cb(path)) {
      logs::LogErrorWithMsg(fmt::format("Error from callback function: {}\n", e.Message()));
      return e;
    }
  }
  return Error();
}
}  // namespace

uint64_t InstrumentRegisterCallback(InstrumentCallback cb) {
  std::lock_guard<std::mutex> l(callbacksMu);
  // Incremented before use, so the first id is 1 and a caller can keep 0 for "none".
  callbacks.emplace_back(++lastCallbackID, std::move(cb));
  return lastCallbackID;
}

void InstrumentUnregisterCallback(uint64_t id) {
  std::lock_guard<std::mutex> l(callbacksMu);
  // An id that is not registered removes nothing and is no error.
  std::erase_if(callbacks, [id](const auto& c) { return c.first == id; });
}

Error InstrumentStop() {
  std::unique_lock<std::shared_mutex> l(instVars.instActiveMutex);
  if (!instVars.instOn.load()) {
    auto e = std::make_shared<InstrumentationError>();
    e->AlreadyOff = true;
    return Error(e);
  }
  instVars.instEndT = std::chrono::system_clock::now();
  // Must precede the join, since the summing thread leaves its loop only when Pop stops returning
  // Ok. The exclusive lock guarantees that no request call is pushing at this moment.
  instRIDReqs->Close();
  if (instSummer.joinable()) instSummer.join();
  Error err = instrumentFileShow();
  // Callbacks see only a report that was written completely; after a failure they are not called.
  if (!err) err = runCallbacks(instVars.instDir + "/" + instVars.instfileName);
  // Cleared even after an error, so a failed report does not block the next start.
  instVars.instOn.store(false);
  return err;
}

bool InstrumentEnabled() { return instVars.instOn.load(); }

std::string InstrumentGetFilename() {
  // Waits while a stop is writing its report, then returns an empty name.
  std::shared_lock<std::shared_mutex> l(instVars.instActiveMutex);
  return instVars.instOn.load() ? instVars.instfileName : std::string();
}

// Returns the thread number to hand to InstrumentEnd, or -1 when instrumentation is off, which
// InstrumentEnd ignores. A thread without a record still gets its number.
int64_t InstrumentBegin(InstCategory c) {
  if (!instVars.instOn.load(std::memory_order_relaxed)) return -1;
  int64_t gid = static_cast<int64_t>(logs::ThreadNumber());
  auto stat = getInstrStat(gid);
  if (c < 0 || c >= instHookCount || !stat) return gid;
  uint64_t now = Mono();
  std::lock_guard<std::mutex> l(stat->mu);
  if (stat->gid == -1) {
    stat->gid = gid;
    stat->hooks.clear();
    stat->begin = now;
    stat->beginT = std::chrono::system_clock::now();
  }
  InstHook& h = stat->hooks[c];
  // The new operation replaces the open one. Begin ServSend, begin Encrypt, end Encrypt, end
  // ServSend times only Encrypt and leaves unterminated at 2: one for the replacement, one for the
  // unmatched end.
  if (stat->currenthook != -1) stat->unterminated++;
  h.begin = now;
  stat->currenthook = c;
  return gid;
}

void InstrumentEnd(InstCategory c, int64_t gid, std::optional<uint64_t> dataAmount) {
  if (gid < 0 || !instVars.instOn.load(std::memory_order_relaxed)) return;
  auto stat = getInstrStat(gid);
  if (c < 0 || c >= instHookCount || !stat) return;
  uint64_t now = Mono();
  std::lock_guard<std::mutex> l(stat->mu);
  // The record is new although an operation is ending, so no begin was recorded in this run. The
  // operation is treated as open since the start of the run and charged from there.
  if (stat->gid == -1) {
    stat->gid = gid;
    stat->hooks.clear();
    stat->begin = instVars.instBegin;
    stat->beginT = instVars.instBeginT;
    stat->currenthook = c;
  }
  auto [it, fresh] = stat->hooks.try_emplace(c);
  InstHook& h = it->second;
  if (fresh) h.begin = instVars.instBegin;
  // The operation ending is not the open one, so its start cannot be relied on; it is counted as
  // unterminated and adds no time.
  if (stat->currenthook != c) {
    stat->unterminated++;
  } else if (h.begin != 0) {
    uint64_t d = now - h.begin;
    h.totalTime += d;
    h.count++;
    h.min = std::min(h.min, d);
    h.max = std::max(h.max, d);
    if (dataAmount) h.totalData += *dataAmount;
  }
  stat->currenthook = -1;
  stat->end = now;
}

Context InstrumentRequestBegin(const Context& ctx, InstReqType t) {
  if (!instVars.instOn.load(std::memory_order_relaxed)) return ctx;
  std::shared_lock<std::shared_mutex> l(instVars.instActiveMutex);
  // Tested again under the lock, because a stop may have finished since the first test, which only
  // spares the lock when instrumentation is off.
  if (!instVars.instOn.load()) return ctx;
  uint64_t id = RandomRequestID();
  {
    std::lock_guard<std::mutex> g(instVars.instReqMutex);
    instRIDLookup[id] = InstReq{t, Mono(), 0};
  }
  // The id travels only in the returned Context, so the caller must pass that one, not ctx, to
  // InstrumentRequestEnd.
  return Context::WithValue(ctx, InstKey, id);
}

void InstrumentRequestEnd(const Context& ctx, InstReqType t) {
  if (!instVars.instOn.load(std::memory_order_relaxed)) return;
  std::shared_lock<std::shared_mutex> l(instVars.instActiveMutex);
  if (!instVars.instOn.load()) return;
  auto id = ctx.ValueAs<uint64_t>(InstKey);
  if (!id) return;
  std::lock_guard<std::mutex> g(instVars.instReqMutex);
  auto it = instRIDLookup.find(*id);
  // Ids from an earlier run end here, since a start clears the lookup table.
  if (it == instRIDLookup.end()) return;
  InstReq r = it->second;
  instRIDLookup.erase(it);
  // The entry is already erased, so a request ended with a different type is forgotten without
  // being counted.
  if (r.req != t) return;
  r.end = Mono();
  // TryPush must not be replaced by a waiting push: instReqMutex is held here and the summing
  // thread needs it to make room, so a full queue would block both.
  if (!instRIDReqs->TryPush(r)) instRequestsDropped++;
}

namespace instr_detail {
std::optional<ThreadFigures> CurrentThreadFigures(InstCategory c) {
  if (!instVars.instOn.load()) return std::nullopt;
  // May create the thread's record and so use up one of the InstMaxGIDs places. An operation still
  // open is not part of the figures.
  auto stat = getInstrStat(static_cast<int64_t>(logs::ThreadNumber()));
  if (!stat) return std::nullopt;
  std::lock_guard<std::mutex> l(stat->mu);
  ThreadFigures f;
  f.unterminated = stat->unterminated;
  if (auto it = stat->hooks.find(c); it != stat->hooks.end()) {
    f.count = it->second.count;
    f.totalTime = it->second.totalTime;
    f.totalData = it->second.totalData;
  }
  return f;
}
}  // namespace instr_detail

}  // namespace jorv::api
