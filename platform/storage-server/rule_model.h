// The stand-in's storage rules, their sub-rules and the replication state of
// nodes, as the administrator tables show them (admin_rules.h):
//
//   rules     storage rules by name: the action (TYPE), the target server
//             (TGTSRV, one of SERVERS) and MAXSESSION
//   subrules  by (rule, sub-rule): the node whose file spaces they hold, the
//             member file-space ids, the action and the SUBRULE_ID given at
//             definition; a sub-rule may be left without file spaces
//   nodes     per node: whether replication is enabled (REPLSTATE)
//
// Names are upper-cased, as the server keeps them. Kept in the state
// directory as "stgrules.json". Not thread-safe by itself: reached through
// StateStore's lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "platform/storage-server/state_component.h"

namespace jorv::platform::storageserver {

struct StgRuleRow {
  std::string type;          // TYPE: the rule's ACTION
  std::string targetServer;  // TGTSRV
  int64_t maxSession = 0;    // MAXSESSION
};

struct SubRuleRow {
  uint64_t id = 0;                // SUBRULE_ID
  std::string node;               // NODE_NAME
  std::string action;             // ACTION
  std::set<uint32_t> filespaces;  // FSID of each row; none: one row without
};

// One file space replicated by a rule: what a replication run copies.
struct RuleMember {
  std::string subrule;
  std::string node;
  uint32_t fsid = 0;
  bool operator==(const RuleMember&) const = default;
};

class RuleModel final : public StateComponent {
 public:
  std::string Name() const override { return "stgrules"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;
  nlohmann::json JSON() const;

  const StgRuleRow* FindRule(const std::string& rule) const;
  // The file spaces of every sub-rule of the rule, by sub-rule and id.
  std::vector<RuleMember> Members(const std::string& rule) const;
  bool HasSubRules(const std::string& rule) const;
  // A file space deleted from the server leaves every sub-rule.
  void ForgetFilespace(uint32_t fsid);

  std::map<std::string, StgRuleRow> rules;
  std::map<std::pair<std::string, std::string>, SubRuleRow> subrules;
  std::set<std::string> replEnabled;  // nodes with REPLSTATE=ENABLED
  uint64_t nextSubRuleId = 1;
};

}  // namespace jorv::platform::storageserver
