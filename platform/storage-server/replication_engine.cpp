/*
 * Runs replications in background threads that push file spaces to a target server over HTTP.
 * Start checks the target and the rule, writes the job rows and launches execute, whose workers
 * take file spaces from a shared counter and pass each to copyFilespace; once they are joined,
 * finish records the outcome. Workers of a run share its counters and chunk ledger, while each
 * file space has a connection of its own. The engine's mutex and condition variable carry hold,
 * release, cancel and stop. Failures travel as exceptions up to copyFilespace, which turns them
 * into row fields, so one failing file space does not stop the others.
 */
#include "platform/storage-server/replication_engine.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/admin_command.h"
#include "common/logs/logs.h"
#include "platform/storage-server/json_text.h"
#include "platform/storage-server/replication_target.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

namespace {

namespace http = boost::beast::http;
using json = nlohmann::json;
using tcp = boost::asio::ip::tcp;

std::mutex replRegistryMu;
// The map is never freed, so no destructor at exit takes it away from an engine that still has to
// unregister. Callers hold replRegistryMu while they use the reference.
std::map<const StateStore*, ReplicationEngine*>& ReplRegistry() {
  static auto* m = new std::map<const StateStore*, ReplicationEngine*>();
  return *m;
}

std::string ReplNow() { return RestartDateText(std::chrono::system_clock::now()); }

// A file space that cannot go on: its COMP_CODE and COMP_REASON.
struct FilespaceFailure {
  int64_t code = kCompCodeFailed;
  std::string reason;
};
// Thrown to leave copyFilespace when the run is to stop. It is a type apart from FilespaceFailure
// so that a cancelled file space does not count as a failed one.
struct RunCancelled {};

// One keep-alive HTTP connection to the target's control interface. A
// call that finds the connection closed dials once more.
class TargetClient {
 public:
  static std::optional<tcp::endpoint> EndpointOf(const std::string& url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = rest.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host, ec);
    unsigned port = 0;
    try {
      size_t used = 0;
      port = std::stoul(rest.substr(colon + 1), &used);
      // stoul ignores text after the digits, so the count of characters used must match the whole
      // port: "80a" uses 2 of 3 and is refused.
      if (used != rest.size() - colon - 1) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
    if (ec || port == 0 || port > 65535) return std::nullopt;
    return tcp::endpoint(addr, static_cast<uint16_t>(port));
  }

  explicit TargetClient(tcp::endpoint at) : at_(at), sock_(io_) {}

  struct Reply {
    unsigned status = 0;
    json body;
  };

  // Throws FilespaceFailure when the target cannot be reached.
  Reply Call(http::verb method, const std::string& target, const std::string& body,
             const char* type = "application/json") {
    // Tries twice at most. A connection that the target closed while idle shows only as an error
    // on the next write or read, so the first failure closes it, dials again and sends the whole
    // request anew. If only the reply was lost, the target sees the request twice.
    for (int attempt = 0;; ++attempt) {
      boost::system::error_code ec;
      if (!sock_.is_open()) connect(ec);
      Reply r;
      if (!ec) {
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, type);
        req.keep_alive(true);
        req.body() = body;
        req.prepare_payload();
        http::write(sock_, req, ec);
        http::response_parser<http::string_body> res;
        // 64 << 20 is 67108864 bytes (64 MiB). Beast's default for replies is 8 MiB, which the
        // object list of a large file space could exceed.
        res.body_limit(64 << 20);
        if (!ec) http::read(sock_, buf_, res, ec);
        if (!ec) {
          r.status = res.get().result_int();
          // With exceptions off, a body that is not JSON becomes a discarded value instead of
          // throwing, so ReplExpect can still judge the reply by its status.
          r.body = json::parse(res.get().body(), nullptr, false);
          // Closing now lets the next call dial at once instead of spending its first attempt on a
          // dead connection.
          if (!res.get().keep_alive()) close();
          return r;
        }
      }
      close();
      if (attempt > 0)
        throw FilespaceFailure{kCompCodeFailed, fmt::format("the target server cannot be reached: {}", ec.message())};
    }
  }
  Reply Call(http::verb method, const std::string& target, const json& body = json::object()) {
    return Call(method, target, body.dump());
  }

 private:
  void connect(boost::system::error_code& ec) {
    // Bytes left over from an earlier connection would be read as the start of the next reply.
    buf_.clear();
    sock_.connect(at_, ec);
    if (ec) {
      close();
      return;
    }
    // A target that stops answering fails the file space, not the run.
    timeval tv{60, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  void close() {
    boost::system::error_code ignored;
    sock_.close(ignored);
    buf_.clear();
  }

  tcp::endpoint at_;
  // Must stay declared before sock_, which is constructed from it.
  boost::asio::io_context io_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// A reply of the target that is not success fails the file space with the
// code the target named.
const json& ReplExpect(const TargetClient::Reply& r, const char* what) {
  // Integer division keeps the first digit: 204 gives 2 and passes, 404 gives 4 and fails. A body
  // without a usable compCode or error falls back to the general code and the status number.
  if (r.status / 100 != 2) {
    const int64_t code = r.body.is_object() && r.body.contains("compCode") && r.body["compCode"].is_number_integer()
                             ? r.body["compCode"].get<int64_t>()
                             : kCompCodeFailed;
    const std::string why = r.body.is_object() && r.body.contains("error") && r.body["error"].is_string()
                                ? r.body["error"].get<std::string>()
                                : fmt::format("status {}", r.status);
    throw FilespaceFailure{code, fmt::format("{}: {}", what, why)};
  }
  // The reference points into r. When r is a temporary it dies with the full expression, so
  // callers that need the body longer copy it into a json of their own.
  return r.body;
}

}  // namespace

// The chunks of one run: each that the target lacks goes once, whichever
// of the run's file spaces needs it first; the others wait for it.
class ReplicationChunkLedger {
 public:
  enum class Claim { Send, Sent };
  // No entry means nobody has the chunk, false that a worker is sending it, true that it has
  // arrived. Send makes the caller the sender, who must call Done whatever happens, or the others
  // wait forever. A worker finishes one claim before it takes the next, so two workers cannot wait
  // for each other.
  Claim Take(const std::string& sha1, uint32_t size) {
    std::unique_lock l(mu_);
    auto key = std::make_pair(sha1, size);
    for (;;) {
      // Looked up again after each wake-up, because a failed send erases the entry. The first
      // waiter to get the lock then becomes the sender and the rest wait on.
      auto it = state_.find(key);
      if (it == state_.end()) {
        state_[key] = false;
        return Claim::Send;
      }
      if (it->second) return Claim::Sent;
      cv_.wait(l);
    }
  }
  // ok false: the next one to need it sends it.
  void Done(const std::string& sha1, uint32_t size, bool ok) {
    {
      std::lock_guard l(mu_);
      auto key = std::make_pair(sha1, size);
      if (ok) state_[key] = true;
      else state_.erase(key);
    }
    // Waiters for different chunks share one condition variable, so waking a single one might wake
    // the wrong one.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, uint32_t>, bool> state_;  // true: sent
};

// The state of one run, which stays in runs_ after its end so that Runs can still list it. The
// spec, numbers, target and source name are set before the thread starts and only read afterwards,
// so the workers need no lock for them.
struct ReplicationEngine::Run {
  ReplicationRunSpec spec;
  int64_t jobId = 0, processNum = 0;
  std::optional<tcp::endpoint> target;
  std::string sourceServer;
  std::atomic<bool> cancel{false};
  std::atomic<uint64_t> objects{0}, deletedObjects{0}, chunks{0}, bytes{0};
  std::atomic<size_t> nextFilespace{0};
  std::atomic<bool> anyFailed{false};
  ReplicationChunkLedger ledger;
  std::thread thread;
  bool running = true;   // guarded by the engine's mu_
  std::string status = kJobRunning;  // guarded by the engine's mu_
};

ReplicationEngine::ReplicationEngine(StateStore& store) : store_(store) {
  std::lock_guard l(replRegistryMu);
  ReplRegistry()[&store_] = this;
}

ReplicationEngine::~ReplicationEngine() {
  // The run threads use the store and this object's members, so they must be joined before
  // anything is torn down.
  Stop();
  std::lock_guard l(replRegistryMu);
  ReplRegistry().erase(&store_);
}

ReplicationEngine* ReplicationEngine::Of(const StateStore& store) {
  // The lock covers the lookup only; the engine must outlive the caller's use of the pointer.
  std::lock_guard l(replRegistryMu);
  auto it = ReplRegistry().find(&store);
  return it == ReplRegistry().end() ? nullptr : it->second;
}

ReplicationOptions ReplicationEngine::options() const {
  std::lock_guard l(mu_);
  return options_;
}

void ReplicationEngine::SetOptions(const ReplicationOptions& o) {
  {
    std::lock_guard l(mu_);
    options_ = o;
  }
  // Held workers recheck the options only when woken; without this, releasing a hold would go
  // unnoticed.
  cv_.notify_all();
}

ReplicationAnswer ReplicationEngine::Start(const ReplicationRunSpec& spec) {
  auto run = std::make_unique<Run>();
  run->spec = spec;
  // With 0, execute would start no worker and the run would end COMPLETED with nothing copied. A
  // negative number would become a huge size_t there and lift the limit.
  run->spec.maxSessions = std::max(run->spec.maxSessions, 1);
  const auto known = store_.Read([&](const State& s) -> std::optional<std::string> {
    auto it = s.servers.rows.find(spec.targetServer);
    if (it == s.servers.rows.end()) return std::nullopt;
    return it->second.controlUrl;
  });
  if (!known) return {api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ1651E Server {} is not defined.", spec.targetServer)};
  // A target this stand-in cannot reach fails every file space of the run.
  run->target = TargetClient::EndpointOf(*known);
  Run* r = run.get();
  bool instant = false;
  {
    std::unique_lock l(mu_);
    if (stopping_) return {api::ADMCMDRC_UNKNOWN_COMMAND, "KEZ0000E The server is stopping."};
    for (const auto& other : runs_)
      if (other->running && other->spec.rule == spec.rule)
        return {api::ADMCMDRC_ITEM_ALREADY_EXISTS,
                fmt::format("KEZ3405E START STGRULE: Storage rule {} is already running.", spec.rule)};
    // The rows go in under the engine's lock, so two starts of one rule
    // cannot both pass the check above.
    const std::string now = ReplNow();
    // The store is entered here with mu_ held, so a store callback must not take mu_ itself.
    // finish keeps to this by reading the options before its own Write.
    store_.Write([&](State& s) {
      JobRow& job = s.jobs.Add(spec.rule, spec.targetServer, now);
      // Rows follow the order of the spec, because copyFilespace finds its row by the index of the
      // file space.
      for (const auto& f : spec.filespaces) {
        ReplicationViewRow v;
        v.node = f.node;
        v.fsid = f.fsid;
        v.startTime = now;
        job.filespaces.push_back(std::move(v));
      }
      r->jobId = job.jobId;
      r->processNum = job.processNum;
      r->sourceServer = s.server.serverName;
    });
    instant = options_.instant;
    runs_.push_back(std::move(run));
    // The unique_ptr has moved into runs_, but the Run itself has not, so r stays good. List entry
    // and thread are set under one lock, so Stop cannot find a run whose thread is not yet there
    // to join.
    r->thread = std::thread([this, r] { execute(*r); });
  }
  if (instant) {
    // With hold also set, this waits until the hold is released or the run is cancelled.
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !r->running; });
  }
  return {api::ADMCMDRC_OK, fmt::format("KEZ0984I Process {} for START STGRULE started in the background at {}.",
                                        r->processNum, ReplNow())};
}

ReplicationAnswer ReplicationEngine::Cancel(int64_t processNum) {
  std::unique_lock l(mu_);
  Run* r = nullptr;
  for (const auto& run : runs_)
    if (run->running && run->processNum == processNum) r = run.get();
  if (!r)
    return {api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ0941E CANCEL PROCESS: No active process found for process number {}.", processNum)};
  // Set under mu_ so that a worker cannot test the flag, miss this wake-up and then go to sleep.
  // The wait below gives mu_ up, which finish needs to mark the run as ended.
  r->cancel = true;
  cv_.notify_all();
  cv_.wait(l, [&] { return !r->running; });
  return {api::ADMCMDRC_OK, fmt::format("KEZ0940I Cancel request accepted for process {}.", processNum)};
}

json ReplicationEngine::Runs() const {
  // The lock covers the list, status and running. The counters are atomics that workers go on
  // raising, so those of a live run may stem from slightly different moments.
  std::lock_guard l(mu_);
  json list = json::array();
  for (const auto& r : runs_)
    list.push_back({{"jobId", r->jobId},
                    {"processNum", r->processNum},
                    {"rule", r->spec.rule},
                    {"targetServer", r->spec.targetServer},
                    {"status", r->status},
                    {"running", r->running},
                    {"objects", r->objects.load()},
                    {"deletedObjects", r->deletedObjects.load()},
                    {"chunks", r->chunks.load()},
                    {"bytes", r->bytes.load()}});
  return {{"runs", list}};
}

void ReplicationEngine::Stop() {
  std::vector<std::thread*> threads;
  {
    std::lock_guard l(mu_);
    // Set in the same locked section that collects the threads: a concurrent Start has either
    // added its run already, which is joined below, or is refused.
    stopping_ = true;
    for (auto& r : runs_) {
      r->cancel = true;
      threads.push_back(&r->thread);
    }
  }
  cv_.notify_all();
  // Joined without mu_, since finish takes it and would otherwise block for good. The joinable
  // test lets the destructor call Stop again after an explicit one.
  for (auto* t : threads)
    if (t->joinable()) t->join();
}

bool ReplicationEngine::waitWhileHeld(Run& run) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] {
    // A limit of 3 holds the run before its fourth object, and 0 before the first. The check and
    // the count are separate steps: at 2 copied objects two workers may both pass, and the run
    // then pauses at 4.
    const bool held = options_.hold || (options_.holdAfterObjects && run.objects >= *options_.holdAfterObjects);
    return !held || run.cancel || stopping_;
  });
  return !run.cancel && !stopping_;
}

void ReplicationEngine::execute(Run& run) {
  const size_t n = run.spec.filespaces.size();
  // Four sessions for two file spaces start two workers; more would find nothing to take.
  const size_t workers = std::min<size_t>(static_cast<size_t>(run.spec.maxSessions), n);
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      // The atomic increment hands out each index once. After a cancel the remaining indexes are
      // still taken, and copyFilespace closes each of those rows as cancelled at its first check.
      for (size_t i; (i = run.nextFilespace++) < n;) copyFilespace(run, i);
    });
  // finish closes rows that are not ENDED, so it must not run while a worker is still copying.
  for (auto& t : pool) t.join();
  finish(run);
}

void ReplicationEngine::finish(Run& run) {
  // Cancel outranks failure: a run with a failed file space that is then cancelled reads
  // CANCELLED.
  const std::string status = run.cancel ? "CANCELLED" : run.anyFailed ? "INCOMPLETE" : "COMPLETED";
  const bool summary = !options().noActivitySummary;
  const std::string now = ReplNow();
  store_.Write([&](State& s) {
    // A job deleted meanwhile gets no activity row either, but the return leaves only the
    // callback, so the run itself is still marked as ended below.
    JobRow* job = s.jobs.Find(run.jobId);
    if (!job) return;  // forgotten through the control interface
    job->status = status;
    job->endDate = now;
    job->processLive = false;
    for (auto& f : job->filespaces)
      if (f.state != "ENDED") {
        f.state = "ENDED";
        f.endTime = now;
        if (f.compReason.empty()) f.compReason = "Cancelled";
      }
    if (summary)
      s.jobs.activity.push_back({job->startDate, now, "REPLICATION STORAGE RULE", run.processNum, run.spec.rule,
                                 run.spec.targetServer, status == "COMPLETED" ? "YES" : "NO"});
  });
  logs::LogInfo("stand-in: replication run ended",
                {logs::String("rule", run.spec.rule), logs::Int("job", run.jobId), logs::String("status", status)});
  {
    // Comes after the rows are written, so that Cancel and an instant Start, which wait for
    // running to drop, return with the job row already final.
    std::lock_guard l(mu_);
    run.status = status;
    run.running = false;
  }
  cv_.notify_all();
}

// Copies one file space and closes its row whether it completes, fails or is cancelled. The order
// of calls matters: the node before its file space, chunks before the object that uses them, a
// snapshot's objects before its row, and deletions last.
void ReplicationEngine::copyFilespace(Run& run, size_t index) {
  const ReplicationFilespace fsRef = run.spec.filespaces[index];
  // Finds the row anew for each change, since the job can be deleted between two updates; a
  // pointer kept across Write calls could dangle.
  auto view = [&](auto&& change) {
    store_.Write([&](State& s) {
      if (JobRow* job = s.jobs.Find(run.jobId); job && index < job->filespaces.size()) change(job->filespaces[index]);
    });
  };
  try {
    if (!waitWhileHeld(run)) throw RunCancelled{};
    view([](ReplicationViewRow& v) { v.state = "RUNNING"; });
    // An unset failFsid compares unequal to any id, so nothing fails here by default.
    if (options().failFsid == fsRef.fsid)
      throw FilespaceFailure{kCompCodeFailed, "The replication of the file space failed."};
    if (!run.target) throw FilespaceFailure{kCompCodeFailed, "The target server has no control address."};

    // What is to go, as this server holds it now.
    struct Source {
      std::optional<StoredFilespace> fs;
      std::vector<std::pair<uint64_t, int64_t>> objects;  // id, snapshot
      std::vector<StoredSnapshot> snapshots;
    };
    // One Read gives objects and snapshots that belong together. They are copied out so that no
    // HTTP call is made inside the store's callback.
    const Source src = store_.Read([&](const State& s) {
      Source out;
      const StoredFilespace* fs = s.objects.FindFilespace(fsRef.fsid);
      // An id that now belongs to another node counts as absent, so that node's data is not sent
      // under the wrong name.
      if (!fs || fs->node != fsRef.node) return out;
      out.fs = *fs;
      for (uint64_t id : s.objects.ObjectIDsOf(fsRef.fsid)) out.objects.emplace_back(id, s.objects.FindObject(id)->snapId);
      if (auto it = s.snapshots.byFilespace.find(fsRef.fsid); it != s.snapshots.byFilespace.end())
        for (const auto& [id, snap] : it->second) out.snapshots.push_back(snap);
      return out;
    });
    if (!src.fs) throw FilespaceFailure{kCompCodeFailed, fmt::format("Node {} has no file space {}.", fsRef.node, fsRef.fsid)};

    TargetClient t(*run.target);
    const std::string fsPath = fmt::format("/replica/filespaces/{}", fsRef.fsid);
    ReplExpect(t.Call(http::verb::put, "/replica/nodes/" + fsRef.node, json{{"sourceServer", run.sourceServer}}), "node");
    ReplExpect(t.Call(http::verb::put, fsPath, FilespaceJSON(*src.fs)), "file space");
    const json there = ReplExpect(t.Call(http::verb::get, fsPath), "file space");
    std::map<int64_t, int64_t> snapIds;  // this server's SNAPID -> the target's
    // A snapshot there without a source id cannot be matched to one here and is passed over.
    for (const auto& x : there.at("snapshots"))
      if (!x.at("sourceSnapId").is_null()) snapIds[x.at("sourceSnapId").get<int64_t>()] = x.at("snapId").get<int64_t>();
    std::vector<StoredSnapshot> fresh;
    for (const auto& snap : src.snapshots)
      if (!snapIds.count(snap.snapId)) fresh.push_back(snap);
    std::stable_sort(fresh.begin(), fresh.end(),
                     [](const auto& a, const auto& b) { return a.crtDate < b.crtDate; });
    view([&](ReplicationViewRow& v) { v.snapshotsToRepl = static_cast<int64_t>(fresh.size()); });

    auto copyObject = [&](uint64_t id) {
      if (!waitWhileHeld(run)) throw RunCancelled{};
      // Reads the object again, because it may have changed or gone since the listing.
      auto o = store_.Read([&](const State& s) -> std::optional<StoredObject> {
        const StoredObject* x = s.objects.FindObject(id);
        return x ? std::optional<StoredObject>(*x) : std::nullopt;
      });
      if (!o) return;  // gone meanwhile: the next run deletes it there
      // If snapshot 7 here is 31 on the target, the object goes out with 31. An id without an
      // entry is sent unchanged.
      if (auto it = snapIds.find(o->snapId); it != snapIds.end()) o->snapId = it->second;
      std::vector<const StoredChunk*> asked;
      json query = json::array();
      std::set<std::pair<std::string, uint64_t>> seen;
      // asked and query grow together, because the target names missing chunks by their position
      // in the query. Chunks A, B, A are asked as A, B, and a reply of [1] means B. The pointers
      // lead into o->chunks, which must not change until the loop below is done.
      for (const auto& c : o->chunks)
        if (c.size <= UINT32_MAX && seen.emplace(c.sha1, c.size).second) {
          asked.push_back(&c);
          query.push_back({{"sha1", HexOf(c.sha1)}, {"size", c.size}});
        }
      if (!asked.empty()) {
        const json missing = ReplExpect(t.Call(http::verb::post, "/replica/chunks/query", json{{"chunks", query}}), "chunks");
        for (const auto& m : missing.at("missing")) {
          // at() turns a position outside the query into an exception that fails the file space,
          // instead of a read past the end.
          const StoredChunk& c = *asked.at(m.get<size_t>());
          const auto size = static_cast<uint32_t>(c.size);
          // Another worker may have sent the chunk after this query was answered; Take waits if it
          // is still on its way.
          if (run.ledger.Take(c.sha1, size) == ReplicationChunkLedger::Claim::Sent) continue;
          bool ok = false;
          try {
            std::string data;
            Error e = store_.Read([&](const State& s) -> Error {
              const StoredChunkData* d = s.chunks.Find(c.sha1, size);
              if (!d) return errors::New("the chunk is not held here");
              return s.chunks.ReadData(*d, 0, size, data);
            });
            if (e) throw FilespaceFailure{kCompCodeFailed, "A chunk cannot be read: " + e.Message()};
            ReplExpect(t.Call(http::verb::put, fmt::format("/replica/chunks/{}/{}", HexOf(c.sha1), size), data,
                          "application/octet-stream"),
                   "chunk");
            ok = true;
            run.chunks++;
            run.bytes += size;
          } catch (...) {
            // Gives the claim back before the error ends this file space, so a worker waiting for
            // the same chunk can send it.
            run.ledger.Done(c.sha1, size, false);
            throw;
          }
          run.ledger.Done(c.sha1, size, ok);
        }
      }
      ReplExpect(t.Call(http::verb::put, fmt::format("/replica/objects/{}", id), ObjectJSON(*o)), "object");
      run.objects++;
    };

    std::set<int64_t> freshIds;
    for (const auto& snap : fresh) freshIds.insert(snap.snapId);
    std::set<uint64_t> mine;
    for (const auto& [id, snap] : src.objects) {
      mine.insert(id);
      // Objects of a fresh snapshot wait for the loop below, as their snapshot has no id on the
      // target yet. mine lists them all the same, so the deletion pass spares them.
      if (!freshIds.count(snap)) copyObject(id);
    }
    for (const auto& snap : fresh) {
      const json got = ReplExpect(t.Call(http::verb::post, "/replica/snapshotids"), "snapshot id");
      const int64_t targetId = got.at("snapId").get<int64_t>();
      // Must come before the objects are copied, since copyObject translates their snapshot id
      // through this map.
      snapIds[snap.snapId] = targetId;
      for (const auto& [id, s] : src.objects)
        if (s == snap.snapId) copyObject(id);
      // Catches a cancel during the last object, and one for a snapshot without objects, which
      // never reaches the check in copyObject. As the row is put last, an interrupted snapshot has
      // none there and counts as fresh in the next run.
      if (run.cancel) throw RunCancelled{};
      ReplExpect(t.Call(http::verb::put, fmt::format("{}/snapshots/{}", fsPath, targetId),
                    json{{"sourceSnapId", snap.snapId},
                         {"desc", snap.desc ? json(*snap.desc) : json(nullptr)},
                         {"size", snap.size},
                         {"crtDate", snap.crtDate},
                         {"replDate", ReplNow()}}),
             "snapshot");
      view([](ReplicationViewRow& v) { v.snapshotsReplicated++; });
    }
    // Uses the list fetched before copying began: what the target held then and this server did
    // not list is deleted. This pass heeds a cancel but does not wait on a hold.
    for (const auto& x : there.at("objects")) {
      const uint64_t id = x.get<uint64_t>();
      if (mine.count(id)) continue;
      if (run.cancel) throw RunCancelled{};
      ReplExpect(t.Call(http::verb::delete_, fmt::format("/replica/objects/{}", id)), "object deletion");
      run.deletedObjects++;
    }
    const std::string now = ReplNow();
    view([&](ReplicationViewRow& v) {
      v.state = "ENDED";
      v.compState = "COMPLETE";
      v.endTime = now;
    });
  } catch (const RunCancelled&) {
    const std::string now = ReplNow();
    view([&](ReplicationViewRow& v) {
      v.state = "ENDED";
      v.endTime = now;
      v.compReason = "Cancelled";
    });
  } catch (const FilespaceFailure& f) {
    // Makes finish report INCOMPLETE, while the other file spaces of the run go on.
    run.anyFailed = true;
    const std::string now = ReplNow();
    view([&](ReplicationViewRow& v) {
      v.state = "ENDED";
      v.endTime = now;
      v.compCode = f.code;
      v.compReason = f.reason;
    });
  } catch (const std::exception& e) {
    // Mostly for replies of an unexpected shape, where the JSON accessors throw. An exception that
    // left the worker thread would end the whole process.
    run.anyFailed = true;
    const std::string now = ReplNow(), why = e.what();
    view([&](ReplicationViewRow& v) {
      v.state = "ENDED";
      v.endTime = now;
      v.compCode = kCompCodeFailed;
      v.compReason = "The replication of the file space failed: " + why;
    });
  }
}

}  // namespace jorv::platform::storageserver
