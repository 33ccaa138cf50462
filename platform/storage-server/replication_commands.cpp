/*
 * Handles the commands that start and cancel replication runs. Starting resolves a rule name to a
 * run description through a replaceable source, under the store's read access, and then hands it
 * to the replication engine; cancelling needs only a process number. The source is shared by all
 * stores and guarded by its own mutex.
 */
#include "platform/storage-server/replication_commands.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

namespace {

// What the stand-in's storage-rule model (rule_model.h) names: TGTSRV,
// MAXSESSION and the member file spaces of every sub-rule.
class RuleModelSource final : public ReplicationRuleSource {
 public:
  std::optional<ReplicationRunSpec> Rule(const State& s, const std::string& name) const override {
    const StgRuleRow* rule = s.rules.FindRule(name);
    if (!rule) return std::nullopt;
    ReplicationRunSpec spec;
    spec.rule = name;
    spec.targetServer = rule->targetServer;
    // Clamping comes before the cast, so the value fits an int and at least one session remains: 0
    // becomes 1 and 70000 becomes 65536.
    spec.maxSessions = static_cast<int>(std::clamp<int64_t>(rule->maxSession, 1, 1 << 16));
    for (const RuleMember& m : s.rules.Members(name)) spec.filespaces.push_back({m.node, m.fsid});
    return spec;
  }
};

std::mutex ruleSourceMu;
std::shared_ptr<const ReplicationRuleSource>& RuleSource() {
  // The holder is allocated once and never freed, so it stays usable while other static objects
  // are destroyed at exit.
  static auto* s = new std::shared_ptr<const ReplicationRuleSource>(std::make_shared<RuleModelSource>());
  return *s;
}

AdminReply CmdStartRule(const AdminRequest& rq, StateStore& store) {
  if (rq.tokens.size() != 3) return AdminMessage(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E START STGRULE: Invalid syntax.");
  const std::string name = rq.tokens[2].upper();
  std::shared_ptr<const ReplicationRuleSource> source;
  {
    // Only the pointer is copied under the lock. The copy keeps the source alive if another thread
    // replaces it during the lookup.
    std::lock_guard l(ruleSourceMu);
    source = RuleSource();
  }
  ReplicationEngine* engine = ReplicationEngine::Of(store);
  if (!engine) return AdminMessage(api::ADMCMDRC_UNKNOWN_COMMAND, "KEZ2017E START STGRULE: Replication is not available.");
  // With a null source every name ends in the "not defined" answer below.
  auto spec = source ? store.Read([&](const State& s) { return source->Rule(s, name); }) : std::nullopt;
  if (!spec)
    return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ3401E START STGRULE: Storage rule {} is not defined.", name));
  // The engine gets the upper-cased name whatever the source filled in.
  spec->rule = name;
  auto a = engine->Start(*spec);
  return AdminMessage(a.resultCode, a.message);
}

AdminReply CmdCancelProcess(const AdminRequest& rq, StateStore& store) {
  int64_t n = 0;
  const std::string& t = rq.tokens.size() == 3 ? rq.tokens[2].text : std::string();
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole token must be a number: "12x" stops early and "+12" does not parse, so both are
  // syntax errors, as is a value too large for 64 bits.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size())
    return AdminMessage(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E CANCEL PROCESS: Invalid syntax.");
  ReplicationEngine* engine = ReplicationEngine::Of(store);
  if (!engine)
    return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND,
                  fmt::format("KEZ0941E CANCEL PROCESS: No active process found for process number {}.", n));
  auto a = engine->Cancel(n);
  return AdminMessage(a.resultCode, a.message);
}

}  // namespace

std::shared_ptr<const ReplicationRuleSource> SetReplicationRuleSource(
    std::shared_ptr<const ReplicationRuleSource> source) {
  // After the swap the parameter holds the old source, which is returned to the caller and so not
  // destroyed under the lock.
  std::lock_guard l(ruleSourceMu);
  std::swap(RuleSource(), source);
  return source;
}

void RegisterReplicationCommands(AdminEngine& e) {
  e.AddCommand("START STGRULE *", CmdStartRule);
  e.AddCommand("CANCEL PROCESS *", CmdCancelProcess);
}

}  // namespace jorv::platform::storageserver
