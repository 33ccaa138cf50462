// The service and diagnostic handlers: tracing, instrumentation, event
// records, run-time options and the views.
// The file system's headers name ::jorv::api as api: before the REST API's.
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/fs_services.h"
#include "mount-agent/jorv/base/options_json.h"
#include "mount-agent/jorv/ops/handle_list.h"
//
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/instr/instr.h"
#include "common/logs/logs.h"
#include "common/logs/tracer.h"
#include "mount-agent/api/fs_handlers.h"
#include "mount-agent/api/fs_json.h"
#include "mount-agent/api/params.h"

namespace jorv::mountagent::api {

namespace {

namespace mj = ::jorv::mountagent::jorv;
using Json = nlohmann::ordered_json;

void writeJson(http::Response& w, const Json& j) {
  http::WriteJSON(w, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json traceResult(bool enabled, const std::string& flags, const std::string& invalid) {
  return Json{{"Enabled", enabled}, {"EnabledFlags", flags}, {"InvalidFlags", invalid}};
}

Json instrState() {
  bool on = ::jorv::api::InstrumentEnabled();
  return Json{{"Enabled", on}, {"Filename", on ? ::jorv::api::InstrumentGetFilename() : ""}};
}

// One plain name: the report always lands in the instrumentation directory.
bool plainInstrName(std::string_view n) {
  if (n.empty() || n.size() > kMaxInstrFileName || n == "." || n == "..") return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string defaultInstrName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return fmt::format("obj.instr.{}.out", buf);
}

}  // namespace

Error PrepareInstrumentDirectory(const std::string& instrpath, const std::string& logdir) {
  std::string dir = instrpath.empty() ? (logdir.empty() ? std::string(".") : logdir) + "/instr" : instrpath;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return errors::Errorf("instrumentation directory {}: {}", dir, std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errors::Errorf("instrumentation directory {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("instrumentation directory {} is not a directory", dir);
  ::jorv::api::SetInstrumentDirectory(dir);
  return {};
}

// ---- tracing

void FilesystemApi::apiTraceQuery(http::Request&, http::Response& w) {
  writeJson(w, traceResult(tracer_.IsRunning(), tracer_.TraceQuery(), "N/A"));
}

void FilesystemApi::apiTraceBegin(http::Request&, http::Response& w) {
  tracer_.TraceBegin(true);
  writeJson(w, traceResult(tracer_.IsRunning(), tracer_.TraceQuery(), "N/A"));
}

void FilesystemApi::apiTraceEnd(http::Request&, http::Response& w) {
  tracer_.TraceBegin(false);
  writeJson(w, traceResult(tracer_.IsRunning(), tracer_.TraceQuery(), "N/A"));
}

namespace {
void traceFlags(logs::Tracer& tracer, http::Request& r, http::Response& w, bool enable) {
  bool running = tracer.IsRunning();
  auto res = tracer.TraceEnable(r.FormValue("f"), enable);
  logs::LogInfo("trace flag state", {logs::Bool("tracing enabled", running), logs::String("enabled flags", res.enabled),
                                     logs::String("invalid flags", res.invalid)});
  writeJson(w, traceResult(running, res.enabled, res.invalid));
}
}  // namespace

void FilesystemApi::apiTraceEnable(http::Request& r, http::Response& w) { traceFlags(tracer_, r, w, true); }
void FilesystemApi::apiTraceDisable(http::Request& r, http::Response& w) { traceFlags(tracer_, r, w, false); }

// The process has no execution trace of its run time: never running, never
// started.
void FilesystemApi::apiRuntimeTraceQuery(http::Request&, http::Response& w) {
  http::WriteJSON(w, R"({"Enabled":false,"FileName":""})");
}
void FilesystemApi::apiRuntimeTraceBegin(http::Request&, http::Response& w) {
  http::WriteError(w, 501, "runtime trace is not available in this agent");
}
void FilesystemApi::apiRuntimeTraceEnd(http::Request&, http::Response& w) {
  http::WriteError(w, 400, "runtime trace is not enabled");
}

// ---- instrumentation and event records

void FilesystemApi::apiInstQuery(http::Request&, http::Response& w) { writeJson(w, instrState()); }

void FilesystemApi::apiInstBegin(http::Request& r, http::Response& w) {
  if (::jorv::api::InstrumentEnabled()) return http::WriteError(w, 400, "Instrumentation already enabled");
  std::string name = defaultInstrName();
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_discarded() && !r.body.empty()) {
    auto it = body.is_object() ? body.find("file") : body.end();
    name = it != body.end() && it->is_string() ? it->get<std::string>() : "";
  }
  if (!plainInstrName(name))
    return http::WriteError(w, 400, fmt::format("invalid instrumentation file name \"{}\"", name));
  if (Error e = ::jorv::api::InstrumentStart(name)) {
    bool already = ::jorv::api::InstrumentEnabled();
    return http::WriteError(w, already ? 400 : 500, already ? "Instrumentation already enabled" : e.Message());
  }
  writeJson(w, instrState());
}

void FilesystemApi::apiInstEnd(http::Request&, http::Response& w) {
  if (!::jorv::api::InstrumentEnabled()) return http::WriteError(w, 400, "Instrumentation not enabled");
  if (Error e = ::jorv::api::InstrumentStop()) return http::WriteError(w, 500, e.Message());
  http::WriteJSON(w, R"({"Enabled":false,"Filename":""})");
}

void FilesystemApi::apiEventLogEnable(http::Request&, http::Response& w) {
  fs().Options->EventLoggingEnabled.store(true);
  w.WriteHeader(200);
}
void FilesystemApi::apiEventLogDisable(http::Request&, http::Response& w) {
  fs().Options->EventLoggingEnabled.store(false);
  w.WriteHeader(200);
}

// ---- run-time options

void FilesystemApi::writeOptions(http::Response& w) {
  Json j;
  mj::to_json(j, *fs().Options);
  j.erase("UploadRetryInterval");  // an internal setting, not one of the REST options
  writeJson(w, j);
}

void FilesystemApi::setOption(http::Response& w, std::atomic<bool> jorv::JorvOptions::*field, bool on) {
  ((*fs().Options).*field).store(on);
  writeOptions(w);
}

template <class Apply>
void FilesystemApi::numericSetter(http::Request& r, http::Response& w, const char* key, const char* parseMsg,
                                  int64_t lo, int64_t hi, Apply apply) {
  auto v = ParseDecimal(r.FormValue(key));
  if (!v.ok()) return http::WriteError(w, 500, parseMsg);
  if (*v < lo || *v > hi)
    return http::WriteError(w, 400, fmt::format("value {} of \"{}\" outside {} to {}", *v, key, lo, hi));
  apply(*v);
  writeOptions(w);
}

void FilesystemApi::apiGetOptions(http::Request&, http::Response& w) { writeOptions(w); }

void FilesystemApi::apiOptEnableMbFlush(http::Request&, http::Response& w) {
  setOption(w, &mj::JorvOptions::OptMbFlush, true);
}
void FilesystemApi::apiOptDisableMbFlush(http::Request&, http::Response& w) {
  setOption(w, &mj::JorvOptions::OptMbFlush, false);
}
void FilesystemApi::apiSetChunkRefreshDelay(http::Request& r, http::Response& w) {
  numericSetter(r, w, "d", "failed to parse set chunk refresh delay request", 0, 2592000,
                [&](int64_t v) { fs().Options->ChunkRefreshDelay.store(v); });
}
void FilesystemApi::apiOptSkipDBBusyCheckSet(http::Request&, http::Response& w) {
  setOption(w, &mj::JorvOptions::OptSkipDBBusyCheck, true);
}
void FilesystemApi::apiOptSkipDBBusyCheckUnSet(http::Request&, http::Response& w) {
  setOption(w, &mj::JorvOptions::OptSkipDBBusyCheck, false);
}
void FilesystemApi::apiOptSetMinDedupTier(http::Request& r, http::Response& w) {
  numericSetter(r, w, "t", "failed to parse new min dedup tier", 0, 3,
                [&](int64_t v) { fs().Options->OptMinDedupTier.store(v); });
}
void FilesystemApi::apiOptEnableReportSessCallerLoc(http::Request&, http::Response& w) {
  if (fs().SessPool) fs().SessPool->SetReportCallerLoc(true);
  setOption(w, &mj::JorvOptions::ReportSessCallerLoc, true);
}
void FilesystemApi::apiOptDisableReportSessCallerLoc(http::Request&, http::Response& w) {
  if (fs().SessPool) fs().SessPool->SetReportCallerLoc(false);
  setOption(w, &mj::JorvOptions::ReportSessCallerLoc, false);
}

// A count changes and its family is reconciled under the family's lock, so
// that the last count asked for is the one left running.
void FilesystemApi::apiOptSetCloneCntrWriterCount(http::Request& r, http::Response& w) {
  numericSetter(r, w, "c", "failed to parse new clone container writer count", 1, 256, [&](int64_t v) {
    std::lock_guard g(cloneWritersMu_);
    if (fs().Options->OptCloneCntrWriterCount.exchange(v) == v) return;
    if (fs().pages.clones.snapPageWriteCh) fs().pages.clones.ReconcileCloneCntrWriters();
  });
}
void FilesystemApi::apiSetEventRecordWriterCount(http::Request& r, http::Response& w) {
  numericSetter(r, w, "c", "failed to parse new event record writer count", 1, 256, [&](int64_t v) {
    std::lock_guard g(eventWritersMu_);
    if (fs().Options->EventRecordWriterCount.exchange(v) == v) return;
    if (fs().Journal) fs().Journal->ReconcileEventRecordWriters();
  });
}
void FilesystemApi::apiSetContainerUploaderCount(http::Request& r, http::Response& w) {
  numericSetter(r, w, "c", "failed to parse new container uploader count", 1, 256, [&](int64_t v) {
    std::lock_guard g(uploadersMu_);
    if (fs().Options->ContainerUploaderCount.exchange(v) == v) return;
    if (fs().CntrPool) fs().CntrPool->ReconcileContainerUploader();
  });
}
void FilesystemApi::apiOptSetChunkTxnRefreshDelay(http::Request& r, http::Response& w) {
  numericSetter(r, w, "d", "failed to parse set chunk txn refresh delay request", 1, 3600,
                [&](int64_t v) { fs().Options->ChunkTxnRefreshDelay.store(v); });
}
void FilesystemApi::apiOptEnableValidateChunkDigest(http::Request&, http::Response& w) {
  fs().Options->ValidateChunkDigest.store(true);
  w.WriteHeader(200);
}
void FilesystemApi::apiOptDisableValidateChunkDigest(http::Request&, http::Response& w) {
  fs().Options->ValidateChunkDigest.store(false);
  w.WriteHeader(200);
}

// ---- views

void FilesystemApi::apiShowCacheStats(http::Request&, http::Response& w) {
  std::ostringstream out;
  for (const auto& c : fs().ns.CacheWrappers) {
    jorv::EmitCacheStats(c, out);
    out << "\n";
  }
  w.Write(out.str());
}

void FilesystemApi::apiShowChunkHasherStats(http::Request&, http::Response& w) {
  http::WriteJSON(w, jorv::MarshalChunkHasherStats(fs().dedup.AsyncChunkHasherStats));
}

void FilesystemApi::apiShowContainers(http::Request&, http::Response& w) {
  http::WriteJSON(w, R"("must be reimplemented for proxy container pool")");
}

void FilesystemApi::apiShowJournalDBStats(http::Request&, http::Response& w) {
  if (!fs().Journal) return http::WriteError(w, 500, "Journal not enabled");
  db::DbStats s = fs().Journal->DBStats();
  writeJson(w, Json{{"MaxOpenConnections", s.MaxOpenConnections},
                    {"OpenConnections", s.OpenConnections},
                    {"InUse", s.InUse},
                    {"Idle", s.Idle},
                    {"WaitCount", s.WaitCount},
                    {"WaitDuration", s.WaitDuration},
                    {"MaxIdleClosed", s.MaxIdleClosed},
                    {"MaxIdleTimeClosed", s.MaxIdleTimeClosed},
                    {"MaxLifetimeClosed", s.MaxLifetimeClosed}});
}

void FilesystemApi::apiShowHandles(http::Request&, http::Response& w) {
  std::string list = GetHandleListBytes(fs().handleTable, *fs().LockMgr);
  http::WriteJSON(w, list.empty() ? "{}" : list);
}

void FilesystemApi::apiShowJournalStats(http::Request&, http::Response& w) {
  if (!fs().Journal) return http::WriteError(w, 500, "Journal not enabled");
  auto all = Json::parse(fs().Journal->OverallStats().ToJSON(), nullptr, false);
  Json j;
  for (const char* k : {"BatchGroupLimit", "BatchBytesLimit", "CurrentlyUploading", "FsMap"})
    if (all.is_object() && all.contains(k)) j[k] = all[k];
  writeJson(w, j);
}

void FilesystemApi::apiShowLocks(http::Request&, http::Response& w) {
  if (!fs().LockMgr) return http::WriteError(w, 500, "Lock manager not enabled");
  jorv::LockRequest req = fs().LockMgr->NewLockRequest(jorv::LockCategory{0}, "0", "apiShowLocks");
  http::WriteJSON(w, req.ShowLock());
}

void FilesystemApi::apiShowPagePoolStats(http::Request&, http::Response& w) {
  if (!fs().pages.pagePool) return http::WriteError(w, 500, "Page pool not enabled");
  Json j;
  jorv::to_json(j, fs().pages.pagePool->GetPagePoolStats());
  writeJson(w, j);
}

void FilesystemApi::apiShowSessions(http::Request&, http::Response& w) {
  auto* pool = fs().SessPool;
  if (!pool) return http::WriteError(w, 500, "Session pool not enabled");
  Json j{{"NumSessions", pool->NumSessions()},
         {"SessRequesters", pool->SessRequesters()},
         {"NumEnhancedSessions", pool->NumEnhancedSessions()},
         {"EnhancedSessRequesters", pool->EnhancedSessRequesters()}};
  auto list = Json::parse(pool->GetSessionListBytes(), nullptr, false);
  if (list.is_discarded() || !(list.is_object() || list.is_null()))
    return http::WriteError(w, 500, "SessionList Unmarshal error");
  j["SessionList"] = list;
  writeJson(w, j);
}

void FilesystemApi::apiShowDBTxn(http::Request&, http::Response& w) {
  if (!fs().Journal) return http::WriteError(w, 500, "Journal not enabled");
  auto txns = fs().Journal->GetDBTxn();
  if (txns.empty()) return http::WriteJSON(w, "null");
  Json list = Json::array();
  for (const auto& t : txns)
    list.push_back({{"Caller", t.Caller},
                    {"StartTime", TimeText(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.StartTime))}});
  writeJson(w, list);
}

void FilesystemApi::apiShowDbStatus(http::Request&, http::Response& w) {
  db::UploadStatus s = fs().ns.GetUploadStatus();
  // What the start could not keep of the previous run's queued uploads.
  Json lost = Json::array();
  if (fs().CntrPool)
    for (const jorv::LostUpload& l : fs().CntrPool->LostAtStart())
      lost.push_back({{"FsID", l.FsID}, {"InodeID", l.InodeID}, {"MbSeq", l.MbSeq}, {"Path", l.Path},
                      {"CntrID", l.CntrID}, {"Reason", l.Reason}});
  // Files whose writes only memory holds: their closes could not store them.
  Json unstored = Json::array();
  for (const jorv::UnstoredFile& u : fs().released.UnstoredFiles())
    unstored.push_back({{"FsID", u.FsID}, {"InodeID", u.InodeID}, {"Path", u.Path}, {"Reason", u.Reason}});
  writeJson(w, Json{{"UcCount", s.UcCount},
                    {"RoCount", s.RoCount},
                    {"CcCount", s.CcCount},
                    {"CnDedupCount", s.DedupCntrCount},
                    {"CnCloneCount", s.CloneCntrCount},
                    {"CnWaitingCount", s.Cntrs.Waiting},
                    {"CnFailingCount", s.Cntrs.Failing},
                    {"DbStatus", s.DbStatus},
                    {"LostAtStart", lost},
                    {"NotStored", unstored}});
}

void FilesystemApi::apiShowSnapPages(http::Request&, http::Response& w) {
  http::WriteJSON(w, jorv::snapPagesStatusJSON(fs().pages.clones.GetSnapPagesStatus()));
}

void FilesystemApi::apiShowSnapPagesDump(http::Request&, http::Response& w) {
  int32_t idle = 0;
  if (fs().Options->SnapPageDumpInProgress.compare_exchange_strong(idle, 1)) {
    std::lock_guard g(dumpMu_);
    if (dump_.joinable()) dump_.join();  // ended: it cleared the flag
    dump_ = std::thread([f = &fs()] { f->pages.clones.DumpSnapPageInfo(); });
  }
  writeOptions(w);
}

void FilesystemApi::apiShowDumpSnapPageContent(http::Request& r, http::Response& w) {
  auto inode = ParseDecimal(r.FormValue("inode"));
  if (!inode.ok() || *inode < 0)
    return http::WriteError(w, 500, "failed to parse inode for apiShowDumpSnapPageContent request");
  auto page = ParseDecimal(r.FormValue("page"));
  if (!page.ok()) return http::WriteError(w, 500, "failed to parse page for apiShowDumpSnapPageContent request");
  auto c = fs().pages.clones.DumpSnapPageContent(static_cast<uint64_t>(*inode), *page);
  if (!c.ok()) return http::WriteError(w, 500, c.error().Message());
  writeJson(w, Json{{"XxHashString", c->first}, {"HexString", c->second}});
}

FilesystemApi::~FilesystemApi() {
  std::lock_guard g(dumpMu_);
  if (dump_.joinable()) dump_.join();
}

}  // namespace jorv::mountagent::api
