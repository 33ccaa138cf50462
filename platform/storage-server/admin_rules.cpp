/*
 * Answers the administrator commands that define, change and delete storage rules and sub-rules
 * and that switch node replication on or off, and builds the two rule tables. Handlers that take
 * options parse them first and answer bad syntax before they touch the state. Lookups and the
 * change then share one StateStore::Write callback, where a refusal returns before anything is
 * altered. Names are upper-cased before they serve as keys, so lookups ignore the case typed.
 * Tokens are read by fixed position, so the indexes must agree with the patterns registered at the
 * end, where "=" counts as a token of its own.
 */
#include "platform/storage-server/admin_rules.h"

#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {
namespace {

// The server's code for an object still in use (a rule with sub-rules).
constexpr uint16_t kRuleInUse = 13;

std::string RuleUpper(std::string s) {
  // The cast to unsigned char is needed: std::toupper is undefined for negative values, which a
  // byte above 127 would give where char is signed.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Parses the whole text as a decimal number of type T, or gives nullopt. The range is that of T:
// for uint32_t both "-1" and "4294967296" are refused rather than wrapped.
template <class T>
std::optional<T> RuleNumber(std::string_view s) {
  T n{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer is compared too: "60x" would otherwise pass as 60.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// The syntax refusal shared by the handlers; command is the verb shown in the message, not the
// text the administrator typed.
AdminReply Syntax(std::string_view command) {
  return AdminMessage(api::ADMCMDRC_SYNTAX_ERROR, fmt::format("KEZ2003E {}: Invalid syntax.", command));
}

AdminTable StgRulesTable(const State& s) {
  AdminTable t;
  t.columns = {"RULENAME", "TYPE", "TGTSRV", "MAXSESSION"};
  // TYPE shows the ACTION given at definition. The cells must stay in the order of the columns
  // above, as they are matched by position.
  for (const auto& [name, r] : s.rules.rules) t.rows.push_back({name, r.type, r.targetServer, std::to_string(r.maxSession)});
  return t;
}

// Joins each sub-rule with its node's account to fill in NODEID, and writes one row per member
// file space. A sub-rule with file spaces 5 and 9 gives two rows that differ in FSID alone.
AdminTable SubRulesTable(const State& s) {
  AdminTable t;
  t.columns = {"PARENTRULENAME", "SUBRULENAME", "SUBRULE_ID", "NODE_NAME", "NODEID", "FSID", "ACTION"};
  for (const auto& [key, r] : s.rules.subrules) {
    const Account* node = s.accounts.Find(AccountKind::Node, r.node);
    // The sub-rule stores the node's name, not its number, so the number is looked up now; a node
    // without an account shows as 0.
    const std::string nodeId = node ? std::to_string(node->nodeId) : "0";
    auto row = [&](api::CellValue fsid) {
      t.rows.push_back({key.first, key.second, std::to_string(r.id), r.node, nodeId, std::move(fsid), r.action});
    };
    // Without this row a sub-rule that lost its last file space would vanish from SUBRULES
    // although its name is still taken; a default CellValue is the null FSID.
    if (r.filespaces.empty()) row(api::CellValue{});
    for (uint32_t fsid : r.filespaces) row(std::to_string(fsid));
  }
  return t;
}

// File spaces are found by id alone, so the owner must be compared as well, or a sub-rule could
// take in another node's file space.
bool NodeHasFilespace(const State& s, const std::string& node, uint32_t fsid) {
  const StoredFilespace* fs = s.objects.FindFilespace(fsid);
  return fs && fs->node == node;
}

// filespace=<n> nametype=fsid from tokens[from] on, with the other options.
struct FilespaceOption {
  uint32_t fsid = 0;
  std::map<std::string, std::string> options;
};
// Reads the option named key as a file-space id and keeps the full option map, so that callers can
// check what else was given. Gives nullopt when the options don't parse, when key or NAMETYPE is
// absent, when NAMETYPE is anything but FSID, or when the id is no unsigned 32-bit number.
std::optional<FilespaceOption> FilespaceOf(const std::vector<AdminToken>& tk, size_t from, const std::string& key) {
  auto opts = KeywordOptions(tk, from);
  if (!opts || !opts->count(key) || !opts->count("NAMETYPE") || RuleUpper(opts->at("NAMETYPE")) != "FSID")
    return std::nullopt;
  auto fsid = RuleNumber<uint32_t>(opts->at(key));
  if (!fsid) return std::nullopt;
  // The id is copied out before the map is moved into the result.
  return FilespaceOption{*fsid, std::move(*opts)};
}

// A rule whose replication runs keeps itself and its sub-rules until the
// run has ended.
std::optional<AdminReply> RunningRefusal(const State& s, const std::string& rule, std::string_view command) {
  const JobRow* job = s.jobs.RunningFor(rule);
  if (!job) return std::nullopt;
  return AdminMessage(kRuleInUse, fmt::format("KEZ2115E {}: Storage rule {} is running in process {}.", command, rule,
                                              job->processNum));
}

// Checks in order: syntax, MAXSESSION, duplicate rule, unknown server. A rule that exists is
// therefore answered with 10 even if its server has since left SERVERS.
AdminReply DefineStgRule(const AdminRequest& rq, StateStore& store) {
  auto opts = KeywordOptions(rq.tokens, 4);
  if (!opts || !opts->count("ACTION") || !opts->count("MAXSESSION")) return Syntax("DEFINE STGRULE");
  // Parsed as a signed number, so "-3" is read as -3 and refused by the range check with the same
  // message as "0" or "abc".
  auto maxSession = RuleNumber<int64_t>(opts->at("MAXSESSION"));
  if (!maxSession || *maxSession < 1)
    return AdminMessage(api::ADMCMDRC_SYNTAX_ERROR,
                        fmt::format("KEZ2004E DEFINE STGRULE: Invalid value for MAXSESSION - {}.", opts->at("MAXSESSION")));
  const std::string rule = rq.tokens[2].upper(), server = RuleUpper(rq.tokens[3].text);
  return store.Write([&](State& s) {
    if (s.rules.rules.count(rule))
      return AdminMessage(api::ADMCMDRC_ITEM_ALREADY_EXISTS, fmt::format("KEZ2101E Storage rule {} is already defined.", rule));
    if (!s.servers.rows.count(server))
      return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ2102E Server {} is not defined.", server));
    s.rules.rules[rule] = {RuleUpper(opts->at("ACTION")), server, *maxSession};
    return AdminMessage(api::ADMCMDRC_OK, fmt::format("KEZ2103I Storage rule {} defined.", rule));
  });
}

AdminReply DeleteStgRule(const AdminRequest& rq, StateStore& store) {
  const std::string rule = rq.tokens[2].upper();
  return store.Write([&](State& s) {
    if (!s.rules.rules.count(rule))
      return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ2104E Storage rule {} is not defined.", rule));
    // This refusal and the next carry the same code 13; just the message tells a running rule from
    // one with sub-rules.
    if (auto refused = RunningRefusal(s, rule, "DELETE STGRULE")) return *refused;
    // Sub-rules are kept in a map of their own, keyed by parent name, so erasing the rule first
    // would leave them without a parent.
    if (s.rules.HasSubRules(rule))
      return AdminMessage(kRuleInUse, fmt::format("KEZ2105E Storage rule {} still has sub-rules.", rule));
    s.rules.rules.erase(rule);
    return AdminMessage(api::ADMCMDRC_OK, fmt::format("KEZ2106I Storage rule {} deleted.", rule));
  });
}

// A sub-rule starts with exactly one file space; more are added through UpdateSubRule. The
// duplicate check comes first, then the rule, the node and the node's file space, with a message
// for each.
AdminReply DefineSubRule(const AdminRequest& rq, StateStore& store) {
  auto fs = FilespaceOf(rq.tokens, 5, "FILESPACE");
  if (!fs || !fs->options.count("ACTION")) return Syntax("DEFINE SUBRULE");
  const std::string rule = rq.tokens[2].upper(), sub = rq.tokens[3].upper(), node = RuleUpper(rq.tokens[4].text);
  return store.Write([&](State& s) {
    if (s.rules.subrules.count({rule, sub}))
      return AdminMessage(api::ADMCMDRC_ITEM_ALREADY_EXISTS,
                          fmt::format("KEZ2107E Sub-rule {} of rule {} is already defined.", sub, rule));
    if (!s.rules.rules.count(rule))
      return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ2104E Storage rule {} is not defined.", rule));
    if (!s.accounts.Find(AccountKind::Node, node))
      return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ2061E Node {} is not registered.", node));
    if (!NodeHasFilespace(s, node, fs->fsid))
      return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND,
                          fmt::format("KEZ2108E Node {} has no file space with id {}.", node, fs->fsid));
    SubRuleRow row;
    // The id is drawn after the last check, so a refused command uses none up.
    row.id = s.rules.nextSubRuleId++;
    row.node = node;
    row.action = RuleUpper(fs->options.at("ACTION"));
    row.filespaces.insert(fs->fsid);
    s.rules.subrules[{rule, sub}] = std::move(row);
    return AdminMessage(api::ADMCMDRC_OK, fmt::format("KEZ2109I Sub-rule {} of rule {} defined.", sub, rule));
  });
}

AdminReply UpdateSubRule(const AdminRequest& rq, StateStore& store) {
  // The first word after the sub-rule's name chooses between adding and removing; the size test
  // guards the index when no option follows. Anything but ADDFILESPACE is treated as a removal,
  // and FilespaceOf then refuses it if REMFILESPACE is missing.
  const bool add = rq.tokens.size() > 4 && rq.tokens[4].upper() == "ADDFILESPACE";
  auto fs = FilespaceOf(rq.tokens, 4, add ? "ADDFILESPACE" : "REMFILESPACE");
  // Exactly two options are allowed, the file space and NAMETYPE, so ADDFILESPACE and REMFILESPACE
  // in one command are refused, as is a stray ACTION.
  if (!fs || fs->options.size() != 2) return Syntax("UPDATE SUBRULE");
  const std::string rule = rq.tokens[2].upper(), sub = rq.tokens[3].upper();
  return store.Write([&](State& s) {
    auto it = s.rules.subrules.find({rule, sub});
    if (it == s.rules.subrules.end())
      return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND,
                          fmt::format("KEZ2110E Sub-rule {} of rule {} is not defined.", sub, rule));
    SubRuleRow& row = it->second;
    if (add) {
      if (row.filespaces.count(fs->fsid))
        return AdminMessage(api::ADMCMDRC_ITEM_ALREADY_EXISTS,
                            fmt::format("KEZ2111E File space {} is already in sub-rule {}.", fs->fsid, sub));
      // Checked against the node stored in the sub-rule, since this command names none.
      if (!NodeHasFilespace(s, row.node, fs->fsid))
        return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND,
                            fmt::format("KEZ2108E Node {} has no file space with id {}.", row.node, fs->fsid));
      row.filespaces.insert(fs->fsid);
    } else if (!row.filespaces.erase(fs->fsid)) {
      // Removal doesn't ask whether the file space exists, so a non-member and an unknown id get
      // the same code 3.
      return AdminMessage(api::ADMCMDRC_SYNTAX_ERROR,
                          fmt::format("KEZ2112E File space {} is not in sub-rule {}.", fs->fsid, sub));
    }
    return AdminMessage(api::ADMCMDRC_OK, fmt::format("KEZ2113I Sub-rule {} of rule {} updated.", sub, rule));
  });
}

AdminReply DeleteSubRule(const AdminRequest& rq, StateStore& store) {
  const std::string rule = rq.tokens[2].upper(), sub = rq.tokens[3].upper();
  return store.Write([&](State& s) {
    // The run is considered just for a sub-rule that exists; an unknown one falls through to 11
    // even while its rule runs.
    if (s.rules.subrules.count({rule, sub}))
      if (auto refused = RunningRefusal(s, rule, "DELETE SUBRULE")) return *refused;
    if (!s.rules.subrules.erase({rule, sub}))
      return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND,
                          fmt::format("KEZ2110E Sub-rule {} of rule {} is not defined.", sub, rule));
    return AdminMessage(api::ADMCMDRC_OK, fmt::format("KEZ2114I Sub-rule {} of rule {} deleted.", sub, rule));
  });
}

AdminReply UpdateReplState(const AdminRequest& rq, StateStore& store) {
  if (rq.tokens[5].upper() != "ENABLED") return Syntax("UPDATE NODE");
  const std::string node = RuleUpper(rq.tokens[2].text);
  return store.Write([&](State& s) {
    Account* a = s.accounts.Find(AccountKind::Node, node);
    if (!a) return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ2061E UPDATE NODE: Node {} is not registered.", node));
    // The insert is both test and change: it fails when the node is already in the set, and the
    // mode is then left as it was.
    if (!s.rules.replEnabled.insert(node).second)
      return AdminMessage(api::ADMCMDRC_ITEM_ALREADY_EXISTS,
                          fmt::format("KEZ2115E Replication of node {} is already enabled.", node));
    a->replMode = "SEND";
    return AdminMessage(api::ADMCMDRC_OK, fmt::format("KEZ2063I Node {} updated.", node));
  });
}

// Works in two ways. An empty server clears the enabled mark, the primary server and the mode
// together. A named server must be the node's primary, which is then forgotten, or a defined
// server while the node is an enabled sender.
AdminReply RemoveReplNode(const AdminRequest& rq, StateStore& store) {
  const std::string node = RuleUpper(rq.tokens[2].text), server = RuleUpper(rq.tokens[5].text);
  return store.Write([&](State& s) {
    Account* a = s.accounts.Find(AccountKind::Node, node);
    if (!a) return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ2061E REMOVE REPLNODE: Node {} is not registered.", node));
    auto extra = s.pools.nodes.find(node);
    std::string none_;
    // Refers into the pool model, so clear() below changes the state itself. A node without an
    // entry there gets the empty local instead, which lets the branches below go without a null
    // check.
    std::string& primary = extra == s.pools.nodes.end() ? none_ : extra->second.replicationPrimaryServer;
    const bool enabled = s.rules.replEnabled.count(node) != 0;
    const auto none = [&] {
      return AdminMessage(api::ADMCMDRC_ITEM_NOT_FOUND,
                          fmt::format("KEZ2116E Node {} has no replication{}.", node, server.empty() ? "" : " with " + server));
    };
    if (server.empty()) {
      // Any one of the three is enough to reset: a replica whose primary was already cleared still
      // has mode RECEIVE, so the command succeeds and sets NONE.
      if (!enabled && primary.empty() && a->replMode == "NONE") return none();
      s.rules.replEnabled.erase(node);
      primary.clear();
      a->replMode = "NONE";
    } else if (primary == server) {
      primary.clear();
    } else if (!enabled || a->replMode != "SEND" || !s.servers.rows.count(server)) {
      // The accepted sender case changes nothing here: mark and mode stay until the form with an
      // empty server clears them.
      return none();
    }
    return AdminMessage(api::ADMCMDRC_OK, fmt::format("KEZ2117I Replication of node {} removed.", node));
  });
}

}  // namespace

// A "?" stands for one token and "*" for the options that follow; adding a word to a pattern
// shifts the indexes its handler uses.
void RegisterRuleCommands(AdminEngine& e) {
  e.AddCommand("DEFINE STGRULE ? ? *", DefineStgRule);
  e.AddCommand("DELETE STGRULE ?", DeleteStgRule);
  e.AddCommand("DEFINE SUBRULE ? ? ? *", DefineSubRule);
  e.AddCommand("UPDATE SUBRULE ? ? *", UpdateSubRule);
  e.AddCommand("DELETE SUBRULE ? ?", DeleteSubRule);
  e.AddCommand("UPDATE NODE ? REPLSTATE = ?", UpdateReplState);
  e.AddCommand("REMOVE REPLNODE ? SERVER = ?", RemoveReplNode);
}

void RegisterRuleTables(AdminEngine& e) {
  e.AddTable("STGRULES", StgRulesTable);
  e.AddTable("SUBRULES", SubRulesTable);
}

}  // namespace jorv::platform::storageserver
