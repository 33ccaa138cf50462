// InMessage: one kernel request, read with a single read and decoded in place.
//
// Views returned by Consume/ConsumeBytes point into the message's own storage
// and stay valid until the next Init. Not thread safe: one request, one owner.
#pragma once

#include <linux/fuse.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/errors/errors.h"

namespace jorv::fuse::internal::buffer {

// The system page size and the request buffer size (a page plus the largest
// write the connection admits), fixed at start.
size_t PageSize();
size_t BufSize();

class InMessage {
 public:
  InMessage();
  InMessage(const InMessage&) = delete;
  InMessage& operator=(const InMessage&) = delete;

  // Reads one request from fd with one read of up to BufSize() bytes.
  // Read errors come back as errno errors; a read of 0 bytes as the end of
  // input.
  Error Init(int fd);
  // Same checks over bytes already in storage (n of them): for callers that
  // filled Storage() themselves.
  Error InitFromStorage(size_t n);

  const fuse_in_header& Header() const {
    return *reinterpret_cast<const fuse_in_header*>(storage_.get());
  }
  size_t Len() const { return remaining_.size(); }
  // Whether the last Init read a whole header (even when it then failed).
  bool HasHeader() const { return hasHeader_; }

  // The next n bytes, or nullptr (consuming nothing) when fewer remain.
  const void* Consume(size_t n);
  // A view of the next n bytes, or an empty view (consuming nothing) when
  // fewer remain.
  std::span<const uint8_t> ConsumeBytes(size_t n);

  std::span<uint8_t> Storage() { return {storage_.get(), BufSize()}; }

  // The body as a typed record, or nullptr when too short.
  template <class T>
  const T* ConsumeAs() {
    return static_cast<const T*>(Consume(sizeof(T)));
  }

 private:
  std::span<const uint8_t> remaining_;
  bool hasHeader_ = false;
  // operator new[] aligns to 16, so kernel records are read in place.
  std::unique_ptr<uint8_t[]> storage_;
};

}  // namespace jorv::fuse::internal::buffer
