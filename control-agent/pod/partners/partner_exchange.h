// The certificate exchange with a partner primary and its removal, as this
// (source) pod runs them.
//
// The exchange proves to both sides that each holds the API secret the
// partner issued for the account: a challenge and this agent's certificate
// go sealed under K = SHA-256 of the secret, and the partner's certificate
// comes back sealed after the same challenge. The certificate in the reply
// must be the leaf the partner presented on that very connection, so a
// relay in between (which cannot present the partner's key) is refused.
// The partner's certificate is then pinned for calls to that partner only
// (partner_check.h); it is never a trust root.
//
// Thread safety: no lock of its own; callers serialise calls for one
// partner (in-progress key, record lock).
#pragma once

#include <cstdint>
#include <string>

#include "common/errors/errors.h"

namespace jorv::controlagent::pod {

class Pod;

// The exchange, without filing anything: POST internal/enccert to addr:port
// with the sealed challenge and certificate; the partner's certificate
// (DER) on success. Code 2 for a reply that does not open under K, does not
// begin with the challenge ("invalid nonce"), or whose certificate is not
// the leaf of the connection; the reply error (code 5) for a status other
// than 200 and 201 or a transport failure (the call is bounded by
// PartnerCallTimeout).
Result<std::string> ExchangeCertWithPartner(Pod& pod, const std::string& remoteAddr, int64_t remotePort,
                                            const std::string& key, const std::string& secret,
                                            const std::string& hostname);
// Files der as the partner's pin (replacing an earlier one); code 2 on failure.
Error FilePartnerPin(Pod& pod, const std::string& remoteAddr, int64_t remotePort, const std::string& der);
// Removes the partner's pin; a missing file is the removal's error
// ("Failed to remove certificate from pool").
Error RemovePartnerPin(Pod& pod, const std::string& remoteAddr, int64_t remotePort);

// Exchange, then FilePartnerPin.
Error FetchEncCertFromPartner(Pod& pod, const std::string& remoteAddr, int64_t remotePort, const std::string& key,
                              const std::string& secret, const std::string& hostname);

// What a removal request needs of the pod, by value, so that a removal can
// run after the request that started it (and its pod reference) is gone.
struct PartnerCaller {
  std::string account;  // the account identifier: the query and file names
  int64_t apiPort = 0;  // this primary's REST port, the "port" the partner filed us under
  std::string label;    // "(<label>) " of log lines
  std::string Log(std::string_view msg) const { return "(" + label + ") " + std::string(msg); }
};
PartnerCaller CallerOf(const Pod& pod);

// DELETE internal/enccert at addr:port over mutual TLS against pin, asking
// the partner to drop the certificate it filed for hostname and our port.
// 200 only is success; else the reply error (code 5).
Error SendCertRemoval(const PartnerCaller& caller, const std::string& remoteAddr, int64_t remotePort,
                      const std::string& hostname, const std::string& pin);

// The removal: SendCertRemoval with the filed pin; when it fails and force
// is false its error is returned and nothing is removed here; else the pin
// file is removed (its failure returned).
Error DeleteEncCertFromPartner(Pod& pod, const std::string& remoteAddr, int64_t remotePort,
                               const std::string& hostname, bool force);

}  // namespace jorv::controlagent::pod
