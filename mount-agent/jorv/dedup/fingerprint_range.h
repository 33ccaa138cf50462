// fingerprintRange: one written byte range of a handle inside one megablock,
// waiting to be fed to its fingerprinter.
//
// A range never crosses a megablock boundary. Closing, Fp and the
// fingerprinter's FpInProgress change only under the handle's file-handle
// lock (lock-manager category 5, key the decimal handle id); Length is
// extended by writes while a fingerprint job reads it, hence atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "common/errors/errors.h"

namespace jorv::mountagent::jorv {

class Fingerprinter;
struct ioPage;

struct fingerprintRange {
  fingerprintRange() = default;
  fingerprintRange(const fingerprintRange&) = delete;
  fingerprintRange& operator=(const fingerprintRange&) = delete;

  uint64_t Offset = 0;  // file offset of the first byte
  std::atomic<uint64_t> Length{0};
  std::shared_ptr<Fingerprinter> Fp;  // none until fingerprinting first starts
  bool Closing = false;               // no more bytes will be added
  std::atomic<bool> Closed{false};    // fingerprinted to its end after Closing
  std::chrono::system_clock::time_point ClosedTime{};
  std::atomic<bool> PageFreeDone{false};  // every page of the closed range released
  std::map<int64_t, ioPage*> InusedPageMap;  // pages holding bytes of the range
  Error Err;  // the overlap error, or the last fingerprint job's
};

}  // namespace jorv::mountagent::jorv
