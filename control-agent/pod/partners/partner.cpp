/*
 * Covers a partner record in memory: its reader-writer lock, the copies handed out for replies,
 * the JSON form of the partner's system record, and the loading of the partners table into
 * PartnerHM. That map decides whether a partner still exists, so the AndVerify methods take the
 * lock first and look the id up second. Copying, storing and loading a system record share one
 * JSON form, so a field survives only if both to_json and FromJSON carry it.
 */
#include "control-agent/pod/partners/partner.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/db/handle.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/util/json_in.h"

namespace jorv::controlagent::pod {

namespace {

using Json = nlohmann::ordered_json;

// A record may have no pod; its messages then get a fixed prefix.
std::string PartnerLabel(const Pod* pod, std::string_view msg) {
  return pod ? pod->PodLog(msg) : "(CommonPod) " + std::string(msg);
}

db::Time PartnerDBTime(jorv::util::Time t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t.ToSys()); }
jorv::util::Time PartnerTime(db::Time t) { return jorv::util::Time::FromSys(t); }

Error PartnerDBError(const Error& err) { return errors::WithCode(err, errors::GRC_DB_ERROR, true); }

}  // namespace

// ---- locks ----

bool Partner::RChainLock() {
  // Blocks until the shared side is held, so the result is true whenever the call returns.
  rwMutex->lock_shared();
  logs::LogDebug(logs::TrLock, PartnerLabel(pod, "Partner locked read mutex"), {logs::Int("id", ID)});
  return true;
}

bool Partner::ChainLock() {
  rwMutex->lock();
  logs::LogDebug(logs::TrLock, PartnerLabel(pod, "Partner locked write mutex"), {logs::Int("id", ID)});
  return true;
}

// Logged after the release, so another thread's "locked" line may appear before this one.
void Partner::RUnChainLock() {
  rwMutex->unlock_shared();
  logs::LogDebug(logs::TrLock, PartnerLabel(pod, "Partner unlocked read mutex"), {logs::Int("id", ID)});
}

void Partner::UnChainLock() {
  rwMutex->unlock();
  logs::LogDebug(logs::TrLock, PartnerLabel(pod, "Partner unlocked write mutex"), {logs::Int("id", ID)});
}

// Goes by the id in the map, not by a flag in the record. A record without a pod, or one not yet
// stored, therefore counts as deleted too.
bool Partner::IsDeleted() const {
  if (pod && pod->PartnerHM.Contains(ID)) return false;
  logs::LogInfo(PartnerLabel(pod, "Partner already deleted"), {logs::Int("partner id", ID)});
  return true;
}

// The order matters: DeletePartner takes the id out of the map under the exclusive lock, so a
// record found after locking stays registered until the lock is released. On false the lock has
// already been given back and the caller must not unlock.
bool Partner::RChainLockAndVerify() {
  RChainLock();
  if (!IsDeleted()) return true;
  RUnChainLock();
  return false;
}

// As for the shared form: false means that nothing is held.
bool Partner::ChainLockAndVerify() {
  ChainLock();
  if (!IsDeleted()) return true;
  UnChainLock();
  return false;
}

std::shared_ptr<Partner> Partner::DeepCopy() {
  RChainLock();
  auto out = std::make_shared<Partner>();
  out->Type = Type;
  out->ID = ID;
  out->RemoteAddr = RemoteAddr;
  out->RemotePort = RemotePort;
  out->TimeCreated = TimeCreated;
  out->TimeUpdated = TimeUpdated;
  out->APIKey = APIKey;
  out->APISecret = APISecret;
  out->HostName = HostName;
  out->pod = pod;
  // The copy shares the original's mutex, so locking one also locks the other.
  out->rwMutex = rwMutex;
  Error failed;
  // A failure is only noted here, so that the lock is released before the error is logged and the
  // fallback returned. A record without a system record gives a copy without one.
  if (SysPartner) {
    auto sys = CopySysInfo(*SysPartner);
    if (sys.ok())
      out->SysPartner = *sys;
    else
      failed = sys.error();
  }
  RUnChainLock();
  if (failed) {
    logs::LogErrorWithMsg(PartnerLabel(pod, "Failed deep copy"), {logs::Err(failed)});
    // The caller still gets a record to reply with: this one.
    return shared_from_this();
  }
  return out;
}

// The key api_secret stays in the reply, but the record's APISecret is not read for it.
void to_json(Json& j, const Partner& p) {
  j = Json{{"partner_type", p.Type},
           {"id", p.ID},
           {"remote_addr", p.RemoteAddr},
           {"remote_port", p.RemotePort},
           {"time_created", p.TimeCreated.FormatRFC3339Nano()},
           {"time_updated", p.TimeUpdated.FormatRFC3339Nano()},
           {"api_key", p.APIKey},
           {"api_secret", ""}};
}

// ---- the system record ----

Error FromJSON(const Json& j, SysInfo& s) {
  // System and the fields below are read from the same flat object. An error can leave s partly
  // filled, so both callers here discard it then.
  if (Error e = FromJSON(j, s.System)) return e;
  util::JsonIn in(j);
  in.integer("num_proxies", s.NumProxies);
  in.str("kuvo_host", s.Kuvo);
  in.integer("kuvo_port", s.KuvoPort);
  in.str("kuvo_servername", s.KuvoServerName);
  in.str("kuvo_guid", s.KuvoServerGUID);
  in.integer("kuvo_status", s.KuvoStatus);
  in.str("hux_identifier", s.HuxIdentifier);
  in.str("hux_api_key", s.HuxAPIkey);
  in.time("start_time", s.StartTime);
  return in.done();
}

// Copies by writing the record to JSON and reading it back, which gives the copy nothing in common
// with the original.
Result<std::shared_ptr<SysInfo>> CopySysInfo(const SysInfo& s) {
  Json j;
  to_json(j, s);
  auto out = std::make_shared<SysInfo>();
  if (Error e = FromJSON(j, *out)) return e;
  return out;
}

Result<std::string> SysInfoRowText(const SysInfo& s) {
  Json j;
  to_json(j, s);
  // Compact output. With the replace handler, invalid UTF-8 in the partner's texts becomes the
  // replacement character instead of making dump throw.
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Counts bytes of the finished text, replacements included; a text of exactly kMaxSysInfoBytes
  // still passes.
  if (text.size() > kMaxSysInfoBytes)
    return errors::WithCode(errors::Errorf("partner system record of {} bytes exceeds the {} bytes it may hold",
                                           text.size(), kMaxSysInfoBytes),
                            errors::GRC_SYSTEM_ERROR, true);
  return text;
}

// ---- the registry ----

std::vector<std::shared_ptr<Partner>> GetPartners(Pod& pod, int64_t id, const std::string& partnerType) {
  std::vector<std::shared_ptr<Partner>> out;
  // An id other than 0 selects that one partner and ignores partnerType; an unknown id gives an
  // empty list.
  if (id != 0) {
    if (auto p = pod.PartnerHM.Load(id)) out.push_back((*p)->DeepCopy());
    return out;
  }
  // The shared pointers keep each record alive even if it leaves the map before it is copied.
  std::vector<std::shared_ptr<Partner>> all;
  pod.PartnerHM.Range([&](const int64_t&, const std::shared_ptr<Partner>& p) {
    all.push_back(p);
    return true;
  });
  // Copies are taken outside the map's shards: a copy waits on the record's
  // lock, which an update may hold for a while.
  for (const auto& p : all)
    if (partnerType.empty() || p->Type == partnerType) out.push_back(p->DeepCopy());
  return out;
}

bool PartneredWithServer(Pod& pod, const std::string& serverName) {
  bool found = false;
  pod.PartnerHM.Range([&](const int64_t&, const std::shared_ptr<Partner>& p) {
    // Overwriting found is sound because the walk ends at the first match. A partner without a
    // system record does not count.
    found = p->SysPartner && p->SysPartner->KuvoServerName == serverName;
    return !found;
  });
  return found;
}

Error LoadPartners(Pod& pod) {
  logs::LogDebug(logs::TrApi, pod.PodLog("Loading partners"), {logs::String("pod", pod.Label())});
  if (!pod.DbHandle) return errors::WithCode(errors::New(pod.PodLog("no database handle")), errors::GRC_DB_ERROR, true);
  db::DBHandle& h = *pod.DbHandle;
  auto tx = h.GetTxn(nullptr);
  if (!tx.ok()) return PartnerDBError(tx.error());
  db::TxnPtr txn = tx->txn;
  // Rolls back on every way out with an error (a Txn dropped open does).

  struct Row {
    std::string type, addr, key, sysinfo, host;
    int64_t id = 0, port = 0;
    db::Time ctime{}, utime{};
    bool hostNull = true;
  };
  // All rows are read before the first update, so the table is not changed while the query is
  // still delivering.
  std::vector<Row> rows;
  Error err = h.Query(nullptr,
                      db::WithSchema("select type, id, remoteaddr, remoteport, ctime, utime, apikey, sysinfo, "
                                     "hostname from %s.partners",
                                     h.Schema),
                      {}, [&](const db::Cursor& c) {
                        Row r;
                        c.Get(0, r.type);
                        c.Get(1, r.id);
                        c.Get(2, r.addr);
                        c.Get(3, r.port);
                        // A NULL time stays at the epoch and a NULL host name stays empty; update
                        // and deletion then use the host of the request instead.
                        if (!c.IsNull(4)) c.Get(4, r.ctime);
                        if (!c.IsNull(5)) c.Get(5, r.utime);
                        c.Get(6, r.key);
                        c.Get(7, r.sysinfo);
                        if (!c.IsNull(8)) c.Get(8, r.host);
                        rows.push_back(std::move(r));
                        return true;
                      });
  if (err) return PartnerDBError(err);

  const db::Time start = PartnerDBTime(pod.StartTime);
  for (Row& r : rows) {
    auto p = std::make_shared<Partner>();
    p->pod = &pod;
    p->Type = std::move(r.type);
    p->ID = r.id;
    p->RemoteAddr = std::move(r.addr);
    p->RemotePort = r.port;
    p->TimeCreated = PartnerTime(r.ctime);
    p->TimeUpdated = PartnerTime(r.utime);
    p->APIKey = std::move(r.key);
    p->HostName = std::move(r.host);
    p->SysPartner = std::make_shared<SysInfo>();
    // Without exceptions, broken text gives a discarded value, which becomes an ordinary error on
    // the next line.
    Json j = Json::parse(r.sysinfo, nullptr, false);
    Error dec = j.is_discarded() ? errors::Errorf("sysinfo of partner {} is not JSON", r.id) : FromJSON(j, *p->SysPartner);
    if (dec) {
      logs::LogErrorWithMsg(pod.PodLog("Decoding partner system record failed"),
                            {logs::Int("id", r.id), logs::Err(dec)});
      // One unreadable row ends the load. The rollback takes back the start times set so far, and
      // the sweep below is not reached.
      return dec;
    }
    pod.PartnerHM.Store(p->ID, p);
    auto n = h.Exec(txn.get(), db::WithSchema("update %s.partners set starttime=? where id=?", h.Schema),
                    {start, p->ID});
    if (!n.ok()) return PartnerDBError(n.error());
    logs::LogDebug(logs::TrApi, pod.PodLog("loaded partner into memory"), {logs::Int("id", p->ID)});
  }
  // Each loaded row now carries this start time; older ones go. With a start at 12:00:10 the limit
  // is 12:00:09, so a row from 11:00:00 is deleted, while a marked row has a second to spare.
  auto swept = h.Exec(txn.get(), db::WithSchema("delete from %s.partners where starttime<?", h.Schema),
                      {start - std::chrono::seconds(1)});
  if (!swept.ok()) return PartnerDBError(swept.error());
  // The new start times and the sweep take effect together or not at all.
  if (Error e = txn->Commit()) return PartnerDBError(e);
  logs::LogDebug(logs::TrApi, pod.PodLog("Partners loaded"), {logs::String("pod", pod.Label())});
  return {};
}

}  // namespace jorv::controlagent::pod
