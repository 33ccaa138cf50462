// Test helpers: raw kernel messages built byte by byte, independent of the
// structs the code under test reads them with.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace jorv::fuse::testutil {

class Bytes {
 public:
  Bytes& u16(uint16_t v) { return raw(&v, 2); }
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& u64(uint64_t v) { return raw(&v, 8); }
  Bytes& i32(int32_t v) { return raw(&v, 4); }
  Bytes& str(const std::string& s) { return raw(s.data(), s.size()); }
  Bytes& zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  Bytes& add(const Bytes& o) {
    b_.insert(b_.end(), o.b_.begin(), o.b_.end());
    return *this;
  }
  const std::vector<uint8_t>& v() const { return b_; }
  size_t size() const { return b_.size(); }

 private:
  Bytes& raw(const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
    return *this;
  }
  std::vector<uint8_t> b_;
};

// A whole request: the 40-byte header and the body.
inline std::vector<uint8_t> Request(uint32_t opcode, uint64_t unique, uint64_t nodeid,
                                    const Bytes& body, uint32_t pid = 4242) {
  Bytes b;
  b.u32(static_cast<uint32_t>(40 + body.size())).u32(opcode).u64(unique).u64(nodeid);
  b.u32(1000).u32(1000).u32(pid).u32(0);
  b.add(body);
  return b.v();
}

// A 16-byte reply header followed by body.
inline std::vector<uint8_t> Reply(uint64_t unique, int32_t error, const Bytes& body) {
  Bytes b;
  b.u32(static_cast<uint32_t>(16 + body.size())).i32(error).u64(unique).add(body);
  return b.v();
}

}  // namespace jorv::fuse::testutil
