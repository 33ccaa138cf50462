#include "platform/storage-server/field_json.h"

#include "common/util/json_bytes.h"

namespace jorv::platform::storageserver {

// Control bytes and bytes outside ASCII are escaped one by one, so that
// binary items (the unicode tag, digests) stay valid JSON.
void AppendJsonString(std::string& out, std::string_view s) {
  util::AppendJSONBytes(out, s, {.escape_high_bytes = true});
}

}  // namespace jorv::platform::storageserver
