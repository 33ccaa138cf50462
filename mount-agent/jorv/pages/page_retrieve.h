// The page fill: the pages of a byte range of an open file, each from the
// first source that has it, in this order: the handle's own pages, the
// read-ahead cache, the clone pages of a snapshot-mount file (docked, then
// stored in a clone container), and the file's megablock objects on the
// storage server (after waiting while a megablock is still queued for
// upload) or zeros where the file has no data.
//
// Thread safety: many fills run at once, also for one handle; each holds the
// inode's attribute lock shared while it looks its pages up in memory (the
// handle's, the read-ahead cache, the clone pages), not while it reads
// them from containers, the journal or the server.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/errors/errors.h"
#include "mount-agent/db/records.h"

namespace jorv::mountagent::jorv {

struct ioPage;
struct inodeInfo;

// A fill's result: page number -> page, each holding one reference that
// belongs to the caller.
using pageMap = std::unordered_map<int64_t, ioPage*>;

// One run of consecutive pages inside one megablock, fetched by one request.
struct ObjectRange {
  uint64_t Offset = 0;  // StartPage × page size
  uint64_t Length = 0;  // the sizes of its pages
  std::vector<std::byte> Buffer;
  int64_t StartPage = 0;
  int64_t NumPages = 0;
};

// Where the fill finds the clone pages of snapshot-mount files (the clone
// page store sets it; unset members: the file has no such pages).
struct clonePageSource {
  // The docked page of (file, page number) with one reference taken for the
  // caller, or null.
  std::function<ioPage*(inodeInfo& info, int64_t pageNum)> dockedPage;
  // The stored page's row; db::ErrNotFound when the page is not stored.
  std::function<Result<db::SnapPage>(inodeInfo& info, int64_t pageNum)> storedPage;
  // Where the snapshot's stored bytes of the file stop being its own (a
  // shrink cut them); UINT64_MAX when nowhere.
  std::function<uint64_t(inodeInfo& info)> serverStaleFrom;
};

// Rows in ascending CntrID order.
struct SortPagesByCntr {
  std::vector<const db::SnapPage*>& pages;
  // The smallest index whose row has CntrID >= cntrID; the length if none.
  size_t Search(int64_t cntrID) const;
};

// Moves one LZ4-compressed chunk's data out of a container file positioned
// at its first stored byte: r.Length bytes into compReader, decoded into
// decompBuf (at least r.LogSize bytes), r.LogSize bytes appended to
// finalDest. On success compReader is emptied and r.LogSize returned; on
// failure compReader keeps what was read.
Result<int64_t> decompressChunk(std::vector<uint8_t>& compReader, std::vector<uint8_t>& finalDest,
                                std::span<uint8_t> decompBuf, const db::CntrRange& r, int cntrFile);

}  // namespace jorv::mountagent::jorv
