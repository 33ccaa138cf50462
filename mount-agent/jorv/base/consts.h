// The file system's shared constants: the numbered enumerations, the fixed
// attribute sets, the zero block and the names of the clones directory.
//
// Thread safety: everything here is immutable once the program has started.
// RootAttributes and FilesystemAttributes are made during static
// initialisation; they must not be read by another static initialiser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuse/fuseops/ops.h"

namespace jorv::mountagent::jorv {

// One code per kernel operation, for the volume write-access checks.
enum FilesystemOpCode : int {
  OpStatFS = 0,
  OpLookUpInode = 1,
  OpGetInodeAttributes = 2,
  OpSetInodeAttributes = 3,
  OpForgetInode = 4,
  OpMkDir = 5,
  OpMkNode = 6,
  OpCreateFile = 7,
  OpCreateSymlink = 8,
  OpCreateLink = 9,
  OpRename = 10,
  OpRmDir = 11,
  OpUnlink = 12,
  OpOpenDir = 13,
  OpReadDir = 14,
  OpReleaseDirHandle = 15,
  OpOpenFile = 16,
  OpReadFile = 17,
  OpWriteFile = 18,
  OpSyncFile = 19,
  OpFlushFile = 20,
  OpReleaseFileHandle = 21,
  OpReadSymlink = 22,
  OpRemoveXattr = 23,
  OpGetXattr = 24,
  OpListXattr = 25,
  OpSetXattr = 26,
  OpFallocate = 27,
  OpDestroy = 28,
};

// Health of the agent, as the heartbeat reports it.
enum HBStatus : int {
  HBStatusOK = 0,
  HBStatusRecoveryPending = 1,
  HBStatusRecoveryRequired = 2,
};

enum VolumeWriteAccessState : int {
  VolumeReadWrite = 0,
  VolumeFlushing = 1,
  VolumeReadOnly = 2,
  VolumeDismounting = 3,
};

// What a named lock of the lock manager protects.
enum LockCategory : int {
  LockCategoryNone = 0,
  LockCategoryUploadCache = 1,
  LockCategoryUploadCacheMb = 2,
  LockCategoryHandle = 3,
  LockCategoryInodeChildren = 4,
  LockCategoryFpRange = 5,
  LockCategoryHeldContainer = 6,
  LockCategoryRecon = 7,
  LockCategoryCacheContainer = 8,
};

// The mode of a lock or of a request for one; 0 means none.
enum lockMode : int {
  sLock = 1,  // shared
  xLock = 2,  // exclusive
};

enum lockReqType : int {
  lockReqLock = 0,
  lockReqRLock = 1,
  lockReqTryLock = 2,
  lockReqTryRLock = 3,
  lockReqUnlock = 4,
  lockReqShowLock = 5,
};

enum lockResult : int {
  lockGranted = 0,
  lockNotGranted = 1,
  lockWait = 2,
};

enum chunkType : int {
  ChunkTypeDedup = 0,
  ChunkTypeNonDedup = 1,
  ChunkTypeUnknown = 2,
  ChunkTypeEnumMax = 3,
};

// The digest kind of a chunk image.
enum digestType : uint8_t {
  cryptoNoDigestType = 0,
  cryptoCRCDigestType = 1,
  cryptoServerMD5DigestType = 2,
  cryptoClientMD5DigestType = 3,
  cryptoSHA1DigestType = 4,
  cryptoInlineMD5DigestType = 5,
  cryptoDummyMD5DigestType = 6,
  inlineXxHashDigestType = 7,
};

// What a page look-up gives for a page that is nowhere to be found.
enum missingPageBehavior : int {
  missingPageIsNil = 0,
  missingPageIsBlank = 1,
  missingPageIsNew = 2,
  missingPageIsError = 3,
};

// The file system's block size.
inline constexpr size_t BlockSize = 4096;
// One block of zeros.
inline constexpr std::array<std::byte, BlockSize> EmptyBlock{};
// 1 MiB of zeros, the source a longer range of zeros is written or
// fingerprinted from a piece at a time.
std::span<const std::byte> zeroRun();

// The root inode's attributes: an empty directory, mode 0755, owned by the
// agent process's own user and group, all times zero.
extern const fuse::fuseops::InodeAttributes RootAttributes;
// The attributes of volume and snapshot-mount directories: as the root's,
// with the program's start time as access, modification and change time.
extern const fuse::fuseops::InodeAttributes FilesystemAttributes;

// The name of inode 2 under the root; a snapshot mount's path is
// DirSeparator ClonesRootPath DirSeparator <inode id> ("/clones/17").
inline constexpr std::string_view ClonesRootPath = "clones";
inline constexpr std::string_view DirSeparator = "/";

// Container file suffixes, indexed by container type.
inline constexpr std::array<std::string_view, 4> ContainerTypeSuffixes{"none", ".dcf", ".ncf",
                                                                        ".ocf"};

}  // namespace jorv::mountagent::jorv
