/*
 * Reads one kernel request into a fixed-size buffer and hands out its body in pieces without
 * copying. Init does the read, InitFromStorage checks the byte count against the header, and the
 * Consume calls then advance remaining_ over the same storage.
 */
#include "fuse/internal/buffer/in_message.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fuse/internal/buffer/out_message.h"
#include "fuse/internal/fusekernel/protocol.h"

namespace jorv::fuse::internal::buffer {

namespace {
const size_t kPageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
// Stays below kPageSize, since these initialisers run in order of definition.
const size_t kBufSize = kPageSize + kMaxPayload;
constexpr size_t kInHeaderSize = sizeof(fuse_in_header);
}  // namespace

size_t PageSize() { return kPageSize; }
size_t BufSize() { return kBufSize; }

InMessage::InMessage() : storage_(new uint8_t[kBufSize]) {}

Error InMessage::Init(int fd) {
  ssize_t n = ::read(fd, storage_.get(), kBufSize);
  if (n < 0) {
    hasHeader_ = false;
    return fusekernel::Errno(errno);
  }
  if (n == 0) {
    hasHeader_ = false;
    return fusekernel::EndOfInput();
  }
  return InitFromStorage(static_cast<size_t>(n));
}

Error InMessage::InitFromStorage(size_t n) {
  remaining_ = {};
  hasHeader_ = n >= kInHeaderSize;
  if (n < kInHeaderSize) return errors::Errorf("Unexpectedly read only {} bytes.", n);
  remaining_ = {storage_.get() + kInHeaderSize, n - kInHeaderSize};
  // With 4000 bytes read and a header saying 4096 this fails, but hasHeader_ stays true and the
  // header readable.
  if (Header().len != n) return errors::Errorf("Header says {} bytes, but we read {}", Header().len, n);
  return {};
}

const void* InMessage::Consume(size_t n) {
  // The empty test makes even Consume(0) return nullptr once the body is used up.
  if (remaining_.empty() || remaining_.size() < n) return nullptr;
  const void* p = remaining_.data();
  remaining_ = remaining_.subspan(n);
  return p;
}

std::span<const uint8_t> InMessage::ConsumeBytes(size_t n) {
  if (remaining_.size() < n) return {};
  auto v = remaining_.first(n);
  remaining_ = remaining_.subspan(n);
  return v;
}

}  // namespace jorv::fuse::internal::buffer
