// The JSON form of the records that the file system's event records store.
// Keys follow field order; times are RFC 3339 in UTC with up to nine
// fractional digits, the unset time written as "0001-01-01T00:00:00Z".
// from_json of a malformed object throws nlohmann's exceptions; callers that
// parse stored text catch them at their border.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "fuse/fuseops/ops.h"

namespace jorv::fuse::fuseops {

using Json = nlohmann::ordered_json;

#define JORV_FUSEOPS_JSON(T)            \
  void to_json(Json& j, const T& v);    \
  void from_json(const Json& j, T& v);

JORV_FUSEOPS_JSON(OpContext)
JORV_FUSEOPS_JSON(InodeAttributes)
JORV_FUSEOPS_JSON(ChildInodeEntry)
JORV_FUSEOPS_JSON(CreateFileOp)
JORV_FUSEOPS_JSON(FlushFileOp)
JORV_FUSEOPS_JSON(MkDirOp)
JORV_FUSEOPS_JSON(MkNodeOp)
JORV_FUSEOPS_JSON(OpenFileOp)
JORV_FUSEOPS_JSON(ReleaseDirHandleOp)
JORV_FUSEOPS_JSON(ReleaseFileHandleOp)
JORV_FUSEOPS_JSON(RenameOp)
JORV_FUSEOPS_JSON(RmDirOp)
JORV_FUSEOPS_JSON(SetInodeAttributesOp)
JORV_FUSEOPS_JSON(SyncFileOp)
JORV_FUSEOPS_JSON(UnlinkOp)
#undef JORV_FUSEOPS_JSON

// Time as stored: RFC 3339, and back. ParseTime fails (nullopt) on bad text.
std::string FormatTime(Time t);
std::optional<Time> ParseTime(const std::string& s);

}  // namespace jorv::fuse::fuseops
