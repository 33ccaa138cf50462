/*
 * Pins the sizes of the kernel's wire records at compile time and turns protocol values into text
 * and errors. FlagString walks a bit-to-name table to print a capability mask. The error helpers
 * make the two error kinds and recognise them again by their dynamic type, so a caller can tell an
 * errno value from the end of input without parsing messages.
 */
#include "fuse/internal/fusekernel/protocol.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace jorv::fuse::internal::fusekernel {

// A size that differs in the installed linux/fuse.h stops the build here, before records of
// another layout could be exchanged.
static_assert(sizeof(fuse_in_header) == 40);
static_assert(sizeof(fuse_out_header) == 16);
static_assert(sizeof(fuse_attr) == 88);
static_assert(sizeof(fuse_entry_out) == 128);
static_assert(sizeof(fuse_attr_out) == 104);
static_assert(sizeof(fuse_open_out) == 16);
static_assert(sizeof(fuse_init_out) == 64);
static_assert(sizeof(fuse_kstatfs) == 80);
static_assert(sizeof(fuse_setattr_in) == 88);
static_assert(sizeof(fuse_read_in) == 40);
static_assert(sizeof(fuse_write_in) == 40);
static_assert(sizeof(fuse_mknod_in) == 16);
static_assert(sizeof(fuse_create_in) == 16);
static_assert(sizeof(fuse_fallocate_in) == 32);
static_assert(sizeof(fuse_dirent) == 24 + 0);  // header part; the name follows

std::string Protocol::String() const { return fmt::format("{}.{}", Major, Minor); }

namespace {
// Table order, not bit order, decides the output: InitMaxPages (0x400000) prints before
// InitDontMask (0x40).
constexpr std::pair<InitFlags, const char*> kInitFlagNames[] = {
    {InitAsyncRead, "InitAsyncRead"},
    {InitPosixLocks, "InitPosixLocks"},
    {InitFileOps, "InitFileOps"},
    {InitAtomicTrunc, "InitAtomicTrunc"},
    {InitExportSupport, "InitExportSupport"},
    {InitBigWrites, "InitBigWrites"},
    {InitMaxPages, "InitMaxPages"},
    {InitDontMask, "InitDontMask"},
    {InitSpliceWrite, "InitSpliceWrite"},
    {InitSpliceMove, "InitSpliceMove"},
    {InitSpliceRead, "InitSpliceRead"},
    {InitFlockLocks, "InitFlockLocks"},
    {InitHasIoctlDir, "InitHasIoctlDir"},
    {InitAutoInvalData, "InitAutoInvalData"},
    {InitDoReaddirplus, "InitDoReaddirplus"},
    {InitReaddirplusAuto, "InitReaddirplusAuto"},
    {InitAsyncDIO, "InitAsyncDIO"},
    {InitWritebackCache, "InitWritebackCache"},
    {InitNoOpenSupport, "InitNoOpenSupport"},
    {InitCacheSymlinks, "InitCacheSymlinks"},
    {InitNoOpendirSupport, "InitNoOpendirSupport"},
    {InitCaseSensitive, "InitCaseSensitive"},
    {InitVolRename, "InitVolRename"},
    {InitXtimes, "InitXtimes"},
};
}  // namespace

std::string FlagString(InitFlags f) {
  if (f == 0) return "0";
  std::string out;
  for (const auto& [bit, name] : kInitFlagNames) {
    if (f & bit) {
      if (!out.empty()) out += '+';
      out += name;
      // f is a copy, and clearing each named bit leaves just the unnamed ones for the hex term:
      // 0x80100000 prints InitXtimes, then 0x100000 remains.
      f &= ~bit;
    }
  }
  if (f != 0) {
    if (!out.empty()) out += '+';
    out += fmt::format("{:#x}", f);
  }
  return out;
}

std::string ErrnoError::Message() const { return std::strerror(errno_); }

Error Errno(int e) { return Error::Make<ErrnoError>(e); }

std::optional<int> ErrnoOf(const Error& err) {
  // The cast looks at the outermost error, so a wrapped errno gives nullopt; a null pointer would
  // fail the cast likewise.
  if (auto* e = dynamic_cast<const ErrnoError*>(err.get())) return e->Errno();
  return std::nullopt;
}

Error EndOfInput() { return Error::Make<EndOfInputError>(); }
bool IsEndOfInput(const Error& err) { return dynamic_cast<const EndOfInputError*>(err.get()); }

}  // namespace jorv::fuse::internal::fusekernel
