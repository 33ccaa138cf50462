// The partnership check: this source pod asks a partner primary, over
// mutual TLS on its internal route "internal/partner", for the account's
// system record there, and both sides hold the versions against the
// partner matrix (this side's version first).
//
// Thread safety: no lock of its own; callers hold the partner's in-progress
// key or its exclusive lock. Every call builds its client from the process's
// identity current at the call, so a certificate filed just before counts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/errors/errors.h"
#include "common/http/client.h"

namespace jorv::controlagent::pod {

class Pod;
struct Partner;
struct SysInfo;

// The whole of each call to a partner (check, exchange, removal),
// connection to last byte.
inline constexpr std::chrono::seconds kPartnerCheckTimeout{60};
// The bound in force: kPartnerCheckTimeout; tests shorten it.
std::chrono::milliseconds& PartnerCallTimeout();

// A partner's certificate is no trust root: each call to a partner takes
// exactly the leaf that partner's exchange delivered, filed as
// CAs/<TranslatePartnerToCert(addr, port, account, true)>.
// The DER of that file; an error when there is none.
Result<std::string> PartnerPin(const Pod& pod, const std::string& addr, int64_t port);
// The file name of that pin in CAs/.
std::string PartnerPinName(const Pod& pod, const std::string& addr, int64_t port);
// A client for one call: the agent's own certificate offered, the partner's
// leaf required to equal pin, the connection closed after the reply.
Result<::jorv::http::Client> PartnerClient(const std::string& pin);

// Whether an agent of this version text may partner with one of the
// partner's, both read as banners ("Server Version: %s; Build: %s; Commit:
// %s"). An unreadable banner, and a refusal, give code 5 "Mismatched
// versions: source(%s), target(%s)" (this text, then the partner's); an
// error of the matrix itself gives that error under code 2.
Error CheckPartnerVersions(const std::string& thisVersion, const std::string& partnerVersion);

// POST "internal/partner?identifier=<account>" to per's address and port
// with {"server_name", "jorv_version"}; 200 and 201 are success. The
// partner's SysInfo, or:
// - code 4 "Cross replication not supported" when the partner answers 501;
// - without a code, the hint "<reason>: make sure the Storage Strivel target
//   server has been added to the Storage Strivel Plus server with a proper
//   certificate" when this side's TLS refused the partner's certificate;
// - the reply error (code 5) for any other status or transport failure;
// - code 2 for a body that is not a SysInfo;
// - CheckPartnerVersions' error for the partner's "version".
Result<std::shared_ptr<SysInfo>> verifyPartnershipWithTarget(Pod& pod, const Partner& per);
// The same against the leaf pin instead of the filed one (a new exchange's
// certificate, before it replaces the filed one).
Result<std::shared_ptr<SysInfo>> verifyPartnershipWithTarget(Pod& pod, const Partner& per, const std::string& pin);

// "https://<addr>:<port>/api/v1beta/<route>" (an IPv6 address in brackets),
// with "?identifier=<account>" when identifier is not empty.
std::string PartnerURL(const std::string& addr, int64_t port, const std::string& route, const std::string& identifier);

}  // namespace jorv::controlagent::pod
