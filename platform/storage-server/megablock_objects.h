// Megablock objects stored straight into the stand-in's state, so that the
// mount agent's reads can be tested without its upload journal.
//
// Control route (JSON, on the loopback control interface):
//   PUT /objects/{id}/megablocks/{seq}   {"data": Base64 bytes}: stores the
//       bytes as a megablock object of main object {id} and enters it as
//       megablock {seq} of that object (the body is at most 1 MiB);
//       answers {"id", "size"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"

namespace jorv::platform::storageserver {

struct State;
class StateStore;

// Stores bytes as megablock seq of main object mainID (its node, file space
// and names), in chunks of at most 4 MiB; replaces an earlier megablock of
// that number. The new megablock object's id; an error when mainID is no
// object.
Result<uint64_t> PutMegablockObject(State& s, uint64_t mainID, int32_t seq, std::string_view bytes);

// Serves the route above; false when the path is not it.
bool ServeMegablockControl(StateStore& store, const std::string& method, const std::vector<std::string>& path,
                           const nlohmann::json& body, unsigned& status, nlohmann::json& reply);

}  // namespace jorv::platform::storageserver
