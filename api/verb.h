// The frame of a verb and its codec.
//
// A verb on the wire: VerbHeader (4 bytes), an ExtendedHeader (8 bytes) when
// VerbIdent is 8, the fixed record of the identifier (packed as wire.h
// derives it from the record's field list), then the variable part that the
// record's NfVchar fields address. All integers are big-endian.
//
// Adding a verb's record (the same for every verb Part):
//  1. Declare the record struct with its members in wire order and a
//     `static constexpr auto Fields()` listing them (wire.h), next to the
//     Part's other records (e.g. api/txn_verbs.h, api/signon_verbs.h).
//  2. If the verb is received by the client or by the server stand-in, add
//     `&UnpackRecord<YourVerb>` to its row in api/verb_table.cpp, in the
//     column of the side that decodes it. Nothing else dispatches on types.
//  3. Build outgoing verbs with MakeVerb(identifier, record, payload); lay
//     texts out with VarPart, which hands back the NfVchar for each item.
//  4. Add the Part's printed byte vectors to the golden table test
//     (api/verb_golden_test.cpp): they are checked in both directions.
//
// Thread safety: value types and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "api/verbs.h"
#include "api/wire.h"
#include "common/errors/errors.h"

namespace jorv::api {

inline constexpr uint8_t verbMagicByte = 0xA5;
inline constexpr size_t verbHeaderSize = 4;
inline constexpr size_t ExtendedHeaderSize = 8;
inline constexpr uint8_t ExtendedIdent = 8;
inline constexpr size_t extDataVerbSize = 12;
inline constexpr uint32_t MaxExtVerbLength = 1048576;
inline constexpr uint32_t ExtDataPayloadMax = 1048564;
inline constexpr uint32_t MaxOneByteVerbLength = 65535;

// Removed from every text received from the server.
inline constexpr std::string_view unicodeMagic{"\x01\xFF\xFE\x11\xFF\xFF\xFF\xFE", 8};
// The wildcard of name patterns: any sequence of characters.
inline constexpr std::string_view zeroOrMore{"\x18", 1};

struct VerbHeader {
  uint16_t Length = 0;  // whole verb, headers included; 0 in an extended verb
  uint8_t VerbIdent = 0;
  uint8_t Magic = verbMagicByte;
  static constexpr auto Fields() {
    return FieldList(Field("Length", &VerbHeader::Length), Field("VerbIdent", &VerbHeader::VerbIdent),
                     Field("Magic", &VerbHeader::Magic));
  }
  // "<name of VerbIdent> : len=<Length>"
  std::string String() const;
};

struct ExtendedHeader {
  uint32_t EVerb = 0;
  uint32_t ELength = 0;  // whole verb, both headers included
  static constexpr auto Fields() {
    return FieldList(Field("EVerb", &ExtendedHeader::EVerb), Field("ELength", &ExtendedHeader::ELength));
  }
};

// A reference into a verb's variable part: Offset counts from the first byte
// of the variable part. Received references are checked against the payload:
// an item that ends beyond it is refused (InvalidVarItem), never read.
struct NfVchar {
  uint16_t Offset = 0;
  uint16_t Length = 0;
  static constexpr auto Fields() {
    return FieldList(Field("Offset", &NfVchar::Offset), Field("Length", &NfVchar::Length));
  }
  // A view into payload (no copy); empty for Length 0.
  Result<ByteView> GetBytes(ByteView payload) const;
  // The item as text with every unicodeMagic removed; "" for Length 0.
  Result<std::string> toString(ByteView payload) const;
  // The text read as an unsigned decimal; 0 for Length 0.
  Result<uint64_t> Uint64(ByteView payload) const;
};

// A point in time to the second. Received dates are UTC.
struct NfDate {
  uint16_t Year = 0;
  uint8_t Month = 0;
  uint8_t Day = 0;
  uint8_t Hour = 0;
  uint8_t Minute = 0;
  uint8_t Second = 0;
  static constexpr auto Fields() {
    return FieldList(Field("Year", &NfDate::Year),     Field("Month", &NfDate::Month),
                     Field("Day", &NfDate::Day),       Field("Hour", &NfDate::Hour),
                     Field("Minute", &NfDate::Minute), Field("Second", &NfDate::Second));
  }
  // The UTC time of the fields; a Year, Month or Day of 0 counts as 1, and
  // out-of-range values carry over into the next larger unit.
  std::chrono::sys_seconds nfDateToTime() const;
  // "%d-%d-%d %d:%d:%d" of the raw fields.
  std::string String() const;
  // The fields of t in UTC, or in the local zone when local is true.
  static NfDate FromTime(std::chrono::system_clock::time_point t, bool local);
};

// The empty records of the two verbs whose body is streamed: the reader
// leaves their ELength - 12 body bytes in the stream for readData.
struct ExtDataVerb {
  static constexpr auto Fields() { return FieldList(); }
};
struct PartialObjDataEnhVerb {
  static constexpr auto Fields() { return FieldList(); }
};

// Which side decodes: the verbs the client accepts differ from those the
// server side (the stand-in) accepts.
enum class Receiver { Client, Server };

// One verb in memory.
struct VerbWrapper {
  VerbHeader BaseVerbHeader;
  ExtendedHeader ExtHeader;  // zero in a one-byte verb
  Record Residual;           // the fixed record, or none
  Bytes Payload;             // the variable part
  // Set by the decoder when the verb ended before its record did: the record
  // is then all zero and must not be taken for what the server said.
  bool ShortRecord = false;

  uint8_t Type() const { return BaseVerbHeader.VerbIdent; }
  uint32_t ExtType() const { return ExtHeader.EVerb; }
  std::pair<uint8_t, uint32_t> Types() const { return {Type(), ExtType()}; }
  // EVerb when non-zero, else VerbIdent.
  uint32_t VerbIDType() const { return ExtHeader.EVerb ? ExtHeader.EVerb : BaseVerbHeader.VerbIdent; }
  // Length when non-zero, else ELength.
  uint32_t VerbSize() const { return BaseVerbHeader.Length ? BaseVerbHeader.Length : ExtHeader.ELength; }
  // The name of EVerb for an extended verb, else of VerbIdent.
  std::string VerbName() const;

  template <class T>
  const T* As() const {
    return Residual.As<T>();
  }

  // Encodes the verb into buffer (emptied first) and returns a view of it,
  // valid until the buffer is next changed. Lengths are taken as set.
  ByteView ToSlice(Bytes& buffer) const;

  // "VerbWrapper{BaseVerbHeader: %v, ExtendedHeader: %v, Residual: %v}"
  std::string String() const;
  // "%s (0x%x) - len %d\n\t%v\n\tpayload (%d bytes)\n"
  std::string Print() const;
  // The structured log form as JSON text: "verbHeader", "extendedHeader",
  // "residual", "payloadLen"; never the payload bytes.
  std::string LogJSON() const;
};

// Builds a verb of identifier code (one-byte below 0x100, else extended)
// with its lengths set from the record and payload. Fails when the verb
// would exceed 65535 bytes (one-byte) or MaxExtVerbLength (extended).
Result<VerbWrapper> MakeVerb(uint32_t code, Record record = {}, Bytes payload = {});

// Lays out the items of a variable part one after another and gives each its
// NfVchar. An item that would end beyond the 65535 bytes a 16-bit reference
// can address is an error (err()), not a wrapped reference.
class VarPart {
 public:
  NfVchar Add(ByteView item);
  NfVchar Add(std::string_view text);
  const Error& err() const { return err_; }
  size_t size() const { return bytes_.size(); }
  Bytes Take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
  Error err_;
};

// Turns one complete received verb into a wrapper. Identifiers that the
// receiving side has no record for give UnsupportedVerb with all the bytes.
// A body shorter than its record gives an all-zero record, an empty payload
// and ShortRecord. Lengths and magic are not checked here (the reader does).
Result<VerbWrapper> decodeVerb(ByteView bytes, Receiver as = Receiver::Client);

// The decoder of one record type (for the rows of api/verb_table.cpp).
using RecordUnpacker = Record (*)(ByteView body, bool* shortRecord);
template <WireRecord T>
Record UnpackRecord(ByteView body, bool* shortRecord) {
  T v{};
  if (!Unpack(body, v)) {
    *shortRecord = true;
    return Record(T{});
  }
  return Record(std::move(v));
}
// The row value for a verb accepted without a record (the bare header).
Record NoRecord(ByteView body, bool* shortRecord);

// The unpacker for an identifier on one side; nullptr when not accepted.
RecordUnpacker RecordUnpackerFor(uint32_t code, Receiver as);

// Whether a received verb's body stays in the stream for readData.
inline bool IsStreamedVerb(uint32_t eVerb) { return eVerb == VB_ExtData || eVerb == VB_PartialObjDataEnh; }

// Plain errors of the package, made once at start-up.
const Error& ObjCreationFailedError();
const Error& ErrReconOrderResultParserClosed();

}  // namespace jorv::api
