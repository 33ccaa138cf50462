// The volume, clone, flush, credential and probe handlers.
// The file system's headers name ::jorv::api as api: before the REST API's.
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/dedup/recon_cache.h"
//
#include <cctype>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "mount-agent/api/fs_handlers.h"
#include "mount-agent/api/fs_json.h"
#include "mount-agent/api/params.h"

namespace jorv::mountagent::api {

namespace {

namespace mj = ::jorv::mountagent::jorv;
using logs::TrApi;

// A decimal form value used as a file-space id: its low 32 bits must hold
// all of it.
std::optional<uint32_t> decimalFsID(std::string_view text) {
  auto v = ParseDecimal(text);
  if (!v.ok() || *v < 0 || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// A decimal form value; 400 when it does not parse.
std::optional<int64_t> decimalParam(http::Response& w, std::string_view name, std::string_view text) {
  auto v = ParseDecimal(text);
  if (v.ok()) return *v;
  http::WriteError(w, 400, fmt::format("invalid {}: {}", name, v.error().Message()));
  return std::nullopt;
}

// A borrowed session given back with the handler's last error on every way
// out; a session returned with an error is retired by the pool.
struct BorrowedSession {
  ::jorv::api::SessionPool& pool;
  Context ctx;
  ::jorv::api::SessionPtr s;
  Error last;
  ~BorrowedSession() {
    if (s) pool.RecycleWithErr(ctx, std::move(s), last);
  }
};

// A session of the file system's pool; none: 500 with the error's text.
std::optional<Result<::jorv::api::SessionPtr>> takeSession(mj::Filesystem& fs, const Context& ctx) {
  if (!fs.SessPool) return Result<::jorv::api::SessionPtr>(errors::New("Session pool not enabled"));
  return fs.SessPool->Session(ctx);
}

// Runs on every way out of a scope.
struct Exit {
  std::function<void()> run;
  ~Exit() { run(); }
};

bool validVolumeName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

}  // namespace

struct FilesystemApi::FlushBases {
  // The state a volume's failed flushes give back, and how many of its
  // flushes run.
  struct Base {
    std::optional<jorv::VolumeAccessState> settled;
    int inFlight = 0;
  };
  std::map<uint32_t, Base> of;
};

FilesystemApi::FilesystemApi(jorv::Filesystem& fs, logs::Tracer& tracer)
    : fs_(&fs), tracer_(tracer), flushBases_(std::make_shared<FlushBases>()) {}

jorv::HBStatus FilesystemApi::HBStatusGet() const { return fs().HBStatusGet(); }
bool FilesystemApi::IsHBStatusRecoveryPending() const { return fs().IsHBStatusRecoveryPending(); }

void FilesystemApi::apiVolumeQuery(http::Request&, http::Response& w) {
  logs::LogDebug(TrApi, "query volume request", logs::Fields{});
  auto list = fs().ns.GetVolumeListBytes();
  if (!list.ok()) return http::WriteError(w, 500, "Unable to serialize volume list to JSON");
  http::WriteJSON(w, *list == "[]" ? "null" : *list);
}

void FilesystemApi::apiVolumeCreate(http::Request& r, http::Response& w) {
  std::string name = r.FormValue("name");
  auto id = IDParam(w, "volume id", r.FormValue("id"), 32);
  if (!id) return;
  logs::LogDebug(TrApi, "create volume request", {logs::Uint("id", *id), logs::String("name", name)});
  if (!validVolumeName(name)) return http::WriteError(w, 400, fmt::format("invalid volume name \"{}\"", name));
  auto s = takeSession(fs(), r.ctx);
  if (!s->ok()) return http::WriteError(w, 500, s->error().Message());
  BorrowedSession held{*fs().SessPool, r.ctx, **s, {}};
  auto created = fs().ns.CreateVolume(*held.s, static_cast<uint32_t>(*id), name);
  if (!created.ok()) {
    held.last = created.error();
    logs::LogError(created.error());
    return http::WriteError(w, 500, created.error().Message());
  }
  http::WriteJSON(w, nlohmann::json(fmt::format("Volume {} with id {} has been successfully created.", name, *id))
                         .dump());
}

void FilesystemApi::apiVolumeUnmount(http::Request& r, http::Response& w) {
  auto id = IDParam(w, "inode id", r.PathParam("id"));
  if (!id) return;
  logs::LogDebug(TrApi, "delete volume request", {logs::Uint("inode ID", *id)});
  // The dismount names the file space only when it succeeds; a failure is
  // told with the id it had (clone roots have none).
  uint32_t known = 0;
  {
    std::shared_lock l(fs().ns.FilespMutex);
    if (auto it = fs().ns.FilespaceMap.find(*id); it != fs().ns.FilespaceMap.end()) known = it->second.ID;
  }
  auto fsID = fs().ns.UnmountVolume(*id);
  if (!fsID.ok()) {
    logs::LogError(fsID.error());
    if (known != 0)
      logs::LogError(errors::Wrap(
          fsID.error(), fmt::format("failed to unmount, will not remove volume state record for fsID {}", known)));
    return http::WriteError(w, 500, fsID.error().Message());
  }
  http::WriteJSON(w, R"({"Err":null})");
}

void FilesystemApi::apiCloneCreate(http::Request& r, http::Response& w) {
  auto f = decimalParam(w, "fsid", r.FormValue("f"));
  if (!f) return;
  auto s = decimalParam(w, "snapshot id", r.FormValue("s"));
  if (!s) return;
  if (*f < 0 || *f > UINT32_MAX) return http::WriteError(w, 400, fmt::format("invalid fsid: {}", *f));
  bool readOnly = r.FormValue("a") == "ro";
  logs::LogDebug(TrApi, "snapshot mount request", {logs::Int("fsID:", *f), logs::Int("snapID", *s)});
  nlohmann::ordered_json out;
  auto m = fs().ns.MountClone(static_cast<uint32_t>(*f), *s, readOnly);
  out["Path"] = m.ok() ? m->path : "";
  out["InodeID"] = m.ok() ? m->inodeID : 0;
  out["Err"] = m.ok() ? "" : m.error().Message();
  http::WriteJSON(w, out.dump());
}

void FilesystemApi::apiVolumeFlush(http::Request& r, http::Response& w) {
  auto parsed = decimalFsID(r.FormValue("f"));
  if (!parsed) return http::WriteError(w, 500, "failed to parse fsid for flush request");
  const uint32_t fsID = *parsed;
  mj::Filesystem& f = fs();
  auto events = [&] { return f.Options && f.Options->EventLoggingEnabled.load() && f.Journal; };
  if (events()) f.Journal->InsertEventRecord("VolumeFlushEntry", 0, fsID, 0, 0, 0, 0, "", {});
  uint64_t rootInode = 0;
  Exit exitEvent{[&] {
    if (events()) f.Journal->InsertEventRecord("VolumeFlushExit", 0, fsID, rootInode, 0, 0, 0, "", {});
  }};
  logs::LogDebug(TrApi, "volume flush request", {logs::Uint("fsID:", fsID)});

  const auto T = std::chrono::system_clock::now();
  {
    std::unique_lock l(f.mbUploads.PrioritizedFsMapMutex);
    f.mbUploads.PrioritizedFsMap[fsID] = T;
  }
  Exit unprioritize{[&] {
    std::unique_lock l(f.mbUploads.PrioritizedFsMapMutex);
    if (auto it = f.mbUploads.PrioritizedFsMap.find(fsID); it != f.mbUploads.PrioritizedFsMap.end() && it->second == T)
      f.mbUploads.PrioritizedFsMap.erase(it);
  }};

  f.syncKernelPages(fsID);
  {
    std::unique_lock l(f.ns.volumeAccess.VolAccessMapMutex);
    FlushBases::Base& base = flushBases_->of[fsID];
    if (base.inFlight++ == 0) {
      base.settled.reset();
      if (auto it = f.ns.volumeAccess.VolAccessMap.find(fsID); it != f.ns.volumeAccess.VolAccessMap.end())
        base.settled = it->second;
    }
    jorv::VolumeAccessState st;
    st.WriteState = jorv::VolumeFlushing;
    st.FlushTime = T;
    f.ns.volumeAccess.VolAccessMap[fsID] = st;
  }
  Exit settle{[&] {
    std::unique_lock l(f.ns.volumeAccess.VolAccessMapMutex);
    if (auto it = flushBases_->of.find(fsID); it != flushBases_->of.end() && --it->second.inFlight == 0)
      flushBases_->of.erase(it);
  }};
  {
    std::shared_lock l(f.ns.FilespMutex);
    for (const auto& [inode, filesp] : f.ns.FilespaceMap)
      if (filesp.ID == fsID) rootInode = inode;
  }
  if (rootInode == 0) {
    logs::LogWarning("Removing RO mark", {logs::Uint("fsID", fsID)});
    std::unique_lock l(f.ns.volumeAccess.VolAccessMapMutex);
    f.ns.volumeAccess.VolAccessMap.erase(fsID);
    return http::WriteError(w, 500, "volume is not found");
  }

  // A change let in before the volume turned flushing may still be copying
  // its data: the volume is idle only once it has ended.
  const auto budget = flushPolling.interval * flushPolling.attempts;
  const bool settled =
      f.ns.volumeAccess.WaitForChangesLetIn(std::chrono::steady_clock::now() + budget, "the volume flush");
  bool busy = true, needAbort = false;
  for (int attempt = 0; settled && attempt < flushPolling.attempts; ++attempt) {
    std::tie(busy, needAbort) = f.ns.IsFilespaceBusy(fsID, rootInode);
    if (!busy || needAbort) break;
    if (r.ctx.SleepFor(flushPolling.interval)) break;  // shutting down
  }
  // A failed flush gives the volume back the state it had before the
  // flushes running with it began (or what one of them completed), unless a
  // later flush or a dismount has changed it since.
  auto restore = [&] {
    std::unique_lock l(f.ns.volumeAccess.VolAccessMapMutex);
    auto it = f.ns.volumeAccess.VolAccessMap.find(fsID);
    if (it == f.ns.volumeAccess.VolAccessMap.end() || it->second.WriteState != jorv::VolumeFlushing ||
        it->second.FlushTime != T)
      return;
    const std::optional<jorv::VolumeAccessState>& settled = flushBases_->of[fsID].settled;
    if (settled)
      it->second = *settled;
    else
      f.ns.volumeAccess.VolAccessMap.erase(it);
  };
  logs::Fields fields{logs::Uint("fsID:", fsID), logs::Bool("isBusy", busy), logs::Bool("needAbort", needAbort)};
  if (needAbort) {
    logs::LogErrorWithMsg("volume flush failed", fields);
    restore();
    return http::WriteError(w, 500, "volume flush failed");
  }
  if (busy) {
    logs::LogErrorWithMsg("volume is in-use, try again later", fields);
    f.handleTable.CheckAndLogOpenHandleForFs(fsID, rootInode, true, true);
    f.ns.CheckUploadCacheForFs(fsID, rootInode, true);
    restore();
    return http::WriteError(w, 500, "volume is in-use, try again later");
  }
  logs::LogDebug(TrApi, "volume flush done", {logs::Uint("fsID:", fsID)});
  std::unique_lock l(f.ns.volumeAccess.VolAccessMapMutex);
  auto it = f.ns.volumeAccess.VolAccessMap.find(fsID);
  if (it == f.ns.volumeAccess.VolAccessMap.end())
    return http::WriteError(w, 500, "volume access state record unexpectedly missing");
  it->second.WriteState = jorv::VolumeReadOnly;
  it->second.ReadOnlyTime = std::chrono::system_clock::now();
  flushBases_->of[fsID].settled = it->second;
  w.WriteHeader(200);
}

void FilesystemApi::apiSnapshotDelete(http::Request& r, http::Response& w) {
  auto s = decimalParam(w, "snapshot id", r.FormValue("s"));
  if (!s) return;
  logs::LogDebug(TrApi, "snapshot delete request", {logs::Int("snapID:", *s)});
  if (fs().ns.ClonesExistsForSnapshot(*s)) return http::WriteError(w, 500, "snapshot is in-used by clone volume");
  http::WriteError(w, 500, "temporarily disabled while shuffling around snapshot deletion");
}

void FilesystemApi::apiUpdateCredential(http::Request& r, http::Response& w) {
  // The body holds a password: it is parsed in place and never logged.
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  std::optional<std::string> node, password;
  if (body.is_object()) {
    for (auto& [k, v] : body.items()) {
      std::string key = k;
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!v.is_string() && !v.is_null()) {
        body = nullptr;
        break;
      }
      if (key == "node") node = v.is_string() ? v.get<std::string>() : "";
      if (key == "password") password = v.is_string() ? v.get<std::string>() : "";
    }
  }
  std::fill(r.body.begin(), r.body.end(), '\0');
  if (!body.is_object()) return http::WriteError(w, 400, "failed to deserialize credentials");
  fs().UpdateStrivelCredential(node.value_or(""), password.value_or(""));
  w.WriteHeader(200);
}

void FilesystemApi::apiPauseCredentialUse(http::Request&, http::Response& w) {
  fs().PauseCredentialUse();
  w.WriteHeader(200);
}

void FilesystemApi::apiUnpauseCredentialUse(http::Request&, http::Response& w) {
  fs().UnpauseCredentialUse();
  w.WriteHeader(200);
}

void FilesystemApi::apiInodeGet(http::Request& r, http::Response& w) {
  auto id = IDParam(w, "inode id", r.FormValue("id"));
  if (!id) return;
  auto [info, err] = fs().getInodeFromWorkerPool(r.ctx, *id, false);
  if (err || !info) {
    Error e = err ? err : errors::Errorf("inode {} not found", *id);
    logs::LogError(e);
    return http::WriteError(w, 500, e.Message());
  }
  http::WriteJSON(w, InodeJSON(fs(), *info));
}

void FilesystemApi::apiInodeDelete(http::Request& r, http::Response& w) {
  auto id = decimalParam(w, "inode id", r.FormValue("id"));
  if (!id) return;
  if (*id == 1 || *id == 2) return http::WriteError(w, 400, "Delete / or /snapshot NOT ALLOWED.");
  {
    std::shared_lock l(fs().ns.SnapMountMutex);
    if (fs().ns.SnapMountMap.contains(static_cast<uint64_t>(*id)))
      return http::WriteError(w, 400, "Delete snapshot mount NOT ALLOWED.");
  }
  fs().ns.DeleteInodeCache(static_cast<uint64_t>(*id));
  w.WriteHeader(200);
}

void FilesystemApi::apiIsFsBusy(http::Request& r, http::Response& w) {
  auto fsID = decimalFsID(r.FormValue("f"));
  if (!fsID) return http::WriteError(w, 500, "failed to parse fsid for apiIsFsBusy request");
  uint64_t root = 0;
  {
    std::shared_lock l(fs().ns.FilespMutex);
    for (const auto& [inode, filesp] : fs().ns.FilespaceMap)
      if (filesp.ID == *fsID) root = inode;
  }
  if (root == 0) return http::WriteError(w, 500, "volume is not found");
  auto [busy, abort] = fs().ns.IsFilespaceBusy(*fsID, root);
  nlohmann::ordered_json out{{"IsBusy", busy}, {"NeedAbort", abort}};
  http::WriteJSON(w, out.dump());
}

void FilesystemApi::apiCacheRecon(http::Request& r, http::Response& w) {
  auto id = ParsePrefixedUnsigned(r.FormValue("id"), 64);
  if (!id.ok()) {
    logs::LogError(id.error());
    return http::WriteError(w, 500, id.error().Message());
  }
  auto mb = ParsePrefixedSigned(r.FormValue("mb"), 32);
  if (!mb.ok()) {
    logs::LogError(mb.error());
    return http::WriteError(w, 500, mb.error().Message());
  }
  logs::LogDebug(TrApi, "received request to cache recon order", {logs::Uint("inodeID", *id), logs::Int("mbSeq", *mb)});
  auto [info, err] = fs().getInodeFromWorkerPool(r.ctx, *id, false);
  if (err || !info) {
    Error e = err ? err : errors::Errorf("inode {} not found", *id);
    logs::LogError(e);
    return http::WriteError(w, 500, e.Message());
  }
  logs::LogDebug(TrApi, "found inode", {logs::Uint("inodeID", *id)});
  auto s = takeSession(fs(), r.ctx);
  if (!s->ok()) {
    logs::LogErrorWithMsg("error getting a session", {logs::Err(s->error())});
    return http::WriteError(w, 500, s->error().Message());
  }
  BorrowedSession held{*fs().SessPool, r.ctx, **s, {}};
  if (Error e = fs().dedup.CacheServerReconOrder(*held.s, *info, static_cast<int32_t>(*mb), true)) {
    held.last = e;
    logs::LogError(e);
    return http::WriteError(w, 500, e.Message());
  }
  logs::LogDebug(TrApi, "finished caching recon order", {logs::Uint("inodeID", *id)});
  w.WriteHeader(200);
}

void FilesystemApi::apiChunkDownload(http::Request& r, http::Response& w) {
  std::string hex = r.FormValue("digest");
  ::jorv::api::PaChunkRequestDesc req;
  if (hex.size() % 2 != 0) {
    Error e = errors::New("encoding/hex: odd length hex string");
    logs::LogError(e);
    return http::WriteError(w, 500, e.Message());
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      Error e = errors::Errorf("encoding/hex: invalid byte in \"{}\"", hex);
      logs::LogError(e);
      return http::WriteError(w, 500, e.Message());
    }
    if (i / 2 < req.Digest.size()) req.Digest[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  auto size = ParsePrefixedUnsigned(r.FormValue("size"), 64);
  if (!size.ok()) {
    logs::LogError(size.error());
    return http::WriteError(w, 500, size.error().Message());
  }
  if (*size > kMaxDownloadChunkSize)
    return http::WriteError(w, 400, fmt::format("chunk size {} above {}", *size, kMaxDownloadChunkSize));
  req.Size = static_cast<uint32_t>(*size);
  if (!fs().dedup.Downloads) return http::WriteError(w, 500, "chunk downloads not enabled");
  auto s = takeSession(fs(), r.ctx);
  if (!s->ok()) {
    logs::LogErrorWithMsg("error getting a session", {logs::Err(s->error())});
    return http::WriteError(w, 500, s->error().Message());
  }
  BorrowedSession held{*fs().SessPool, r.ctx, **s, {}};
  ::jorv::api::Bytes buffer;
  if (Error e = fs().dedup.Downloads->DownloadChunks(*held.s, 0, {req}, &buffer)) {
    held.last = e;
    logs::LogError(e);
    return http::WriteError(w, 500, e.Message());
  }
  std::string out;
  out.reserve(buffer.size() * 2);
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : buffer) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  w.Write(out);
  logs::LogDebug(TrApi, "finished chunk download", logs::Fields{});
}

void FilesystemApi::apiBlockNewHandle(http::Request&, http::Response& w) {
  fs().pages.NewWriteBlocked.exchange(1);
  logs::LogDebug(TrApi, "Block new handles", logs::Fields{});
  w.WriteHeader(200);
}

void FilesystemApi::apiUnBlockNewHandle(http::Request&, http::Response& w) {
  fs().pages.NewWriteBlocked.exchange(0);
  logs::LogDebug(TrApi, "Unblock new handles", logs::Fields{});
  w.WriteHeader(200);
}

}  // namespace jorv::mountagent::api
