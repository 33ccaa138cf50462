// File spaces of the session's node and storage-pool statistics.
//
// Each operation is one short conversation framed by a transaction. The
// session's CurrentFilespace is a one-entry cache kept by GetFilespace: a
// second look-up of the same name sends nothing.
//
// Thread safety: none; one task uses a session at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "api/objects.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

// The type agents give the file spaces of their volumes.
inline constexpr std::string_view JorvFSType = "API:Jorv";

// Creates the file space and returns it as the server reports it after the
// commit (with its id). An existing name is AbortError(AbortFSAlreadyDefined)
// and nothing is sent; a creation the server aborts is its AbortError.
Result<Filespace> NewFilespace(Session& s, const Context& ctx, std::string_view name, const FSType& fsType,
                               std::string_view description);
// Deletes the file space; it stops being the session's current file space.
Error DeleteFilespace(Session& s, const Context& ctx, std::string_view fsName);
// fs.ID when set, else the id of the file space of that name.
Result<uint32_t> FSID(Session& s, const Context& ctx, const Filespace& fs);
// The one file space of that name (InvalidFilespaceCount otherwise); it
// becomes the session's current file space.
Result<Filespace> GetFilespace(Session& s, const Context& ctx, std::string_view fsName);
Result<std::vector<Filespace>> GetAllFilespaces(Session& s, const Context& ctx);
// The file spaces whose names match the pattern, in reply order, with the
// check of the server's end of the query (an abort comes back with the
// records read before it).
std::pair<std::vector<Filespace>, Error> queryFilespaces(Session& s, const Context& ctx, std::string_view fsName);

// The file space's agent-protocol type (queryPaFSInfo); the type comes back
// with the check of the server's end, 0 on every other error.
std::pair<uint16_t, Error> GetFSInfo(Session& s, const Context& ctx, uint32_t fsId);
// Sets it (updatePaFSInfo).
Error SetFSInfo(Session& s, const Context& ctx, uint32_t fsId, uint16_t paType);
// The node's inode high-water mark (queryNodeInodeIDHwm), like GetFSInfo.
std::pair<uint64_t, Error> GetNodeInodeIDHwm(Session& s, const Context& ctx);

struct StgpoolStats {
  uint64_t numFiles = 0;
  uint64_t capacity = 0;
  uint64_t occupancy = 0;
  uint64_t free = 0;
  uint8_t access = 0;
  uint8_t compress = 0;
  bool operator==(const StgpoolStats&) const = default;
};
// The statistics of a storage pool; they come back with the check of the
// server's end of the query even when it reports an abort.
std::pair<StgpoolStats, Error> GetStgpoolStats(Session& s, const Context& ctx, int32_t poolID);

}  // namespace jorv::api
