// The files that hold the stand-in's chunk bytes, so that its memory stays
// the same whatever it stores.
//
// One file a chunk in one directory, named by the chunk's SHA-1 (hexadecimal)
// and size. A chunk's file is complete before the chunk enters the index
// (chunk_store.h) and is never changed or removed while the directory
// lives, so it may be read without the state's lock. The chunks of a
// container upload in progress wait in spool files ("spool/" under the
// directory) until the upload ends: kept, they are renamed into place;
// dropped, they are removed.
//
// The directory is the state directory's "chunks" (kept across starts; the
// spool emptied at open) or a temporary directory of the stand-in's own,
// removed with the last reference to it.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::platform::storageserver {

class ChunkFiles : public std::enable_shared_from_this<ChunkFiles> {
 public:
  // The directory dir, made when missing.
  static Result<std::shared_ptr<ChunkFiles>> Open(const std::string& dir);
  // A new directory under $TMPDIR (or /tmp), removed by the destructor.
  static Result<std::shared_ptr<ChunkFiles>> Temporary();
  ~ChunkFiles();
  ChunkFiles(const ChunkFiles&) = delete;
  ChunkFiles& operator=(const ChunkFiles&) = delete;

  const std::string& dir() const { return dir_; }
  // Where the bytes of chunk (sha1, size) are kept.
  std::string PathOf(std::string_view sha1, uint32_t size) const;
  bool Has(std::string_view sha1, uint32_t size) const;

  // Writes data as the file of (sha1, data.size()) unless it is there.
  Error Put(std::string_view sha1, std::string_view data);
  // Appends the chunk's bytes [offset, offset + len) to out; an error when
  // the file is missing or shorter.
  Error Read(std::string_view sha1, uint32_t size, uint64_t offset, uint64_t len, std::string& out) const;
  // The same into dst, whose size is the length.
  Error ReadInto(std::string_view sha1, uint32_t size, uint64_t offset, std::span<uint8_t> dst) const;

  // A chunk in the spool: removed with this object unless kept first.
  class Spooled {
   public:
    Spooled() = default;
    ~Spooled();
    Spooled(Spooled&& o) noexcept;
    Spooled& operator=(Spooled&& o) noexcept;
    Spooled(const Spooled&) = delete;
    Spooled& operator=(const Spooled&) = delete;

    // Moves the file into place as the chunk (sha1, size).
    Error Keep(std::string_view sha1, uint32_t size);

   private:
    friend class ChunkFiles;
    void drop();
    std::shared_ptr<ChunkFiles> files_;  // keeps the directory while the file waits
    std::string path_;                   // empty: nothing waiting
  };
  Result<Spooled> Spool(std::string_view data);

 private:
  ChunkFiles(std::string dir, bool temporary) : dir_(std::move(dir)), temporary_(temporary) {}

  const std::string dir_;
  const bool temporary_;
};

}  // namespace jorv::platform::storageserver
