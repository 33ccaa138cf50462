/*
 * Fills the sign-on records with their protocol values and turns them into finished verbs.
 * Builders that carry caller text collect it in a VarPart, store what Add returns in the record
 * and let FinishVerb join the two; they can fail, so they return a Result. The others hand a
 * record of fixed shape to MakeVerb and unwrap it at once. SetBit serves both the capability map
 * and the mask of authentication methods, and the build's version string reaches the server
 * through ParseClientVersion. Nothing here keeps state between calls.
 */
#include "api/signon_verbs.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "api/verb_build.h"

#ifndef JORV_SERVER_VERSION
// Used when the build defines no version; it parses to four zeros, the same result as a setting
// with too few parts.
#define JORV_SERVER_VERSION "0.0.0.0"
#endif

namespace jorv::api {

std::string String(SessionType t) {
  switch (t) {
    case NodeGenSessionType: return "->(Node)";
    case AdminGenSessionType: return "->(Admin)";
    case ObjectAgentSessionType: return "->(OAgent)";
    case JorvAgentSessionType: return "->(PAgent)";
  }
  return "->(Unknown)";
}

bool BitSet(ByteView map, int n) {
  // The sign test is needed because -1 / 8 is 0 in C++: without it, -1 would pass the size check
  // and lead to a shift by a negative count.
  if (n < 0 || static_cast<size_t>(n / 8) >= map.size()) return false;
  return (map[n / 8] & (0x80 >> (n % 8))) != 0;
}

void SetBit(std::span<uint8_t> map, int n) {
  if (n < 0 || static_cast<size_t>(n / 8) >= map.size()) return;
  map[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
}

// Starts from a clear map and sets the listed bits. Bits 0, 1, 3, 4, 5 and 7 make the first byte
// 0xDD; the second is 0x77, or 0xF7 when enhanced adds bit 8.
FuncMap clientFunctionBitmap(bool enhanced) {
  static constexpr int kBits[] = {
      dynamicNodeTypes, enhancedRestOrder, clientVersion2,   confirmOnRestore, compressionFix,   extendedData,
      restOrder20Bytes, clientVersion35,   ussConverted,     clientVersion372, unicodeTag,       clientVersion420,
      clientNAS,        clientVersion510,  longLL,           clientVersion520, clientVersion522, eventBasedPolicy,
      clientVersion530, supportAES,        clientVersion540, v5404Q,           clientVersion550, longName,
      clientVersion610, spmRetentionProt,  clientVersion620, distDedup,        autoUpdate,       enhancedPOR,
      clientVersion630, clientVersion640,  clientVersion710, clientVersion711, clientS3Support,  clientS3Version818,
      clientPASupport};
  FuncMap m{};
  for (int b : kBits) SetBit(m, b);
  if (enhanced) SetBit(m, enhancedSignOn);
  return m;
}

std::array<uint16_t, 4> ParseClientVersion(std::string_view setting) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = setting.find('.', start);
    parts.push_back(setting.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::array<uint16_t, 4> v{};
  if (parts.size() < 4) return v;
  for (size_t i = 0; i < 4; ++i) {
    uint16_t n = 0;
    auto [p, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), n);
    // The whole part must be consumed, so "12a" gives 0, as does "70000", which overflows
    // uint16_t. Parts after the fourth are ignored.
    v[i] = (ec == std::errc() && p == parts[i].data() + parts[i].size() && !parts[i].empty()) ? n : 0;
  }
  return v;
}

std::string_view serverVersion() { return JORV_SERVER_VERSION; }

Result<VerbWrapper> NewNegotiateVerb(std::string_view id, idType idType, SessionType sessionType,
                                     unsigned authenticationMethod) {
  // SupportedMethods has 32 bits and SetBit silently drops anything beyond them, so a larger
  // number would send an empty mask. Method 1 gives 40 00 00 00.
  if (authenticationMethod > 31) {
    return errors::Errorf("authentication method {} is outside 0..31", authenticationMethod);
  }
  NegotiateVerb r;
  r.DataOffset = DataOffsetOf<NegotiateVerb>(VB_Negotiate);
  SetBit(r.SupportedMethods, static_cast<int>(authenticationMethod));
  VarPart var;
  r.ID = var.Add(id);
  r.IDType = idType;
  r.SessType = sessionType;
  return FinishVerb(VB_Negotiate, r, var);
}

Result<VerbWrapper> NewAuthenticateVerb(std::string_view password) {
  AuthenticateVerb r;
  r.DataOffset = DataOffsetOf<AuthenticateVerb>(VB_Authenticate);
  VarPart var;
  r.Password = var.Add(password);
  return FinishVerb(VB_Authenticate, r, var);
}

Result<VerbWrapper> NewSignOnVerb(std::string_view id, protocolVersion version, SessionType sessionType,
                                  idType idType, bool enhanced) {
  SignOnVerb r;
  r.Version = version;
  r.SessType = sessionType;
  r.IDType = idType;
  VarPart var;
  r.Platform = var.Add(sessionType == AdminGenSessionType ? kAdminPlatform : kPlatform);
  r.ID = var.Add(id);
  r.Owner = var.Add(std::string_view());
  r.Language = var.Add(kLanguage);
  r.FuncMap = clientFunctionBitmap(enhanced);
  return FinishVerb(VB_SignOn, r, var);
}

// Uses no VarPart: the text fields and DataOffset keep their defaults, and only the version
// numbers and the affinity ID are filled in.
VerbWrapper NewSignOnEnhanced2Verb(uint32_t parentAffinityID) {
  SignOnEnhanced2Verb r;
  auto v = ParseClientVersion(serverVersion());
  r.ClientVersion = v[0];
  r.ClientRelease = v[1];
  r.ClientLevel = v[2];
  r.ClientSubLevel = v[3];
  r.ParentAffinityID = parentAffinityID;
  return MakeVerb(VB_SignOnEnhanced2, r).value();
}

VerbWrapper NewIdentifyVerb() { return MakeVerb(VB_Identify).value(); }
VerbWrapper NewPingVerb() { return MakeVerb(VB_Ping, PingVerb{}).value(); }
VerbWrapper NewPaPingVerb(int32_t destPoolID) { return MakeVerb(VB_PaPing, PaPingVerb{destPoolID}).value(); }
VerbWrapper NewSignOffEnhancedVerb() { return MakeVerb(VB_SignOffEnhanced, SignOffEnhancedVerb{}).value(); }
VerbWrapper NewConfirmRespVerb() { return MakeVerb(VB_ConfirmResp, ConfirmRespVerb{}).value(); }

}  // namespace jorv::api
