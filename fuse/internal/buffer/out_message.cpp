/*
 * Builds a reply by advancing one offset through a fixed payload array; growing hands out the next
 * bytes, and shrinking moves the offset back without touching the data.
 */
#include "fuse/internal/buffer/out_message.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/logs/logs.h"

namespace jorv::fuse::internal::buffer {

void OutMessage::Reset() {
  // Bytes() spans both fields from the address of header_, so padding between them would end up
  // inside the reply.
  static_assert(offsetof(OutMessage, payload_) == offsetof(OutMessage, header_) + kOutHeaderSize,
                "header and payload must be contiguous");
  payloadOffset_ = 0;
  std::memset(&header_, 0, sizeof(header_));
}

void* OutMessage::GrowNoZero(size_t n) {
  // Subtracting from the limit cannot wrap, whereas payloadOffset_ + n could for a huge n.
  if (kMaxPayload - payloadOffset_ < n) return nullptr;
  void* p = payload_ + payloadOffset_;
  payloadOffset_ += n;
  return p;
}

void* OutMessage::Grow(size_t n) {
  void* p = GrowNoZero(n);
  if (p) std::memset(p, 0, n);
  return p;
}

void OutMessage::ShrinkTo(size_t n) {
  if (n < kOutHeaderSize || n > Len())
    logs::LogFatal(fmt::format("ShrinkTo({}) out of range (current Len: {})", n, Len()));
  payloadOffset_ = n - kOutHeaderSize;
}

void OutMessage::Append(std::span<const uint8_t> b) {
  void* p = GrowNoZero(b.size());
  if (!p) logs::LogFatal(fmt::format("Can't grow {} bytes", b.size()));
  // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
}

void OutMessage::AppendString(std::string_view s) {
  Append({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace jorv::fuse::internal::buffer
