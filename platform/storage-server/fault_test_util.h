// Faults of the stand-in for tests, by what they do to the answer of a verb.
#pragma once

#include <cstdint>

#include "platform/storage-server/faults.h"

namespace jorv::platform::storageserver {

// A fault on the verb that fires count times (0: until deleted); the test
// sets what it does.
inline Fault FaultOn(uint32_t verb, uint32_t count) {
  Fault f;
  f.verb = verb;
  f.count = count;
  return f;
}

// The connection closes instead of answering the verb, count times.
inline Fault DropOn(uint32_t verb, uint32_t count) {
  Fault f = FaultOn(verb, count);
  f.drop = true;
  return f;
}

}  // namespace jorv::platform::storageserver
