/*
 * Pins down the byte-level behaviour of the verb layer: naming, references into the payload,
 * dates, decoding, text forms, building with length limits, and the big-endian helpers. Raw verbs
 * are mostly written as hex text and given to decodeVerb, which yields either a wrapper holding
 * headers, record and payload or a typed error. Called without a receiver, decodeVerb reads as the
 * client, so verbs meant for the server need Receiver::Server. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "api/proto_errors.h"
#include "api/signon_verbs.h"
#include "api/testing_util.h"
#include "api/txn_verbs.h"
#include "api/verb.h"
#include "api/verb_build.h"

namespace jorv::api {
namespace {

using testing::Cat;
using testing::Hex;
using testing::Text;

TEST(VerbName, Forms) {
  struct {
    uint32_t code;
    std::string want;
  } cases[] = {{0, "none"},
               {0x3E0020, "VB_Authenticate"},
               {0x99, "UNKNOWN (0x99)"},
               {0x12345, "UNKNOWN (0x12345)"},
               {0x5, "UNKNOWN (0x05)"},
               {VB_PaDedupChunksQryResp, "VB_PaDedupChunksQryResp"}};
  // Two hex digits are a minimum, not a limit: 0x5 is padded to 0x05, while 0x12345 is printed in
  // full.
  for (const auto& c : cases) EXPECT_EQ(VerbName(c.code), c.want);
  // The count matches the number of VB_ constants in verbs.h, so adding an identifier to the table
  // means raising it here.
  EXPECT_EQ(Verbs().size(), 109u);
  EXPECT_EQ(VerbTableName(0x99), "");
}

TEST(NfVchar, EmptyItemWhateverOffset) {
  Bytes payload = Text("abc");
  // Offset 60000 lies far outside the 3-byte payload, but with length 0 nothing is read, so the
  // range check must not refuse it. As a number, the empty item is 0 rather than an error.
  NfVchar v{60000, 0};
  EXPECT_TRUE(v.GetBytes(payload)->empty());
  EXPECT_EQ(*v.toString(payload), "");
  EXPECT_EQ(*v.Uint64(payload), 0u);
}

TEST(NfVchar, TextsAndNumbers) {
  Bytes payload = Cat(Cat(Text("xx"), Text(unicodeMagic)), Text("42"));
  payload = Cat(payload, Text("4a"));
  // Bytes 2 to 11 hold the 8-byte unicodeMagic followed by "42". The prefix has to be dropped both
  // for the text and before the digits are parsed.
  NfVchar num{2, 10};
  EXPECT_EQ(*num.toString(payload), "42");
  EXPECT_EQ(*num.Uint64(payload), 42u);
  // The whole item must be digits; parsing must not stop at the letter and return 4.
  auto bad = NfVchar{12, 2}.Uint64(payload);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "\"4a\" is not an unsigned decimal number");
  EXPECT_FALSE((NfVchar{0, 2}.Uint64(Text("-1")).ok()));
  // Twenty nines exceed the 64-bit maximum of 18446744073709551615. Overflow has its own message,
  // so it can be told from text that is not a number.
  auto big = NfVchar{0, 20}.Uint64(Text("99999999999999999999"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "\"99999999999999999999\" exceeds an unsigned 64-bit number");
  auto view = NfVchar{0, 2}.GetBytes(payload);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->data(), payload.data());  // a view, not a copy
}

TEST(NfVchar, ReferencesBeyondPayloadAreRefused) {
  Bytes payload(16, 'a');
  // Against 16 bytes, 10+7 ends one byte too far and 16+1 starts at the very end. 0xFFF0+0x20 is
  // 0x10010, which cut to 16 bits would be 16 and pass the check, so the sum must be formed in a
  // wider type.
  struct {
    uint16_t off, len;
  } cases[] = {{10, 7}, {16, 1}, {0xFFFF, 2} /* would wrap to 1 in 16 bits */, {0xFFF0, 0x20}};
  for (const auto& c : cases) {
    NfVchar v{c.off, c.len};
    auto b = v.GetBytes(payload);
    ASSERT_FALSE(b.ok()) << c.off << "+" << c.len;
    EXPECT_TRUE(b.error().Is<InvalidVarItem>());
    EXPECT_FALSE(v.toString(payload).ok());
    EXPECT_FALSE(v.Uint64(payload).ok());
  }
  // An item may end exactly at the end of the payload: 10+6 = 16.
  EXPECT_TRUE((NfVchar{10, 6}.GetBytes(payload).ok()));
}

TEST(NfDate, ConversionAndText) {
  using namespace std::chrono;
  NfDate zero;
  EXPECT_EQ(zero.String(), "0-0-0 0:0:0");
  // The all-zero date is a special case. Plain carrying of month 0 and day 0 would give a day in
  // November of an earlier year, not 1 January of year 1.
  EXPECT_EQ(zero.nfDateToTime(), sys_seconds(sys_days(year(1) / January / 1)));
  NfDate d{2026, 12, 15, 5, 6, 7};
  EXPECT_EQ(d.String(), "2026-12-15 5:6:7");
  EXPECT_EQ(d.nfDateToTime(), sys_days(year(2026) / December / 15) + hours(5) + minutes(6) + seconds(7));
  // Month 13 becomes January 2027, day 32 moves that to 1 February, and hour 24 adds one more day,
  // giving 2 February.
  NfDate over{2026, 13, 32, 24, 0, 0};  // carries like the server's own calendar
  EXPECT_EQ(over.nfDateToTime(), sys_seconds(sys_days(year(2027) / February / 2)));
  auto back = NfDate::FromTime(d.nfDateToTime(), false);
  EXPECT_EQ(back.String(), d.String());
}

TEST(Decode, UnsupportedVerbCarriesAllBytes) {
  Bytes raw = Hex("00 06 99 A5 01 02");
  auto r = decodeVerb(raw);
  ASSERT_FALSE(r.ok());
  const auto* u = r.error().As<UnsupportedVerb>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Identifier, 0x99u);
  EXPECT_EQ(u->rawData, raw);
  // Named-only verbs and client-sent verbs are not accepted by the client...
  for (uint32_t code : {VB_ServerVerify, VB_SignOnEnhanced, VB_OptQry}) {
    EXPECT_FALSE(decodeVerb(MakeVerb(code)->ToSlice(raw)).ok()) << code;
  }
  // ...and an extended identifier is reported as EVerb.
  auto ext = decodeVerb(Hex("00 00 08 A5 00 3E 00 00 00 00 00 0C"));
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error().As<UnsupportedVerb>()->Identifier, VB_Negotiate);
  // ELength 0x0C is just the 4-byte and 8-byte headers, so the record is missing, and the server
  // side still accepts the verb.
  EXPECT_TRUE(decodeVerb(Hex("00 00 08 A5 00 3E 00 00 00 00 00 0C"), Receiver::Server).ok());
}

TEST(Decode, ShortBodyGivesZeroRecordAndEmptyPayload) {
  auto r = decodeVerb(Hex("00 00 08 A5 00 00 F0 15 00 00 00 0E 12 34"));
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->As<PaPingRespVerb>(), nullptr);
  EXPECT_EQ(r->As<PaPingRespVerb>()->SessNum, 0u);
  EXPECT_TRUE(r->Payload.empty());
  // ELength 0x0E leaves 2 bytes after the 12 header bytes, too few for the record. They are
  // neither decoded in part nor passed on as payload, so this flag is what tells a cut-off record
  // from one that really holds zeros.
  EXPECT_TRUE(r->ShortRecord);
}

TEST(Decode, PayloadIsEverythingAfterTheRecord) {
  // Length 0x12 covers the 4-byte header and the 14-byte record, yet the 3 bytes after them still
  // reach Payload. The end of the slice decides, not Length, so a caller must pass exactly one
  // verb.
  auto r = decodeVerb(Cat(Hex("00 12 1C A5 00 00 00 03 00 00 00 00 00 00 00 00 00 05"), Text("abc")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Payload, Text("abc"));
  EXPECT_EQ(*r->As<SignOnRespVerb>()->Platform.toString(r->Payload), "abc");
}

TEST(Decode, TooShortForHeaders) {
  EXPECT_TRUE(decodeVerb(Hex("00 04 18")).error().Is<ProtocolError>());
  EXPECT_TRUE(decodeVerb(Hex("00 00 08 A5 00 00 F0")).error().Is<ProtocolError>());
}

TEST(Decode, StreamedVerbsAreJustTheirHeaders) {
  auto r = decodeVerb(Hex("00 00 08 A5 00 00 01 00 00 00 00 20"));
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->As<ExtDataVerb>(), nullptr);
  // VerbSize reports the announced 32 bytes although only the 12 header bytes were given; the
  // streamed rest is not part of the decoded verb.
  EXPECT_EQ(r->VerbSize(), 0x20u);
  EXPECT_TRUE(r->Payload.empty());
}

TEST(VerbWrapper, DerivedValuesAndTextForms) {
  VerbWrapper ping = NewPingVerb();
  EXPECT_EQ(ping.VerbIDType(), VB_Ping);
  EXPECT_EQ(ping.VerbSize(), 4u);
  EXPECT_EQ(ping.VerbName(), "VB_Ping");
  VerbWrapper pa = NewPaPingVerb(-1);
  EXPECT_EQ(pa.Types(), (std::pair<uint8_t, uint32_t>{8, VB_PaPing}));
  EXPECT_EQ(pa.VerbIDType(), VB_PaPing);
  // An extended verb leaves the base Length at 0, so the size comes from ELength: 12 header bytes
  // plus a 4-byte record.
  EXPECT_EQ(pa.VerbSize(), 16u);
  EXPECT_EQ(pa.VerbName(), "VB_PaPing");
  EXPECT_EQ(pa.BaseVerbHeader.String(), "VB_Extended : len=0");
  EXPECT_EQ(pa.String(), "VerbWrapper{BaseVerbHeader: VB_Extended : len=0, ExtendedHeader: {61460 16}, Residual: {-1}}");
  EXPECT_EQ(pa.Print(), "VB_PaPing (0xf014) - len 16\n\t{-1}\n\tpayload (0 bytes)\n");
  EXPECT_EQ(NewIdentifyVerb().String(),
            "VerbWrapper{BaseVerbHeader: VB_Identify : len=4, ExtendedHeader: {0 0}, Residual: <nil>}");
  EXPECT_EQ(pa.LogJSON(),
            R"({"verbHeader":{"length":0,"verbIdent":"VB_Extended"},"extendedHeader":{"eVerb":"VB_PaPing","eLength":16},"residual":"{-1}","payloadLen":0})");
  auto auth = NewAuthenticateVerb("secret");
  // LogJSON writes the payload's length and not its bytes, which keeps the password out of logs.
  EXPECT_EQ(auth->LogJSON().find("secret"), std::string::npos);
}

TEST(VerbWrapper, RecordTextNestsAndUsesStringForms) {
  AuthenticateRespVerb r;
  r.ResultCode = 1;
  r.LastAccessTime = {2026, 1, 2, 3, 4, 5};
  EXPECT_EQ(RecordText(r), "{0 0 1 2026-1-2 3:4:5 0}");
  SignOffEnhancedVerb s;
  EXPECT_EQ(RecordText(s), "{1 2}");
  ConfirmRespVerb c;
  Record copy = Record(c);
  Record other = copy;
  other.As<ConfirmRespVerb>()->Response = ConfirmNo;
  EXPECT_EQ(copy.As<ConfirmRespVerb>()->Response, ConfirmYes);  // copies are deep
  EXPECT_EQ(other.Text(), "{2}");
}

TEST(MakeVerb, LengthsAndLimits) {
  auto small = MakeVerb(VB_SignOn, SignOnVerb{}, Bytes(100));
  ASSERT_TRUE(small.ok());
  // 4 header bytes, a 38-byte record and 100 payload bytes. The next line asks for 42 + 65494 =
  // 65536, one more than the 16-bit Length can hold.
  EXPECT_EQ(small->BaseVerbHeader.Length, 142);
  EXPECT_FALSE(MakeVerb(VB_SignOn, SignOnVerb{}, Bytes(65535 - 41)).ok());
  auto big = MakeVerb(VB_PaPing, PaPingVerb{}, Bytes(MaxExtVerbLength - 16));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->ExtHeader.ELength, MaxExtVerbLength);
  EXPECT_FALSE(MakeVerb(VB_PaPing, PaPingVerb{}, Bytes(MaxExtVerbLength - 15)).ok());
}

TEST(VarPart, LaysOutItemsAndRefusesUnaddressableOnes) {
  VarPart v;
  EXPECT_EQ(v.Add("abc").Offset, 0);
  NfVchar second = v.Add("de");
  EXPECT_EQ(second.Offset, 3);
  EXPECT_EQ(second.Length, 2);
  NfVchar empty = v.Add(std::string_view());
  EXPECT_EQ(empty.Offset, 5);
  EXPECT_EQ(empty.Length, 0);
  EXPECT_FALSE(v.err());
  // Offset 5 and length 65531 each fit in 16 bits, but the item would end at 65536. Add only
  // records the failure, so callers must check err(); the refused item leaves the size at 5.
  v.Add(std::string(65531, 'x'));
  EXPECT_TRUE(v.err());
  EXPECT_EQ(v.size(), 5u);
  EXPECT_FALSE(NewSignOnVerb(std::string(70000, 'n'), nodeProtocolVersion, NodeGenSessionType, nodeIDType, false).ok());
}

TEST(Wire, BigEndianIntegers) {
  const struct {
    Bytes bytes;  // eight bytes
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    int32_t i32;
    int64_t i64;
  } cases[] = {
      {Hex("00 00 00 00 00 00 00 00"), 0, 0, 0, 0, 0},
      {Hex("01 02 03 04 05 06 07 08"), 0x0102, 0x01020304, 0x0102030405060708, 0x01020304, 0x0102030405060708},
      {Hex("ff ff ff ff ff ff ff fe"), 0xffff, 0xffffffff, 0xfffffffffffffffe, -1, -2},
      {Hex("80 00 00 00 00 00 00 00"), 0x8000, 0x80000000, 0x8000000000000000, INT32_MIN, INT64_MIN},
      {Hex("7f ff ff ff ff ff ff ff"), 0x7fff, 0x7fffffff, 0x7fffffffffffffff, INT32_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u64);
    const uint8_t* p = c.bytes.data();
    EXPECT_EQ(GetBE<uint8_t>(p), c.bytes[0]);
    EXPECT_EQ(GetBE<uint16_t>(p), c.u16);
    EXPECT_EQ(GetBE<uint32_t>(p), c.u32);
    EXPECT_EQ(GetBE<uint64_t>(p), c.u64);
    EXPECT_EQ(GetBE<int32_t>(p), c.i32);
    EXPECT_EQ(GetBE<int64_t>(p), c.i64);
    Bytes out(8);
    PutBE(c.u64, out.data());
    EXPECT_EQ(out, c.bytes);
    // Writing an int32_t touches only the first four bytes of out, so only those are compared.
    PutBE(c.i32, out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(c.bytes.begin(), c.bytes.begin() + 4));
    Bytes appended = Hex("aa");
    AppendBE(c.u16, appended);
    AppendBE(c.i64, appended);
    EXPECT_EQ(appended, Cat(Cat(Hex("aa"), Bytes(c.bytes.begin(), c.bytes.begin() + 2)), c.bytes));
  }
}

TEST(Wire, UnpackArrayDecodesWhatIsPresent) {
  const Bytes three = Hex("00 00 00 00 00 00 00 01  ff ff ff ff ff ff ff ff  00 00 00 00 00 00 01 00");
  const struct {
    Bytes bytes;
    uint64_t count;
    std::vector<int64_t> ids;  // decoded
    bool error;
  } cases[] = {
      {{}, 0, {}, false},
      {three, 0, {}, false},
      {three, 2, {1, -1}, false},
      {three, 3, {1, -1, 256}, false},
      {Cat(three, Hex("00 00 00")), 3, {1, -1, 256}, false},  // a tail shorter than a record is left
      {three, 4, {1, -1, 256}, true},
      {Bytes(three.begin(), three.end() - 1), 3, {1, -1}, true},
      {three, uint64_t{1} << 40, {1, -1, 256}, true},  // a huge count allocates only what is present
      {{}, 5, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes.size() << " bytes, count " << c.count);
    // Too few bytes give both a result and an error: 24 bytes with count 4 yield three ids and err
    // set. Callers must check err even when ids is not empty.
    auto [ids, err] = UnpackIDs<int64_t>(c.bytes, c.count);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(static_cast<bool>(err), c.error);
    auto [records, rerr] = UnpackArray<WireU64>(c.bytes, c.count);
    ASSERT_EQ(records.size(), c.ids.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].V, static_cast<uint64_t>(c.ids[i]));
    EXPECT_EQ(static_cast<bool>(rerr), c.error);
    if (c.error) {
      EXPECT_EQ(rerr.Message(), fmt::format("{} records of 8 bytes announced, {} bytes present", c.count,
                                            c.bytes.size()));
    }
  }
  auto [unsignedIds, err] = UnpackIDs(three, 3);
  EXPECT_FALSE(err);
  EXPECT_EQ(unsignedIds, (std::vector<uint64_t>{1, UINT64_MAX, 256}));
}

}  // namespace
}  // namespace jorv::api
