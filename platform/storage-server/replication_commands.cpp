#include "platform/storage-server/replication_commands.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

namespace {

std::mutex ruleSourceMu;
std::shared_ptr<const ReplicationRuleSource>& RuleSource() {
  static auto* s = new std::shared_ptr<const ReplicationRuleSource>();
  return *s;
}

AdminReply CommandAnswer(uint16_t rc, std::string text) {
  AdminReply r;
  r.resultCode = rc;
  r.texts.push_back(std::move(text));
  return r;
}

AdminReply CmdStartRule(const AdminRequest& rq, StateStore& store) {
  if (rq.tokens.size() != 3) return CommandAnswer(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E START STGRULE: Invalid syntax.");
  const std::string name = rq.tokens[2].upper();
  std::shared_ptr<const ReplicationRuleSource> source;
  {
    std::lock_guard l(ruleSourceMu);
    source = RuleSource();
  }
  ReplicationEngine* engine = ReplicationEngine::Of(store);
  if (!engine) return CommandAnswer(api::ADMCMDRC_UNKNOWN_COMMAND, "KEZ2017E START STGRULE: Replication is not available.");
  auto spec = source ? store.Read([&](const State& s) { return source->Rule(s, name); }) : std::nullopt;
  if (!spec)
    return CommandAnswer(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ3401E START STGRULE: Storage rule {} is not defined.", name));
  spec->rule = name;
  auto a = engine->Start(*spec);
  return CommandAnswer(a.resultCode, a.message);
}

AdminReply CmdCancelProcess(const AdminRequest& rq, StateStore& store) {
  int64_t n = 0;
  const std::string& t = rq.tokens.size() == 3 ? rq.tokens[2].text : std::string();
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size())
    return CommandAnswer(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E CANCEL PROCESS: Invalid syntax.");
  ReplicationEngine* engine = ReplicationEngine::Of(store);
  if (!engine)
    return CommandAnswer(api::ADMCMDRC_ITEM_NOT_FOUND,
                  fmt::format("KEZ0941E CANCEL PROCESS: No active process found for process number {}.", n));
  auto a = engine->Cancel(n);
  return CommandAnswer(a.resultCode, a.message);
}

}  // namespace

void SetReplicationRuleSource(std::shared_ptr<const ReplicationRuleSource> source) {
  std::lock_guard l(ruleSourceMu);
  RuleSource() = std::move(source);
}

void RegisterReplicationCommands(AdminEngine& e) {
  e.AddCommand("START STGRULE *", CmdStartRule);
  e.AddCommand("CANCEL PROCESS *", CmdCancelProcess);
}

}  // namespace jorv::platform::storageserver
