// The operation records: one per kind of kernel request the FUSE layer
// decodes, the currency between the FUSE layer and the file system.
//
// Fields marked "in" are filled from the request; "out" fields are filled by
// the file system and go into the reply. Views (`Data`, `Value`, `Dst`) point
// into the request's or the reply's buffer and are valid only until the
// operation's reply. Records are plain values; no thread safety of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace jorv::fuse::fuseops {

using InodeID = uint64_t;
using HandleID = uint64_t;
using DirOffset = uint64_t;
using GenerationNumber = uint64_t;

inline constexpr InodeID RootInodeID = 1;

// A point in time. The default value (the Unix epoch) stands for "unset".
using Time = std::chrono::system_clock::time_point;

// A file's mode: the permission bits low, kind and flag bits high.
using FileMode = uint32_t;
inline constexpr FileMode ModeDir = 0x80000000, ModeSymlink = 0x8000000, ModeDevice = 0x4000000,
                          ModeNamedPipe = 0x2000000, ModeSocket = 0x1000000,
                          ModeSetuid = 0x800000, ModeSetgid = 0x400000,
                          ModeCharDevice = 0x200000, ModePerm = 0777;
// The listing form, e.g. "drwxr-xr-x".
std::string FileModeString(FileMode m);

struct OpContext {
  uint32_t Pid = 0;  // the caller's process id
};

struct InodeAttributes {
  uint64_t Size = 0;
  uint32_t Nlink = 0;
  FileMode Mode = 0;
  Time Atime{};
  Time Mtime{};
  Time Ctime{};
  Time Crtime{};
  uint32_t Uid = 0;
  uint32_t Gid = 0;

  // "size nlink mode uid gid"
  std::string DebugString() const;
};

struct ChildInodeEntry {
  InodeID Child = 0;
  GenerationNumber Generation = 0;
  InodeAttributes Attributes;
  Time AttributesExpiration{};
  Time EntryExpiration{};
};

struct LookUpInodeOp {
  static constexpr const char* kName = "LookUpInodeOp";
  InodeID Parent = 0;
  std::string Name;
  ChildInodeEntry Entry;
  fuseops::OpContext OpContext;
};

struct ForgetInodeOp {
  static constexpr const char* kName = "ForgetInodeOp";
  InodeID Inode = 0;
  uint64_t N = 0;
  fuseops::OpContext OpContext;
};

struct GetInodeAttributesOp {
  static constexpr const char* kName = "GetInodeAttributesOp";
  InodeID Inode = 0;
  InodeAttributes Attributes;
  Time AttributesExpiration{};
  fuseops::OpContext OpContext;
};

struct SetInodeAttributesOp {
  static constexpr const char* kName = "SetInodeAttributesOp";
  InodeID Inode = 0;
  std::optional<HandleID> Handle;
  std::optional<uint64_t> Size;
  std::optional<FileMode> Mode;
  std::optional<Time> Atime;
  std::optional<Time> Mtime;
  // A change of owner or group, for the file system to allow or refuse.
  // Not part of the JSON form.
  std::optional<uint32_t> Uid;
  std::optional<uint32_t> Gid;
  InodeAttributes Attributes;
  Time AttributesExpiration{};
  fuseops::OpContext OpContext;
};

struct ReadSymlinkOp {
  static constexpr const char* kName = "ReadSymlinkOp";
  InodeID Inode = 0;
  std::string Target;
  fuseops::OpContext OpContext;
};

struct CreateSymlinkOp {
  static constexpr const char* kName = "CreateSymlinkOp";
  InodeID Parent = 0;
  std::string Name;
  std::string Target;
  ChildInodeEntry Entry;
  fuseops::OpContext OpContext;
};

struct MkNodeOp {
  static constexpr const char* kName = "MkNodeOp";
  InodeID Parent = 0;
  std::string Name;
  FileMode Mode = 0;
  ChildInodeEntry Entry;
  fuseops::OpContext OpContext;
};

struct MkDirOp {
  static constexpr const char* kName = "MkDirOp";
  InodeID Parent = 0;
  std::string Name;
  FileMode Mode = 0;
  ChildInodeEntry Entry;
  fuseops::OpContext OpContext;
};

struct UnlinkOp {
  static constexpr const char* kName = "UnlinkOp";
  InodeID Parent = 0;
  std::string Name;
  fuseops::OpContext OpContext;
};

struct RmDirOp {
  static constexpr const char* kName = "RmDirOp";
  InodeID Parent = 0;
  std::string Name;
  fuseops::OpContext OpContext;
};

struct RenameOp {
  static constexpr const char* kName = "RenameOp";
  InodeID OldParent = 0;
  std::string OldName;
  InodeID NewParent = 0;
  std::string NewName;
  fuseops::OpContext OpContext;
};

struct CreateLinkOp {
  static constexpr const char* kName = "CreateLinkOp";
  InodeID Parent = 0;
  std::string Name;
  InodeID Target = 0;
  ChildInodeEntry Entry;
  fuseops::OpContext OpContext;
};

struct OpenFileOp {
  static constexpr const char* kName = "OpenFileOp";
  InodeID Inode = 0;
  HandleID Handle = 0;
  bool KeepPageCache = false;
  bool UseDirectIO = false;
  fuseops::OpContext OpContext;
};

struct ReadFileOp {
  static constexpr const char* kName = "ReadFileOp";
  InodeID Inode = 0;
  HandleID Handle = 0;
  int64_t Offset = 0;
  std::span<uint8_t> Dst;  // reply area; write at most Dst.size() bytes
  int BytesRead = 0;
  fuseops::OpContext OpContext;
};

struct WriteFileOp {
  static constexpr const char* kName = "WriteFileOp";
  InodeID Inode = 0;
  HandleID Handle = 0;
  int64_t Offset = 0;
  std::span<const uint8_t> Data;  // view of the request buffer
  fuseops::OpContext OpContext;
};

struct StatFSOp {
  static constexpr const char* kName = "StatFSOp";
  uint32_t BlockSize = 0;
  uint64_t Blocks = 0;
  uint64_t BlocksFree = 0;
  uint64_t BlocksAvailable = 0;
  uint32_t IoSize = 0;
  uint64_t Inodes = 0;
  uint64_t InodesFree = 0;
};

struct ReleaseFileHandleOp {
  static constexpr const char* kName = "ReleaseFileHandleOp";
  HandleID Handle = 0;
  fuseops::OpContext OpContext;
};

struct SyncFileOp {
  static constexpr const char* kName = "SyncFileOp";
  InodeID Inode = 0;
  HandleID Handle = 0;
  fuseops::OpContext OpContext;
};

struct SetXattrOp {
  static constexpr const char* kName = "SetXattrOp";
  InodeID Inode = 0;
  std::string Name;
  std::span<const uint8_t> Value;  // view of the request buffer
  uint32_t Flags = 0;
  fuseops::OpContext OpContext;
};

struct GetXattrOp {
  static constexpr const char* kName = "GetXattrOp";
  InodeID Inode = 0;
  std::string Name;
  std::span<uint8_t> Dst;  // empty: a size query answered through BytesRead
  int BytesRead = 0;
  fuseops::OpContext OpContext;
};

struct ListXattrOp {
  static constexpr const char* kName = "ListXattrOp";
  InodeID Inode = 0;
  std::span<uint8_t> Dst;  // empty: a size query answered through BytesRead
  int BytesRead = 0;
  fuseops::OpContext OpContext;
};

struct RemoveXattrOp {
  static constexpr const char* kName = "RemoveXattrOp";
  InodeID Inode = 0;
  std::string Name;
  fuseops::OpContext OpContext;
};

struct FlushFileOp {
  static constexpr const char* kName = "FlushFileOp";
  InodeID Inode = 0;
  HandleID Handle = 0;
  fuseops::OpContext OpContext;
};

struct OpenDirOp {
  static constexpr const char* kName = "OpenDirOp";
  InodeID Inode = 0;
  HandleID Handle = 0;
  fuseops::OpContext OpContext;
};

struct ReadDirOp {
  static constexpr const char* kName = "ReadDirOp";
  InodeID Inode = 0;
  HandleID Handle = 0;
  DirOffset Offset = 0;
  std::span<uint8_t> Dst;  // filled with WriteDirent
  int BytesRead = 0;
  fuseops::OpContext OpContext;
};

struct ReleaseDirHandleOp {
  static constexpr const char* kName = "ReleaseDirHandleOp";
  HandleID Handle = 0;
  fuseops::OpContext OpContext;
};

struct CreateFileOp {
  static constexpr const char* kName = "CreateFileOp";
  InodeID Parent = 0;
  std::string Name;
  FileMode Mode = 0;
  ChildInodeEntry Entry;
  HandleID Handle = 0;
  fuseops::OpContext OpContext;
};

struct FallocateOp {
  static constexpr const char* kName = "FallocateOp";
  InodeID Inode = 0;
  HandleID Handle = 0;
  uint64_t Offset = 0;
  uint64_t Length = 0;
  uint32_t Mode = 0;
  fuseops::OpContext OpContext;
};

}  // namespace jorv::fuse::fuseops
