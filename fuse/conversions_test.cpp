/*
 * Checks the translation between FUSE wire bytes and operation records in both directions, along
 * with the converters for modes, times, attributes and names. Decoding tests build a request with
 * Request, pass it through Decode and inspect the record; reply tests fill a record, run
 * kernelResponse and compare the bytes with a hand-built Reply. The read and getxattr tests chain
 * the two steps, because the reply area reserved while decoding is what the reply later trims.
 * Messages live entirely in memory, so no mount or kernel is involved.
 */
#include "fuse/conversions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "fuse/errno.h"
#include "fuse/wire_test_util.h"

namespace jorv::fuse {
namespace {

using internal::buffer::InMessage;
using internal::buffer::OutMessage;
using testutil::Bytes;
using testutil::Request;
namespace fo = fuseops;
using namespace std::chrono;

// Version handed to convertInMessage by Decode. The init case sends 7.38 in its body and expects
// 7.38 back, which shows that record reports the sender's version and not this one.
constexpr internal::fusekernel::Protocol kProto{7, 31};

// Keeps both message buffers alive beside the record, whose views and `Dst` areas point into them.
// Returning only the Result would leave those views dangling.
struct Decoded {
  std::unique_ptr<InMessage> in = std::make_unique<InMessage>();
  std::unique_ptr<OutMessage> out = std::make_unique<OutMessage>();
  // Placeholder until Decode assigns the real result. Declared last, it is destroyed before the
  // buffers it points into.
  Result<Op> op = Error();
};

// Copies msg into the input buffer, as a read from the device would, and then decodes it.
// InitFromStorage has to succeed even for the malformed cases: their header is well formed, so the
// failure they look for comes from convertInMessage. The copy has no bounds check of its own, so
// msg must fit in Storage().
std::unique_ptr<Decoded> Decode(const std::vector<uint8_t>& msg) {
  auto d = std::make_unique<Decoded>();
  std::memcpy(d->in->Storage().data(), msg.data(), msg.size());
  EXPECT_FALSE(d->in->InitFromStorage(msg.size()));
  d->op = convertInMessage(*d->in, *d->out, kProto);
  return d;
}

// Takes the length from the view, so NUL bytes inside a value survive the comparison.
std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// One row per request kind. The loop sends each with unique ID 1 and node 7, so a 7 expected below
// comes from the header and not from the row's body.
TEST(Decode, EveryOpcode) {
  struct Case {
    const char* name;
    uint32_t opcode;
    // The bytes after the request header, in wire order. Strings with a NUL are built with an
    // explicit length, as std::string("a\0", 2), because the plain constructor would stop at the
    // NUL and lose the terminator the decoder needs.
    Bytes body;
    // Gets the reply buffer too, since decoding a read already reserves space in it.
    std::function<void(Op&, OutMessage&)> check;
  };
  const Case cases[] = {
      {"lookup", FUSE_LOOKUP, Bytes().str(std::string("a\0", 2)),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::LookUpInodeOp>(op);
         EXPECT_EQ(o.Parent, 7u);
         EXPECT_EQ(o.Name, "a");
         // The pid is part of the request header that Request writes, not of this row's body.
         EXPECT_EQ(o.OpContext.Pid, 4242u);
       }},
      {"forget", FUSE_FORGET, Bytes().u64(3),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::ForgetInodeOp>(op);
         EXPECT_EQ(o.Inode, 7u);
         // The body holds only the lookup count to drop; the inode is the header's node.
         EXPECT_EQ(o.N, 3u);
       }},
      {"batch forget", FUSE_BATCH_FORGET, Bytes().u32(2).u32(0).u64(10).u64(1).u64(11).u64(5),
       [](Op& op, OutMessage&) {
         auto& o = std::get<batchForgetOp>(op);
         // An ASSERT, because the lines below index the entries and would run past a shorter list.
         // The body is a count of 2, padding, then (inode, count) pairs, so the header's node 7
         // plays no part.
         ASSERT_EQ(o.Entries.size(), 2u);
         EXPECT_EQ(o.Entries[0].Inode, 10u);
         EXPECT_EQ(o.Entries[0].N, 1u);
         EXPECT_EQ(o.Entries[1].Inode, 11u);
         EXPECT_EQ(o.Entries[1].N, 5u);
       }},
      {"getattr", FUSE_GETATTR, Bytes().u32(0).u32(0).u64(0),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::GetInodeAttributesOp>(op).Inode, 7u); }},
      {"setattr size+atime", FUSE_SETATTR,
       Bytes().u32(0x18).u32(0).u64(99).u64(1234).u64(0).u64(100).u64(200).u64(0).u32(5).u32(6)
           .u32(0).u32(0100644).u32(0).u32(0).u32(0).u32(0),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::SetInodeAttributesOp>(op);
         // The first word says which fields count: 0x18 is size (0x8) plus atime (0x10). The body
         // also holds handle 99, mtime 200 and mode 0100644, and those must stay unset because
         // their bits are clear.
         EXPECT_EQ(o.Size, 1234u);
         EXPECT_EQ(o.Atime, fo::Time(seconds(100) + nanoseconds(5)));
         EXPECT_FALSE(o.Mode);
         EXPECT_FALSE(o.Mtime);
         EXPECT_FALSE(o.Handle);
       }},
      {"setattr mode+mtime+fh", FUSE_SETATTR,
       Bytes().u32(0x1 | 0x20 | 0x40 | 0x2).u32(0).u64(99).u64(0).u64(0).u64(100).u64(200).u64(0)
           .u32(5).u32(6).u32(0).u32(0100600).u32(0).u32(0).u32(0).u32(0),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::SetInodeAttributesOp>(op);
         // The wire mode is 0100600; a regular file has no kind flag in FileMode, so only the
         // permission bits remain.
         EXPECT_EQ(o.Mode, 0600u);
         EXPECT_EQ(o.Mtime, fo::Time(seconds(200) + nanoseconds(6)));
         EXPECT_EQ(o.Handle, 99u);
         // The mask has the uid bit (0x2) but not the gid bit (0x4). Both values are 0 on the
         // wire, yet Uid must be present and zero while Gid is absent; mixing up the two would
         // turn "leave the owner alone" into a chown to root.
         EXPECT_EQ(o.Uid, 0u);
         EXPECT_FALSE(o.Gid);
         EXPECT_FALSE(o.Size);
       }},
      {"setattr owner and group", FUSE_SETATTR,
       Bytes().u32(0x2 | 0x4).u32(0).u64(0).u64(0).u64(0).u64(0).u64(0).u64(0).u32(0).u32(0)
           .u32(0).u32(0).u32(0).u32(1234).u32(5678).u32(0),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::SetInodeAttributesOp>(op);
         EXPECT_EQ(o.Uid, 1234u);
         EXPECT_EQ(o.Gid, 5678u);
         EXPECT_FALSE(o.Mode);
       }},
      {"setattr times beyond the nanosecond range", FUSE_SETATTR,
       Bytes().u32(0x10 | 0x20).u32(0).u64(0).u64(0).u64(0).u64(99999999999)
           .u64(static_cast<uint64_t>(-99999999999)).u64(0).u32(1).u32(2).u32(0).u32(0).u32(0)
           .u32(0).u32(0).u32(0),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::SetInodeAttributesOp>(op);
         // 99999999999 seconds is about ten times what 64-bit nanoseconds can hold (roughly 9.2
         // billion seconds), so both directions must clamp. Wrapping would produce a plausible but
         // wrong date.
         EXPECT_EQ(o.Atime, fo::Time::max());
         EXPECT_EQ(o.Mtime, fo::Time::min());
       }},
      {"readlink", FUSE_READLINK, Bytes(),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::ReadSymlinkOp>(op).Inode, 7u); }},
      {"symlink", FUSE_SYMLINK, Bytes().str(std::string("ln\0/t/x\0", 8)),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::CreateSymlinkOp>(op);
         EXPECT_EQ(o.Parent, 7u);
         // The link's own name comes first in the body and the target second, each ended by its
         // own NUL.
         EXPECT_EQ(o.Name, "ln");
         EXPECT_EQ(o.Target, "/t/x");
       }},
      {"mknod", FUSE_MKNOD, Bytes().u32(S_IFIFO | 0640).u32(0).u32(022).u32(0).str(std::string("p\0", 2)),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::MkNodeOp>(op);
         EXPECT_EQ(o.Name, "p");
         EXPECT_EQ(o.Mode, fo::ModeNamedPipe | 0640);
       }},
      {"mkdir", FUSE_MKDIR, Bytes().u32(0755).u32(022).str(std::string("d\0", 2)),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::MkDirOp>(op);
         EXPECT_EQ(o.Name, "d");
         EXPECT_EQ(o.Mode, fo::ModeDir | fo::ModeDevice | 0755);
       }},
      {"unlink", FUSE_UNLINK, Bytes().str(std::string("f\0", 2)),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::UnlinkOp>(op).Name, "f"); }},
      {"rmdir", FUSE_RMDIR, Bytes().str(std::string("d\0", 2)),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::RmDirOp>(op).Name, "d"); }},
      {"rename", FUSE_RENAME, Bytes().u64(9).str(std::string("a\0b\0", 4)),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::RenameOp>(op);
         // The header's node is the old directory and the body's leading number the new one; the
         // two names follow in the same old, new order.
         EXPECT_EQ(o.OldParent, 7u);
         EXPECT_EQ(o.NewParent, 9u);
         EXPECT_EQ(o.OldName, "a");
         EXPECT_EQ(o.NewName, "b");
       }},
      {"link", FUSE_LINK, Bytes().u64(12).str(std::string("h\0", 2)),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::CreateLinkOp>(op);
         // The body names the existing inode to link to; the header's node is the directory that
         // receives the name.
         EXPECT_EQ(o.Target, 12u);
         EXPECT_EQ(o.Name, "h");
       }},
      {"open", FUSE_OPEN, Bytes().u32(2).u32(0),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::OpenFileOp>(op).Inode, 7u); }},
      {"read", FUSE_READ, Bytes().u64(5).u64(4096).u32(8192).u32(0).u64(0).u32(0).u32(0),
       [](Op& op, OutMessage& out) {
         auto& o = std::get<fo::ReadFileOp>(op);
         EXPECT_EQ(o.Handle, 5u);
         EXPECT_EQ(o.Offset, 4096);
         EXPECT_EQ(o.Dst.size(), 8192u);
         // Decoding has already grown the reply to its 16-byte header plus the full 8192 bytes,
         // because Dst is a window into it. kernelResponse cuts the unused tail later.
         EXPECT_EQ(out.Len(), 16u + 8192);
       }},
      {"write", FUSE_WRITE, Bytes().u64(5).u64(10).u32(3).u32(0).u64(0).u32(0).u32(0).str("xyz"),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::WriteFileOp>(op);
         EXPECT_EQ(o.Offset, 10);
         // The payload has no terminator; the size field in the body, 3 here, decides where it
         // ends.
         EXPECT_EQ(Str(o.Data), "xyz");
       }},
      {"statfs", FUSE_STATFS, Bytes(), [](Op& op, OutMessage&) { std::get<fo::StatFSOp>(op); }},
      {"release", FUSE_RELEASE, Bytes().u64(44).u32(0).u32(0).u64(0),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::ReleaseFileHandleOp>(op).Handle, 44u); }},
      {"fsync", FUSE_FSYNC, Bytes().u64(45).u32(1).u32(0),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::SyncFileOp>(op).Handle, 45u); }},
      {"fsyncdir", FUSE_FSYNCDIR, Bytes().u64(46).u32(0).u32(0),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::SyncFileOp>(op).Handle, 46u); }},
      {"setxattr", FUSE_SETXATTR, Bytes().u32(3).u32(1).str(std::string("n\0v\0w", 5)),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::SetXattrOp>(op);
         EXPECT_EQ(o.Name, "n");
         // Only the name ends at a NUL. The value is binary and takes its length from the size
         // field, so the NUL in its middle must be kept.
         EXPECT_EQ(Str(o.Value), std::string("v\0w", 3));
         EXPECT_EQ(o.Flags, 1u);
       }},
      {"getxattr", FUSE_GETXATTR, Bytes().u32(100).u32(0).str(std::string("user.k\0", 7)),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::GetXattrOp>(op);
         EXPECT_EQ(o.Name, "user.k");
         EXPECT_EQ(o.Dst.size(), 100u);
       }},
      {"getxattr size query", FUSE_GETXATTR, Bytes().u32(0).u32(0).str(std::string("k\0", 2)),
       [](Op& op, OutMessage&) { EXPECT_TRUE(std::get<fo::GetXattrOp>(op).Dst.empty()); }},
      {"listxattr", FUSE_LISTXATTR, Bytes().u32(64).u32(0),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::ListXattrOp>(op).Dst.size(), 64u); }},
      {"removexattr", FUSE_REMOVEXATTR, Bytes().str(std::string("k\0", 2)),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::RemoveXattrOp>(op).Name, "k"); }},
      {"flush", FUSE_FLUSH, Bytes().u64(47).u32(0).u32(0).u64(0),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::FlushFileOp>(op).Handle, 47u); }},
      {"init", FUSE_INIT, Bytes().u32(7).u32(38).u32(131072).u32(0x21).zeros(48),
       [](Op& op, OutMessage&) {
         auto& o = std::get<initOp>(op);
         EXPECT_EQ(o.Kernel.String(), "7.38");
         EXPECT_EQ(o.MaxReadahead, 131072u);
         EXPECT_EQ(o.Flags, 0x21u);
       }},
      {"opendir", FUSE_OPENDIR, Bytes().u32(0).u32(0),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::OpenDirOp>(op).Inode, 7u); }},
      {"readdir", FUSE_READDIR, Bytes().u64(6).u64(3).u32(4096).u32(0).u64(0).u32(0).u32(0),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::ReadDirOp>(op);
         EXPECT_EQ(o.Handle, 6u);
         EXPECT_EQ(o.Offset, 3u);
         EXPECT_EQ(o.Dst.size(), 4096u);
       }},
      {"releasedir", FUSE_RELEASEDIR, Bytes().u64(48).u32(0).u32(0).u64(0),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<fo::ReleaseDirHandleOp>(op).Handle, 48u); }},
      {"create", FUSE_CREATE, Bytes().u32(0101).u32(0100644).u32(022).u32(0).str(std::string("c\0", 2)),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::CreateFileOp>(op);
         EXPECT_EQ(o.Name, "c");
         // As with setattr, the regular-file type bits of 0100644 leave no flag behind.
         EXPECT_EQ(o.Mode, 0644u);
       }},
      {"interrupt", FUSE_INTERRUPT, Bytes().u64(77),
       [](Op& op, OutMessage&) { EXPECT_EQ(std::get<interruptOp>(op).FuseID, 77u); }},
      {"fallocate", FUSE_FALLOCATE, Bytes().u64(1).u64(2).u64(3).u32(4).u32(0),
       [](Op& op, OutMessage&) {
         auto& o = std::get<fo::FallocateOp>(op);
         // Four different numbers, so that fields read in the wrong order cannot pass unnoticed.
         EXPECT_EQ(o.Handle, 1u);
         EXPECT_EQ(o.Offset, 2u);
         EXPECT_EQ(o.Length, 3u);
         EXPECT_EQ(o.Mode, 4u);
       }},
      {"unknown (access)", FUSE_ACCESS, Bytes().u32(4).u32(0),
       [](Op& op, OutMessage&) {
         // An opcode without a record of its own still decodes successfully; it yields a record
         // with the opcode and node instead of an error.
         auto& o = std::get<unknownOp>(op);
         EXPECT_EQ(o.OpCode, uint32_t{FUSE_ACCESS});
         EXPECT_EQ(o.Inode, 7u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decode(Request(c.opcode, 1, 7, c.body));
    // Stops here on failure, as check dereferences the result. A record of the wrong kind is
    // caught inside check, where std::get throws.
    ASSERT_TRUE(d->op.ok()) << d->op.error().Message();
    c.check(*d->op, *d->out);
  }
}

// Bodies that are too short, lack a terminator or announce more than they hold. Several fixed-size
// ones miss by a single byte, such as 87 of setattr's 88, 15 of mknod's 16 and 39 of read's 40, so
// a length check that is off by one shows up. The write row claims 4 bytes but brings 3, and one
// rename row holds a single name where two are due.
TEST(Decode, MalformedBodies) {
  struct Case {
    uint32_t opcode;
    Bytes body;
    // Compared in full, so changing an error's wording means changing it here. FUSE_FSYNCDIR
    // expects the OpFsync text, as both opcodes produce a SyncFileOp.
    const char* err;
  } cases[] = {
      {FUSE_LOOKUP, Bytes(), "Corrupt OpLookup"},
      {FUSE_LOOKUP, Bytes().str("a"), "Corrupt OpLookup"},
      {FUSE_FORGET, Bytes().u32(1), "Corrupt OpForget"},
      {FUSE_BATCH_FORGET, Bytes().u32(2).u32(0).u64(10).u64(1), "Corrupt OpBatchForget"},
      {FUSE_SETATTR, Bytes().zeros(87), "Corrupt OpSetattr"},
      {FUSE_SYMLINK, Bytes().str(std::string("ln\0t", 4)), "Corrupt OpSymlink"},
      {FUSE_SYMLINK, Bytes().str(std::string("ln\0", 3)), "Corrupt OpSymlink"},
      {FUSE_MKNOD, Bytes().zeros(15), "Corrupt OpMknod"},
      {FUSE_MKNOD, Bytes().zeros(16).str("p"), "Corrupt OpMknod"},
      {FUSE_MKDIR, Bytes().u32(0755).u32(0).str("d"), "Corrupt OpMkdir"},
      {FUSE_UNLINK, Bytes().str("f"), "Corrupt OpUnlink"},
      {FUSE_RMDIR, Bytes(), "Corrupt OpRmdir"},
      {FUSE_RENAME, Bytes().u64(9).str(std::string("a\0b", 3)), "Corrupt OpRename"},
      {FUSE_RENAME, Bytes().u64(9).str(std::string("abc\0", 4)), "Corrupt OpRename"},
      {FUSE_RENAME, Bytes().u32(9), "Corrupt OpRename"},
      {FUSE_LINK, Bytes().u64(12).str(std::string("\0", 1)), "Corrupt OpLink (Name not read)"},
      {FUSE_LINK, Bytes().u64(12).str("h"), "Corrupt OpLink"},
      {FUSE_READ, Bytes().zeros(39), "Corrupt OpRead"},
      {FUSE_READ, Bytes().u64(5).u64(0).u32((1 << 20) + 1).u32(0).zeros(16), "Can't grow for 1048577-byte read"},
      {FUSE_WRITE, Bytes().u64(5).u64(10).u32(4).u32(0).zeros(16).str("xyz"), "Corrupt OpWrite"},
      {FUSE_RELEASE, Bytes().zeros(23), "Corrupt OpRelease"},
      {FUSE_FSYNC, Bytes().zeros(8), "Corrupt OpFsync"},
      {FUSE_FSYNCDIR, Bytes(), "Corrupt OpFsync"},
      {FUSE_SETXATTR, Bytes().u32(0).u32(0).str(std::string("n\0", 2)), "Corrupt OpSetxattr"},
      {FUSE_SETXATTR, Bytes().u32(0).u32(0).str("nvv"), "Corrupt OpSetxattr"},
      {FUSE_GETXATTR, Bytes().u32(10).u32(0).str("k"), "Corrupt OpGetxattr"},
      {FUSE_GETXATTR, Bytes().u32((1 << 20) + 8).u32(0).str(std::string("k\0", 2)), "Can't grow for 1048584-byte read"},
      {FUSE_LISTXATTR, Bytes().u32(1), "Corrupt OpListxattr"},
      {FUSE_REMOVEXATTR, Bytes(), "Corrupt OpRemovexattr"},
      {FUSE_FLUSH, Bytes().zeros(16), "Corrupt OpFlush"},
      {FUSE_INIT, Bytes().u32(7).u32(31).u32(0), "Corrupt OpInit"},
      {FUSE_READDIR, Bytes().zeros(8), "Corrupt OpReaddir"},
      {FUSE_RELEASEDIR, Bytes(), "Corrupt OpReleasedir"},
      {FUSE_CREATE, Bytes().zeros(16).str("c"), "Corrupt OpCreate"},
      {FUSE_INTERRUPT, Bytes().u32(1), "Corrupt OpInterrupt"},
      {FUSE_FALLOCATE, Bytes().zeros(31), "Corrupt OpFallocate"},
  };
  for (const auto& c : cases) {
    auto d = Decode(Request(c.opcode, 1, 7, c.body));
    // Must hold before error() is read on the next line; the expected text identifies the row on
    // failure.
    ASSERT_FALSE(d->op.ok()) << c.err;
    EXPECT_EQ(d->op.error().Message(), c.err);
  }
}

// The kind in a Unix mode is a number in a bit field, not a set of flags: S_IFSOCK (0140000)
// contains the bits of both S_IFREG (0100000) and S_IFDIR (0040000). The converter therefore has
// to compare the whole field, while setuid and setgid are tested as single bits.
TEST(Convert, FileModes) {
  struct Case {
    uint32_t unix;
    fo::FileMode want;
  } cases[] = {
      {S_IFREG | 0644, 0644},
      {S_IFDIR | 0755, fo::ModeDir | 0755},
      {S_IFCHR | 0600, fo::ModeDevice | fo::ModeCharDevice | 0600},
      {S_IFBLK | 0600, fo::ModeDevice | 0600},
      {S_IFIFO | 0600, fo::ModeNamedPipe | 0600},
      {S_IFLNK | 0777, fo::ModeSymlink | 0777},
      {S_IFSOCK | 0700, fo::ModeSocket | 0700},
      {0755, fo::ModeDevice | 0755},
      {S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0755, fo::ModeSetuid | fo::ModeSetgid | 0755},
  };
  // Prints the mode in octal on failure, the base the table uses.
  for (const auto& c : cases) EXPECT_EQ(convertFileMode(c.unix), c.want) << std::oct << c.unix;
}

// The reverse direction, from FileMode to the kernel's mode, together with the block count. A mode
// without a kind flag becomes S_IFREG.
TEST(Convert, AttributesBlocksAndKinds) {
  struct Case {
    uint64_t size;
    fo::FileMode mode;
    // Counted in 512-byte units and rounded up: 512 bytes fill one block, 513 need two, and an
    // empty file has none.
    uint64_t blocks;
    uint32_t kmode;
  } cases[] = {
      {1, 0644, 1, S_IFREG | 0644},
      {512, 0644, 1, S_IFREG | 0644},
      {513, 0644, 2, S_IFREG | 0644},
      {0, fo::ModeDir | 0755, 0, S_IFDIR | 0755},
      {0, fo::ModeDevice | fo::ModeCharDevice | 0600, 0, S_IFCHR | 0600},
      {0, fo::ModeDevice | 0600, 0, S_IFBLK | 0600},
      {0, fo::ModeNamedPipe | 0600, 0, S_IFIFO | 0600},
      {0, fo::ModeSymlink | 0777, 0, S_IFLNK | 0777},
      {0, fo::ModeSocket | 0600, 0, S_IFSOCK | 0600},
      {0, fo::ModeSetuid | fo::ModeSetgid | 0755, 0, S_IFREG | S_ISUID | S_ISGID | 0755},
  };
  for (const auto& c : cases) {
    // Left uninitialised on purpose of the check: the values read below can only come from
    // convertAttributes.
    fuse_attr a;
    convertAttributes(3, fo::InodeAttributes{.Size = c.size, .Mode = c.mode}, &a);
    EXPECT_EQ(a.blocks, c.blocks) << c.size;
    EXPECT_EQ(a.mode, c.kmode) << std::oct << c.mode;
    EXPECT_EQ(a.ino, 3u);
  }
}

TEST(Convert, Expiration) {
  // A fixed `now` makes the results exact: 1.5 seconds ahead must split into 1 second and
  // 500000000 nanoseconds.
  fo::Time now{seconds(1000)};
  auto [s, ns] = convertExpirationTime(now + milliseconds(1500), now);
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(ns, 500000000u);
  EXPECT_EQ(convertExpirationTime(now - seconds(1), now), std::make_pair(uint64_t{0}, uint32_t{0}));
  // A default Time is the Unix epoch, long past for the system clock used here, so an expiration
  // nobody set means "do not cache".
  EXPECT_EQ(convertExpirationTime(fo::Time{}), std::make_pair(uint64_t{0}, uint32_t{0}));
  // The far past must not wrap into a far future the kernel would cache to.
  EXPECT_EQ(convertExpirationTime(fo::Time::min()), std::make_pair(uint64_t{0}, uint32_t{0}));
  // The latest Time lies in the year 2262, so a century is a generous lower bound. The product is
  // 3153600000, too large for a 32-bit int, hence the uint64_t factor in front.
  EXPECT_GT(convertExpirationTime(fo::Time::max()).first, uint64_t{100} * 365 * 24 * 3600);
}

// Kernel to file system: the seconds are signed and may lie outside what a
// Time holds; those saturate instead of wrapping.
TEST(Convert, TimesFromTheKernel) {
  // Time counts signed 64-bit nanoseconds. Its maximum, 9223372036854775807, splits into
  // 9223372036 s and 854775807 ns. Its minimum rounds down to -9223372037 s, leaving 1000000000 -
  // 854775808 = 145224192 ns. The rows sit on these edges and one step beyond, where adding the
  // nanoseconds alone can overflow.
  const int64_t maxS = 9223372036, minS = -9223372037;  // Time::max() and min(), rounded down
  struct Case {
    // Signed for readability; the loop casts it to the unsigned type in which the wire carries it.
    int64_t sec;
    uint32_t nsec;
    fo::Time want;
  } cases[] = {
      {0, 0, fo::Time{}},
      {1700000000, 123456789, fo::Time(seconds(1700000000) + nanoseconds(123456789))},
      {-100, 5, fo::Time(seconds(-100) + nanoseconds(5))},
      {4102444800, 999999999, fo::Time(seconds(4102444800) + nanoseconds(999999999))},  // 2100
      {maxS, 854775807, fo::Time::max()},
      {maxS, 854775808, fo::Time::max()},
      {maxS + 1, 0, fo::Time::max()},
      {99999999999, 0, fo::Time::max()},
      {INT64_MAX, 999999999, fo::Time::max()},
      {minS, 145224192, fo::Time::min()},
      {minS, 0, fo::Time::min()},
      {-99999999999, 0, fo::Time::min()},
      {INT64_MIN, 0, fo::Time::min()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convertTime(static_cast<uint64_t>(c.sec), c.nsec), c.want) << c.sec << "." << c.nsec;
}

// File system to kernel: whole seconds rounded down, nanoseconds past them.
TEST(Convert, TimesToTheKernel) {
  // Nanoseconds are never negative on the wire, so times before the epoch round towards the past:
  // -1.5 s becomes -2 s plus 500000000 ns, not -1 s minus half a second.
  struct Case {
    fo::Time t;
    int64_t sec;
    uint32_t nsec;
  } cases[] = {
      {fo::Time(seconds(4102444800) + nanoseconds(7)), 4102444800, 7},
      {fo::Time(milliseconds(-1500)), -2, 500000000},
      {fo::Time::max(), 9223372036, 854775807},
      {fo::Time::min(), -9223372037, 145224192},
  };
  for (const auto& c : cases) {
    fo::InodeAttributes in;
    // All three get the same time, so the checks below can take seconds from one field and
    // nanoseconds from another.
    in.Atime = in.Mtime = in.Ctime = c.t;
    fuse_attr a;
    convertAttributes(3, in, &a);
    // The kernel struct stores seconds as unsigned; the cast brings negative ones back for the
    // comparison.
    EXPECT_EQ(static_cast<int64_t>(a.mtime), c.sec);
    EXPECT_EQ(a.mtimensec, c.nsec);
    EXPECT_EQ(static_cast<int64_t>(a.atime), c.sec);
    EXPECT_EQ(a.ctimensec, c.nsec);
    // And back: what the kernel echoes is what the file system gave.
    EXPECT_EQ(convertTime(a.mtime, a.mtimensec), c.t);
  }
}

// The valid rows reach up to U+10FFFF and the invalid ones start right after it. When adding rows,
// note that a \x escape swallows every hex digit that follows: "\xe9t" works because t is not one,
// but "\xe9a" would not.
TEST(Convert, NamesMustBeUTF8) {
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain.txt", true},
      {"\xc3\xa9t\xc3\xa9", true},          // été
      {"\xe2\x82\xac", true},                // €
      {"\xf0\x9f\x98\x80", true},           // U+1F600
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"\xe9t\xe9", false},                   // Latin-1
      {"a\x80", false},                        // stray continuation
      {"\xc3", false},                         // truncated
      {"\xe2\x82", false},                    // truncated
      {"\xc0\xaf", false},                    // overlong /
      {"\xe0\x80\xaf", false},               // overlong /
      {"\xed\xa0\x80", false},               // surrogate U+D800
      {"\xf4\x90\x80\x80", false},          // U+110000
      {"\xf8\x88\x80\x80\x80", false},     // five bytes
      {"\xff", false},
  };
  // PrintToString escapes the bytes, which keeps invalid sequences readable in the failure output.
  for (const auto& c : cases) EXPECT_EQ(validUTF8(c.s), c.valid) << testing::PrintToString(c.s);

  // 0xE9 announces a three-byte sequence, but nothing follows it.
  const std::string bad = "\xe9";
  // Exactly one of the two names is bad at a time, first the new and then the old, so a check that
  // looks at only one of them fails.
  fo::RenameOp r{1, "a", 1, bad, {}};
  EXPECT_FALSE(namesAreUTF8(r));
  r.NewName = "b";
  EXPECT_TRUE(namesAreUTF8(r));
  r.OldName = bad;
  EXPECT_FALSE(namesAreUTF8(r));
  fo::SetXattrOp x;
  // The bad byte follows a valid prefix, so the scan has to reach the end of the name.
  x.Name = "user." + bad;
  EXPECT_FALSE(namesAreUTF8(x));
  fo::CreateSymlinkOp sl;
  sl.Name = "ln";
  sl.Target = bad;  // a target is contents, not a name
  EXPECT_TRUE(namesAreUTF8(sl));
  // An operation that carries no name passes.
  EXPECT_TRUE(namesAreUTF8(fo::GetInodeAttributesOp{}));
}

// Attributes with fixed times: 17 bytes, mode 0644, nlink 2, uid 5, gid 6.
fo::InodeAttributes SampleAttrs() {
  fo::InodeAttributes a;
  a.Size = 17;
  a.Nlink = 2;
  a.Mode = 0644;
  // Seconds and nanoseconds differ for each timestamp, so swapped fields change the reply bytes.
  a.Atime = fo::Time(seconds(100) + nanoseconds(1));
  a.Mtime = fo::Time(seconds(200) + nanoseconds(2));
  a.Ctime = fo::Time(seconds(300) + nanoseconds(3));
  // Has no place in the expected bytes: SampleAttrBytes contains no 400.
  a.Crtime = fo::Time(seconds(400));
  a.Uid = 5;
  a.Gid = 6;
  return a;
}
// The wire form of SampleAttrs, so the two must change together. The order is inode, size, blocks
// (17 bytes round up to 1), the three times in seconds, their nanoseconds, mode, link count, uid
// and gid; the last three words are zero.
Bytes SampleAttrBytes(uint64_t ino) {
  return Bytes().u64(ino).u64(17).u64(1).u64(100).u64(200).u64(300).u32(1).u32(2).u32(3)
      .u32(S_IFREG | 0644).u32(2).u32(5).u32(6).u32(0).u32(0).u32(0);
}

// Encodes op into a fresh reply and returns a copy of its bytes, since the buffer dies with this
// call. The false expected from kernelResponse means a reply is due, so forgets and interrupts
// cannot go through here. The default err means success.
std::vector<uint8_t> Respond(Op op, const Error& err = {}, uint64_t unique = 0x1234) {
  auto out = std::make_unique<OutMessage>();
  EXPECT_FALSE(kernelResponse(*out, unique, op, err));
  auto b = out->Bytes();
  return {b.begin(), b.end()};
}

TEST(Reply, ByteForByte) {
  using testutil::Reply;
  fo::LookUpInodeOp lookup;
  // The child's inode appears twice in the reply, as the entry's node and again inside the
  // attributes. The expirations are left unset and so come out as zero lifetimes.
  lookup.Entry.Child = 9;
  lookup.Entry.Generation = 4;
  lookup.Entry.Attributes = SampleAttrs();
  EXPECT_EQ(Respond(lookup),
            Reply(0x1234, 0, Bytes().u64(9).u64(4).u64(0).u64(0).u32(0).u32(0).add(SampleAttrBytes(9))));

  fo::GetInodeAttributesOp ga;
  // Here the inode inside the attributes comes from the request's own Inode, as no child entry
  // exists.
  ga.Inode = 8;
  ga.Attributes = SampleAttrs();
  EXPECT_EQ(Respond(ga), Reply(0x1234, 0, Bytes().u64(0).u32(0).u32(0).add(SampleAttrBytes(8))));

  initOp init;
  init.Library = {7, 31};
  init.MaxReadahead = 1 << 20;
  init.Flags = 0x400020;
  init.MaxWrite = 1 << 20;
  // 256 pages of 4096 bytes match the 1 << 20 bytes of MaxWrite. The 12, the 9 and the 1 after the
  // write size in the expected bytes are set by the encoder, not by a field of this record.
  init.MaxPages = 256;
  EXPECT_EQ(Respond(init), Reply(0x1234, 0,
                                 Bytes().u32(7).u32(31).u32(1 << 20).u32(0x400020).u16(12).u16(9)
                                     .u32(1 << 20).u32(1).u16(256).u16(0).u32(0).zeros(28)));

  // BlockSize and IoSize land in separate slots: 65536 goes before the name length of 255, and
  // 4096, the unit of the block counts, after it.
  fo::StatFSOp sf{.BlockSize = 4096, .Blocks = 10, .BlocksFree = 5, .BlocksAvailable = 4,
                  .IoSize = 65536, .Inodes = 100, .InodesFree = 50};
  EXPECT_EQ(Respond(sf), Reply(0x1234, 0,
                               Bytes().u64(10).u64(5).u64(4).u64(100).u64(50).u32(65536).u32(255)
                                   .u32(4096).u32(0).zeros(24)));

  fo::OpenFileOp open;
  open.Handle = 33;
  // The two options are bits of one flags word: direct I/O is 1 and keeping the page cache is 2,
  // giving the 3 expected below.
  open.KeepPageCache = true;
  open.UseDirectIO = true;
  EXPECT_EQ(Respond(open), Reply(0x1234, 0, Bytes().u64(33).u32(3).u32(0)));

  // This reply is a lookup's entry followed by an open's handle and flags, as the file is created
  // and opened in one step.
  fo::CreateFileOp create;
  create.Entry.Child = 9;
  create.Entry.Attributes = SampleAttrs();
  create.Handle = 34;
  EXPECT_EQ(Respond(create), Reply(0x1234, 0,
                                   Bytes().u64(9).u64(0).u64(0).u64(0).u32(0).u32(0)
                                       .add(SampleAttrBytes(9)).u64(34).u32(0).u32(0)));

  fo::WriteFileOp w;
  std::vector<uint8_t> data(5);
  // The count sent back is the size of Data; a successful write is reported as complete.
  w.Data = data;
  EXPECT_EQ(Respond(w), Reply(0x1234, 0, Bytes().u32(5).u32(0)));

  fo::ReadSymlinkOp rl;
  // Sent without a terminator; the length in the reply header marks its end.
  rl.Target = "/x/y";
  EXPECT_EQ(Respond(rl), Reply(0x1234, 0, Bytes().str("/x/y")));

  EXPECT_EQ(Respond(fo::UnlinkOp{}), Reply(0x1234, 0, Bytes()));
  // Errors travel as negative errno values with no body: ENOENT is -2, and an error without an
  // errno becomes EIO, -5.
  EXPECT_EQ(Respond(fo::LookUpInodeOp{}, Errno(ENOENT)), Reply(0x1234, -2, Bytes()));
  EXPECT_EQ(Respond(fo::LookUpInodeOp{}, errors::New("boom")), Reply(0x1234, -5, Bytes()));
}

TEST(Reply, AreasAreCutToBytesRead) {
  using testutil::Reply;
  // A read of 8192 answered with 3 bytes; an error drops the area entirely.
  for (bool fail : {false, true}) {
    // Uses a decoded request and its own reply buffer, because Dst must lie inside the reply that
    // is sent.
    auto d = Decode(Request(FUSE_READ, 5, 7, Bytes().u64(1).u64(0).u32(8192).u32(0).zeros(16)));
    auto& r = std::get<fo::ReadFileOp>(*d->op);
    std::memcpy(r.Dst.data(), "abc", 3);
    // This count, not the size of Dst, decides how much of the area is sent.
    r.BytesRead = 3;
    EXPECT_FALSE(kernelResponse(*d->out, 5, *d->op, fail ? Errno(EIO) : Error()));
    auto b = d->out->Bytes();
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()),
              fail ? Reply(5, -5, Bytes()) : Reply(5, 0, Bytes().str("abc")));
  }
  // GETXATTR: size 0 is a size query; size 100 with 7 bytes read gives 16+7.
  auto q = Decode(Request(FUSE_GETXATTR, 6, 7, Bytes().u32(0).u32(0).str(std::string("k\0", 2))));
  // With an empty Dst, BytesRead is the size the value would need. It goes out as a number, 42
  // plus padding, instead of as data.
  std::get<fo::GetXattrOp>(*q->op).BytesRead = 42;
  EXPECT_FALSE(kernelResponse(*q->out, 6, *q->op, {}));
  auto qb = q->out->Bytes();
  EXPECT_EQ(std::vector<uint8_t>(qb.begin(), qb.end()), Reply(6, 0, Bytes().u32(42).u32(0)));
  auto g = Decode(Request(FUSE_GETXATTR, 6, 7, Bytes().u32(100).u32(0).str(std::string("k\0", 2))));
  std::get<fo::GetXattrOp>(*g->op).BytesRead = 7;
  EXPECT_FALSE(kernelResponse(*g->out, 6, *g->op, {}));
  // The 100 reserved bytes shrink to the 7 reported, after the 16-byte header.
  EXPECT_EQ(g->out->Len(), 16u + 7);
}

TEST(Reply, ForgetsAndInterruptsGetNone) {
  auto out = std::make_unique<OutMessage>();
  Op f = fo::ForgetInodeOp{};
  Op i = interruptOp{};
  EXPECT_TRUE(kernelResponse(*out, 1, f, {}));
  EXPECT_TRUE(kernelResponse(*out, 1, i, {}));
  // Still just the header: the buffer gains no body when no reply is due.
  EXPECT_EQ(out->Len(), 16u);
}

}  // namespace
}  // namespace jorv::fuse
