// Helpers shared by the verb constructors: the DataOffset of a record, and
// finishing a verb from its record and variable part.
#pragma once

#include <cstdint>

#include "api/verb.h"

namespace jorv::api {

// The position of the variable part from the first byte of the verb.
template <WireRecord T>
constexpr uint16_t DataOffsetOf(uint32_t code) {
  return static_cast<uint16_t>((code < 0x100 ? verbHeaderSize : verbHeaderSize + ExtendedHeaderSize) + WireSize<T>);
}

// The verb of a record and its laid-out variable part; fails when an item
// could not be referenced or the verb exceeds its length field.
inline Result<VerbWrapper> FinishVerb(uint32_t code, Record record, VarPart& var) {
  if (var.err()) return var.err();
  return MakeVerb(code, std::move(record), var.Take());
}

// Reads count records of T that follow one another from the start of bytes;
// a count that the bytes do not hold is an error, never read beyond them.
template <WireRecord T>
Result<std::vector<T>> UnpackArray(ByteView bytes, uint64_t count) {
  if (count > bytes.size() / WireSize<T>) {
    return errors::Errorf("{} records of {} bytes announced, {} bytes present", count, WireSize<T>, bytes.size());
  }
  std::vector<T> out(static_cast<size_t>(count));
  for (size_t i = 0; i < out.size(); ++i) Unpack(bytes.subspan(i * WireSize<T>), out[i]);
  return out;
}

// One big-endian uint64 of a variable part (object ids, ranges).
struct WireU64 {
  uint64_t V = 0;
  static constexpr auto Fields() { return std::tuple{Field("V", &WireU64::V)}; }
};

// Appends the packed records to out.
template <WireRecord T>
void PackArray(std::span<const T> items, Bytes& out) {
  for (const auto& it : items) Pack(it, out);
}

}  // namespace jorv::api
