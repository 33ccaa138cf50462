// Partner: an account pod's record of a partner primary at another site,
// toward which the account's volumes are replicated, and the pod's registry
// of them (Pod::PartnerHM, backed by the table partners).
//
// The source side alone holds the record; the partner keeps nothing but the
// source's certificate. A record is in the registry exactly while its row
// exists. Type, ID, RemoteAddr, RemotePort, HostName and SysPartner never
// change after registration and are read without the lock; APIKey and
// TimeUpdated change only under the exclusive lock.
//
// Thread safety: the registry is a concurrent map; each record has its own
// read-write lock (shared for copies and the first link of a volume group's
// chain, exclusive for update and deletion). DeepCopy results are detached
// and never locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "control-agent/pod/core/pool_lock.h"
#include "control-agent/pod/core/sys_info.h"

namespace jorv::controlagent::pod {

class Pod;

// The only partner kind the REST layer admits for creation.
inline constexpr const char* kPartnerTypeJorv = "jorv";
// The sysinfo column holds at most this many characters; a record whose
// stored form is longer is refused before anything is stored.
inline constexpr size_t kMaxSysInfoBytes = 1024;

struct Partner : std::enable_shared_from_this<Partner> {
  Partner() = default;
  Partner(const Partner&) = delete;
  Partner& operator=(const Partner&) = delete;

  std::string Type;              // "partner_type"
  int64_t ID = 0;                // "id": resource kind 10
  std::string RemoteAddr;        // "remote_addr": the partner's REST host
  int64_t RemotePort = 0;        // "remote_port"
  jorv::util::Time TimeCreated;  // "time_created"
  jorv::util::Time TimeUpdated;  // "time_updated": creation, then the last update
  std::string APIKey;            // "api_key": the key the partner issued for the account
  // "api_secret": only in a creation or update request and during it; empty
  // in every registered record, the table and every reply.
  std::string APISecret;
  // The host name under which the creation reached this primary; the
  // partner filed our certificate under it, so update and deletion send it
  // again. Not serialised.
  std::string HostName;

  Pod* pod = nullptr;                   // the owner; shared with copies
  std::shared_ptr<ChainRWMutex> rwMutex = std::make_shared<ChainRWMutex>();  // shared with copies
  std::shared_ptr<SysInfo> SysPartner;  // the partner's system record; not serialised

  // Chain locks; they block and give true. Debug records of class "lock".
  bool RChainLock();
  bool ChainLock();
  void RUnChainLock();
  void UnChainLock();
  // True when the pod's registry no longer holds this id ("Partner already
  // deleted" at info level).
  bool IsDeleted() const;
  // The lock, then IsDeleted; a deleted record is released again and the
  // answer is false.
  bool RChainLockAndVerify();
  bool ChainLockAndVerify();

  // A detached copy for replies, taken under the shared lock: fields by
  // value, SysPartner a record of its own; pod and lock are the source's.
  // When the copy fails ("Failed deep copy") the source itself is returned.
  std::shared_ptr<Partner> DeepCopy();
};

// The reply form: "partner_type", "id", "remote_addr", "remote_port",
// "time_created", "time_updated" (RFC 3339 with fraction), "api_key",
// "api_secret" (always "").
void to_json(nlohmann::ordered_json& j, const Partner& p);

// The partner's system record from its JSON form (keys of System, then
// the record's own); a missing key keeps the field, a wrong type is refused.
Error FromJSON(const nlohmann::ordered_json& j, SysInfo& s);
// A record of its own with the same content.
Result<std::shared_ptr<SysInfo>> CopySysInfo(const SysInfo& s);
// The stored form: compact JSON, keys in their order. Longer than
// kMaxSysInfoBytes: code 2, so that nothing the column cannot hold is
// stored (and the next start can decode what is).
Result<std::string> SysInfoRowText(const SysInfo& s);

// Copies of the registered partners: id not 0 gives the record of that id
// (or none); else every record, or those whose Type equals partnerType byte
// for byte. Order unspecified; never fails.
std::vector<std::shared_ptr<Partner>> GetPartners(Pod& pod, int64_t id, const std::string& partnerType);

// Whether one of the pod's partners has serverName as its "kuvo_servername"
// (the cross-replication test of the partnership check this pod answers).
// Takes no record lock: SysPartner never changes after registration, and a
// partner whose update holds its lock while it calls us must not wait on us.
bool PartneredWithServer(Pod& pod, const std::string& serverName);

// The account pod's start: every row of partners into the registry,
// re-stamped with the pod's start time, then the rows stamped more than 1 s
// before it deleted, in one transaction. Database failures give code 3; an
// undecodable sysinfo text ends the load with the decoding error (records
// already stored stay).
Error LoadPartners(Pod& pod);

}  // namespace jorv::controlagent::pod
