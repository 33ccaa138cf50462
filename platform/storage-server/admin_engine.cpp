/*
 * Runs administrative command texts received in a verb and answers with texts, tables and a result
 * code. HandleAdmCmd passes the text to Run, which tokenizes it and then either lets Select
 * evaluate it over a registered table or calls the first command whose pattern matches. The
 * engine's constructor registers the built-in commands and tables. One mutex guards commands,
 * tables, payload limit and log, and it is released before a handler or table provider runs, as
 * those work on the state store instead.
 */
#include "platform/storage-server/admin_engine.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "platform/storage-server/admin_accounts.h"
#include "platform/storage-server/admin_filespaces.h"
#include "platform/storage-server/admin_snapshots.h"
#include "platform/storage-server/admin_sessions.h"
#include "platform/storage-server/admin_pools.h"
#include "platform/storage-server/admin_rules.h"
#include "platform/storage-server/servers.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/replication_commands.h"
#include "platform/storage-server/replication_jobs.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

namespace {

std::string Upper(std::string_view s) {
  std::string u(s);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

// These characters end a word and form tokens of their own, so "a=b" gives three tokens without
// any blanks.
bool IsOpChar(char ch) { return ch == '=' || ch == '<' || ch == '>' || ch == '!' || ch == ',' || ch == '*' || ch == '(' || ch == ')'; }

AdminReply Fail(uint16_t rc, std::string message) {
  AdminReply r;
  r.resultCode = rc;
  r.texts.push_back(std::move(message));
  return r;
}

// The whole text must be one int64: "-5" passes, while "", "12a", "+5" and values out of range
// give none.
std::optional<int64_t> AsNumber(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

std::optional<int64_t> CellNumber(const api::CellValue& v) {
  if (auto* p = std::get_if<uint32_t>(&v)) return *p;
  if (auto* p = std::get_if<int32_t>(&v)) return *p;
  if (auto* p = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*p);
  if (auto* p = std::get_if<int64_t>(&v)) return *p;
  return std::nullopt;
}

// -1, 0, 1: the cell against the value of a WHERE condition.
std::optional<int> Compare(const api::CellValue& cell, const AdminToken& value) {
  // A null cell has no order against any value, so Select drops its row whatever the operator,
  // "<>" included.
  if (std::holds_alternative<std::monostate>(cell)) return std::nullopt;
  auto cn = CellNumber(cell);
  // Quoting decides the kind of comparison: an integer cell 10 against 9 compares as numbers and
  // gives 1, but against '9' it compares as text and gives -1.
  auto vn = value.literal ? std::nullopt : AsNumber(value.text);
  if (cn && vn) return *cn < *vn ? -1 : (*cn > *vn ? 1 : 0);
  const std::string text = api::CellText(cell);
  const int c = text.compare(value.text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// -1, 0, 1: two cells in ORDER BY's sense. Numbers (and texts that are
// whole numbers, as the tables give them) compare as numbers, everything
// else as text (the date texts, "YYYY-MM-DD hh:mm:ss", in time
// order); null sorts after every value, as on the server.
int CompareCells(const api::CellValue& a, const api::CellValue& b) {
  const bool na = std::holds_alternative<std::monostate>(a), nb = std::holds_alternative<std::monostate>(b);
  // Two nulls tie and leave the decision to the next sort column. Select reverses the sign for
  // DESC, which puts nulls first there.
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  const std::string ta = api::CellText(a), tb = api::CellText(b);
  auto x = CellNumber(a), y = CellNumber(b);
  // Text cells are parsed too, so "9" sorts before "10", where plain text order would reverse
  // them.
  if (!x) x = AsNumber(ta);
  if (!y) y = AsNumber(tb);
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  const int c = ta.compare(tb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Expects an operator that IsOp has accepted; any other text would be treated as ">=".
bool Holds(int cmp, std::string_view op) {
  if (op == "=") return cmp == 0;
  if (op == "<>" || op == "!=") return cmp != 0;
  if (op == "<") return cmp < 0;
  if (op == ">") return cmp > 0;
  if (op == "<=") return cmp <= 0;
  return cmp >= 0;  // ">="
}

bool IsOp(const AdminToken& t) {
  return !t.literal && (t.text == "=" || t.text == "<>" || t.text == "!=" || t.text == "<" || t.text == ">" ||
                        t.text == "<=" || t.text == ">=");
}

// Pattern words are keywords; "?" takes any one token, "*" the rest.
bool Matches(const std::vector<std::string>& pattern, const std::vector<AdminToken>& tokens) {
  for (size_t k = 0; k < pattern.size(); ++k) {
    // "*" returns before the lengths are compared, so it also stands for no tokens at all: "A ? *"
    // matches "a x" as well as "a x y z". Without it both sides must have the same length. "?"
    // takes quoted values too, whereas a keyword must be unquoted.
    if (pattern[k] == "*") return true;
    if (k >= tokens.size()) return false;
    if (pattern[k] != "?" && (tokens[k].literal || tokens[k].upper() != pattern[k])) return false;
  }
  return tokens.size() == pattern.size();
}

// Values come as text, as the server's SELECT output gives them.
AdminTable StatusTable(const State& s) {
  AdminTable t;
  t.columns = {"SERVER_NAME", "PLATFORM", "VERSION", "RELEASE", "LEVEL", "SUBLEVEL", "MACHINE_GUID", "RESTART_DATE"};
  const auto& v = s.server;
  // An absent sublevel becomes a null cell, so no WHERE condition on SUBLEVEL can hold for it.
  t.rows.push_back({v.serverName, v.serverType, std::to_string(v.version), std::to_string(v.release),
                    std::to_string(v.level), v.hasSubLevel ? api::CellValue{std::to_string(v.subLevel)} : api::CellValue{},
                    v.machineGuid, v.restartDate});
  return t;
}

// Where the password of REGISTER NODE|ADMIN and UPDATE NODE|ADMIN stands:
// the fourth blank-delimited word, taken whole whatever punctuation it
// holds. "UPDATE NODE <n> contact=..." and "... REPLSTATE=..." carry no password. npos when none.
std::pair<size_t, size_t> PasswordWord(std::string_view text) {
  constexpr auto none = std::make_pair(std::string_view::npos, std::string_view::npos);
  std::vector<std::pair<size_t, size_t>> words;
  // Collects offsets of at most four words. For "register node n1 a=b,c" the fourth is (17, 22),
  // which Tokenize then takes as one token instead of splitting it at "=" and ",".
  for (size_t i = 0; i < text.size() && words.size() < 4;) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    words.emplace_back(i, j);
    i = j;
  }
  if (words.size() < 4) return none;
  auto word = [&](int k) { return Upper(text.substr(words[k].first, words[k].second - words[k].first)); };
  const std::string verb = word(0), object = word(1);
  if ((verb != "REGISTER" && verb != "UPDATE") || (object != "NODE" && object != "ADMIN")) return none;
  // Here the fourth word is an option, which must go through the normal split into name, "=" and
  // value for KeywordOptions to read it.
  if (verb == "UPDATE" && (word(3).starts_with("CONTACT=") || word(3).starts_with("REPLSTATE="))) return none;
  return words[3];
}

}  // namespace

AdminReply AdminMessage(uint16_t rc, std::string text) { return Fail(rc, std::move(text)); }

// Reads name, "=", value triples up to the end: "a=1 b=2" is six tokens and gives A:1 and B:2. No
// tokens after from is a valid empty map, while an incomplete triple or a quoted name gives
// nullopt. A repeated name keeps its last value.
std::optional<std::map<std::string, std::string>> KeywordOptions(const std::vector<AdminToken>& tk, size_t from) {
  std::map<std::string, std::string> out;
  for (size_t i = from; i < tk.size(); i += 3) {
    if (i + 2 >= tk.size() || tk[i].literal || tk[i + 1].literal || tk[i + 1].text != "=") return std::nullopt;
    out[tk[i].upper()] = tk[i + 2].text;
  }
  return out;
}

// Quoted text keeps its case; unquoted words are folded, so keywords match however they were
// typed.
std::string AdminToken::upper() const { return literal ? text : Upper(text); }

// Registration order matters for commands: Run takes the first match, so a broad pattern added
// early hides a narrower one added later.
AdminEngine::AdminEngine() : maxPayload_(api::MaxOneByteVerbLength - api::verbHeaderSize) {
  AddTable("STATUS", StatusTable);
  RegisterPoolCommands(*this);
  RegisterRuleCommands(*this);
  RegisterFilespaceCommands(*this);
  RegisterSnapshotCommands(*this);
  RegisterAccountCommands(*this);
  RegisterPoolTables(*this);
  RegisterServerTables(*this);
  RegisterFilespaceTables(*this);
  RegisterRuleTables(*this);
  RegisterReplicationTables(*this);
  RegisterReplicationCommands(*this);
  RegisterSessionTables(*this);
}

void AdminEngine::AddCommand(std::string pattern, AdminCommandHandler handler) {
  Command c;
  // Patterns pass through the same tokenizer as commands, so both split alike. They are stored in
  // upper case because Matches folds only the command's side.
  auto toks = Tokenize(pattern);
  if (toks)
    for (auto& t : *toks) c.pattern.push_back(t.upper());
  c.handler = std::move(handler);
  std::lock_guard l(mu_);
  commands_.push_back(std::move(c));
}

void AdminEngine::AddTable(std::string name, AdminTableProvider provider) {
  // Wraps a provider that ignores the keys; the result is the same, since Select checks every
  // condition itself.
  AddTable(std::move(name), [p = std::move(provider)](const State& s, const AdminTableKeys&) { return p(s); });
}

void AdminEngine::AddTable(std::string name, AdminTableLookup lookup) {
  std::lock_guard l(mu_);
  // Select looks tables up by their upper-case name.
  tables_.emplace_back(Upper(name), std::move(lookup));
}

size_t AdminEngine::maxPayload() const {
  std::lock_guard l(mu_);
  return maxPayload_;
}
void AdminEngine::setMaxPayload(size_t n) {
  std::lock_guard l(mu_);
  maxPayload_ = std::max<size_t>(n, 1);
}

std::vector<AdminLogEntry> AdminEngine::CommandLog() const {
  std::lock_guard l(mu_);
  // Returns a copy, so the caller can walk it while other sessions append.
  return log_;
}

Result<std::vector<AdminToken>> AdminEngine::Tokenize(std::string_view text) {
  std::vector<AdminToken> out;
  const auto [pwStart, pwEnd] = PasswordWord(text);
  size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    // Tested before quotes and operators, so a password that starts with a quote or holds "="
    // stays whole, its quotes included. Without a password pwStart is npos, which i never reaches.
    if (i == pwStart) {
      out.push_back({std::string(text.substr(pwStart, pwEnd - pwStart)), false});
      i = pwEnd;
    } else if (std::isspace(static_cast<unsigned char>(ch))) {
      ++i;
    } else if (ch == '"') {
      // A double-quoted value (contact="..."): everything up to the next
      // double quote, blanks included.
      const size_t end = text.find('"', i + 1);
      if (end == std::string_view::npos) return errors::New("unterminated quoted value");
      out.push_back({std::string(text.substr(i + 1, end - i - 1)), true});
      i = end + 1;
    } else if (ch == '\'') {
      AdminToken t{"", true};
      ++i;
      for (;;) {
        if (i >= text.size()) return errors::New("unterminated quoted literal");
        if (text[i] == '\'') {
          // A doubled quote stands for one quote: 'it''s' gives it's. A single one ends the
          // literal.
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            t.text += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t.text += text[i++];
      }
      out.push_back(std::move(t));
    } else if (IsOpChar(ch)) {
      size_t n = 1;
      // Two-character operators are tried first, so "a<=5" gives "a", "<=", "5" and not "<"
      // followed by "=".
      if (i + 1 < text.size()) {
        const std::string_view two = text.substr(i, 2);
        if (two == "<>" || two == "<=" || two == ">=" || two == "!=") n = 2;
      }
      out.push_back({std::string(text.substr(i, n)), false});
      i += n;
    } else {
      size_t j = i;
      // A quote inside a word is part of it (a password may hold one); only
      // at the start of a token does it open a literal.
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && !IsOpChar(text[j])) ++j;
      out.push_back({std::string(text.substr(i, j - i)), false});
      i = j;
    }
  }
  return out;
}

AdminReply AdminEngine::Run(std::string_view text, const std::string& account, StateStore& store,
                            std::optional<uint16_t> refusedWith) {
  AdminRequest rq;
  rq.account = account;
  bool noLog = false;
  std::string t(text);
  // The marker is cut out before tokenizing, as it would otherwise count as part of the command
  // and spoil the pattern match. The log then gets the redacted form of the text.
  if (auto at = t.find(kNoLogMarker); at != std::string::npos) {
    noLog = true;
    t.erase(at, kNoLogMarker.size());
  }
  rq.text = t;
  AdminReply reply;
  auto toks = Tokenize(t);
  if (!toks) {
    reply = Fail(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E " + toks.error().Message() + ".");
  } else if (toks->empty()) {
    reply = Fail(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E Empty command.");
  } else {
    rq.tokens = std::move(*toks);
    // SELECT never reaches the command list and is evaluated even when refusedWith is set, since
    // it only reads.
    if (rq.tokens[0].upper() == "SELECT") {
      reply = Select(rq.tokens, store);
    } else {
      // The handler is copied under the lock and called after its release, so a slow command does
      // not block other users of the engine.
      AdminCommandHandler handler;
      {
        std::lock_guard l(mu_);
        for (const auto& c : commands_)
          if (Matches(c.pattern, rq.tokens)) {
            handler = c.handler;
            break;
          }
      }
      // Comes before the check for a handler, so an unknown command gets the refusal code too. The
      // reply then carries no texts.
      if (refusedWith) {
        // A server that refuses a change makes none.
        reply.resultCode = *refusedWith;
      } else if (handler) {
        reply = handler(rq, store);
      } else {
        reply = Fail(api::ADMCMDRC_UNKNOWN_COMMAND,
                     fmt::format("KEZ2017E Command: {} not recognized.", rq.tokens[0].text));
      }
    }
  }
  std::lock_guard l(mu_);
  // Syntax errors, refusals and unknown commands are logged as well, with the engine's own result
  // code, before HandleAdmCmd applies a fault's code.
  log_.push_back({account, noLog ? api::RedactedCommand(t) : t, noLog, reply.resultCode});
  return reply;
}

// Parses left to right with i at the next unread token and runs subqueries as it meets them. The
// table is looked up only after the whole statement has parsed, so a syntax error is reported
// ahead of an unknown table or column. Conditions can be joined by AND alone.
AdminReply AdminEngine::Select(const std::vector<AdminToken>& tk, StateStore& store) {
  auto syntax = [] { return Fail(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E SELECT: Invalid syntax."); };
  size_t i = 1;
  std::vector<std::string> cols;
  while (i < tk.size() && tk[i].upper() != "FROM") {
    if (tk[i].text != ",") cols.push_back(tk[i].upper());
    ++i;
  }
  if (cols.empty() || i + 1 >= tk.size()) return syntax();
  const std::string table = tk[i + 1].upper();
  i += 2;
  struct Cond {
    std::string col, op;
    std::optional<AdminToken> value;  // none: a subquery that found no row
  };
  std::vector<Cond> conds;
  size_t limit = SIZE_MAX;
  if (i < tk.size() && tk[i].upper() == "WHERE") {
    ++i;
    for (;;) {
      if (i + 2 >= tk.size() || !IsOp(tk[i + 1])) return syntax();
      Cond c{tk[i].upper(), tk[i + 1].text, tk[i + 2]};
      i += 2;
      if (!tk[i].literal && tk[i].text == "(") {
        // A scalar subquery: its one value, or no row at all.
        size_t end = i + 1;
        // Finds the matching parenthesis, passing over quoted ones. With "(" at 5 in "(SELECT a
        // FROM b)", end stops at 10, tokens 6 to 9 form the inner statement, and parsing resumes
        // at 11.
        for (int depth = 1; end < tk.size(); ++end) {
          if (tk[end].literal) continue;
          if (tk[end].text == "(") ++depth;
          if (tk[end].text == ")" && --depth == 0) break;
        }
        if (end >= tk.size() || end == i + 1 || tk[i + 1].upper() != "SELECT") return syntax();
        AdminReply sub = Select({tk.begin() + static_cast<std::ptrdiff_t>(i + 1), tk.begin() + static_cast<std::ptrdiff_t>(end)}, store);
        // No inner row is not an error: the condition stays without a value and then fails for
        // every outer row.
        if (sub.resultCode == api::ADMCMDRC_ITEM_NOT_FOUND) {
          c.value.reset();
        } else if (sub.resultCode != api::ADMCMDRC_OK) {
          return sub;
        } else {
          const AdminTable& t = sub.tables.at(0);
          if (t.rows.size() != 1 || t.columns.size() != 1)
            return Fail(api::ADMCMDRC_SYNTAX_ERROR, "KEZ2003E SELECT: A subquery gives more than one value.");
          c.value = AdminToken{api::CellText(t.rows[0][0]), true};
        }
        i = end + 1;
      } else {
        ++i;
      }
      conds.push_back(std::move(c));
      if (i < tk.size() && tk[i].upper() == "AND") {
        ++i;
        continue;
      }
      break;
    }
  }
  struct Order {
    std::string col;
    bool desc = false;
  };
  std::vector<Order> order;
  if (i + 1 < tk.size() && tk[i].upper() == "ORDER" && tk[i + 1].upper() == "BY") {
    i += 2;
    for (;;) {
      if (i >= tk.size() || tk[i].literal) return syntax();
      Order o{tk[i++].upper()};
      if (i < tk.size() && (tk[i].upper() == "ASC" || tk[i].upper() == "DESC")) o.desc = tk[i++].upper() == "DESC";
      order.push_back(std::move(o));
      if (i < tk.size() && tk[i].text == ",") {
        ++i;
        continue;
      }
      break;
    }
  }
  if (i < tk.size()) {
    if (tk[i].upper() != "FETCH" || i + 1 >= tk.size() || tk[i + 1].upper() != "FIRST") return syntax();
    i += 2;
    limit = 1;
    if (i < tk.size() && !tk[i].literal && AsNumber(tk[i].text)) {
      // The count is optional and defaults to one. A negative count becomes 0, which ends in the
      // "no match" reply.
      limit = static_cast<size_t>(std::max<int64_t>(*AsNumber(tk[i].text), 0));
      ++i;
    }
    if (i + 1 >= tk.size() || (tk[i].upper() != "ROW" && tk[i].upper() != "ROWS") || tk[i + 1].upper() != "ONLY" ||
        i + 2 != tk.size())
      return syntax();
  }

  AdminTableLookup provider;
  {
    std::lock_guard l(mu_);
    // The loop runs on after a hit, so the table registered last under a name wins, unlike
    // commands, where the first one does.
    for (const auto& [name, p] : tables_)
      if (name == table) provider = p;
  }
  if (!provider)
    return Fail(api::ADMCMDRC_TABLE_NOT_FOUND, fmt::format("KEZ2035E SELECT: Table {} not found.", table));
  AdminTableKeys keys;
  // Only equality conditions become keys, and a column named twice keeps the last value. The keys
  // merely let a provider narrow its rows; the filter below still applies all conditions.
  for (const auto& c : conds)
    if (c.op == "=" && c.value) keys[c.col] = c.value->text;
  // The rows are built inside Read and kept in src, so filtering and sorting work on a result of
  // their own. The pointers in kept refer to src, which must therefore stay unchanged to the end.
  const AdminTable src = store.Read([&](const State& s) { return provider(s, keys); });
  auto colIndex = [&](const std::string& c) -> std::optional<size_t> {
    for (size_t k = 0; k < src.columns.size(); ++k)
      if (Upper(src.columns[k]) == c) return k;
    return std::nullopt;
  };
  auto noColumn = [](const std::string& c) {
    return Fail(api::ADMCMDRC_SYNTAX_ERROR, fmt::format("KEZ2036E SELECT: Column {} not found.", c));
  };

  AdminTable out;
  std::vector<std::optional<size_t>> pick;  // none: the constant 1
  if (cols.size() == 1 && cols[0] == "*") {
    for (size_t k = 0; k < src.columns.size(); ++k) pick.push_back(k);
    out.columns = src.columns;
  } else {
    for (const auto& c : cols) {
      // "SELECT 1 FROM ..." yields the constant for each matching row, which tests for presence
      // without naming a column.
      if (c == "1") {
        pick.push_back(std::nullopt);
        out.columns.push_back("Unnamed[1]");
        continue;
      }
      auto k = colIndex(c);
      if (!k) return noColumn(c);
      pick.push_back(*k);
      out.columns.push_back(src.columns[*k]);
    }
  }
  std::vector<std::pair<size_t, const Cond*>> where;
  // Columns are resolved before any row is looked at, so an unknown name is an error even for an
  // empty table.
  for (const auto& c : conds) {
    auto k = colIndex(c.col);
    if (!k) return noColumn(c.col);
    where.emplace_back(*k, &c);
  }
  std::vector<std::pair<size_t, bool>> sortBy;  // column, descending
  for (const auto& o : order) {
    auto k = colIndex(o.col);
    if (!k) return noColumn(o.col);
    sortBy.emplace_back(*k, o.desc);
  }
  std::vector<const std::vector<api::CellValue>*> kept;
  for (const auto& row : src.rows) {
    // Stopping early is right only without ORDER BY. For rows 3, 1, 2 and a limit of one, it would
    // keep 3, where sorting first gives 1.
    if (sortBy.empty() && kept.size() >= limit) break;
    bool keep = true;
    for (const auto& [k, c] : where) {
      // A row too short for the column counts as null there and is dropped.
      auto cmp = k < row.size() && c->value ? Compare(row[k], *c->value) : std::nullopt;
      if (!cmp || !Holds(*cmp, c->op)) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(&row);
  }
  if (!sortBy.empty()) {
    // The first sort column that differs decides; rows equal in all of them keep the table's order
    // because the sort is stable.
    std::stable_sort(kept.begin(), kept.end(), [&](const auto* a, const auto* b) {
      for (const auto& [k, desc] : sortBy) {
        const int c = CompareCells(k < a->size() ? (*a)[k] : api::CellValue{}, k < b->size() ? (*b)[k] : api::CellValue{});
        if (c != 0) return desc ? c > 0 : c < 0;
      }
      return false;
    });
    if (kept.size() > limit) kept.resize(limit);
  }
  for (const auto* row : kept) {
    std::vector<api::CellValue> r;
    for (const auto& p : pick)
      r.push_back(p ? (*p < row->size() ? (*row)[*p] : api::CellValue{}) : api::CellValue{int64_t{1}});
    out.rows.push_back(std::move(r));
  }
  // An empty result is reported by code and not as an empty table; the subquery branch above
  // depends on this code.
  if (out.rows.empty())
    return Fail(api::ADMCMDRC_ITEM_NOT_FOUND, "KEZ2034E SELECT: No match found using this criteria.");
  AdminReply reply;
  reply.tables.push_back(std::move(out));
  return reply;
}

AdminEngine& DefaultAdminEngine() {
  // Created on first use and deliberately never destroyed, so it stays usable during process exit.
  // All sessions share it, and with it one command log.
  static AdminEngine* e = new AdminEngine();
  return *e;
}

// ---- the verb ----

namespace {

// Shared by all conversations, hence atomic; each reply takes the next number.
std::atomic<uint32_t> nextProcessID{1};


Error HandleAdmCmd(Conversation& c, const api::VerbWrapper& v, const api::admCmdVerb& rec) {
  auto text = rec.command.GetBytes(v.Payload);
  if (!text) return text.error();
  const std::string cmd(text->begin(), text->end());
  AdminEngine& engine = DefaultAdminEngine();
  AdminReply reply;
  // A session on another endpoint is answered without calling Run, so its command is neither
  // executed nor logged.
  if (c.session().endpoint != Endpoint::Admin) {
    reply = Fail(api::ADMCMDRC_NOT_AUTHORIZED, "KEZ2000E Administrative commands need an administrator session.");
  } else {
    std::optional<uint16_t> refused;
    // Only a nonzero fault code stops the command. With a code of 0 it runs normally, and the line
    // after this block then reports 0 whatever the outcome was.
    if (c.fault() && c.fault()->result && *c.fault()->result != 0)
      refused = static_cast<uint16_t>(*c.fault()->result);
    reply = engine.Run(cmd, c.session().signOnID, c.state(), refused);
  }
  if (c.fault() && c.fault()->result) reply.resultCode = static_cast<uint16_t>(*c.fault()->result);
  // Replaces the texts only; tables the command produced are still sent.
  if (c.fault() && c.fault()->rawReply) reply.texts = *c.fault()->rawReply;

  api::AdmOutputWriter w;
  for (const auto& t : reply.texts) w.Text(t);
  for (const auto& t : reply.tables) {
    std::vector<api::TableCol> cols;
    // The declared width is the name's length but at least 8: "LEVEL" gets 8, "MACHINE_GUID" 12.
    for (const auto& name : t.columns)
      cols.push_back({static_cast<uint16_t>(std::max<size_t>(name.size(), 8)), name});
    w.BeginTable(t.title, cols);
    // Exactly one item per declared column is written, with nulls filling short rows; a missing
    // item would shift all later cells.
    for (const auto& row : t.rows)
      for (size_t k = 0; k < t.columns.size(); ++k) w.Item(k < row.size() ? row[k] : api::CellValue{});
    w.EndTable();
  }
  w.End(reply.resultCode, nextProcessID++);
  // The output may span several verbs, each bounded by the engine's payload limit. The first
  // failed send ends the reply.
  for (const auto& out : w.Verbs(engine.maxPayload()))
    if (Error e = c.Reply(out)) return e;
  return {};
}

}  // namespace

void RegisterAdminVerbs(HandlerRegistry& r) {
  // Accepted only once signed on. The payload is marked secret because commands such as REGISTER
  // NODE carry a password in their text.
  r.Add<api::admCmdVerb>(api::VB_AdmCmd, Phase::SignedOn, HandleAdmCmd, /*secretPayload=*/true);
}

}  // namespace jorv::platform::storageserver
