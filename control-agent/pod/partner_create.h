// Creation, update and deletion of an account pod's partners (the records
// of partner.h), with the partner primary's part in each: the certificate
// exchange and removal (partner_exchange.h) and the partnership check
// (partner_check.h).
//
// hostname is the host under which the request reached this primary (the
// request's "host"). The creation stores it; update and deletion send the
// stored one again, since the partner filed our certificate under it.
//
// Concurrency: the in-progress key "/partner/<address>" covers a creation
// or an update for its whole run, so one address sees one of them at a
// time. No partner lock is held while the partner is called: the exclusive
// lock covers only the stored change of an update and a deletion, so two
// partners updating each other at once never wait on each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "control-agent/util/records.h"

namespace jorv::controlagent::pod {

class Pod;
struct Partner;

// per carries Type, RemoteAddr, RemotePort, APIKey and APISecret. The
// registered record (per itself) on success; on code 12 "Remote address %s
// already partnered" the record registered for that address and port.
// Nothing is stored unless every step passed; after the exchange every
// failure asks the partner to drop our certificate again.
std::pair<std::shared_ptr<Partner>, Error> CreatePartner(Pod& pod, const Context* ctx, std::shared_ptr<Partner> per,
                                                         const std::string& hostname);

// A new key and secret for partner id: a new exchange and check, then the
// new key stored and the partner's new certificate pinned. A failure leaves
// the partnership as it was (key, row and both sides' certificates). While
// a creation or update for the address runs: code 5.
Error UpdatePartner(Pod& pod, const Context* ctx, const util::UpdatePartner& upd, int64_t id,
                    const std::string& hostname);

// Removes the partner's row and record, then its pin here; the partner is
// asked in the background to drop our certificate (tried at once and again
// after each of PartnerRemovalRetryDelays, then the failure is logged).
Error DeletePartner(Pod& pod, const Context* ctx, int64_t id, bool forceful, const std::string& hostname);

// The waits between the background removal's tries; tests shorten them.
std::vector<std::chrono::milliseconds>& PartnerRemovalRetryDelays();
// Waits until every background removal started so far has ended (tests).
void WaitForPartnerRemovals();

}  // namespace jorv::controlagent::pod
