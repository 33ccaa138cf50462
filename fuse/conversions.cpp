/*
 * Translates between the kernel's FUSE wire structs and the operation types. convertInMessage
 * chooses by opcode, consumes the request body front to back and builds an Op; for reads, listings
 * and xattr queries it also reserves room in the reply message for the handler to fill. Once the
 * op's result fields are set, kernelResponse writes the reply header and, on success, lets
 * kernelResponseForOp encode those fields. Both directions share one OutMessage: the message given
 * at decoding must be the one encoded into, with nothing appended in between. Decoding does not
 * check names for UTF-8; namesAreUTF8 is a separate call.
 */
#include "fuse/conversions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/logs/logs.h"
#include "fuse/errno.h"

namespace jorv::fuse {

using internal::buffer::InMessage;
using internal::buffer::kOutHeaderSize;
using internal::buffer::OutMessage;
namespace fo = fuseops;

namespace {

// The kernel's setxattr body before the extended form, which is only sent
// when negotiated (we never ask for it).
struct setxattrIn {
  uint32_t size;
  uint32_t flags;
};

// Copies the bytes, so the string does not depend on the message buffer afterwards.
std::string ToString(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The whole remaining body without its final NUL; false when empty or not
// NUL-terminated.
bool TakeTerminatedName(InMessage& in, std::string& name) {
  // Just the last byte is tested and dropped, so an earlier NUL would stay inside the name. A body
  // of one lone NUL succeeds with an empty name.
  auto b = in.ConsumeBytes(in.Len());
  if (b.empty() || b.back() != 0) return false;
  name = ToString(b.first(b.size() - 1));
  return true;
}

// The remaining body up to its first NUL; false without a NUL.
bool TakeNameToNul(InMessage& in, std::string& name) {
  // Takes the whole remainder, so bytes after the first NUL are dropped: "a", NUL, "xyz" gives
  // "a".
  auto b = in.ConsumeBytes(in.Len());
  // An empty span may have a null data pointer, which memchr must not be given.
  const void* nul = b.empty() ? nullptr : std::memchr(b.data(), 0, b.size());
  if (!nul) return false;
  name = ToString(b.first(static_cast<const uint8_t*>(nul) - b.data()));
  return true;
}

// "first NUL second NUL": the first NUL must come before the final byte.
bool TakeTwoNames(std::span<const uint8_t> b, std::string& first, std::string& second) {
  // A final NUL guarantees that the memchr below finds one, which is why its result is used
  // without a null check.
  if (b.empty() || b.back() != 0) return false;
  const void* nul = std::memchr(b.data(), 0, b.size());
  size_t i = static_cast<const uint8_t*>(nul) - b.data();
  // For "a", NUL, "b", NUL the size is 4 and i is 1; 2 > 3 is false, and the second name starts at
  // 2 with length 1. For "ab", NUL, i is 2 and 3 > 2 refuses the body, as it holds one name. "a",
  // NUL, NUL passes with an empty second name.
  if (i + 1 > b.size() - 1) return false;
  first = ToString(b.first(i));
  second = ToString(b.subspan(i + 1, b.size() - 1 - (i + 1)));
  return true;
}

Result<std::span<uint8_t>> GrowDst(OutMessage& out, uint32_t size) {
  // Leaves the message untouched. The empty span is also a signal: XattrReply takes it to mean
  // that the caller asked for the length alone.
  if (size == 0) return std::span<uint8_t>();
  void* p = out.GrowNoZero(size);
  if (!p) return errors::Errorf("Can't grow for {}-byte read", size);
  return std::span<uint8_t>(static_cast<uint8_t*>(p), size);
}

Error Corrupt(const char* what) { return errors::New(std::string("Corrupt ") + what); }

}  // namespace

// Maps permission bits, file type, setuid and setgid one by one, because the FileMode flags are
// separate from the Unix bit values. 0104755 has type 0100000, a regular file, which adds no flag;
// the result is 0755 with ModeSetuid.
fo::FileMode convertFileMode(uint32_t unixMode) {
  fo::FileMode mode = unixMode & 0777;
  switch (unixMode & S_IFMT) {
    case S_IFREG: break;
    case S_IFDIR: mode |= fo::ModeDir; break;
    case S_IFCHR: mode |= fo::ModeDevice | fo::ModeCharDevice; break;
    case S_IFBLK: mode |= fo::ModeDevice; break;
    case S_IFIFO: mode |= fo::ModeNamedPipe; break;
    case S_IFLNK: mode |= fo::ModeSymlink; break;
    case S_IFSOCK: mode |= fo::ModeSocket; break;
    default: mode |= fo::ModeDevice; break;  // no type at all, or an unknown one
  }
  if (unixMode & S_ISUID) mode |= fo::ModeSetuid;
  if (unixMode & S_ISGID) mode |= fo::ModeSetgid;
  return mode;
}

fo::Time convertTime(uint64_t sec, uint32_t nsec) {
  // The arithmetic below counts in nanoseconds; with another tick it would still compile and give
  // wrong times, so the build stops instead.
  static_assert(std::is_same_v<fo::Time::duration, std::chrono::nanoseconds>);
  // The wire field is unsigned but carries a signed count: all bits set means one second before
  // 1970.
  const int64_t s = static_cast<int64_t>(sec);
  int64_t ns;
  // Nanoseconds in 64 bits reach about 292 years either side of 1970, so larger values are clamped
  // to the nearest end rather than wrapped. 9223372036 seconds still multiplies without overflow,
  // but adding more than 854775807 nanoseconds to it does not fit, hence the second check.
  if (__builtin_mul_overflow(s, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, int64_t{nsec}, &ns))
    return s < 0 ? fo::Time::min() : fo::Time::max();
  return fo::Time(fo::Time::duration(ns));
}

// The inverse of convertTime for values that were not clamped. The wire form needs nanoseconds
// from 0 to 999999999, even before 1970.
std::pair<int64_t, uint32_t> unixTime(fo::Time t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1000000000, n = ns % 1000000000;
  // Division rounds toward zero, so a negative remainder borrows one second: -500000000 ns gives s
  // = 0 and n = -500000000, which become -1 and 500000000.
  if (n < 0) {
    n += 1000000000;
    --s;
  }
  return {s, static_cast<uint32_t>(n)};
}

// Decodes the string one code point at a time and stops at the first sequence that is not well
// formed. An empty string is valid.
bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    // min is the smallest code point that needs n bytes; a smaller result means an overlong form.
    char32_t cp, min;
    // The lead byte gives the length and the top bits of the code point. For c3 a9, cp starts as
    // 3, and the second byte makes it 3 << 6 | 0x29 = 0xe9, which is above min 0x80 and so
    // accepted.
    if ((c & 0xe0) == 0xc0) {
      n = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;  // a continuation byte or 0xf8 and up
    }
    // Has to come before the loop, or a sequence cut off by the end of the string would be read
    // past its last byte.
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Refuses what has the right bit pattern but is not a code point in its shortest form: c0 80
    // decodes to 0, below min; ed a0 80 gives the surrogate 0xd800; f4 90 80 80 gives 0x110000,
    // past the last code point.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += n;
  }
  return true;
}

// Picks the check at compile time from the members an op has, so a new op with a member called
// Name is covered without a change here. One that keeps its name under another member would fall
// through to true, as a symlink's Target does; RenameOp has its own branch for that reason.
bool namesAreUTF8(const Op& op) {
  return std::visit(
      [](const auto& o) {
        if constexpr (std::is_same_v<std::decay_t<decltype(o)>, fo::RenameOp>)
          return validUTF8(o.OldName) && validUTF8(o.NewName);
        else if constexpr (requires { o.Name; })
          return validUTF8(o.Name);
        else
          return true;
      },
      op);
}

// The fixed-size struct must be consumed before the name or data behind it, since each consume
// moves the read position forward. Bodies that are too short or lack a needed NUL come back as a
// "Corrupt" error. The reply message is changed just by the ops that reserve a destination through
// GrowDst. The protocol version is not consulted.
Result<Op> convertInMessage(InMessage& in, OutMessage& out, internal::fusekernel::Protocol) {
  const fuse_in_header& h = in.Header();
  const fo::OpContext octx{h.pid};
  switch (h.opcode) {
    case FUSE_LOOKUP: {
      fo::LookUpInodeOp op;
      op.Parent = h.nodeid;
      op.OpContext = octx;
      if (!TakeTerminatedName(in, op.Name)) return Corrupt("OpLookup");
      return Op(std::move(op));
    }
    case FUSE_FORGET: {
      auto* b = in.ConsumeAs<fuse_forget_in>();
      if (!b) return Corrupt("OpForget");
      fo::ForgetInodeOp op;
      op.Inode = h.nodeid;
      op.N = b->nlookup;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_BATCH_FORGET: {
      auto* b = in.ConsumeAs<fuse_batch_forget_in>();
      if (!b) return Corrupt("OpBatchForget");
      auto items = in.ConsumeBytes(size_t{b->count} * sizeof(fuse_forget_one));
      // An empty span is normal for a count of zero; with any other count it means the body is
      // shorter than the count claims.
      if (b->count != 0 && items.empty()) return Corrupt("OpBatchForget");
      batchForgetOp op;
      // Follows the length check, so the amount reserved is bounded by bytes that were really
      // received.
      op.Entries.reserve(b->count);
      for (uint32_t i = 0; i < b->count; ++i) {
        fuse_forget_one one;
        // Copied out instead of cast, so the entries need no particular alignment.
        std::memcpy(&one, items.data() + i * sizeof one, sizeof one);
        fo::ForgetInodeOp f;
        f.Inode = one.nodeid;
        f.N = one.nlookup;
        f.OpContext = octx;
        op.Entries.push_back(f);
      }
      return Op(std::move(op));
    }
    case FUSE_GETATTR: {
      fo::GetInodeAttributesOp op;
      op.Inode = h.nodeid;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_SETATTR: {
      auto* b = in.ConsumeAs<fuse_setattr_in>();
      if (!b) return Corrupt("OpSetattr");
      fo::SetInodeAttributesOp op;
      op.Inode = h.nodeid;
      op.OpContext = octx;
      // The bits in valid say which fields carry a value. Without the test, a plain chmod would
      // look like a truncation to whatever stands in the size field, and a real truncation to 0
      // could not be told from no change.
      if (b->valid & FATTR_SIZE) op.Size = b->size;
      if (b->valid & FATTR_MODE) op.Mode = convertFileMode(b->mode);
      if (b->valid & FATTR_ATIME) op.Atime = convertTime(b->atime, b->atimensec);
      if (b->valid & FATTR_MTIME) op.Mtime = convertTime(b->mtime, b->mtimensec);
      if (b->valid & FATTR_FH) op.Handle = b->fh;
      if (b->valid & FATTR_UID) op.Uid = b->uid;
      if (b->valid & FATTR_GID) op.Gid = b->gid;
      return Op(std::move(op));
    }
    case FUSE_READLINK: {
      fo::ReadSymlinkOp op;
      op.Inode = h.nodeid;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_SYMLINK: {
      fo::CreateSymlinkOp op;
      op.Parent = h.nodeid;
      op.OpContext = octx;
      if (!TakeTwoNames(in.ConsumeBytes(in.Len()), op.Name, op.Target)) return Corrupt("OpSymlink");
      return Op(std::move(op));
    }
    case FUSE_MKNOD: {
      auto* b = in.ConsumeAs<fuse_mknod_in>();
      if (!b) return Corrupt("OpMknod");
      fo::MkNodeOp op;
      op.Parent = h.nodeid;
      op.Mode = convertFileMode(b->mode);
      op.OpContext = octx;
      if (!TakeNameToNul(in, op.Name)) return Corrupt("OpMknod");
      return Op(std::move(op));
    }
    case FUSE_MKDIR: {
      auto* b = in.ConsumeAs<fuse_mkdir_in>();
      if (!b) return Corrupt("OpMkdir");
      fo::MkDirOp op;
      op.Parent = h.nodeid;
      // Type bits may be absent from the request, so ModeDir is added here. In that case
      // convertFileMode has already added ModeDevice, and the mode carries both flags.
      op.Mode = convertFileMode(b->mode) | fo::ModeDir;
      op.OpContext = octx;
      if (!TakeNameToNul(in, op.Name)) return Corrupt("OpMkdir");
      return Op(std::move(op));
    }
    case FUSE_UNLINK: {
      fo::UnlinkOp op;
      op.Parent = h.nodeid;
      op.OpContext = octx;
      if (!TakeTerminatedName(in, op.Name)) return Corrupt("OpUnlink");
      return Op(std::move(op));
    }
    case FUSE_RMDIR: {
      fo::RmDirOp op;
      op.Parent = h.nodeid;
      op.OpContext = octx;
      if (!TakeTerminatedName(in, op.Name)) return Corrupt("OpRmdir");
      return Op(std::move(op));
    }
    case FUSE_RENAME: {
      auto* b = in.ConsumeAs<fuse_rename_in>();
      if (!b) return Corrupt("OpRename");
      fo::RenameOp op;
      op.OldParent = h.nodeid;
      op.NewParent = b->newdir;
      op.OpContext = octx;
      auto names = in.ConsumeBytes(in.Len());
      // Two names of one byte with their NULs take 4 bytes, so anything up to 3 must lack a name
      // or have an empty one. TakeTwoNames alone would accept "a", NUL, NUL.
      if (names.size() <= 3 || !TakeTwoNames(names, op.OldName, op.NewName)) return Corrupt("OpRename");
      return Op(std::move(op));
    }
    case FUSE_LINK: {
      auto* b = in.ConsumeAs<fuse_link_in>();
      if (!b) return Corrupt("OpLink");
      fo::CreateLinkOp op;
      // The header's node is the directory that receives the new link; the inode being linked to
      // comes from the body.
      op.Parent = h.nodeid;
      op.Target = b->oldnodeid;
      op.OpContext = octx;
      if (!TakeNameToNul(in, op.Name)) return Corrupt("OpLink");
      // TakeNameToNul succeeds on a lone NUL, so the empty name needs its own test.
      if (op.Name.empty()) return Corrupt("OpLink (Name not read)");
      return Op(std::move(op));
    }
    case FUSE_OPEN: {
      fo::OpenFileOp op;
      op.Inode = h.nodeid;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_READ: {
      auto* b = in.ConsumeAs<fuse_read_in>();
      if (!b) return Corrupt("OpRead");
      // The destination lies inside the reply, directly after its header, so data put there needs
      // no further copy. AreaReply depends on that position.
      auto dst = GrowDst(out, b->size);
      if (!dst.ok()) return dst.error();
      fo::ReadFileOp op;
      op.Inode = h.nodeid;
      op.Handle = b->fh;
      op.Offset = static_cast<int64_t>(b->offset);
      op.Dst = *dst;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_WRITE: {
      auto* b = in.ConsumeAs<fuse_write_in>();
      if (!b) return Corrupt("OpWrite");
      auto data = in.ConsumeBytes(in.Len());
      // Too few bytes is an error, while extra ones are ignored: with size 4 and 6 bytes present,
      // the op gets the first 4.
      if (data.size() < b->size) return Corrupt("OpWrite");
      // Only the bytes the kernel counts: the answer reports them as written.
      fo::WriteFileOp op;
      op.Inode = h.nodeid;
      op.Handle = b->fh;
      op.Offset = static_cast<int64_t>(b->offset);
      op.Data = data.first(b->size);
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_STATFS:
      return Op(fo::StatFSOp{});
    case FUSE_RELEASE: {
      auto* b = in.ConsumeAs<fuse_release_in>();
      if (!b) return Corrupt("OpRelease");
      fo::ReleaseFileHandleOp op;
      op.Handle = b->fh;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_FSYNC:
    // Both opcodes have the same body and become the same op, so a handler cannot tell a file from
    // a directory by the op type.
    case FUSE_FSYNCDIR: {
      auto* b = in.ConsumeAs<fuse_fsync_in>();
      if (!b) return Corrupt("OpFsync");
      fo::SyncFileOp op;
      op.Inode = h.nodeid;
      op.Handle = b->fh;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_SETXATTR: {
      auto* b = in.ConsumeAs<setxattrIn>();
      if (!b) return Corrupt("OpSetxattr");
      auto payload = in.ConsumeBytes(in.Len());
      // The shortest body accepted is 3 bytes, such as a one-letter name, its NUL and one byte of
      // value. A smaller one takes the same error path as a missing NUL.
      const void* nul = payload.size() < 3 ? nullptr : std::memchr(payload.data(), 0, payload.size());
      if (!nul) return Corrupt("OpSetxattr");
      size_t i = static_cast<const uint8_t*>(nul) - payload.data();
      fo::SetXattrOp op;
      op.Inode = h.nodeid;
      op.Name = ToString(payload.first(i));
      // Everything after the first NUL is the value, further NULs included. For "user.a", NUL,
      // "v", i is 6 and the value starts at 7. It may be empty.
      op.Value = payload.subspan(i + 1);
      op.Flags = b->flags;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_GETXATTR: {
      auto* b = in.ConsumeAs<fuse_getxattr_in>();
      if (!b) return Corrupt("OpGetxattr");
      fo::GetXattrOp op;
      op.Inode = h.nodeid;
      op.OpContext = octx;
      if (!TakeNameToNul(in, op.Name)) return Corrupt("OpGetxattr");
      // With size 0 nothing is reserved and Dst stays empty, which makes the reply carry the
      // value's length instead of the value.
      auto dst = GrowDst(out, b->size);
      if (!dst.ok()) return dst.error();
      op.Dst = *dst;
      return Op(std::move(op));
    }
    case FUSE_LISTXATTR: {
      auto* b = in.ConsumeAs<fuse_getxattr_in>();
      if (!b) return Corrupt("OpListxattr");
      auto dst = GrowDst(out, b->size);
      if (!dst.ok()) return dst.error();
      fo::ListXattrOp op;
      op.Inode = h.nodeid;
      op.Dst = *dst;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_REMOVEXATTR: {
      fo::RemoveXattrOp op;
      op.Inode = h.nodeid;
      op.OpContext = octx;
      if (!TakeTerminatedName(in, op.Name)) return Corrupt("OpRemovexattr");
      return Op(std::move(op));
    }
    case FUSE_FLUSH: {
      auto* b = in.ConsumeAs<fuse_flush_in>();
      if (!b) return Corrupt("OpFlush");
      fo::FlushFileOp op;
      op.Inode = h.nodeid;
      op.Handle = b->fh;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_INIT: {
      // The first four words are common to every protocol version.
      struct initIn {
        uint32_t major, minor, max_readahead, flags;
      };
      // Anything after these 16 bytes is left unread, so a longer INIT body is accepted as well.
      auto* b = in.ConsumeAs<initIn>();
      if (!b) return Corrupt("OpInit");
      initOp op;
      op.Kernel = {b->major, b->minor};
      op.Flags = b->flags;
      op.MaxReadahead = b->max_readahead;
      return Op(std::move(op));
    }
    case FUSE_OPENDIR: {
      fo::OpenDirOp op;
      op.Inode = h.nodeid;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_READDIR: {
      // Directory reads use the same body layout as file reads.
      auto* b = in.ConsumeAs<fuse_read_in>();
      if (!b) return Corrupt("OpReaddir");
      auto dst = GrowDst(out, b->size);
      if (!dst.ok()) return dst.error();
      fo::ReadDirOp op;
      op.Inode = h.nodeid;
      op.Handle = b->fh;
      op.Offset = b->offset;
      op.Dst = *dst;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_RELEASEDIR: {
      auto* b = in.ConsumeAs<fuse_release_in>();
      if (!b) return Corrupt("OpReleasedir");
      fo::ReleaseDirHandleOp op;
      op.Handle = b->fh;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    case FUSE_CREATE: {
      auto* b = in.ConsumeAs<fuse_create_in>();
      if (!b) return Corrupt("OpCreate");
      fo::CreateFileOp op;
      op.Parent = h.nodeid;
      op.Mode = convertFileMode(b->mode);
      op.OpContext = octx;
      if (!TakeNameToNul(in, op.Name)) return Corrupt("OpCreate");
      return Op(std::move(op));
    }
    case FUSE_INTERRUPT: {
      auto* b = in.ConsumeAs<fuse_interrupt_in>();
      if (!b) return Corrupt("OpInterrupt");
      interruptOp op;
      // This is the request to be cancelled; the interrupt's own number is the one in the header.
      op.FuseID = b->unique;
      return Op(std::move(op));
    }
    case FUSE_FALLOCATE: {
      auto* b = in.ConsumeAs<fuse_fallocate_in>();
      if (!b) return Corrupt("OpFallocate");
      fo::FallocateOp op;
      op.Inode = h.nodeid;
      op.Handle = b->fh;
      op.Offset = b->offset;
      op.Length = b->length;
      op.Mode = b->mode;
      op.OpContext = octx;
      return Op(std::move(op));
    }
    default: {
      // An unfamiliar opcode is not a decoding error. The op must be answered with an error,
      // though, because kernelResponseForOp ends in LogFatal for it.
      unknownOp op;
      op.OpCode = h.opcode;
      op.Inode = h.nodeid;
      return Op(std::move(op));
    }
  }
}

// The wire wants a remaining lifetime, not a moment. An expiration 1.5 seconds ahead gives {1,
// 500000000}; one that has passed, or is exactly now, gives zero, so nothing is cached.
std::pair<uint64_t, uint32_t> convertExpirationTime(fo::Time t, fo::Time now) {
  using namespace std::chrono;
  // Compared before subtracting: the difference of a far past expiration
  // and now does not fit.
  if (t <= now) return {0, 0};
  auto d = duration_cast<nanoseconds>(t - now);
  auto s = duration_cast<seconds>(d);
  return {static_cast<uint64_t>(s.count()), static_cast<uint32_t>((d - s).count())};
}

void convertAttributes(fo::InodeID inode, const fo::InodeAttributes& in, fuse_attr* out) {
  // Clears the fields that are not assigned below, so no stale memory reaches the kernel.
  std::memset(out, 0, sizeof *out);
  out->ino = inode;
  out->size = in.Size;
  // Counts 512-byte units, rounded up: size 0 gives 0 blocks, 1 and 512 give 1, 513 gives 2.
  out->blocks = (in.Size + 511) / 512;
  // The kernel's seconds are signed, carried in unsigned fields.
  std::tie(out->atime, out->atimensec) = unixTime(in.Atime);
  std::tie(out->mtime, out->mtimensec) = unixTime(in.Mtime);
  std::tie(out->ctime, out->ctimensec) = unixTime(in.Ctime);
  out->nlink = in.Nlink;
  out->uid = in.Uid;
  out->gid = in.Gid;
  uint32_t mode = in.Mode & 0777;
  // The order matters, since a mode can hold several flags. A directory mode that also carries
  // ModeDevice, as MKDIR can produce, must still come out as S_IFDIR, and a character device has
  // both device flags. A mode with none of these types is a regular file.
  if (in.Mode & fo::ModeDir) mode |= S_IFDIR;
  else if (in.Mode & fo::ModeDevice) mode |= (in.Mode & fo::ModeCharDevice) ? S_IFCHR : S_IFBLK;
  else if (in.Mode & fo::ModeNamedPipe) mode |= S_IFIFO;
  else if (in.Mode & fo::ModeSymlink) mode |= S_IFLNK;
  else if (in.Mode & fo::ModeSocket) mode |= S_IFSOCK;
  else mode |= S_IFREG;
  if (in.Mode & fo::ModeSetuid) mode |= S_ISUID;
  if (in.Mode & fo::ModeSetgid) mode |= S_ISGID;
  out->mode = mode;
}

void convertChildInodeEntry(const fo::ChildInodeEntry& in, fuse_entry_out* out) {
  std::memset(out, 0, sizeof *out);
  out->nodeid = in.Child;
  out->generation = in.Generation;
  // Name and attributes expire separately: the entry time covers the lookup result, the attribute
  // time the fuse_attr below.
  std::tie(out->entry_valid, out->entry_valid_nsec) = convertExpirationTime(in.EntryExpiration);
  std::tie(out->attr_valid, out->attr_valid_nsec) = convertExpirationTime(in.AttributesExpiration);
  // The child's ID goes out twice, as nodeid and as the inode number inside the attributes.
  convertAttributes(in.Child, in.Attributes, &out->attr);
}

namespace {

// Merges several lambdas into one visitor by inheriting their call operators. A lambda that names
// an op type wins over the generic one, which therefore catches just the types not listed.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void EntryReply(OutMessage& out, const fo::ChildInodeEntry& e) {
  convertChildInodeEntry(e, out.GrowAs<fuse_entry_out>());
}
void AttrReply(OutMessage& out, fo::InodeID inode, const fo::InodeAttributes& a, fo::Time exp) {
  auto* o = out.GrowAs<fuse_attr_out>();
  std::tie(o->attr_valid, o->attr_valid_nsec) = convertExpirationTime(exp);
  convertAttributes(inode, a, &o->attr);
}
// bytesRead must lie between 0 and the size of the reserved area: a negative count would turn into
// a huge size in the cast. A read that filled 4 bytes gives a message of 16 + 4 = 20.
void AreaReply(OutMessage& out, int bytesRead) {
  // The area was taken right after the header; cut it to what was filled.
  out.ShrinkTo(kOutHeaderSize + static_cast<size_t>(bytesRead));
}
void XattrReply(OutMessage& out, std::span<uint8_t> dst, int bytesRead) {
  // No area was reserved, so the length goes out in a struct of its own, and the caller can come
  // back with a buffer of that size.
  if (dst.empty()) {
    out.GrowAs<fuse_getxattr_out>()->size = static_cast<uint32_t>(bytesRead);
  } else {
    AreaReply(out, bytesRead);
  }
}
void Empty(OutMessage&) {}

}  // namespace

// Appends the body for a successful op. On entry the message holds the header and, for reads and
// listings, the area reserved at decoding; those ops shrink the message, while the others append
// to it or leave it alone.
void kernelResponseForOp(OutMessage& out, Op& op) {
  std::visit(
      Overloaded{
          [&](initOp& o) {
            auto* r = out.GrowAs<fuse_init_out>();
            r->major = o.Library.Major;
            r->minor = o.Library.Minor;
            r->max_readahead = o.MaxReadahead;
            r->flags = o.Flags;
            r->max_background = 12;
            r->congestion_threshold = 9;
            r->max_write = o.MaxWrite;
            // Timestamps are kept to the nanosecond, so the kernel must not round them.
            r->time_gran = 1;
            r->max_pages = o.MaxPages;
          },
          [&](fo::LookUpInodeOp& o) { EntryReply(out, o.Entry); },
          [&](fo::MkDirOp& o) { EntryReply(out, o.Entry); },
          [&](fo::MkNodeOp& o) { EntryReply(out, o.Entry); },
          [&](fo::CreateSymlinkOp& o) { EntryReply(out, o.Entry); },
          [&](fo::CreateLinkOp& o) { EntryReply(out, o.Entry); },
          [&](fo::CreateFileOp& o) {
            // The kernel expects the entry first and the open result right behind it, so these two
            // calls must not be swapped.
            EntryReply(out, o.Entry);
            out.GrowAs<fuse_open_out>()->fh = o.Handle;
          },
          [&](fo::GetInodeAttributesOp& o) {
            AttrReply(out, o.Inode, o.Attributes, o.AttributesExpiration);
          },
          [&](fo::SetInodeAttributesOp& o) {
            AttrReply(out, o.Inode, o.Attributes, o.AttributesExpiration);
          },
          [&](fo::OpenFileOp& o) {
            auto* r = out.GrowAs<fuse_open_out>();
            r->fh = o.Handle;
            // Flags are or-ed in, which relies on the grown struct starting out as zero.
            if (o.KeepPageCache) r->open_flags |= FOPEN_KEEP_CACHE;
            if (o.UseDirectIO) r->open_flags |= FOPEN_DIRECT_IO;
          },
          [&](fo::OpenDirOp& o) { out.GrowAs<fuse_open_out>()->fh = o.Handle; },
          [&](fo::ReadFileOp& o) { AreaReply(out, o.BytesRead); },
          [&](fo::ReadDirOp& o) { AreaReply(out, o.BytesRead); },
          [&](fo::GetXattrOp& o) { XattrReply(out, o.Dst, o.BytesRead); },
          [&](fo::ListXattrOp& o) { XattrReply(out, o.Dst, o.BytesRead); },
          [&](fo::WriteFileOp& o) {
            // Reports the full data length, so a handler that stored less has to return an error;
            // there is no field for a partial write.
            out.GrowAs<fuse_write_out>()->size = static_cast<uint32_t>(o.Data.size());
          },
          [&](fo::StatFSOp& o) {
            auto& st = out.GrowAs<fuse_statfs_out>()->st;
            st.blocks = o.Blocks;
            st.bfree = o.BlocksFree;
            st.bavail = o.BlocksAvailable;
            st.files = o.Inodes;
            st.ffree = o.InodesFree;
            // bsize is the preferred transfer size, while the block counts above are in units of
            // frsize.
            st.bsize = o.IoSize;
            st.frsize = o.BlockSize;
            st.namelen = 255;
          },
          [&](fo::ReadSymlinkOp& o) { out.AppendString(o.Target); },
          [&](fo::RenameOp&) { Empty(out); },
          [&](fo::RmDirOp&) { Empty(out); },
          [&](fo::UnlinkOp&) { Empty(out); },
          [&](fo::ReleaseFileHandleOp&) { Empty(out); },
          [&](fo::ReleaseDirHandleOp&) { Empty(out); },
          [&](fo::FlushFileOp&) { Empty(out); },
          [&](fo::SyncFileOp&) { Empty(out); },
          [&](fo::SetXattrOp&) { Empty(out); },
          [&](fo::RemoveXattrOp&) { Empty(out); },
          [&](fo::FallocateOp&) { Empty(out); },
          [&](auto& o) {
            // Reached by op types without a case above, such as unknownOp, when they are completed
            // without an error, and by a new op type until it gets a case.
            logs::LogFatal(fmt::format("Unexpected op: {}", std::decay_t<decltype(o)>::kName));
          },
      },
      op);
}

// Finishes the reply and returns true when none may be sent, in which case the message is left
// untouched. With ENOENT the result is a 16-byte message with error -2; a successful lookup has 16
// + 128 = 144 bytes.
bool kernelResponse(OutMessage& out, uint64_t fuseID, Op& op, const Error& opErr) {
  // The kernel does not wait for an answer to these, even when handling them failed, so this test
  // comes before the error is looked at.
  if (std::holds_alternative<fo::ForgetInodeOp>(op) || std::holds_alternative<interruptOp>(op) ||
      std::holds_alternative<batchForgetOp>(op))
    return true;
  out.OutHeader().unique = fuseID;
  if (opErr) {
    // An error that carries no errno is reported as EIO, since the kernel understands nothing but
    // numbers, sent negated.
    int e = ErrnoOf(opErr).value_or(EIO);
    out.OutHeader().error = -e;
    // Drop any reply area taken at decoding: an error has no body.
    out.ShrinkTo(kOutHeaderSize);
  } else {
    kernelResponseForOp(out, op);
  }
  // Set last, because the length is known once the body has been appended or cut.
  out.OutHeader().len = static_cast<uint32_t>(out.Len());
  return false;
}

}  // namespace jorv::fuse
