// Administrative commands on an administrator session, and the decoder of
// their output stream.
//
// The server answers one VB_AdmCmd with as many VB_AdmCmdResp verbs as it
// needs; their payloads together form one stream of output records (texts,
// tables, and the end record with the command's result code). A record may
// be cut at any byte by the end of a verb: the decoder keeps the unread tail
// (residualBuf) and the record kind in progress (lastIdent), and a table
// keeps its own progress, so decoding resumes with the next verb.
//
// AdmOutputWriter is the other direction (the server's encoder), used by the
// stand-in and by tests that record response streams.
//
// Thread safety: a CommandResult is filled by the task that holds the
// session; value types otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/verb.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

inline constexpr uint16_t admCmdVerbSize = 10;
inline constexpr size_t admCmdMaxCommandLen = 65525;

// Record kinds of the output stream.
enum admOutputKind : uint8_t { outputNone = 0, outputText = 1, outputTable = 2, outputEnd = 255 };

// Item types of a table.
enum AdmItemType : uint8_t {
  AdmItemAggregate = 0,
  AdmItemString = 1,
  AdmItemUint = 2,
  AdmItemInt = 3,
  AdmItemFloat = 4,
  AdmItemDate = 10,
  AdmItemTime = 11,
  AdmItemDateTime = 12,
  AdmItemUint64 = 13,
  AdmItemInt64 = 14,
  AdmItemSkip = 253,
  AdmItemEndAggregate = 254,
  AdmItemEndItems = 255,
};

// Result codes callers test by name (the end record carries any value).
inline constexpr uint16_t ADMCMDRC_OK = 0;
inline constexpr uint16_t ADMCMDRC_UNKNOWN_COMMAND = 2;
inline constexpr uint16_t ADMCMDRC_SYNTAX_ERROR = 3;
inline constexpr uint16_t ADMCMDRC_NOT_AUTHORIZED = 9;
inline constexpr uint16_t ADMCMDRC_ITEM_ALREADY_EXISTS = 10;
inline constexpr uint16_t ADMCMDRC_ITEM_NOT_FOUND = 11;
inline constexpr uint16_t ADMCMDRC_TABLE_NOT_FOUND = 28;

struct admCmdVerb {
  NfVchar command;
  uint8_t impliedCommit = 0;
  uint8_t confirmation = 0;
  static constexpr auto Fields() {
    return FieldList(Field("command", &admCmdVerb::command), Field("impliedCommit", &admCmdVerb::impliedCommit),
                     Field("confirmation", &admCmdVerb::confirmation));
  }
};
// VB_AdmCmdResp has no record: its whole body is output.
struct admCmdRespVerb {
  static constexpr auto Fields() { return FieldList(); }
};

// VB_AdmCmd; a command longer than admCmdMaxCommandLen is refused.
Result<VerbWrapper> newAdmCmdVerb(std::string_view command, bool commit, bool confirm);

using MessageType = uint8_t;
struct Message {
  std::string ident;
  MessageType level = 0;  // the identifier's last character (severity letter)
  std::string text;
  // "<ident> <level in decimal> <text>"
  std::string Text() const;
};

// A cell: null (monostate), text, u32, i32, double, UTC time, u64 or i64.
using CellValue = std::variant<std::monostate, std::string, uint32_t, int32_t, double, std::chrono::sys_seconds,
                               uint64_t, int64_t>;
// The default text form of a cell; "<nil>" for null.
std::string CellText(const CellValue& v);

struct TableCol {
  uint16_t Width = 0;
  std::string Heading;
};

struct TableHeader {
  std::string Title;
  uint16_t ColCount = 0;
};

class TableOut {
 public:
  TableHeader Header;
  std::vector<std::map<std::string, CellValue>> Rows;  // heading -> cell
  std::vector<TableCol> Cols;

  bool done() const { return isDone; }

  // Continues the table from data[pos]; on success pos is past the end item.
  // When the data run out: EndOfStream (none left) or UnexpectedEndOfStream
  // (a part of a header or value), with residualSize = the bytes from the
  // start of the unit that could not be read whole.
  std::pair<size_t, Error> parseTable(ByteView data, size_t& pos);

 private:
  bool titleSpec = false;
  bool colSpec = false;
  bool isDone = false;
  bool isAggrOpen = false;
  std::string strAggr;
  uint16_t col_ = 0;         // column position in the last row
  bool rowOpen_ = false;     // the last row still takes cells
};

class CommandResult {
 public:
  std::vector<Message> Messages;
  std::vector<std::string> RawTexts;
  std::vector<TableOut> Tables;
  uint16_t ResultCode = 0;
  uint32_t ProcessID = 0;

  // One text record from data[pos] (after its kind byte); as parseTable.
  std::pair<size_t, Error> parseText(ByteView data, size_t& pos);
  // The result in the printed layout ("Response: code ..."), to out.
  void PrintOut(std::ostream& out) const;
  void PrintOut() const;

  // Adds the output of one received verb. No error: the end record was read.
  // EndOfStream (possibly as UnexpectedEndOfStream): more verbs are needed.
  // Any other error: the output cannot be decoded.
  Error AdmCmdRespDecode(const VerbWrapper& v);

 private:
  Bytes residualBuf;
  uint8_t lastIdent = outputNone;
};

// The command failed on the server: its result code was not 0. It comes
// back together with the whole result (messages, tables).
class AdmCmdFailed final : public errors::ErrorBase {
 public:
  explicit AdmCmdFailed(uint16_t rc) : ResultCode(rc) {}
  std::string Message() const override;
  uint16_t ResultCode;
};

// Runs one command and collects its output. A result code other than 0 is
// AdmCmdFailed beside the result; a write, read or decoding failure comes
// back with what was gathered so far, and the session must then not carry
// another command (it may hold unread output).
std::pair<CommandResult, Error> Command(Session& s, const Context& ctx, std::string_view command, bool commit,
                                        bool confirm);

// The command as the trace shows it, with every word that may be a password
// replaced by one "***": a REGISTER or UPDATE command keeps its first three
// words; any command keeps the words up to the first that holds "PASSW" (any
// case), of that word only what precedes its value when it has one
// ("PASSWORD=***"). Other commands come back unchanged.
std::string RedactedCommand(std::string_view command);

// Encoder of an output stream (the server side).
class AdmOutputWriter {
 public:
  void Text(std::string_view text);
  // Starts a table; then Item... per cell, row after row, then EndTable.
  void BeginTable(std::string_view title, const std::vector<TableCol>& cols);
  void Item(const CellValue& v);
  void EndTable();
  void End(uint16_t resultCode, uint32_t processID);
  const Bytes& bytes() const { return out_; }
  // The stream cut into VB_AdmCmdResp verbs of at most maxPayload bytes.
  std::vector<VerbWrapper> Verbs(size_t maxPayload = MaxOneByteVerbLength - verbHeaderSize) const;

 private:
  void itemHeader(uint8_t type, uint16_t len);
  Bytes out_;
};

}  // namespace jorv::api
