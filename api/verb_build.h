// Helpers shared by the verb constructors: the DataOffset of a record, and
// finishing a verb from its record and variable part.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <utility>
#include <vector>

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

// The count records of T that follow one another from the start of bytes:
// all of them, or, when the bytes hold fewer, those present and an error.
// Nothing beyond the bytes is read, and a count no bytes back allocates
// nothing for the missing records.
template <WireRecord T>
std::pair<std::vector<T>, Error> UnpackArray(ByteView bytes, uint64_t count) {
  const uint64_t have = bytes.size() / WireSize<T>;
  std::vector<T> out(static_cast<size_t>(std::min(have, count)));
  for (size_t i = 0; i < out.size(); ++i) Unpack(bytes.subspan(i * WireSize<T>), out[i]);
  if (have < count) {
    return {std::move(out),
            errors::Errorf("{} records of {} bytes announced, {} bytes present", count, WireSize<T>, bytes.size())};
  }
  return {std::move(out), {}};
}

// One big-endian 64-bit id of a variable part (object ids, chunk ids,
// ranges); signed ids travel as the same eight bytes.
struct WireU64 {
  uint64_t V = 0;
  static constexpr auto Fields() { return FieldList(Field("V", &WireU64::V)); }
};

// count ids from the start of bytes, as UnpackArray.
template <std::integral Id = uint64_t>
std::pair<std::vector<Id>, Error> UnpackIDs(ByteView bytes, uint64_t count) {
  auto [wire, err] = UnpackArray<WireU64>(bytes, count);
  std::vector<Id> ids;
  ids.reserve(wire.size());
  for (const auto& w : wire) ids.push_back(static_cast<Id>(w.V));
  return {std::move(ids), std::move(err)};
}

// Appends the packed records to out.
template <WireRecord T>
void PackArray(std::span<const T> items, Bytes& out) {
  for (const auto& it : items) Pack(it, out);
}

}  // namespace jorv::api
