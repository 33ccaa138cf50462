// The sign-on verbs: identification with capability maps, negotiation,
// authentication, sign-on (plain and enhanced), pings, sign-off and the
// confirmation answer. Offsets in the records count from the verb's first
// byte; the records below start after the header(s).
//
// Thread safety: pure functions and value types.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/proto_errors.h"
#include "api/verb.h"
#include "common/errors/errors.h"

namespace jorv::api {

// One byte wide, to fit the SessType fields of NegotiateVerb and SignOnVerb. Those fields are
// plain uint8_t, so a value without an enumerator can still be held; String gives its fallback
// text for such a value.
enum SessionType : uint8_t {
  NodeGenSessionType = 4,
  AdminGenSessionType = 7,
  ObjectAgentSessionType = 26,
  JorvAgentSessionType = 27,
};
// "->(Node)", "->(Admin)", "->(OAgent)", "->(PAgent)", else "->(Unknown)".
std::string String(SessionType t);

// Goes into the IDType byte of both NegotiateVerb and SignOnVerb, so the two verbs of one sign-on
// should be built with the same value.
enum idType : uint8_t { adminIDType = 1, nodeIDType = 2, serverToServerIDType = 4 };
// Sent as SignOnVerb::Version. This is separate from the Version defaults in the other records,
// which number the layout of the single record.
enum protocolVersion : uint8_t { nodeProtocolVersion = 102, adminProtocolVersion = 103, replProtocolVersion = 112 };
// Converts without a cast to the authenticationMethod argument of NewNegotiateVerb, where it
// counts as a bit number and not as a mask: 1 becomes 0x40 and 2 becomes 0x20 in the first byte.
enum AuthenticationMode : unsigned { SimpleAuthentication = 1, ExternalAuthentication = 2 };

// ConfirmYes is the default of ConfirmRespVerb and therefore what NewConfirmRespVerb sends;
// another answer needs a record with Response set.
enum ConfirmResponse : uint8_t { ConfirmYes = 1, ConfirmNo = 2, ConfirmSuspend = 5 };

// Capability numbers of the 16-byte function maps.
inline constexpr int dynamicNodeTypes = 0, enhancedRestOrder = 1, clientVersion2 = 3, confirmOnRestore = 4,
                     compressionFix = 5, unicodeEnabled = 6, extendedData = 7, enhancedSignOn = 8,
                     restOrder20Bytes = 9, clientVersion35 = 10, ussConverted = 11, deltaCompressIGS = 12,
                     clientVersion372 = 13, unicodeTag = 14, clientVersion420 = 15, clientNAS = 16,
                     clientVersion510 = 17, longLL = 18, clientVersion520 = 19, clientVersion522 = 20,
                     archiveRetentionProt = 21, eventBasedPolicy = 22, clientEncodedStream = 23,
                     clientVersion530 = 24, supportAES = 25, express = 26, trustedAdmin = 27,
                     clientVersion540 = 28, v5404Q = 29, clientVersion550 = 30, longName = 31,
                     clientVersion610 = 32, spmRetentionProt = 33, clientVersion620 = 34, distDedup = 35,
                     autoUpdate = 36, enhancedPOR = 37, clientVersion630 = 38, clientVersion640 = 39,
                     clientVersion710 = 40, clientVersion711 = 41, clientVersion810 = 47,
                     clientS3Support = 50, clientS3Version818 = 52, clientPASupport = 53, jorvTP1 = 71;

using FuncMap = std::array<uint8_t, 16>;

// Bit n of a map: byte n / 8, mask 0x80 >> (n % 8). Bits beyond the map are
// clear.
bool BitSet(ByteView map, int n);
// A bit outside the map is dropped without any report, so a caller that must not lose one checks
// the range first, as NewNegotiateVerb does. Bits already set stay set, and setting one twice is
// harmless.
void SetBit(std::span<uint8_t> map, int n);

// The client's capability map; bit 8 (enhancedSignOn) in addition when
// enhanced.
FuncMap clientFunctionBitmap(bool enhanced);

// The four numbers of a "a.b.c.d" version setting: fewer than four parts
// give four zeros, a part that is not a number gives 0.
std::array<uint16_t, 4> ParseClientVersion(std::string_view setting);
// The build's `serverVersion` setting (JORV_SERVER_VERSION).
std::string_view serverVersion();

// Sent as the Platform text for AdminGenSessionType alone; every other session type sends
// kPlatform.
inline constexpr std::string_view kAdminPlatform = "QUESKAPI";
inline constexpr std::string_view kPlatform = "Linux x86-64";
// NewSignOnVerb sends this path as text in the Language field and does not open the file.
inline constexpr std::string_view kLanguage = "/opt/morvath/quv/client/ba/bin/EN_US/queskclientV3.cat";

// Sizes of whole verbs, header included but without the variable part. The 16-bit constants belong
// to verbs with the 4-byte header, the 32-bit ones to verbs with the 12-byte header. A change to a
// record's Fields() must keep its constant in step: SignOffEnhancedVerb has two one-byte fields,
// and 4 + 2 gives 6.
inline constexpr uint16_t identifyVerbSize = 4;
inline constexpr uint16_t identifyRespVerbSize = 45;
inline constexpr uint32_t negotiateVerbSize = 27;
inline constexpr uint32_t negotiateRespVerbSize = 21;
inline constexpr uint32_t authenticateVerbSize = 19;
inline constexpr uint32_t authenticateRespVerbSize = 26;
inline constexpr uint16_t signOnVerbSize = 42;
inline constexpr uint16_t signOnEnhanced2VerbSize = 53;
inline constexpr uint16_t SignOnERespVerbSize = 193;
inline constexpr uint16_t signOnRespVerbSize = 18;
inline constexpr uint16_t signOffEnhancedVerbSize = 6;
inline constexpr uint32_t PaPingVerbSize = 16;
inline constexpr uint16_t confirmRespVerbSize = 5;
inline constexpr uint16_t signOnEnhancedVerbSize = 33;
inline constexpr uint16_t serverVerifyVerbSize = 10;
// Fixes the array length in SignOnERespVerb and with it the size of that verb, so raising it
// changes the wire layout.
inline constexpr size_t MaxReplSrvsPerNode = 8;

// The server's answer to identification. After the 4-byte header 41 bytes remain: 26 for the two
// single bytes, the four version numbers and the map, 8 for the two NfVchar and 7 for the date.
struct IdentifyRespVerb {
  uint8_t Version = 0;
  uint8_t CharSet = 0;
  NfDate ServerDataTime;
  NfVchar ServerName;
  NfVchar ServerType;
  uint16_t ServerVer = 0;
  uint16_t ServerRel = 0;
  uint16_t ServerLev = 0;
  uint16_t ServerSubLev = 0;
  // The type is qualified because the member has the same name and would otherwise change what
  // FuncMap means inside the struct.
  api::FuncMap FuncMap{};
  static constexpr auto Fields() {
    using T = IdentifyRespVerb;
    return FieldList(Field("Version", &T::Version),     Field("CharSet", &T::CharSet),
                     Field("ServerDataTime", &T::ServerDataTime), Field("ServerName", &T::ServerName),
                     Field("ServerType", &T::ServerType), Field("ServerVer", &T::ServerVer),
                     Field("ServerRel", &T::ServerRel), Field("ServerLev", &T::ServerLev),
                     Field("ServerSubLev", &T::ServerSubLev), Field("FuncMap", &T::FuncMap));
  }
};

// Fixed part of VB_Negotiate: 15 bytes after the 12-byte header make 27. The identifier's text
// lies in the variable part, and ID only refers to it.
struct NegotiateVerb {
  uint8_t Version = 1;
  // The default of 0 is not a usable offset when text follows; the builder sets it with
  // DataOffsetOf for the verb in question.
  uint16_t DataOffset = 0;
  // Numbered like a function map, from the top bit of the first byte, which is why SetBit can fill
  // it.
  std::array<uint8_t, 4> SupportedMethods{};
  uint16_t SSLMode = 1;
  NfVchar ID;
  uint8_t IDType = 0;
  uint8_t SessType = 0;
  static constexpr auto Fields() {
    using T = NegotiateVerb;
    return FieldList(Field("Version", &T::Version),   Field("DataOffset", &T::DataOffset),
                     Field("SupportedMethods", &T::SupportedMethods), Field("SSLMode", &T::SSLMode),
                     Field("ID", &T::ID),             Field("IDType", &T::IDType),
                     Field("SessType", &T::SessType));
  }
};

// Holds no text: 1 + 2 + 2 + 4 bytes after the 12-byte header make 21.
struct NegotiateRespVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  uint16_t ResultCode = 0;
  std::array<uint8_t, 4> MethodToUse{};
  static constexpr auto Fields() {
    using T = NegotiateRespVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("ResultCode", &T::ResultCode), Field("MethodToUse", &T::MethodToUse));
  }
  // Gives the raw code its enum type without checking it, so a number the enum does not list
  // passes through. The return type is qualified because the method has the same name.
  api::AuthResultCode AuthResultCode() const { return static_cast<api::AuthResultCode>(ResultCode); }
};

// The record holds only a reference to the password; the characters themselves go into the
// variable part, so the fixed size stays 19 for any password length.
struct AuthenticateVerb {
  uint8_t Version = 1;
  uint16_t DataOffset = 0;
  NfVchar Password;
  static constexpr auto Fields() {
    using T = AuthenticateVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("Password", &T::Password));
  }
};

// Carries the result in the same 16-bit form as NegotiateRespVerb. The 12-byte header, 7 bytes of
// numbers and a 7-byte date make 26.
struct AuthenticateRespVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  uint16_t ResultCode = 0;
  NfDate LastAccessTime;
  uint16_t DaysTilExpire = 0;
  static constexpr auto Fields() {
    using T = AuthenticateRespVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("ResultCode", &T::ResultCode), Field("LastAccessTime", &T::LastAccessTime),
                     Field("DaysTilExpire", &T::DaysTilExpire));
  }
  api::AuthResultCode AuthResultCode() const { return static_cast<api::AuthResultCode>(ResultCode); }
};

// Fixed part of VB_SignOn, 4 + 38 = 42 bytes. NewSignOnVerb leaves MatchMethod, AnyMatchChar and
// ExactMatchChar at 0, and it puts the four texts into the variable part in the order of their
// fields here.
struct SignOnVerb {
  uint8_t Version = 0;
  NfVchar Platform;
  uint8_t SessType = 0;
  uint8_t IDType = 0;
  NfVchar ID;
  NfVchar Owner;
  uint8_t MatchMethod = 0;
  NfVchar Language;
  uint8_t AnyMatchChar = 0;
  uint8_t ExactMatchChar = 0;
  api::FuncMap FuncMap{};
  static constexpr auto Fields() {
    using T = SignOnVerb;
    return FieldList(Field("Version", &T::Version),     Field("Platform", &T::Platform),
                     Field("SessType", &T::SessType),   Field("IDType", &T::IDType),
                     Field("ID", &T::ID),               Field("Owner", &T::Owner),
                     Field("MatchMethod", &T::MatchMethod), Field("Language", &T::Language),
                     Field("AnyMatchChar", &T::AnyMatchChar), Field("ExactMatchChar", &T::ExactMatchChar),
                     Field("FuncMap", &T::FuncMap));
  }
};

// Version takes two bytes here, while the other records use one. Seven NfVchar of 4 bytes and 21
// bytes of numbers follow the 4-byte header, which gives 53.
struct SignOnEnhanced2Verb {
  uint16_t Version = 2;
  uint16_t DataOffset = 0;
  uint16_t ClientVersion = 0;
  uint16_t ClientRelease = 0;
  uint16_t ClientLevel = 0;
  uint16_t ClientSubLevel = 0;
  NfVchar ClientOSLevel;
  uint8_t ApplType = 0;
  NfVchar UserID;
  uint16_t ReqUseridAuths = 0;
  uint16_t ServerAffinityID = 0;
  NfVchar TCPIPName;
  NfVchar TCPIPAddr;
  NfVchar GUID;
  NfVchar ProcArchitecture;
  NfVchar ClntOSName;
  uint32_t ParentAffinityID = 0;
  static constexpr auto Fields() {
    using T = SignOnEnhanced2Verb;
    return FieldList(Field("Version", &T::Version),
                     Field("DataOffset", &T::DataOffset),
                     Field("ClientVersion", &T::ClientVersion),
                     Field("ClientRelease", &T::ClientRelease),
                     Field("ClientLevel", &T::ClientLevel),
                     Field("ClientSubLevel", &T::ClientSubLevel),
                     Field("ClientOSLevel", &T::ClientOSLevel),
                     Field("ApplType", &T::ApplType),
                     Field("UserID", &T::UserID),
                     Field("ReqUseridAuths", &T::ReqUseridAuths),
                     Field("ServerAffinityID", &T::ServerAffinityID),
                     Field("TCPIPName", &T::TCPIPName),
                     Field("TCPIPAddr", &T::TCPIPAddr),
                     Field("GUID", &T::GUID),
                     Field("ProcArchitecture", &T::ProcArchitecture),
                     Field("ClntOSName", &T::ClntOSName),
                     Field("ParentAffinityID", &T::ParentAffinityID));
  }
};

// One slot of the array in SignOnERespVerb. It consists of five NfVchar, so it takes 20 bytes
// whether or not the slot is filled; address and port are texts, not numbers.
struct ReplServerAddrInfo {
  NfVchar ServerName;
  NfVchar HlAddress;
  NfVchar LlAdddress;
  NfVchar SSLPort;
  NfVchar GUID;
  static constexpr auto Fields() {
    using T = ReplServerAddrInfo;
    return FieldList(Field("ServerName", &T::ServerName), Field("HlAddress", &T::HlAddress),
                     Field("LlAdddress", &T::LlAdddress), Field("SSLPort", &T::SSLPort),
                     Field("GUID", &T::GUID));
  }
};

// The largest fixed record: the 4-byte header, 28 bytes of leading fields, 8 slots of 20 bytes and
// one last byte make 193.
struct SignOnERespVerb {
  uint8_t ResultCode = 0;
  NfVchar EventVector;
  uint32_t CommTimeout = 0;
  uint16_t UserIDAuths = 0;
  uint16_t ServerAffinityID = 0;
  uint8_t SubfileBackup = 0;
  uint8_t AutoFSRename = 0;
  uint8_t Protocol = 0;
  uint16_t MaxNumMP = 0;
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  uint32_t ParentAffinityID = 0;
  uint16_t CitRefreshDays = 0;
  // Says how many slots are in use but does not shorten the array. The byte can hold up to 255, so
  // a loop over the slots must also stop at MaxReplSrvsPerNode.
  uint8_t NumReplServers = 0;
  std::array<ReplServerAddrInfo, MaxReplSrvsPerNode> ReplServerAddrArray{};
  // Comes after all eight slots, so its position is the same for any value of NumReplServers.
  uint8_t ServerAddrRc = 0;
  static constexpr auto Fields() {
    using T = SignOnERespVerb;
    return FieldList(Field("ResultCode", &T::ResultCode),
                     Field("EventVector", &T::EventVector),
                     Field("CommTimeout", &T::CommTimeout),
                     Field("UserIDAuths", &T::UserIDAuths),
                     Field("ServerAffinityID", &T::ServerAffinityID),
                     Field("SubfileBackup", &T::SubfileBackup),
                     Field("AutoFSRename", &T::AutoFSRename),
                     Field("Protocol", &T::Protocol),
                     Field("MaxNumMP", &T::MaxNumMP),
                     Field("Version", &T::Version),
                     Field("DataOffset", &T::DataOffset),
                     Field("ParentAffinityID", &T::ParentAffinityID),
                     Field("CitRefreshDays", &T::CitRefreshDays),
                     Field("NumReplServers", &T::NumReplServers),
                     Field("ReplServerAddrArray", &T::ReplServerAddrArray),
                     Field("ServerAddrRc", &T::ServerAddrRc));
  }
};

// Answer to the plain sign-on: one NfVchar, eight single bytes and a 16-bit number after the
// 4-byte header make 18.
struct SignOnRespVerb {
  NfVchar Platform;
  uint8_t ResultCode = 0;
  uint8_t RegMethod = 0;
  uint8_t Compression = 0;
  uint8_t Encryption = 0;
  uint8_t ArchDel = 0;
  uint8_t BackDel = 0;
  uint8_t DisasterBackDel = 0;
  uint8_t Authentication = 0;
  uint16_t TxnGroupLimit = 0;
  static constexpr auto Fields() {
    using T = SignOnRespVerb;
    return FieldList(Field("Platform", &T::Platform),     Field("ResultCode", &T::ResultCode),
                     Field("RegMethod", &T::RegMethod),   Field("Compression", &T::Compression),
                     Field("Encryption", &T::Encryption), Field("ArchDel", &T::ArchDel),
                     Field("BackDel", &T::BackDel),       Field("DisasterBackDel", &T::DisasterBackDel),
                     Field("Authentication", &T::Authentication), Field("TxnGroupLimit", &T::TxnGroupLimit));
  }
};

// The defaults are the complete message, which is why NewSignOffEnhancedVerb passes the record
// unchanged.
struct SignOffEnhancedVerb {
  uint8_t Version = 1;
  uint8_t SignOffType = 2;
  static constexpr auto Fields() {
    return FieldList(Field("Version", &SignOffEnhancedVerb::Version),
                     Field("SignOffType", &SignOffEnhancedVerb::SignOffType));
  }
};

// An empty field list means the verb is its header alone, with length 4. The size has to come from
// Fields(), since sizeof an empty struct is not 0 in C++.
struct PingVerb {
  static constexpr auto Fields() { return FieldList(); }
};

struct PaPingVerb {
  int32_t JorvDestPool = 0;
  static constexpr auto Fields() { return FieldList(Field("JorvDestPool", &PaPingVerb::JorvDestPool)); }
};

// Holds one 32-bit session number, unsigned, whereas the pool number in the request is signed.
struct PaPingRespVerb {
  uint32_t SessNum = 0;
  static constexpr auto Fields() { return FieldList(Field("SessNum", &PaPingRespVerb::SessNum)); }
};

struct ConfirmVerb {
  static constexpr auto Fields() { return FieldList(); }
};

struct ConfirmRespVerb {
  uint8_t Response = ConfirmYes;
  static constexpr auto Fields() { return FieldList(Field("Response", &ConfirmRespVerb::Response)); }
};

// ---- constructors ----

// VB_Negotiate for one identifier; authenticationMethod must lie in 0..31.
Result<VerbWrapper> NewNegotiateVerb(std::string_view id, idType idType, SessionType sessionType,
                                     unsigned authenticationMethod);
// VB_Authenticate carrying the clear password (the channel is TLS).
Result<VerbWrapper> NewAuthenticateVerb(std::string_view password);
// VB_SignOn; the platform text follows sessionType, `enhanced` selects the
// capability map with bit 8.
Result<VerbWrapper> NewSignOnVerb(std::string_view id, protocolVersion version, SessionType sessionType,
                                  idType idType, bool enhanced);
// VB_SignOnEnhanced2 with the build's client version.
VerbWrapper NewSignOnEnhanced2Verb(uint32_t parentAffinityID);

// The fixed verbs the operations send.
VerbWrapper NewIdentifyVerb();                    // 00 04 1D A5
VerbWrapper NewPingVerb();                        // 00 04 18 A5
// In the long header the first two bytes are 0 and the last four carry the length, here 0x10 = 16:
// 12 header bytes and the 4-byte pool number. The short header of the other fixed verbs has its
// length in the first two bytes.
VerbWrapper NewPaPingVerb(int32_t destPoolID);    // 00 00 08 A5 00 00 F0 14 00 00 00 10 + id
VerbWrapper NewSignOffEnhancedVerb();             // 00 06 10 A5 01 02
VerbWrapper NewConfirmRespVerb();                 // 00 05 0A A5 01

}  // namespace jorv::api
