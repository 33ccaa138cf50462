// Pool discovery: the pod's pool registry (Pod::PoolsHM) filled at start
// and refreshed on request from administrator queries of the storage
// server. All queries go through the pod's administrator client on its
// standard queue, committed and confirmed; a failing query is code 24.
//
// Thread safety: FetchPoolsFromKuvov1 runs once, before the pod serves
// requests; the rest may run from any thread, several refreshes at once.
// Known pools are rewritten under their short lock (Poolv1::mu), never
// replaced: a refresh keeps every record, its credentials and its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "control-agent/pod/pools/pool.h"

namespace jorv::logs {
class FederalTracer;
}

namespace jorv::controlagent::pod {

// The account's product domains with the account's nodes in each.
Result<std::vector<HuxPool>> FindHuxPools(Pod& pod);

// Reconciles the volumes of one done node credential of a pool at start.
using VolumeLoader = std::function<Error(Poolv1& pool, PoolCredential& credential)>;

// Loads every DIRECTORY pool of the server into the registry with its
// figures, directories, id and this account's nodes; starts a node client
// for each done primary node (repairing a password missing from the secret
// store). Unless immediateEntryOnly, each done credential's volumes are
// reconciled by loadVolumes (when given). With federal, tracing pauses for
// the load unless the "reconcile" class is on. The pool being processed when
// a step fails is not stored.
Error FetchPoolsFromKuvov1(Pod& pod, bool immediateEntryOnly, logs::FederalTracer* federal = nullptr,
                           const VolumeLoader& loadVolumes = {});

// Updates the figures of known pools, registers new ones as known and
// stamps every reported pool with the refresh time.
Error RefreshForNewPools(Pod& pod);
// The same with the refresh time given (ListPools lists what it stamped).
Error RefreshForNewPoolsAt(Pod& pod, jorv::util::Time refreshTime);

// The id in the first line of "SHOW SSP" in which "Pool <name>" (name
// ending at a blank, a "(" or the line's end) starts after the first
// character: the number between the first "(" and ")" from there. No such
// line: 0. No number there: code 25.
Result<int64_t> findPoolIDFromShowSSP(std::string_view name, const std::vector<std::string>& lines);

// Re-reads the pool's directories; Dirs and NumAssignedDir are replaced
// under the pool's short lock.
Error RefreshPoolForStgdirs(Pod& pod, const std::shared_ptr<Poolv1>& pool);

// PctUtil from PCT_UTILIZED: cut to two decimals towards minus infinity on
// the decimal text, so "0.29" stays 0.29.
Result<double> CutPercent(std::string_view text);

// Whether a node name has the form of this account's node names: four
// parts separated by ".", the second the account identifier in any case.
bool AccountNode(std::string_view name, std::string_view account);

}  // namespace jorv::controlagent::pod
