// The administrator commands of replication runs (replication_engine.h):
//
//   START STGRULE <rule>     runs the rule: the file spaces of its sub-rules
//                            to its target server, MAXSESSION at once; 10
//                            while the rule runs, 11 when no rule has that name
//   CANCEL PROCESS <n>       11 when no run of that process is going; else
//                            answers once the run has stopped (CANCELLED)
//
// START STGRULE learns what a rule names through ReplicationRuleSource: by
// default from the stand-in's storage-rule model (rule_model.h), the rule's
// TGTSRV and MAXSESSION and the member file spaces of its sub-rules.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/storage-server/replication_engine.h"

namespace jorv::platform::storageserver {

class AdminEngine;
struct State;

// What the storage-rule model tells a run: the rule's target server and
// MAXSESSION, and the file spaces (node, fsid) of its sub-rules, in order.
class ReplicationRuleSource {
 public:
  virtual ~ReplicationRuleSource() = default;
  // The rule of that (upper-cased) name; none when there is no such rule.
  virtual std::optional<ReplicationRunSpec> Rule(const State& s, const std::string& name) const = 0;
};

// The source START STGRULE asks (null: none); gives the one it replaces.
std::shared_ptr<const ReplicationRuleSource> SetReplicationRuleSource(
    std::shared_ptr<const ReplicationRuleSource> source);

// Called by the engine's constructor.
void RegisterReplicationCommands(AdminEngine& e);

}  // namespace jorv::platform::storageserver
