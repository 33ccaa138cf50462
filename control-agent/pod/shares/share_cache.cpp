/*
 * Feeds the pod's share cache from the shares table and fills it at start. NewShareCache wires in
 * three callbacks: ShareReadFromDB loads a single id on demand, ShareIterateFromDB streams the
 * table into a queue, and ShareExpireAction queues an expired entry for removal. BuildSharesFromDB
 * runs over the table once, links shares to volumes that are already cached and deletes the rows
 * whose volume is gone. The row readers share one column list and one decoder.
 */
#include "control-agent/pod/shares/share_cache.h"

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/volumes/volume.h"

namespace jorv::controlagent::pod {

namespace {

// ReadShareColumns reads these by position, so a change in the order here must be made there too.
constexpr const char* kShareColumns = "id, volid, type, path, options, ctime, utime";

jorv::util::Time TimeAt(const db::Cursor& c, size_t i) {
  return c.IsNull(i) ? jorv::util::Time() : FromDBTime(c.DateTime(i));
}

// The columns of kShareColumns into the record; the options as their text.
void ReadShareColumns(const db::Cursor& c, Share& s, std::string& options) {
  s.ID = c.Int(0);
  s.VolId = c.Int(1);
  s.Type = c.IsNull(2) ? "" : c.Text(2);
  s.path = c.IsNull(3) ? "" : c.Text(3);
  // A NULL column is passed on as the JSON text "null", which decodes to default options, so a
  // loaded share has a non-null Options pointer.
  options = c.IsNull(4) ? "null" : c.Text(4);
  s.TimeCreated = TimeAt(c, 5);
  s.TimeUpdated = TimeAt(c, 6);
}

Error DecodeInto(Share& s, const std::string& options) {
  auto o = DecodeSharedOptionsRaw(options);
  if (!o.ok()) return o.error();
  s.Options = std::make_shared<util::SharedOptions>(std::move(*o));
  return {};
}

// The volume's name and the proxy agent that serves it, from the tables.
Error Lookups(Pod& pod, db::Txn* txn, Share& s) {
  // Neither lookup insists on a row: without one the name stays empty, or PAId stays 0 for a share
  // whose volume no proxy serves. Other database errors are returned.
  const std::string& schema = pod.DbHandle->Schema;
  Error err = pod.DbHandle->QueryRow(txn, fmt::format("select volname from {}.volumes where id=?", schema), {s.VolId},
                                     [&](const db::Cursor& c) { s.Name = c.IsNull(0) ? "" : c.Text(0); });
  if (err && !db::IsNoRowErr(err)) return internal::DBErr(err);
  err = pod.DbHandle->QueryRow(txn, fmt::format("select proxyid from {}.proxyvolume where volid=?", schema), {s.VolId},
                               [&](const db::Cursor& c) { s.PAId = c.Int(0); });
  if (err && !db::IsNoRowErr(err)) return internal::DBErr(err);
  return {};
}

}  // namespace

// An empty optional means "no such share" and is kept apart from an error: id 0, a pod without a
// database and an id missing from the table give the former, a negative id or a failed query the
// latter.
Result<std::optional<ShareCache::Record>> ShareReadFromDB(Pod& pod, int64_t id) {
  using Out = std::optional<ShareCache::Record>;
  if (id < 0) return errors::WithCode(errors::New(pod.PodLog("parameter 1st is negative")), errors::GRC_INTERNAL_ERROR, true);
  if (id == 0 || !pod.DbHandle) return Out();
  auto begun = pod.DbHandle->GetTxn(nullptr);
  if (!begun.ok()) {
    logs::LogError(begun.error());
    return begun.error();
  }
  // Reads only: dropped, it rolls back.
  db::TxnPtr txn = begun->txn;
  auto s = std::make_shared<Share>();
  s->pod = &pod;
  std::string options;
  Error err = pod.DbHandle->QueryRow(txn.get(), fmt::format("select {} from {}.shares where id=?", kShareColumns, pod.DbHandle->Schema),
                                     {id}, [&](const db::Cursor& c) { ReadShareColumns(c, *s, options); });
  if (err && db::IsNoRowErr(err)) return Out();
  if (err) return internal::DBErr(err);
  if (Error e = DecodeInto(*s, options)) return e;
  if (Error e = Lookups(pod, txn.get(), *s)) return e;
  logs::LogDebug(logs::TrDetail1, pod.PodLog(fmt::format("Share {} was loaded into memory successfully", static_cast<const void*>(s.get()))),
                 {logs::Int("share id", id)});
  // The last member is null for a single read; ShareIterateFromDB puts its exit signal there so
  // that a consumer can stop the scan.
  return Out(ShareCache::Record{id, s, nullptr});
}

// Produces records for a consumer on the other end of ch and has no way to return an error, so
// failures are logged and the stream ends early.
void ShareIterateFromDB(Pod& pod, ShareCache::Queue& ch) {
  if (!pod.DbHandle) return;
  auto begun = pod.DbHandle->GetTxn(nullptr);
  if (!begun.ok()) {
    logs::LogErrorWithMsg(pod.PodLog("share iteration failed"), {logs::Err(begun.error())});
    return;
  }
  db::TxnPtr txn = begun->txn;
  // The limit applies to each push and not to the whole scan: with a value of 5, the consumer may
  // take up to five minutes for every record before the scan gives up.
  const auto idle = std::chrono::minutes(pod.IterationTimeoutHM2);
  auto exit = hashmap::NewIterExit();
  // The scan itself runs without txn; the lookups for each row use txn while the scan is still
  // open.
  Error err = pod.DbHandle->Query(
      nullptr, fmt::format("select {} from {}.shares", kShareColumns, pod.DbHandle->Schema), {}, [&](const db::Cursor& c) {
        auto s = std::make_shared<Share>();
        s->pod = &pod;
        std::string options;
        ReadShareColumns(c, *s, options);
        Error e = DecodeInto(*s, options);
        if (!e) e = Lookups(pod, txn.get(), *s);
        // A row that cannot be decoded or looked up ends the scan, so the rows after it are not
        // delivered.
        if (e) {
          logs::LogErrorWithMsg(pod.PodLog("share iteration failed"), {logs::Int("share id", s->ID), logs::Err(e)});
          return false;
        }
        const int64_t id = s->ID;
        // A push that finds room never looks at the signal: look first.
        if (exit->Closed()) {
          logs::LogDebug(logs::TrDetail1, pod.PodLog("iteration channel of hashmap2 for share is request to end"));
          return false;
        }
        switch (ch.Push(ShareCache::Record{id, std::move(s), exit}, &exit->context(), sync::Clock::now() + idle)) {
          case sync::QueueStatus::Ok:
            return true;
          case sync::QueueStatus::Timeout:
            logs::LogDebug(logs::TrDetail1,
                           pod.PodLog("iteration channel of hashmap2 for share is not consumed in given time, exit iteration"));
            return false;
          default:
            logs::LogDebug(logs::TrDetail1, pod.PodLog("iteration channel of hashmap2 for share is request to end"));
            return false;
        }
      });
  if (err && !db::IsNoRowErr(err)) logs::LogError(internal::DBErr(err));
}

// Nothing is removed here. True means a removal was queued for the pod's resource writer; false
// means the entry stays, either because the pod's HTTP server does not exist yet or because the id
// is not cached.
bool ShareExpireAction(ShareCache& hm, Pod& pod, int64_t id) {
  if (!pod.S.HttpSrv) {
    logs::LogDebug(logs::TrDetail1, pod.PodLog("initialization is not done yet, expiration is disabled"));
    return false;
  }
  auto s = hm.UnsafeCacheGet(id);
  if (!s) {
    logs::LogErrorWithMsg(pod.PodLog(fmt::format("share {} can not be found", id)));
    return false;
  }
  QueueResourceWrite(pod, NewResourceWrite(kRWKindHM2, kRWActionHM2Remove, hm2resource{HM2Of(hm), id}));
  logs::LogDebug(logs::TrDetail1, pod.PodLog(fmt::format("share {} is queued for removal from hashmpa2", static_cast<const void*>(s->get()))),
                 {logs::Int("share id", id)});
  return true;
}

// The callbacks capture a raw pointer to the pod, so the pod must outlive the cache.
std::shared_ptr<ShareCache> NewShareCache(Pod& pod, hashmap::HashMap2Options options) {
  const auto limits = internal::CacheLimitsOf(pod, pod.S.HM2CacheSize);
  Pod* p = &pod;
  return ShareCache::NewHashMap2(
      limits.bound, pod.Label() + "share", limits.timeout, [p](const int64_t& id) { return ShareReadFromDB(*p, id); },
      [p](ShareCache::Queue& ch) { ShareIterateFromDB(*p, ch); },
      [p](ShareCache& hm, const int64_t& id) { return ShareExpireAction(hm, *p, id); }, std::move(options));
}

// The list holds shared pointers to the records, so a share stays usable for the caller after the
// cache lets it go. Without a cache the list is empty.
std::vector<std::shared_ptr<Share>> ReturnShares(Pod& pod) {
  std::vector<std::shared_ptr<Share>> out;
  if (!pod.SharesHM2) return out;
  auto q = pod.SharesHM2->IterSlow();
  while (auto item = q->Pop()) out.push_back(item->Value);
  return out;
}

// Works as mark and sweep in one transaction: each row whose volume is found gets this start's
// time, and rows with an older time are deleted at the end. The volumes must be cached before this
// runs, or their shares are taken for orphans.
Error BuildSharesFromDB(Pod& pod) {
  logs::LogInfo(pod.PodLog("Reading shares from db into memory..."));
  internal::ScopeExit exitTrace{[&] { logs::LogDebug(logs::TrApi, pod.PodLog("Exit share rebuilding")); }};
  if (!pod.DbHandle || !pod.SharesHM2 || !pod.VolumesHM2)
    return errors::WithCode(errors::New(pod.PodLog("the pod has no database or caches")), errors::GRC_INTERNAL_ERROR, true);
  auto begun = pod.DbHandle->GetTxn(nullptr);
  if (!begun.ok()) return begun.error();
  db::TxnPtr txn = begun->txn;  // dropped without a commit, it rolls back
  const std::string& schema = pod.DbHandle->Schema;
  const std::string mark = fmt::format("update {}.shares set starttime=? where id=?", schema);
  // The row callback can only say go on or stop, so its error travels out through this variable.
  Error inner;
  Error err = pod.DbHandle->Query(nullptr, fmt::format("select {} from {}.shares", kShareColumns, schema), {}, [&](const db::Cursor& c) {
    auto s = std::make_shared<Share>();
    s->pod = &pod;
    std::string options;
    ReadShareColumns(c, *s, options);
    std::shared_ptr<Volume> vol;
    if (auto v = pod.VolumesHM2->TimeoutGet(s->VolId); v.ok() && v->has_value()) vol = **v;
    // The row is skipped without being marked, and the sweep at the end deletes it. Returning true
    // keeps the scan going.
    if (!vol) {
      logs::LogInfo(pod.PodLog("Volume cannot be found for share, deleting share"),
                    {logs::Int("volume id", s->VolId), logs::Int("share id", s->ID)});
      return true;
    }
    if ((inner = DecodeInto(*s, options))) return false;
    // The name comes from the cached volume, so no extra query is made for it. PAId stays 0 here;
    // Adopt fills it in for a volume that a proxy serves.
    s->Name = vol->Name;
    if (auto r = pod.DbHandle->Exec(txn.get(), mark, {ToDBTime(pod.StartTime), s->ID}); !r.ok()) {
      inner = internal::DBErr(r.error());
      return false;
    }
    // Published before its threads start: nothing reads the volume yet.
    vol->ShareId = s->ID;
    pod.SharesHM2->Insert(s->ID, s);
    return true;
  });
  // The callback's own error is checked first, as it is the reason the scan stopped.
  if (inner) return inner;
  if (err && !db::IsNoRowErr(err)) return internal::DBErr(err);
  // The bound lies one second before the mark, so a stored time cut to whole seconds cannot sweep
  // a row just marked. With a start at 1000 the bound is 999: rows marked 1000 stay and a row from
  // a start at 400 goes.
  auto r = pod.DbHandle->Exec(txn.get(), fmt::format("delete from {}.shares where starttime<?", schema),
                              {ToDBTime(jorv::util::Time::FromUnix(pod.StartTime.Unix() - 1))});
  if (!r.ok()) return internal::DBErr(r.error());
  // Marks and deletions take effect together here; on an earlier return the rows stay as they
  // were, though shares already inserted remain in the cache.
  if (Error e = txn->Commit()) return internal::DBErr(e);
  return {};
}

}  // namespace jorv::controlagent::pod
