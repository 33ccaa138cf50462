// What the FUSE layer shares about the kernel protocol: the version record,
// the INIT capability names and the error kinds of the device.
//
// The wire records themselves are the kernel's own (linux/fuse.h); the
// static_asserts in protocol.cpp pin the layouts this layer relies on.
#pragma once

#include <linux/fuse.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/errors/errors.h"

namespace jorv::fuse::internal::fusekernel {

// A protocol version. Thread safety: a plain value.
struct Protocol {
  uint32_t Major = 0;
  uint32_t Minor = 0;

  bool LT(Protocol o) const { return Major < o.Major || (Major == o.Major && Minor < o.Minor); }
  bool GE(Protocol o) const { return !LT(o); }
  std::string String() const;  // "7.31"

  bool HasAttrBlockSize() const { return GE({7, 9}); }
  bool HasReadWriteFlags() const { return GE({7, 9}); }
  bool HasGetattrFlags() const { return GE({7, 9}); }
  bool HasOpenNonSeekable() const { return GE({7, 10}); }
  bool HasUmask() const { return GE({7, 12}); }
  bool HasInvalidate() const { return GE({7, 12}); }
};

// The library side of the protocol and the oldest kernel accepted.
inline constexpr Protocol kProtoVersionMaxSupported{7, 31};
inline constexpr Protocol kProtoVersionMinSupported{7, 19};

// INIT capability mask.
using InitFlags = uint32_t;
inline constexpr InitFlags InitAsyncRead = 0x1, InitPosixLocks = 0x2, InitFileOps = 0x4,
                           InitAtomicTrunc = 0x8, InitExportSupport = 0x10,
                           InitBigWrites = 0x20, InitMaxPages = 0x400000,
                           InitDontMask = 0x40, InitSpliceWrite = 0x80,
                           InitSpliceMove = 0x100, InitSpliceRead = 0x200,
                           InitFlockLocks = 0x400, InitHasIoctlDir = 0x800,
                           InitAutoInvalData = 0x1000, InitDoReaddirplus = 0x2000,
                           InitReaddirplusAuto = 0x4000, InitAsyncDIO = 0x8000,
                           InitWritebackCache = 0x10000, InitNoOpenSupport = 0x20000,
                           InitCacheSymlinks = 0x800000, InitNoOpendirSupport = 0x1000000,
                           InitCaseSensitive = 0x20000000, InitVolRename = 0x40000000,
                           InitXtimes = 0x80000000;

// Written form: set names in table order joined by "+", leftover bits as a
// trailing 0x... term; "0" for an empty mask.
std::string FlagString(InitFlags f);

// Open answer flags.
inline constexpr uint32_t OpenDirectIO = FOPEN_DIRECT_IO;    // 1
inline constexpr uint32_t OpenKeepCache = FOPEN_KEEP_CACHE;  // 2

// An errno value as an error: what a file system returns to choose the
// kernel's answer, and what failed device calls report.
class ErrnoError final : public errors::ErrorBase {
 public:
  explicit ErrnoError(int e) : errno_(e) {}
  int Errno() const { return errno_; }
  std::string Message() const override;

 private:
  int errno_;
};
Error Errno(int e);
// The errno of err when err is itself an errno value (not one wrapped).
std::optional<int> ErrnoOf(const Error& err);

// The end of the device's input: the file system was unmounted.
class EndOfInputError final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "EOF"; }
};
Error EndOfInput();
bool IsEndOfInput(const Error& err);

}  // namespace jorv::fuse::internal::fusekernel
