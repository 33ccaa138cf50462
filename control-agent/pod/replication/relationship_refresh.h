// The refresh of a relationship from its partner after a replication run
// (Relationship::RefreshVolume and RefreshRemoteSnapshotsForVolume, declared
// with the record):
// - RefreshVolume asks the partner's "internal/volume" for the id of the
//   volume's copy there (0 while the partner does not know it) and keeps it
//   in the relationship's row and record and in the volume's remote copies.
//   Codes: 6 group, partner or volume not found, 17 pool not found, 5 the
//   partner's reply refused (TranslateResponse) or a lock that fails, 2 an
//   undecodable reply, 3 the row. A lock that fails changes nothing; a
//   volume gone leaves row and record updated.
// - RefreshRemoteSnapshotsForVolume asks "internal/volume/<remote id>/
//   snapshot" for the copy's snapshots replicated after TimeUpdated; nothing
//   and no request while the remote id is 0, nothing for the partner's 404
//   null. Codes: 6, 5 and 2 as above.
//
// Thread safety: both are called without the relationship's chain (they
// take it themselves, never across the partner call); each call to the
// partner is bounded by PartnerCallTimeout.
#pragma once

#include <vector>

namespace jorv::controlagent::pod {

struct RemoteCopy;

// Adds copy to a volume's remote copies unless an equal one is there; a
// learnt id (not 0) takes the place of that address's placeholder {addr, 0}.
// Whether the list changed.
bool AddLearntRemoteCopy(std::vector<RemoteCopy>& list, const RemoteCopy& copy);

}  // namespace jorv::controlagent::pod
