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

// The whole call of the check, connection to last byte.
inline constexpr std::chrono::seconds kPartnerCheckTimeout{60};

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

// The agent-to-agent HTTPS client of the identity current now, keep-alive
// off, with a time-out for the whole call.
Result<http::Client> PeerClient(std::chrono::seconds timeout);

// "https://<addr>:<port>/api/v1beta/<route>" (an IPv6 address in brackets),
// with "?identifier=<account>" when identifier is not empty.
std::string PartnerURL(const std::string& addr, int64_t port, const std::string& route, const std::string& identifier);

}  // namespace jorv::controlagent::pod
