// The JSON forms of JorvOptions and AtomicBoolean. JorvOptions: one member
// per field, keyed by the field's name, in field order; reading sets the
// fields whose keys are present and leaves the others alone. from_json of a
// member of the wrong type throws nlohmann's exceptions; callers that parse
// outside text catch them at their border.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mount-agent/jorv/base/options.h"

namespace jorv::mountagent::jorv {

using Json = nlohmann::ordered_json;

void to_json(Json& j, const JorvOptions& o);
void from_json(const Json& j, JorvOptions& o);

// true when the flag holds 1, else false.
void to_json(Json& j, const AtomicBoolean& b);

}  // namespace jorv::mountagent::jorv
