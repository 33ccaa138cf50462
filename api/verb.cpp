/*
 * Converts verbs between their wire bytes and VerbWrapper, and reads the texts, numbers and dates
 * inside them. Outgoing, a VarPart collects the variable items and hands back their references,
 * the caller puts these in a record, MakeVerb sets the lengths and ToSlice writes the bytes.
 * Incoming, decodeVerb reads the headers, picks an unpacker by identifier and side, and keeps what
 * follows the record as Payload. An NfVchar from the record is then resolved against that Payload.
 */
#include "api/verb.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/proto_errors.h"

namespace jorv::api {

std::string VerbHeader::String() const { return fmt::format("{} : len={}", api::VerbName(VerbIdent), Length); }

Result<ByteView> NfVchar::GetBytes(ByteView payload) const {
  if (Length == 0) return ByteView();
  // 32-bit end: a 16-bit sum would wrap and point back into the payload.
  uint32_t end = uint32_t{Offset} + uint32_t{Length};
  // An item may end exactly at the end of the payload: Offset 4 with Length 2 needs 6 bytes and
  // fails with 5.
  if (end > payload.size()) return Error::Make<InvalidVarItem>(Offset, Length, payload.size());
  return payload.subspan(Offset, Length);
}

Result<std::string> NfVchar::toString(ByteView payload) const {
  auto b = GetBytes(payload);
  if (!b.ok()) return b.error();
  std::string in(reinterpret_cast<const char*>(b->data()), b->size());
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    // Near the end fewer than 8 characters remain, which can't equal the marker, so a cut-off
    // marker is copied as ordinary text.
    if (in.compare(i, unicodeMagic.size(), unicodeMagic) == 0) {
      i += unicodeMagic.size();
    } else {
      out += in[i++];
    }
  }
  return out;
}

Result<uint64_t> NfVchar::Uint64(ByteView payload) const {
  if (Length == 0) return uint64_t{0};
  auto s = toString(payload);
  if (!s.ok()) return s.error();
  uint64_t v = 0;
  const char* first = s->data();
  const char* last = first + s->size();
  auto [p, ec] = std::from_chars(first, last, v, 10);
  // from_chars stops at the first character that is no digit, so "12x" fails on p != last. The
  // empty test catches an item that held nothing but unicodeMagic. Too many digits still move p to
  // the end, so pure overflow gets past this check to the next one.
  if (s->empty() || ec == std::errc::invalid_argument || p != last) {
    return errors::Errorf("\"{}\" is not an unsigned decimal number", *s);
  }
  if (ec == std::errc::result_out_of_range) {
    return errors::Errorf("\"{}\" exceeds an unsigned 64-bit number", *s);
  }
  return v;
}

std::chrono::sys_seconds NfDate::nfDateToTime() const {
  using namespace std::chrono;
  int64_t y = Year ? Year : 1;
  int64_t m = Month ? Month : 1;
  int64_t d = Day ? Day : 1;
  // Months beyond 12 carry into the year; days, hours, minutes and seconds
  // beyond their range carry through the day count.
  y += (m - 1) / 12;
  // Month 14 of 2025 adds 13 / 12 = 1 to the year and leaves 13 % 12 + 1 = 2, February 2026.
  // Counting from zero keeps month 12 in its own year.
  m = (m - 1) % 12 + 1;
  sys_days base = sys_days(year(static_cast<int>(y)) / month(static_cast<unsigned>(m)) / 1);
  // The day is added to the first of the month instead of being built into the date, so 31
  // February 2026 becomes 1 February plus 30 days, 3 March.
  return sys_seconds(base) + days(d - 1) + hours(Hour) + minutes(Minute) + seconds(Second);
}

std::string NfDate::String() const {
  return fmt::format("{}-{}-{} {}:{}:{}", Year, Month, Day, Hour, Minute, Second);
}

NfDate NfDate::FromTime(std::chrono::system_clock::time_point t, bool local) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  NfDate d;
  // tm counts years from 1900 and months from 0, while NfDate holds the calendar numbers.
  d.Year = static_cast<uint16_t>(tm.tm_year + 1900);
  d.Month = static_cast<uint8_t>(tm.tm_mon + 1);
  d.Day = static_cast<uint8_t>(tm.tm_mday);
  d.Hour = static_cast<uint8_t>(tm.tm_hour);
  d.Minute = static_cast<uint8_t>(tm.tm_min);
  d.Second = static_cast<uint8_t>(tm.tm_sec);
  return d;
}

std::string VerbWrapper::VerbName() const {
  // Decides by VerbIdent, unlike VerbIDType, which looks at whether EVerb is non-zero.
  return api::VerbName(BaseVerbHeader.VerbIdent == ExtendedIdent ? ExtHeader.EVerb : BaseVerbHeader.VerbIdent);
}

ByteView VerbWrapper::ToSlice(Bytes& buffer) const {
  // The buffer must not be this wrapper's own Payload, as clearing it would lose the bytes
  // appended below.
  buffer.clear();
  Pack(BaseVerbHeader, buffer);
  if (BaseVerbHeader.VerbIdent == ExtendedIdent) Pack(ExtHeader, buffer);
  Residual.PackTo(buffer);
  buffer.insert(buffer.end(), Payload.begin(), Payload.end());
  return ByteView(buffer.data(), buffer.size());
}

std::string VerbWrapper::String() const {
  return fmt::format("VerbWrapper{{BaseVerbHeader: {}, ExtendedHeader: {}, Residual: {}}}", BaseVerbHeader.String(),
                     RecordText(ExtHeader), Residual.Text());
}

std::string VerbWrapper::Print() const {
  return fmt::format("{} (0x{:x}) - len {}\n\t{}\n\tpayload ({} bytes)\n", VerbName(), VerbIDType(), VerbSize(),
                     Residual.Text(), Payload.size());
}

std::string VerbWrapper::LogJSON() const {
  nlohmann::ordered_json j;
  j["verbHeader"] = {{"length", BaseVerbHeader.Length},
                     {"verbIdent", std::string(VerbTableName(BaseVerbHeader.VerbIdent))}};
  j["extendedHeader"] = {{"eVerb", std::string(VerbTableName(ExtHeader.EVerb))}, {"eLength", ExtHeader.ELength}};
  j["residual"] = Residual.Text();
  j["payloadLen"] = Payload.size();
  // Replaces invalid UTF-8 with U+FFFD; the default handler would throw, and record text can come
  // from the wire.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<VerbWrapper> MakeVerb(uint32_t code, Record record, Bytes payload) {
  VerbWrapper w;
  size_t body = record.WireSize() + payload.size();
  if (code < 0x100) {
    size_t total = verbHeaderSize + body;
    if (total > MaxOneByteVerbLength) {
      return errors::Errorf("verb {} of {} bytes exceeds the {} bytes of a one-byte verb", api::VerbName(code), total,
                            MaxOneByteVerbLength);
    }
    // The cast can't cut anything off: total was just checked to be at most 65535.
    w.BaseVerbHeader = {static_cast<uint16_t>(total), static_cast<uint8_t>(code), verbMagicByte};
  } else {
    size_t total = verbHeaderSize + ExtendedHeaderSize + body;
    if (total > MaxExtVerbLength) {
      return errors::Errorf("verb {} of {} bytes exceeds the protocol limit of {} bytes", api::VerbName(code), total,
                            MaxExtVerbLength);
    }
    // Length stays 0 here, which makes VerbSize fall back to ELength. With a 4-byte record and no
    // payload, ELength is 4 + 8 + 4 = 16.
    w.BaseVerbHeader = {0, ExtendedIdent, verbMagicByte};
    w.ExtHeader = {code, static_cast<uint32_t>(total)};
  }
  w.Residual = std::move(record);
  w.Payload = std::move(payload);
  return w;
}

NfVchar VarPart::Add(ByteView item) {
  size_t at = bytes_.size();
  // An empty item takes no space, so the next item gets the same offset.
  if (item.empty()) return NfVchar{static_cast<uint16_t>(std::min<size_t>(at, 0xFFFF)), 0};
  // The bound is on the end of the item: 5 bytes at offset 65530 fit, 6 do not.
  if (at + item.size() > 0xFFFF) {
    // Keeps the first error. The refused item adds no bytes, so a later, smaller one may still
    // succeed; callers must check err() before using the result.
    if (!err_) {
      err_ = errors::Errorf("variable item of {} bytes at offset {} ends beyond the 65535 bytes a reference can address",
                            item.size(), at);
    }
    return NfVchar{};
  }
  bytes_.insert(bytes_.end(), item.begin(), item.end());
  return NfVchar{static_cast<uint16_t>(at), static_cast<uint16_t>(item.size())};
}

NfVchar VarPart::Add(std::string_view text) {
  return Add(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Record NoRecord(ByteView, bool*) { return Record(); }

Result<VerbWrapper> decodeVerb(ByteView bytes, Receiver as) {
  VerbWrapper w;
  if (!Unpack(bytes, w.BaseVerbHeader)) {
    return Error::Make<ProtocolError>(0, fmt::format("verb of {} bytes is shorter than its header", bytes.size()), 0);
  }
  size_t headers = verbHeaderSize;
  uint32_t id = w.BaseVerbHeader.VerbIdent;
  if (id == ExtendedIdent) {
    // The subspan is in range because the first header has already been unpacked from these bytes.
    if (!Unpack(bytes.subspan(verbHeaderSize), w.ExtHeader)) {
      return Error::Make<ProtocolError>(
          0, fmt::format("extended verb of {} bytes is shorter than its headers", bytes.size()), ExtendedIdent);
    }
    headers += ExtendedHeaderSize;
    // From here on the identifier is EVerb, so one lookup serves both verb forms.
    id = w.ExtHeader.EVerb;
  }
  RecordUnpacker unpack = RecordUnpackerFor(id, as);
  if (!unpack) return Error::Make<UnsupportedVerb>(id, Bytes(bytes.begin(), bytes.end()));
  ByteView body = bytes.subspan(headers);
  w.Residual = unpack(body, &w.ShortRecord);
  // With a short record the body may be smaller than WireSize(), and subspan would then start
  // beyond its end. Such a verb still returns as a value, so callers have to look at ShortRecord.
  if (!w.ShortRecord) {
    ByteView rest = body.subspan(w.Residual.WireSize());
    w.Payload.assign(rest.begin(), rest.end());
  }
  return w;
}

const Error& ObjCreationFailedError() {
  // Built on the first call; a function-local static is initialised once even when threads race to
  // it.
  static const Error e = errors::New("Server returned object ID 0 when creating new object");
  return e;
}

const Error& ErrReconOrderResultParserClosed() {
  static const Error e = errors::New("parser closed");
  return e;
}

}  // namespace jorv::api
