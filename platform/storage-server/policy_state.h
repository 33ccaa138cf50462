// The policy the stand-in hands out in VB_PSQryResp, and the statistics of
// its storage pools. Both are set through the control interface
// ("/policy", "/stgpools/{id}"); the defaults give a domain of type 1 with
// a "STANDARD" class in container storage and a "COLD" class.
//
// Not thread-safe by itself: reached through StateStore's lock.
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

struct CopyGroupConfig {
  uint32_t id = 0;
  std::string name;
  std::string destination;  // empty: the reply names none
  bool containerStg = false;
};

struct MgmtClassConfig {
  std::string name;
  uint32_t id = 0;
  std::optional<CopyGroupConfig> copyGroup;
};

struct PoolStatsConfig {
  uint64_t numFiles = 0, capacity = 0, occupancy = 0, free = 0;
  uint8_t access = 0, compress = 0;
};

class PolicyState final : public StateComponent {
 public:
  PolicyState();
  std::string Name() const override { return "policy"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;

  // The item list of VB_PSQryResp: domain name, domain type, default class,
  // then one class entry per class with its copy group nested inside.
  std::string Items() const;
  // The class with that id, or none.
  const MgmtClassConfig* ClassByID(uint32_t id) const;
  const MgmtClassConfig* ClassByName(const std::string& name) const;

  // The control interface's JSON form: {"domain", "domainType",
  // "defaultClass", "classes": [{"name", "id", "copyGroup": {"id", "name",
  // "destination", "containerStg"}}]} and {"numFiles", ...} per pool.
  nlohmann::json PolicyJSON() const;
  Error SetPolicyJSON(const nlohmann::json& j);
  nlohmann::json PoolJSON(int32_t pool) const;
  Error SetPoolJSON(int32_t pool, const nlohmann::json& j);

  std::string domain;
  uint8_t domainType = 1;
  std::string defaultClass;
  std::vector<MgmtClassConfig> classes;
  std::map<int32_t, PoolStatsConfig> pools;
};

}  // namespace jorv::platform::storageserver
