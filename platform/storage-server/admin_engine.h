// The stand-in's administrator-command engine: what an administrator
// session's VB_AdmCmd runs.
//
// A command's text is cut into tokens: words (keywords match without regard
// to case; a quote inside a word belongs to it), single-quoted literals
// ('it''s' is it's), double-quoted values ("a b", no escapes), the password
// word of REGISTER|UPDATE NODE|ADMIN (the fourth blank-delimited word, whole,
// whatever punctuation it holds), and the operators
// = <> != < > <= >= , * ( ). SELECT is answered from a small table model:
//
//   SELECT <col, ...|*|1> FROM <table> [WHERE <col> <op> <value> [AND ...]]
//          [ORDER BY <col> [ASC|DESC] [, ...]]
//          [FETCH FIRST ROW ONLY | FETCH FIRST <n> ROWS ONLY]
//
// where a value may be a scalar subquery, "(SELECT <col> FROM ...)", whose
// one value it stands for (no row: the condition holds for none), with
// result code 11 and a message when no row matches. Every other command
// goes to the first registered handler whose pattern matches; none matching
// is result code 2. A command that carries the marker " $$QUV_NOLOGCMD$$" runs
// without it, and the command log records it with the marker noted and its
// text redacted (such commands carry passwords).
//
// Adding a command (later families: administrators, nodes, storage rules):
//   DefaultAdminEngine().AddCommand("REGISTER NODE ? ? *",
//       [](const AdminRequest& rq, StateStore& store) -> AdminReply { ... });
// Pattern words are keywords; "?" takes any one token, "*" the rest (also
// none). The handler reads rq.tokens (tokens[i].text is the literal's value
// or the word as written) and changes state through store.Write.
// Adding a table:
//   DefaultAdminEngine().AddTable("NODES", [](const State& s) { AdminTable t; ...; return t; });
// A large table takes an AdminTableLookup instead, which gets the SELECT's
// "column = value" conditions and may leave out the rows they exclude, as
// the server's indexes do; the engine still applies every condition.
// Column names are upper case; cells are api::CellValue (text, numbers, time,
// null). Registrations are best made before the server starts; the engine
// locks itself, so late ones are safe too.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/admin_command.h"
#include "common/errors/errors.h"

namespace jorv::platform::storageserver {

struct State;
class StateStore;

inline constexpr std::string_view kNoLogMarker = " $$QUV_NOLOGCMD$$";

struct AdminToken {
  std::string text;      // the word as written, or the literal's value
  bool literal = false;  // came from a single-quoted literal
  // The word upper-cased (the literal unchanged): for keyword matching.
  std::string upper() const;
};

struct AdminRequest {
  std::string account;  // the administrator who sent it
  std::string text;     // without the no-log marker
  std::vector<AdminToken> tokens;
};

struct AdminTable {
  std::string title;
  std::vector<std::string> columns;
  std::vector<std::vector<api::CellValue>> rows;  // one value per column
};

struct AdminReply {
  uint16_t resultCode = api::ADMCMDRC_OK;
  std::vector<std::string> texts;  // server messages ("KEZ....X text") or raw lines
  std::vector<AdminTable> tables;
};

struct AdminLogEntry {
  std::string account;
  std::string text;  // redacted when noLog
  bool noLog = false;
  uint16_t resultCode = 0;
};

// A reply of one server message and a result code.
AdminReply AdminMessage(uint16_t rc, std::string text);
// The KEY=value options of tokens[from] on (KEY upper-cased, the value as
// written); none when they are not all of that form.
std::optional<std::map<std::string, std::string>> KeywordOptions(const std::vector<AdminToken>& tokens, size_t from);

using AdminCommandHandler = std::function<AdminReply(const AdminRequest&, StateStore&)>;
using AdminTableProvider = std::function<AdminTable(const State&)>;
// Upper-case column -> the value it is compared equal with, as written.
using AdminTableKeys = std::map<std::string, std::string>;
using AdminTableLookup = std::function<AdminTable(const State&, const AdminTableKeys&)>;

class AdminEngine {
 public:
  AdminEngine();  // with the STATUS table
  AdminEngine(const AdminEngine&) = delete;
  AdminEngine& operator=(const AdminEngine&) = delete;

  void AddCommand(std::string pattern, AdminCommandHandler handler);
  void AddTable(std::string name, AdminTableProvider provider);
  void AddTable(std::string name, AdminTableLookup lookup);

  // refusedWith: the server refuses a command other than a SELECT with
  // that result code (an injected fault); it changes nothing and is logged
  // with the code. A SELECT runs and keeps its output.
  AdminReply Run(std::string_view text, const std::string& account, StateStore& store,
                 std::optional<uint16_t> refusedWith = std::nullopt);
  std::vector<AdminLogEntry> CommandLog() const;

  // Largest payload of one VB_AdmCmdResp (tests make it small to cut the
  // output stream into many verbs).
  size_t maxPayload() const;
  void setMaxPayload(size_t n);

  static Result<std::vector<AdminToken>> Tokenize(std::string_view text);

 private:
  struct Command {
    std::vector<std::string> pattern;
    AdminCommandHandler handler;
  };
  AdminReply Select(const std::vector<AdminToken>& tokens, StateStore& store);

  mutable std::mutex mu_;
  std::vector<Command> commands_;                                  // guarded by mu_
  std::vector<std::pair<std::string, AdminTableLookup>> tables_;    // guarded by mu_
  std::vector<AdminLogEntry> log_;                                  // guarded by mu_
  size_t maxPayload_;                                               // guarded by mu_
};

// The engine the stand-in's VB_AdmCmd handler runs.
AdminEngine& DefaultAdminEngine();

class HandlerRegistry;
void RegisterAdminVerbs(HandlerRegistry& r);

}  // namespace jorv::platform::storageserver
