/*
 * Derives fixed names by hashing a source text and, for most of them, adding a prefix or suffix
 * and raising the case. NameHash is the common step, and the three plain "JORV." names also share
 * prefixed. Apart from NameHash itself, each derivation logs its source text and result, so a
 * hashed name can be traced back from the log. Equal inputs give equal names, so a change to a
 * format or to the hash changes the names of things that already exist.
 */
#include "control-agent/util/names.h"

#include <xxhash.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/util/alphanumplus.h"

namespace jorv::controlagent::util {
namespace {

std::string upper(std::string s) {
  // The parameter is unsigned char because toupper is undefined for negative values other than
  // EOF, which a plain char may hold for bytes from 0x80 up.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

void logDerived(const char* what, std::string_view input, const std::string& result) {
  logs::LogDebug(logs::TrDetail1, what, [&] {
    return logs::Fields{logs::String("input", std::string(input)), logs::String("result", result)};
  });
}

std::string prefixed(const char* what, std::string_view source) {
  std::string r = upper("JORV." + NameHash(source));
  logDerived(what, source, r);
  return r;
}

}  // namespace

std::string NameHash(std::string_view text) {
  // No width is given, so leading zeros are dropped and the length varies: "node564" gives the 14
  // digits 35ddbf2721f238. Padding would change such names.
  return fmt::format("{:x}", XXH64(text.data(), text.size(), 0));
}

Result<std::string> GenerateNodeName(std::string_view identifierHux, int64_t poolID,
                                     std::string_view identifierKuvo) {
  // Only this identifier is checked, since identifierKuvo enters the name as hexadecimal digits
  // whatever it contains.
  if (!ValidateAlphanumplus(identifierHux)) {
    return errors::WithCode(errors::Errorf("invalid account identifier for a node name: \"{}\"", identifierHux),
                            errors::GRC_INTERNAL_ERROR, false);
  }
  // "acc1", 7 and "kuvo-server-1" give "JORV.ACC1.7." followed by the hash in capitals.
  // Identifiers that differ only in case end up the same here.
  std::string r = upper(fmt::format("JORV.{}.{}.{}", identifierHux, poolID, NameHash(identifierKuvo)));
  logs::LogDebug(logs::TrDetail1, "generated node name", [&] {
    return logs::Fields{logs::String("identifierHux", std::string(identifierHux)), logs::Int("poolID", poolID),
                        logs::String("identifierKuvo", std::string(identifierKuvo)), logs::String("result", r)};
  });
  return r;
}

std::string ConvertNodeToDomain(std::string_view node) { return prefixed("domain of node", node); }

std::string TranslateUserToSubrule(std::string_view user) { return prefixed("subrule of user", user); }

std::string TranslateVGToStgrule(std::string_view vgname, std::string_view user) {
  return prefixed("storage rule of volume group", fmt::format("{}_{}", vgname, user));
}

std::string TranslateUserToSchema(std::string_view user) {
  std::string r = upper(NameHash(user));
  logDerived("schema of user", user, r);
  return r;
}

std::string TranslatePartnerToCert(std::string_view addr, int port, std::string_view identifier,
                                   bool isTargetCert) {
  std::string source = fmt::format("{}_{}_{}", addr, port, identifier);
  // The suffix is outside the hash, so both files of one partner share the same hash part. The
  // case is left lower, unlike in the server names.
  std::string r = NameHash(source) + (isTargetCert ? "_target.crt" : "_source.crt");
  logDerived("certificate file of partner", source, r);
  return r;
}

std::string SythethizeVersionID(std::string_view nodename, std::string_view volname,
                                std::string_view spname) {
  std::string source = fmt::format("{}{}{}", nodename, volname, spname);
  std::string r = NameHash(source);
  logDerived("snapshot version id", source, r);
  return r;
}

}  // namespace jorv::controlagent::util
