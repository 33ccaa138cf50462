// The byte stream of the fuzz targets: a server's bytes held in memory, read
// to their end; writes are taken and dropped. Any input size works, and no
// system call is made per input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "api/stream.h"

namespace jorv::api::fuzzing {

class MemoryStream final : public ByteStream {
 public:
  MemoryStream() = default;
  // `data` must outlive the reads.
  MemoryStream(const uint8_t* data, size_t size) { Reset(data, size); }
  void Reset(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    pos_ = 0;
  }
  IoResult ReadSome(uint8_t* buf, size_t n) override {
    if (pos_ == size_) return {0, Error::Make<EndOfStream>()};
    const size_t k = std::min(n, size_ - pos_);
    std::copy(data_ + pos_, data_ + pos_ + k, buf);
    pos_ += k;
    return {k, {}};
  }
  IoResult WriteAll(const uint8_t*, size_t n) override { return {n, {}}; }
  Error Close() override { return {}; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

}  // namespace jorv::api::fuzzing
