// OutMessage: one reply, header and payload back to back so the whole reply
// goes out with one write.
//
// Not thread safe: one reply, one owner. Addresses returned by Grow stay valid
// until Reset.
#pragma once

#include <linux/fuse.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace jorv::fuse::internal::buffer {

inline constexpr size_t kOutHeaderSize = sizeof(fuse_out_header);
inline constexpr size_t kMaxPayload = 1 << 20;

class OutMessage {
 public:
  OutMessage() { Reset(); }
  OutMessage(const OutMessage&) = delete;
  OutMessage& operator=(const OutMessage&) = delete;

  void Reset();
  fuse_out_header& OutHeader() { return header_; }

  // The next n payload bytes (zeroed by Grow, not by GrowNoZero), or nullptr
  // when fewer are free.
  void* Grow(size_t n);
  void* GrowNoZero(size_t n);
  template <class T>
  T* GrowAs() {
    return static_cast<T*>(Grow(sizeof(T)));
  }

  // n is a whole reply length, header included; outside [16, Len()] stops the
  // program.
  void ShrinkTo(size_t n);
  // Stop the program when the payload has no room.
  void Append(std::span<const uint8_t> b);
  void AppendString(std::string_view s);

  size_t Len() const { return kOutHeaderSize + payloadOffset_; }
  std::span<const uint8_t> Bytes() const {
    return {reinterpret_cast<const uint8_t*>(&header_), Len()};
  }

 private:
  size_t payloadOffset_ = 0;
  fuse_out_header header_;
  alignas(8) uint8_t payload_[kMaxPayload];
};


}  // namespace jorv::fuse::internal::buffer
