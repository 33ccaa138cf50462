// The chunk and container verbs of the stand-in (chunk_verbs_handlers.cpp).
#pragma once

#include <vector>

#include "api/recon_order.h"

namespace jorv::platform::storageserver {

class HandlerRegistry;
struct State;
struct StoredObject;

void RegisterChunkVerbs(HandlerRegistry& r);

// The recon order of a stored object: its data stream's chunks in order,
// with their offsets and the chunk store's ids (0 for a chunk it lacks).
std::vector<api::ReconOrderEntry> ReconOrderOf(const State& s, const StoredObject& o);

}  // namespace jorv::platform::storageserver
