// Every byte vector the protocol fixes, encoded by our constructors and
// decoded by the side that receives the verb, byte for byte both ways.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/signon_verbs.h"
#include "api/testing_util.h"
#include "api/txn_verbs.h"
#include "api/verb.h"

namespace jorv::api {
namespace {

using testing::Cat;
using testing::Hex;
using testing::Must;
using testing::Text;

// Appends the low 16 bits of v, high byte first: 42 becomes 00 2A. Written by hand so that the
// expected bytes don't come from the codec under test.
void Be16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// VB_SignOn as the protocol lays it out: items platform, id, empty owner,
// language, one after another.
Bytes SignOnWire(uint8_t version, std::string_view platform, uint8_t sessType, uint8_t idType, std::string_view id,
                 const Bytes& funcMap) {
  size_t var = platform.size() + id.size() + kLanguage.size();
  Bytes b;
  // The fixed part is 42 bytes: header 4, version 1, platform reference 4, the two type bytes 2,
  // id and owner references 8, one zero byte, language reference 4, two zero bytes and the 16-byte
  // function map.
  Be16(b, 42 + var);
  b.push_back(0x1A);
  b.push_back(0xA5);
  b.push_back(version);
  // Each reference is an offset, then a length, with offsets counted from the first byte after the
  // fixed part. The platform comes first, so its offset is 0.
  Be16(b, 0), Be16(b, platform.size());
  b.push_back(sessType);
  b.push_back(idType);
  Be16(b, platform.size()), Be16(b, id.size());
  // The owner is empty but still carries the offset where it would start. It takes no space, so
  // the language below has the same offset.
  Be16(b, platform.size() + id.size()), Be16(b, 0);
  b.push_back(0);
  Be16(b, platform.size() + id.size()), Be16(b, kLanguage.size());
  b.push_back(0), b.push_back(0);
  b = Cat(b, funcMap);
  // The texts must follow in the order the offsets assume: platform, id, language.
  return Cat(Cat(Cat(b, Text(platform)), Text(id)), Text(kLanguage));
}

// The four numbers of the build's version setting, as VB_SignOnEnhanced2 carries them.
Bytes VersionBytes() {
  Bytes b;
  // Runs the setting through the same parser that ClientVersionSetting tests, so the expected row
  // follows the build's version instead of fixing one. Four 16-bit numbers give 8 bytes.
  for (uint16_t v : ParseClientVersion(serverVersion())) Be16(b, v);
  return b;
}

using Golden = testing::GoldenVerb;

// Row check that the decoded wrapper holds a T, so a verb that decodes into the wrong record type
// is noticed even if its bytes match.
template <class T>
std::function<bool(const VerbWrapper&)> Is() {
  return testing::RecordIs<T>();
}
// For verbs that are a bare header: decoding has to leave Residual empty, not hold some empty
// record.
std::function<bool(const VerbWrapper&)> NoRec() {
  return [](const VerbWrapper& w) { return !w.Residual.has_value(); };
}

// Rows with a constructor are verbs the client sends, decoded as Receiver::Server; rows with
// nullptr are answers, decoded as Receiver::Client. A verb that travels both ways, such as Ping,
// has a row for each side.
std::vector<Golden> Table() {
  // zeros8 is the tail of beginTxnEnhancedVerb after the two estimate halves (1 + 1 + 2 + 4
  // bytes); zeros14 is the tail of endTxnEnhancedVerb after Version (4 + 4 + 4 + 2).
  const Bytes zeros8(8, 0), zeros14(14, 0);
  std::vector<Golden> t = {
      {"Ping", NewPingVerb, Hex("00 04 18 A5"), Receiver::Server, Is<PingVerb>()},
      {"PingAnswer", nullptr, Hex("00 04 18 A5"), Receiver::Client, Is<PingVerb>()},
      {"Identify", NewIdentifyVerb, Hex("00 04 1D A5"), Receiver::Server, NoRec()},
      {"PaPing", [] { return NewPaPingVerb(7); }, Hex("00 00 08 A5 00 00 F0 14 00 00 00 10 00 00 00 07"),
       Receiver::Server, Is<PaPingVerb>()},
      {"PaPingResp", nullptr, Hex("00 00 08 A5 00 00 F0 15 00 00 00 10 00 00 01 02"), Receiver::Client,
       Is<PaPingRespVerb>()},
      {"SignOffEnhanced", NewSignOffEnhancedVerb, Hex("00 06 10 A5 01 02"), Receiver::Server,
       Is<SignOffEnhancedVerb>()},
      {"SignOffEnhancedEcho", nullptr, Hex("00 06 10 A5 01 02"), Receiver::Client, Is<SignOffEnhancedVerb>()},
      {"ConfirmResp", NewConfirmRespVerb, Hex("00 05 0A A5 01"), Receiver::Server, Is<ConfirmRespVerb>()},
      {"Confirm", nullptr, Hex("00 04 09 A5"), Receiver::Client, Is<ConfirmVerb>()},
      {"BeginTxn", NewBeginTxnVerb, Hex("00 04 12 A5"), Receiver::Server, NoRec()},
      {"BeginTxnEnhanced", [] { return NewBeginTxnEnhancedVerb({0x100000005ULL}); },
       Cat(Hex("00 14 C4 A5 00 00 00 01 00 00 00 05"), zeros8), Receiver::Server, Is<beginTxnEnhancedVerb>()},
      {"EndTxnEnhancedCommit", [] { return NewEndTxnEnhancedVerb(VoteCommit); },
       Cat(Hex("00 1C 3C A5 01 00 00 00 00 00 00 00 00 01"), zeros14), Receiver::Server, Is<endTxnEnhancedVerb>()},
      {"EndTxnEnhancedAbortByClient", [] { return NewEndTxnEnhancedVerb(VoteAbort, AbortByClient); },
       Cat(Hex("00 1C 3C A5 02 00 03 00 00 00 00 00 00 01"), zeros14), Receiver::Server, Is<endTxnEnhancedVerb>()},
      {"EndTxnEnhancedFromServer", nullptr, Cat(Hex("00 1C 3C A5 01 00 00 00 00 00 00 00 00 01"), zeros14),
       Receiver::Client, Is<endTxnEnhancedVerb>()},
      {"EndTxn", nullptr, Hex("00 06 13 A5 02 02"), Receiver::Client, Is<endTxnVerb>()},
      {"Negotiate", [] { return Must(NewNegotiateVerb("NODE0001", nodeIDType, JorvAgentSessionType, 1)); },
       Cat(Hex("00 00 08 A5 00 3E 00 00 00 00 00 23 01 00 1B 40 00 00 00 00 01 00 00 00 08 02 1B"),
           Text("NODE0001")),
       Receiver::Server, Is<NegotiateVerb>()},
      {"NegotiateExternal", [] { return Must(NewNegotiateVerb("SRV", serverToServerIDType, ObjectAgentSessionType, 2)); },
       Cat(Hex("00 00 08 A5 00 3E 00 00 00 00 00 1E 01 00 1B 20 00 00 00 00 01 00 00 00 03 04 1A"), Text("SRV")),
       Receiver::Server, Is<NegotiateVerb>()},
      {"NegotiateResp", nullptr, Hex("00 00 08 A5 00 3E 00 10 00 00 00 15 01 00 15 00 01 40 00 00 00"),
       Receiver::Client, Is<NegotiateRespVerb>()},
      {"AuthenticateEmpty", [] { return Must(NewAuthenticateVerb("")); },
       Hex("00 00 08 A5 00 3E 00 20 00 00 00 13 01 00 13 00 00 00 00"), Receiver::Server, Is<AuthenticateVerb>()},
      {"Authenticate", [] { return Must(NewAuthenticateVerb("pw")); },
       Hex("00 00 08 A5 00 3E 00 20 00 00 00 15 01 00 13 00 00 00 02 70 77"), Receiver::Server,
       Is<AuthenticateVerb>()},
      {"AuthenticateResp", nullptr,
       Hex("00 00 08 A5 00 3E 00 30 00 00 00 1A 01 00 1A 00 01 07 EA 0C 0F 05 06 07 00 1E"), Receiver::Client,
       Is<AuthenticateRespVerb>()},
      {"SignOnAgent", [] { return Must(NewSignOnVerb("abc", nodeProtocolVersion, JorvAgentSessionType, nodeIDType, false)); },
       SignOnWire(0x66, kPlatform, 0x1B, 0x02, "abc", Hex("DD 77 FA CF FF C0 2C 00 00 00 00 00 00 00 00 00")),
       Receiver::Server, Is<SignOnVerb>()},
      {"SignOnAdminEnhanced",
       [] { return Must(NewSignOnVerb("admin", adminProtocolVersion, AdminGenSessionType, adminIDType, true)); },
       SignOnWire(0x67, kAdminPlatform, 0x07, 0x01, "admin", Hex("DD F7 FA CF FF C0 2C 00 00 00 00 00 00 00 00 00")),
       Receiver::Server, Is<SignOnVerb>()},
      {"SignOnEnhanced2", [] { return NewSignOnEnhanced2Verb(0x01020304); },
       Cat(Cat(Cat(Hex("00 35 2A A5 00 02 00 00"), VersionBytes()), Bytes(33, 0)), Hex("01 02 03 04")),
       Receiver::Server, Is<SignOnEnhanced2Verb>()},
      {"SignOnResp", nullptr, Hex("00 12 1C A5 00 00 00 00 00 01 02 03 04 05 06 07 01 00"), Receiver::Client,
       Is<SignOnRespVerb>()},
      {"SignOnEResp", nullptr, Cat(Hex("00 C1 1F A5"), Bytes(189, 0)), Receiver::Client, Is<SignOnERespVerb>()},
  };
  return t;
}

TEST(VerbGolden, EncodesAndDecodesByteForByte) { testing::ExpectGolden(Table()); }

// A byte-for-byte round trip can't notice two fields swapped on both sides, so this test reads
// single fields by name.
TEST(VerbGolden, DecodedFieldsOfServerAnswers) {
  auto resp = decodeVerb(Hex("00 00 08 A5 00 00 F0 15 00 00 00 10 00 00 01 02"));
  ASSERT_TRUE(resp.ok());
  // The record is 00 00 01 02; two different non-zero bytes also show the byte order.
  EXPECT_EQ(resp->As<PaPingRespVerb>()->SessNum, 0x102u);

  auto neg = decodeVerb(Hex("00 00 08 A5 00 3E 00 10 00 00 00 15 01 00 15 00 01 40 00 00 00"));
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg->As<NegotiateRespVerb>()->AuthResultCode(), authSuccess);

  // The golden AuthenticateResp vector with its result changed from 00 01 to 00 04, to reach a
  // code other than success.
  auto auth = decodeVerb(Hex("00 00 08 A5 00 3E 00 30 00 00 00 1A 01 00 1A 00 04 07 EA 0C 0F 05 06 07 00 1E"));
  ASSERT_TRUE(auth.ok());
  const auto* a = auth->As<AuthenticateRespVerb>();
  EXPECT_EQ(a->AuthResultCode(), authPasswordExpired);
  // 07 EA is 2026, then 0C 0F 05 06 07 follow as month, day, hour, minute and second. String()
  // doesn't pad, hence 5:6:7.
  EXPECT_EQ(a->LastAccessTime.String(), "2026-12-15 5:6:7");
  EXPECT_EQ(a->DaysTilExpire, 30);

  auto son = decodeVerb(Hex("00 12 1C A5 00 00 00 00 00 01 02 03 04 05 06 07 01 00"));
  ASSERT_TRUE(son.ok());
  // 01 00 read high byte first is 256; the other order would give 1.
  EXPECT_EQ(son->As<SignOnRespVerb>()->TxnGroupLimit, 256);

  // 4 header bytes and 189 record bytes make 193, the 0xC1 of the length. With zeros everywhere
  // else, a marker shows up in the expected field only if the widths before it add up.
  Bytes eresp = Cat(Hex("00 C1 1F A5"), Bytes(189, 0));
  eresp[eresp.size() - 1] = 9;  // ServerAddrRc, the record's last byte
  eresp[28] = 0x0A;              // ParentAffinityID (offsets 25-28), low byte
  auto e = decodeVerb(eresp);
  ASSERT_TRUE(e.ok());
  // The last byte reaches ServerAddrRc only if all the fields before it have the right total
  // width.
  EXPECT_EQ(e->As<SignOnERespVerb>()->ServerAddrRc, 9);
  EXPECT_EQ(e->As<SignOnERespVerb>()->ParentAffinityID, 0x0Au);
}

// The size constants count the whole verb and WireSize the record alone, so one-byte verbs add
// verbHeaderSize and extended ones 12, both headers together. A member missing from a Fields()
// list shows up here as a smaller sum.
TEST(VerbGolden, RecordSizes) {
  EXPECT_EQ(verbHeaderSize + WireSize<IdentifyRespVerb>, identifyRespVerbSize);
  EXPECT_EQ(12 + WireSize<NegotiateVerb>, negotiateVerbSize);
  EXPECT_EQ(12 + WireSize<NegotiateRespVerb>, negotiateRespVerbSize);
  EXPECT_EQ(12 + WireSize<AuthenticateVerb>, authenticateVerbSize);
  EXPECT_EQ(12 + WireSize<AuthenticateRespVerb>, authenticateRespVerbSize);
  EXPECT_EQ(verbHeaderSize + WireSize<SignOnVerb>, signOnVerbSize);
  EXPECT_EQ(verbHeaderSize + WireSize<SignOnEnhanced2Verb>, signOnEnhanced2VerbSize);
  EXPECT_EQ(verbHeaderSize + WireSize<SignOnERespVerb>, SignOnERespVerbSize);
  EXPECT_EQ(verbHeaderSize + WireSize<SignOnRespVerb>, signOnRespVerbSize);
  EXPECT_EQ(12 + WireSize<PaPingVerb>, PaPingVerbSize);
  // 4 + 16 = 20; the two end verbs below are 4 + 2 = 6 and 4 + 24 = 28.
  EXPECT_EQ(verbHeaderSize + WireSize<beginTxnEnhancedVerb>, beginTxnEnhancedVerbSize);
  EXPECT_EQ(verbHeaderSize + WireSize<endTxnVerb>, endTxnVerbSize);
  EXPECT_EQ(verbHeaderSize + WireSize<endTxnEnhancedVerb>, endTxnEnhancedVerbSize);
  // Not a verb but a bare structure, so no header is added.
  EXPECT_EQ(WireSize<ReplServerAddrInfo>, 20u);
}

TEST(VerbGolden, CapabilityMaps) {
  FuncMap plain = clientFunctionBitmap(false), enh = clientFunctionBitmap(true);
  EXPECT_EQ(Bytes(plain.begin(), plain.end()), Cat(Hex("DD 77 FA CF FF C0 2C"), Bytes(9, 0)));
  for (size_t i = 0; i < plain.size(); ++i) {
    // The enhanced map differs in one bit of byte 1: 0x77 becomes 0xF7, which adds 0x80. Comparing
    // the rest byte by byte catches a change that spills into other capabilities.
    if (i == 1) {
      EXPECT_EQ(enh[i], 0xF7);
    } else {
      EXPECT_EQ(enh[i], plain[i]) << i;
    }
  }
  FuncMap server{};
  EXPECT_FALSE(BitSet(server, jorvTP1));
  // The lowest bit of byte 8 alone turns the capability on, which fixes both the byte and the bit
  // order BitSet uses.
  server[8] = 0x01;
  EXPECT_TRUE(BitSet(server, jorvTP1));
  // The map has 16 bytes, or 128 bits; bit 200 lies outside and has to read as not set instead of
  // reading past the array.
  EXPECT_FALSE(BitSet(server, 200));
}

// In the golden rows method 1 is sent as 40 00 00 00 and method 2 as 20 00 00 00, one bit lower
// for each step. Method 31 is therefore the last that fits in the four bytes, and 32 has to be
// refused.
TEST(VerbGolden, NegotiateRefusesMethodOutsideBitmap) {
  EXPECT_FALSE(NewNegotiateVerb("n", nodeIDType, NodeGenSessionType, 32).ok());
  EXPECT_TRUE(NewNegotiateVerb("n", nodeIDType, NodeGenSessionType, 31).ok());
}

TEST(VerbGolden, ClientVersionSetting) {
  using V = std::array<uint16_t, 4>;
  // Fewer than four parts give all zeros, not a partial version. With four or more, a part that is
  // empty or no number becomes 0 without affecting its neighbours, and a fifth part is ignored.
  struct Case {
    std::string_view in;
    V want;
  } cases[] = {{"8.1.23.0", {8, 1, 23, 0}}, {"8.1.23", {0, 0, 0, 0}}, {"", {0, 0, 0, 0}},
               {"8.x.2.3", {8, 0, 2, 3}},   {"1.2.3.4.5", {1, 2, 3, 4}}, {"1..3.4", {1, 0, 3, 4}}};
  for (const auto& c : cases) EXPECT_EQ(ParseClientVersion(c.in), c.want) << c.in;
}

TEST(VerbGolden, SessionTypeNames) {
  EXPECT_EQ(String(NodeGenSessionType), "->(Node)");
  EXPECT_EQ(String(AdminGenSessionType), "->(Admin)");
  EXPECT_EQ(String(ObjectAgentSessionType), "->(OAgent)");
  EXPECT_EQ(String(JorvAgentSessionType), "->(PAgent)");
  // A value with no name has to give a fixed text, since a session type can be cast from any
  // number.
  EXPECT_EQ(String(static_cast<SessionType>(5)), "->(Unknown)");
}

}  // namespace
}  // namespace jorv::api
