// The names the agent gives to what it creates on the storage server and to
// some files, each derived from its source text with XXH64 (seed 0) written
// in lower-case hexadecimal without leading zeros (H below).
//
// Pure functions (they write a debug record); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::controlagent::util {

// H(text).
std::string NameHash(std::string_view text);

// upper("JORV." + identifierHux + "." + poolID + "." + H(identifierKuvo)):
// the node of an account's pool. The account identifier goes into the name
// as it is, so one that is not alphanumplus is refused (code 5).
Result<std::string> GenerateNodeName(std::string_view identifierHux, int64_t poolID,
                                     std::string_view identifierKuvo);
// upper("JORV." + H(node)): the policy domain of a node.
std::string ConvertNodeToDomain(std::string_view node);
// upper(H(user)): the database schema suffix of an account.
std::string TranslateUserToSchema(std::string_view user);
// upper("JORV." + H(user)): the replication subrule of a node.
std::string TranslateUserToSubrule(std::string_view user);
// upper("JORV." + H(vgname + "_" + user)): the storage rule of a volume group.
std::string TranslateVGToStgrule(std::string_view vgname, std::string_view user);
// H(addr + "_" + port + "_" + identifier) + "_target.crt" or "_source.crt":
// the file of a partner's certificate.
std::string TranslatePartnerToCert(std::string_view addr, int port, std::string_view identifier,
                                   bool isTargetCert);
// H(nodename + volname + spname): the version id of a snapshot.
std::string SythethizeVersionID(std::string_view nodename, std::string_view volname,
                                std::string_view spname);

}  // namespace jorv::controlagent::util
