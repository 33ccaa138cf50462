// The stand-in's node, policy-domain and storage-pool model, as the
// administrator tables show it (admin_pools.h):
//
//   domains  policy domains: DOMAINS (DOMAIN_NAME, DOMAINTYPE); the active
//            STANDARD copy group of each is a BU_COPYGROUPS row
//            (copy_groups.h)
//   nodes    what NODES shows of a node account beyond accounts.h: CONTACT,
//            NODETYPE, REPLICATION_PRIMARY_SERVER
//   pools    storage pools: STGPOOLS (every column text, as the server
//            prints them), their directories STGPOOL_DIRS, and the id
//            "SHOW SSP" prints for each
//   sspLines when set, the lines "SHOW SSP" answers instead of the ones made
//            from the pools
//
// Kept in the state directory as "poolmodel.json". Not thread-safe by
// itself: reached through StateStore's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "platform/storage-server/state_component.h"

namespace jorv::platform::storageserver {

struct DomainRow {
  std::string type = "JORV";  // DOMAINTYPE
};

struct NodeExtra {
  std::string contact;                   // CONTACT
  std::string nodeType = "CLIENT";       // NODETYPE
  std::string replicationPrimaryServer;  // REPLICATION_PRIMARY_SERVER; empty shows null
};

struct PoolDirRow {
  std::string dirName, access = "READWRITE", freeSpaceMB = "0", totalSpaceMB = "0";
  std::string fileSystem, absPath;  // empty shows null
};

struct StgPoolRow {
  std::string name;  // STGPOOL_NAME
  int64_t id = 0;    // what "SHOW SSP" prints for it
  // The other STGPOOLS columns by name, text as printed.
  std::map<std::string, std::string> columns;
  std::vector<PoolDirRow> dirs;
};

// The STGPOOLS columns besides STGPOOL_NAME, with the value a new pool has.
const std::vector<std::pair<std::string, std::string>>& StgPoolColumnDefaults();
// A pool with the default columns, then `columns` over them (names unchecked).
StgPoolRow NewStgPoolRow(std::string name, int64_t id, const std::map<std::string, std::string>& columns = {});

class PoolModel final : public StateComponent {
 public:
  std::string Name() const override { return "poolmodel"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;

  nlohmann::json JSON() const;
  // One pool from the control interface's form: {"id", "columns": {COLUMN:
  // text}, "dirs": [{"dirName", "access", "freeSpaceMB", "totalSpaceMB",
  // "fileSystem", "absPath"}]}; unknown columns are refused.
  static Result<StgPoolRow> PoolFrom(const std::string& name, const nlohmann::json& j);
  static nlohmann::json PoolJSON(const StgPoolRow& p);

  StgPoolRow* FindPool(const std::string& name);
  // Adds or replaces the pool of that name (in place, keeping the order).
  void PutPool(StgPoolRow p);
  bool RemovePool(const std::string& name);

  // The lines of "SHOW SSP": sspLines when set, else one heading line
  // "Pool <name>" and one line " Pool <name> (<id>) ..." per pool.
  std::vector<std::string> ShowSSP() const;

  std::map<std::string, DomainRow> domains;
  std::map<std::string, NodeExtra> nodes;
  std::vector<StgPoolRow> pools;
  std::optional<std::vector<std::string>> sspLines;
  // What "synchronize volume" answers: one line with this return code, or
  // no line at all. Settings of a run, not kept in the state directory.
  int64_t syncVolumeRC = 0;
  bool syncVolumeNoLine = false;
};

}  // namespace jorv::platform::storageserver
