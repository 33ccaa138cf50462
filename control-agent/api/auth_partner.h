// Partner certificates and the accounts they were accepted for.
//
// The certificate exchange stores a partner's certificate as CAs/<name> in
// the agent's secret directory; its pairing is the file
// CAs.accounts/<name> beside it, holding the account identifier. Pairing
// writes (or replaces) that file, unpairing removes it, and both survive
// restarts with the certificate.
//
// Thread safety: functions of the file system only; a pairing is replaced
// through a renamed temporary file, so a reader sees the old or the new one.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace jorv::controlagent::api {

inline constexpr const char* kPartnerAccountsDir = "CAs.accounts";

// name: the certificate's plain file name in CAs/.
Error PairPartnerCertificate(const std::string& secretsDir, const std::string& name,
                             const std::string& identifier);
Error UnpairPartnerCertificate(const std::string& secretsDir, const std::string& name);
// Whether the certificate (DER) is one of CAs/ paired with identifier.
bool PartnerCertificateAccepted(const std::string& secretsDir, const std::string& identifier,
                                const std::string& der);

}  // namespace jorv::controlagent::api
