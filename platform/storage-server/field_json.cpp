#include "platform/storage-server/field_json.h"

#include "common/logs/json_string.h"

namespace jorv::platform::storageserver {

// Control bytes and bytes outside ASCII are escaped one by one, so that
// binary items (the unicode tag, digests) stay valid JSON.
void AppendJsonString(std::string& out, std::string_view s) {
  logs::AppendJSONBytes(out, s, {.escape_high_bytes = true});
}

}  // namespace jorv::platform::storageserver
