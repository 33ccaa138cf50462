/*
 * Sends an administrative command over a session, decodes the stream of records that comes back,
 * and encodes such streams for the answering side. Command() writes one verb, then feeds each
 * response verb to a single CommandResult until the end record or an error. AdmCmdRespDecode reads
 * a record's kind byte and passes the body to parseText or TableOut::parseTable, which move pos
 * only past units read whole, so that the unread tail can be put in front of the next payload.
 * AdmOutputWriter appends the same layouts to out_, so a layout change has to be made on both
 * sides.
 */
#include "api/admin_command.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "api/ops_util.h"
#include "api/pctx/ctxlog.h"
#include "api/session.h"
#include "api/stream.h"

namespace jorv::api {

namespace {

// The length goes out in 16 bits, so callers cut the text to 65535 bytes first; a longer one would
// carry a length that does not match its bytes.
void PutText(Bytes& b, std::string_view s) {
  AppendBE<uint16_t>(static_cast<uint16_t>(s.size()), b);
  b.insert(b.end(), s.begin(), s.end());
}

// The data ran out `residual` bytes before the end of the unit that began
// there: none of it present is the end of data, a part of it unexpected.
std::pair<size_t, Error> Short(size_t residual) {
  if (residual == 0) return {0, Error::Make<EndOfStream>()};
  return {residual, Error::Make<UnexpectedEndOfStream>()};
}

// Blank input gives an empty string: b runs up to e and the second loop has nothing left to do.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The caller must already know that WireSize<NfDate> bytes are readable at p; parseTable checks
// this through ValueSize.
NfDate DateAt(const uint8_t* p) {
  NfDate d;
  Unpack(ByteView(p, WireSize<NfDate>), d);
  return d;
}

// The size of the value that follows an item header of this type.
size_t ValueSize(uint8_t type, uint16_t itemLen) {
  // Only strings and floats, which travel as text, take their size from the header. Integers and
  // date-times have a fixed width whatever length the header gives.
  switch (type) {
    case AdmItemString:
    case AdmItemFloat: return itemLen;
    case AdmItemUint:
    case AdmItemInt: return 4;
    case AdmItemDateTime: return WireSize<NfDate>;
    case AdmItemUint64:
    case AdmItemInt64: return 8;
    default: return 0;
  }
}

}  // namespace

Result<VerbWrapper> newAdmCmdVerb(std::string_view command, bool commit, bool confirm) {
  // The limit leaves room for the verb's 10 fixed bytes: 65525 + 10 = 65535, the largest value a
  // 16-bit length can hold.
  if (command.size() > admCmdMaxCommandLen)
    return errors::Errorf("administrative command of {} bytes exceeds {}", command.size(), admCmdMaxCommandLen);
  VarPart var;
  admCmdVerb r;
  // The record holds only a reference made by var; the text itself is in var and joins the verb
  // through Take(), after err() has been checked.
  r.command = var.Add(command);
  r.impliedCommit = commit ? 1 : 0;
  r.confirmation = confirm ? 1 : 0;
  if (var.err()) return var.err();
  return MakeVerb(VB_AdmCmd, r, var.Take());
}

std::string Message::Text() const { return fmt::format("{} {} {}", ident, unsigned{level}, text); }

namespace {
struct CellPrinter {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(double d) const { return fmt::format("{}", d); }
  // Calendar fields by hand: fmt's chrono formatting goes through
  // nanoseconds, which overflow for the years the wire can carry.
  std::string operator()(std::chrono::sys_seconds t) const {
    using namespace std::chrono;
    // floor rounds towards the past, so secs stays within 0 to 86399 even before 1970: t = -1
    // gives 1969-12-31 and 86399, printed as 23:59:59.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const auto secs = (t - day).count();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60);
  }
  // Takes the four integer kinds by exact match; without it they would convert to double and print
  // through that overload.
  template <class N>
  std::string operator()(N n) const {
    return std::to_string(n);
  }
};
}  // namespace

std::string CellText(const CellValue& v) { return std::visit(CellPrinter{}, v); }

// Reads a 16-bit length and the text after it. Until both are there pos stays at the length, so
// the next verb starts the record's body again from its first byte.
std::pair<size_t, Error> CommandResult::parseText(ByteView data, size_t& pos) {
  const size_t left = data.size() - pos;
  if (left < 2) return Short(left);
  const uint16_t len = GetBE<uint16_t>(&data[pos]);
  // left is at least 2 here, so the subtraction cannot wrap around.
  if (left - 2 < len) return Short(left);
  std::string text(reinterpret_cast<const char*>(&data[pos + 2]), len);
  pos += 2 + size_t{len};
  // A text longer than three bytes that starts with KEZ is a message; the bare word "KEZ" remains
  // raw text.
  if (text.size() > 3 && text.starts_with("KEZ")) {
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) return {0, errors::Errorf("Message format is wrong: {}", text)};
    Message m;
    m.ident = text.substr(0, blank);
    // The identifier is never empty, as the text starts with KEZ, so back() is valid. "KEZ1234I
    // Session ~started~" gives ident "KEZ1234I", level 73 ('I') and text "Session started", the
    // tildes being dropped.
    m.level = static_cast<MessageType>(m.ident.back());
    for (char ch : std::string_view(text).substr(blank + 1))
      if (ch != '~') m.text += ch;
    Messages.push_back(std::move(m));
  } else {
    RawTexts.push_back(std::move(text));
  }
  return {0, {}};
}

// Works in three stages: title, column descriptions, items. titleSpec, colSpec, Cols.size(),
// rowOpen_ and col_ record how far it got, so a later call goes straight to the unit that was cut
// instead of repeating finished ones.
std::pair<size_t, Error> TableOut::parseTable(ByteView data, size_t& pos) {
  auto left = [&] { return data.size() - pos; };
  if (!titleSpec) {
    if (left() < 4) return Short(left());
    const uint16_t cols = GetBE<uint16_t>(&data[pos]), titleLen = GetBE<uint16_t>(&data[pos + 2]);
    if (left() - 4 < titleLen) return Short(left());
    Header.ColCount = cols;
    Header.Title.assign(reinterpret_cast<const char*>(&data[pos + 4]), titleLen);
    pos += 4 + size_t{titleLen};
    titleSpec = true;
  }
  if (!colSpec) {
    // The number of columns already stored is the progress counter, so a cut between two columns
    // resumes at the right one.
    while (Cols.size() < Header.ColCount) {
      if (left() < 5) return Short(left());
      // A column is a 16-bit width, one byte that is passed over, a 16-bit heading length and the
      // heading, which puts the length at offset 3.
      const uint16_t width = GetBE<uint16_t>(&data[pos]), headLen = GetBE<uint16_t>(&data[pos + 3]);
      if (left() - 5 < headLen) return Short(left());
      Cols.push_back({width, std::string(reinterpret_cast<const char*>(&data[pos + 5]), headLen)});
      pos += 5 + size_t{headLen};
    }
    colSpec = true;
  }
  for (;;) {
    // A table without columns holds no cells: its items are read and passed
    // over up to the end item.
    const bool cells = Header.ColCount > 0;
    // The row is opened before its first item is known. rowOpen_ keeps a retry after a cut from
    // adding a second row, and the end item removes a row that got no cell.
    if (cells && !rowOpen_) {
      Rows.emplace_back();
      rowOpen_ = true;
      col_ = 0;
    }
    if (left() < 6) return Short(left());
    const uint8_t type = data[pos];
    const uint16_t itemLen = GetBE<uint16_t>(&data[pos + 4]);
    const size_t valueLen = ValueSize(type, itemLen);
    if (left() - 6 < valueLen) return Short(left());
    const uint8_t* val = &data[pos + 6];
    // pos moves before the value is interpreted, so every path below leaves it at the next item.
    pos += 6 + valueLen;

    auto store = [&](CellValue c) {
      // col_ is below ColCount here, because a full row is closed at once and the next one starts
      // at 0. Cells are keyed by heading, so under equal headings the later cell stays.
      if (cells) Rows.back()[Cols[col_].Heading] = std::move(c);
    };
    auto put = [&](CellValue c, std::string text) {
      if (isAggrOpen) {
        // Each part gets a blank in front: "a" and "b" build " a b", which Trim turns into "a b"
        // when the aggregate ends.
        strAggr += ' ';
        strAggr += text;
      } else {
        store(std::move(c));
      }
    };
    Error bad;
    switch (type) {
      case AdmItemAggregate:
        isAggrOpen = true;
        strAggr.clear();
        break;
      case AdmItemEndAggregate:
        // Closed before the column step below, so the whole aggregate counts as one cell while its
        // parts move nothing.
        isAggrOpen = false;
        store(Trim(strAggr));
        break;
      case AdmItemEndItems:
        isDone = true;
        // With no columns rowOpen_ is never set, which keeps back() from being called on empty
        // Rows.
        if (rowOpen_ && Rows.back().empty()) Rows.pop_back();
        rowOpen_ = false;
        return {0, {}};
      case AdmItemString: {
        std::string s(reinterpret_cast<const char*>(val), valueLen);
        put(s, s);
        break;
      }
      case AdmItemUint: put(GetBE<uint32_t>(val), std::to_string(GetBE<uint32_t>(val))); break;
      case AdmItemInt: {
        const auto n = GetBE<int32_t>(val);
        put(n, std::to_string(n));
        break;
      }
      case AdmItemUint64: put(GetBE<uint64_t>(val), std::to_string(GetBE<uint64_t>(val))); break;
      case AdmItemInt64: {
        const auto n = GetBE<int64_t>(val);
        put(n, std::to_string(n));
        break;
      }
      case AdmItemDateTime: {
        const NfDate d = DateAt(val);
        put(d.nfDateToTime(), d.String());
        break;
      }
      case AdmItemFloat: {
        std::string text(reinterpret_cast<const char*>(val), valueLen);
        if (isAggrOpen) {
          put({}, text);
          break;
        }
        // strtof reports a range error only through errno and does not reset it on success, so an
        // old ERANGE would reject a good number.
        errno = 0;
        char* end = nullptr;
        const float f = std::strtof(text.c_str(), &end);
        // Empty text needs its own test, since end would equal its end too. Comparing end with the
        // full length rejects trailing characters such as "1.5x".
        if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE)
          bad = errors::Errorf("table cell \"{}\" is not a floating-point number", text);
        store(bad ? 0.0 : static_cast<double>(f));
        break;
      }
      case AdmItemSkip: store(std::monostate{}); break;
      case AdmItemDate:
      // Nothing is stored but the column still moves on, so the cell is missing from the row's map
      // and PrintOut shows it as "<nil>".
      case AdmItemTime: break;
      default:
        pctx::debugWithContext(Context::Background(), pctx::TrAPISess, "session", "",
                               {logs::Uint("Continue with item type", type)});
        break;
    }
    if (!isAggrOpen && cells) {
      if (++col_ >= Header.ColCount) rowOpen_ = false;
    }
    // Returned only after the cell was set to 0.0 and the column moved, so the row seen beside the
    // error has an entry for it.
    if (bad) return {0, bad};
  }
}

// Joins the tail of the previous verb with the new payload and reads records until the end record,
// a shortage or an error. A nonzero lastIdent means the data begins inside that record, whose kind
// byte was consumed earlier.
Error CommandResult::AdmCmdRespDecode(const VerbWrapper& v) {
  if (v.Type() != VB_AdmCmdResp) return errors::Errorf("not correct type for extracting messages: {}", v.Type());
  Bytes data = std::move(residualBuf);
  // A moved-from buffer has an unspecified content; clearing it makes sure old bytes cannot come
  // back with the next verb.
  residualBuf.clear();
  data.insert(data.end(), v.Payload.begin(), v.Payload.end());
  const ByteView all(data);
  size_t pos = 0;
  for (;;) {
    if (lastIdent == outputNone) {
      if (pos == all.size()) return Error::Make<EndOfStream>();
      lastIdent = all[pos++];
      // Zero bytes between records are skipped.
      if (lastIdent == outputNone) continue;
    }
    std::pair<size_t, Error> r;
    switch (lastIdent) {
      case outputText: r = parseText(all, pos); break;
      case outputTable:
        // An unfinished last table is the one being resumed; a new one is added only when there is
        // none or the last has met its end item.
        if (Tables.empty() || Tables.back().done()) Tables.emplace_back();
        r = Tables.back().parseTable(all, pos);
        break;
      case outputEnd:
        // The end record waits for the next verb like any other record.
        if (all.size() - pos < 6) r = Short(all.size() - pos);
        else {
          ResultCode = GetBE<uint16_t>(&all[pos]);
          ProcessID = GetBE<uint32_t>(&all[pos + 2]);
          // Decoding stops here, and bytes behind the end record in the same payload are not read.
          lastIdent = outputNone;
          return {};
        }
        break;
      default: {
        const uint8_t kind = lastIdent;
        lastIdent = outputNone;
        return errors::Errorf("unknown administrative output record kind {}", kind);
      }
    }
    if (r.second) {
      // Also true for UnexpectedEndOfStream, the case with a tail to keep. If a text's 16-bit
      // length and 2 of its 5 characters arrived, those 4 bytes are kept. lastIdent stays set, so
      // the next call knows what they belong to.
      if (r.second.Is<EndOfStream>()) {
        residualBuf.assign(all.end() - static_cast<ptrdiff_t>(r.first), all.end());
        return r.second;
      }
      return r.second;
    }
    lastIdent = outputNone;
  }
}

void CommandResult::PrintOut(std::ostream& out) const {
  out << fmt::format("Response: code {}, process id {}\n", ResultCode, ProcessID);
  out << "Messages:\n";
  for (size_t i = 0; i < Messages.size(); ++i)
    out << fmt::format("message {}: identify {}, level {}, text {}\n", i, Messages[i].ident,
                       unsigned{Messages[i].level}, Messages[i].text);
  out << "Raw text:\n";
  for (const auto& t : RawTexts) out << t << "\n";
  out << "Tables:\n";
  for (size_t i = 0; i < Tables.size(); ++i) {
    out << fmt::format("Table  {}\n", i);
    const auto& t = Tables[i];
    for (size_t r = 0; r < t.Rows.size(); ++r) {
      out << fmt::format("Row  {}\n", r);
      // Walks Cols, not the row's map, because the map is sorted by heading and lacks cells that
      // were not stored.
      for (const auto& c : t.Cols) {
        auto it = t.Rows[r].find(c.Heading);
        out << fmt::format("{}: {}\n", c.Heading, it == t.Rows[r].end() ? "<nil>" : CellText(it->second));
      }
    }
  }
}

void CommandResult::PrintOut() const { PrintOut(std::cout); }

std::string AdmCmdFailed::Message() const {
  return fmt::format("administrative command failed with result code {}", ResultCode);
}

// Splits the command at white space and sets keep, the number of leading words that may be shown;
// what follows becomes one "***". The words are views into command, so nothing is copied until the
// output is built.
std::string RedactedCommand(std::string_view command) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    size_t j = i;
    while (j < command.size() && !std::isspace(static_cast<unsigned char>(command[j]))) ++j;
    if (j > i) words.push_back(command.substr(i, j - i));
    i = j;
  }
  auto upper = [](std::string_view w) {
    std::string u(w);
    for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
  };
  // Registrations and updates carry the password as their fourth word.
  size_t keep = words.size();
  if (!words.empty() && (upper(words[0]) == "REGISTER" || upper(words[0]) == "UPDATE")) keep = std::min<size_t>(keep, 3);
  // Elsewhere the password follows the word that names it, or is that word's
  // own value ("PASSWORD=...").
  std::string_view named;
  for (size_t k = 0; k < keep; ++k) {
    // Only words below keep are examined, so for REGISTER and UPDATE the words from the fourth on
    // are hidden whatever they hold.
    if (upper(words[k]).find("PASSW") == std::string::npos) continue;
    const size_t eq = words[k].find('=');
    if (eq != std::string_view::npos) {
      // "REGISTER ADMIN PASSWORD=x" has its match at k = 2: keep becomes 2 and named "PASSWORD=",
      // giving "REGISTER ADMIN PASSWORD=***". The equals sign is looked up in the original word,
      // so its case is preserved.
      named = words[k].substr(0, eq + 1);
      keep = k;
    } else {
      keep = k + 1;
    }
    break;
  }
  // Nothing to hide, as in "SET SERVERPASSWORD" with no value, so the original spacing survives
  // too; masked commands are rebuilt with single blanks.
  if (keep == words.size() && named.empty()) return std::string(command);
  std::string out;
  for (size_t k = 0; k < keep; ++k) {
    if (k) out += ' ';
    out += words[k];
  }
  if (!named.empty()) {
    if (!out.empty()) out += ' ';
    out += named;
  } else if (!out.empty()) {
    out += ' ';
  }
  out += "***";
  return out;
}

std::pair<CommandResult, Error> Command(Session& s, const Context& ctx, std::string_view command, bool commit,
                                        bool confirm) {
  pctx::entry(ctx, pctx::TrAPIAdmin,
              {logs::String("command", RedactedCommand(command)), logs::Bool("commit", commit),
               logs::Bool("confirm", confirm)});
  // A lambda, so that each early return inside it still passes the exit trace below.
  auto run = [&]() -> std::pair<CommandResult, Error> {
    CommandResult res;
    auto v = newAdmCmdVerb(command, commit, confirm);
    if (!v) return {std::move(res), v.error()};
    if (Error e = s.channel().writeVerb(ctx, *v))
      return {std::move(res), errors::Errorf("writeVerb (admCmd) failed with err: {}", e.Message())};
    for (;;) {
      auto r = s.channel().readVerb(ctx);
      if (!r) return {std::move(res), errors::Errorf("readVerb (admCmdResp) failed with err: {}", r.error().Message())};
      if (r->Type() != VB_AdmCmdResp) return {std::move(res), ops::OutOfSequenceID(s, *r)};
      Error e = res.AdmCmdRespDecode(*r);
      // The record is only incomplete, so another verb is read into the same res, which holds the
      // partial state.
      if (e && e.Is<EndOfStream>()) continue;
      if (e) return {std::move(res), e};
      if (res.ResultCode != ADMCMDRC_OK) {
        // Copied first, since the braces below are evaluated left to right and res is moved from
        // before the error is made.
        const uint16_t rc = res.ResultCode;
        return {std::move(res), Error::Make<AdmCmdFailed>(rc)};
      }
      return {std::move(res), {}};
    }
  };
  auto out = run();
  pctx::exit(ctx, pctx::TrExit, out.second ? logs::Fields{logs::Err(out.second)} : logs::Fields{});
  return out;
}

// ---- encoder ----

void AdmOutputWriter::Text(std::string_view text) {
  out_.push_back(outputText);
  PutText(out_, text.substr(0, 65535));
}

void AdmOutputWriter::BeginTable(std::string_view title, const std::vector<TableCol>& cols) {
  out_.push_back(outputTable);
  AppendBE<uint16_t>(static_cast<uint16_t>(cols.size()), out_);
  PutText(out_, title.substr(0, 65535));
  for (const auto& c : cols) {
    AppendBE<uint16_t>(c.Width, out_);
    // Fills the byte that parseTable passes over between width and heading length.
    out_.push_back(0);
    PutText(out_, std::string_view(c.Heading).substr(0, 65535));
  }
}

// Six bytes in all: the type, three zeros, then the length at offset 4, where parseTable looks for
// it.
void AdmOutputWriter::itemHeader(uint8_t type, uint16_t len) {
  out_.push_back(type);
  AppendBE<uint16_t>(0, out_);
  out_.push_back(0);
  AppendBE<uint16_t>(len, out_);
}

void AdmOutputWriter::Item(const CellValue& v) {
  // A local class of a member function has that function's access rights, so it can use the
  // private out_ and itemHeader.
  struct W {
    AdmOutputWriter& w;
    void operator()(std::monostate) { w.itemHeader(AdmItemSkip, 0); }
    void operator()(const std::string& s) {
      const auto t = std::string_view(s).substr(0, 65535);
      w.itemHeader(AdmItemString, static_cast<uint16_t>(t.size()));
      w.out_.insert(w.out_.end(), t.begin(), t.end());
    }
    void operator()(uint32_t n) {
      w.itemHeader(AdmItemUint, 4);
      AppendBE<uint32_t>(n, w.out_);
    }
    void operator()(int32_t n) {
      w.itemHeader(AdmItemInt, 4);
      AppendBE<int32_t>(n, w.out_);
    }
    void operator()(double d) {
      // Sent as decimal text; the decoder reads it back in single precision, so a value such as
      // 0.1 does not return exactly.
      const std::string t = fmt::format("{}", d);
      w.itemHeader(AdmItemFloat, static_cast<uint16_t>(t.size()));
      w.out_.insert(w.out_.end(), t.begin(), t.end());
    }
    void operator()(std::chrono::sys_seconds t) {
      w.itemHeader(AdmItemDateTime, static_cast<uint16_t>(WireSize<NfDate>));
      Pack(NfDate::FromTime(t, false), w.out_);
    }
    void operator()(uint64_t n) {
      w.itemHeader(AdmItemUint64, 8);
      AppendBE<uint64_t>(n, w.out_);
    }
    void operator()(int64_t n) {
      w.itemHeader(AdmItemInt64, 8);
      AppendBE<int64_t>(n, w.out_);
    }
  };
  std::visit(W{*this}, v);
}

void AdmOutputWriter::EndTable() { itemHeader(AdmItemEndItems, 0); }

void AdmOutputWriter::End(uint16_t resultCode, uint32_t processID) {
  out_.push_back(outputEnd);
  AppendBE<uint16_t>(resultCode, out_);
  AppendBE<uint32_t>(processID, out_);
}

// Cuts without regard to record borders, which the decoder allows for: 12 bytes at a limit of 5
// become pieces of 5, 5 and 2.
std::vector<VerbWrapper> AdmOutputWriter::Verbs(size_t maxPayload) const {
  std::vector<VerbWrapper> out;
  // A step of 0 would keep the loop from ever advancing.
  if (maxPayload == 0) maxPayload = 1;
  for (size_t at = 0; at < out_.size(); at += maxPayload) {
    const size_t n = std::min(maxPayload, out_.size() - at);
    auto v = MakeVerb(VB_AdmCmdResp, admCmdRespVerb{}, Bytes(out_.begin() + at, out_.begin() + at + n));
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace jorv::api
