// The stored JSON form of an object record (an upload-cache row's object
// info): every field under its own name, the fields of ObjectName,
// Filespace and Range at the top level, times in RFC 3339 with fractional
// seconds. The file space's SnapID and SnapMount are not written; reading
// leaves them empty. Unknown keys are ignored, a missing key keeps its zero.
#pragma once

#include <string>
#include <string_view>

#include "api/objects.h"
#include "common/errors/errors.h"

namespace jorv::mountagent::jorv {

std::string objectRowJSON(const api::Object& o);
Result<api::Object> parseObjectRow(std::string_view json);

}  // namespace jorv::mountagent::jorv
