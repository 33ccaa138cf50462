// Numbered call sites and their location texts.
//
// A lock request carries the text of the place that asked for it (shown in
// the lock dump). The places that lock often have an index of their own
// below, and GetRegisteredLocation computes the text of such a place once
// and hands out the stored text ever after.
#pragma once

#include <source_location>
#include <string>

namespace jorv::mountagent::jorv {

// Each name says which lock site uses the index and in which operation.
enum registeredLocation : int {
  cacheUploadInodeLocation = 0,
  checkForCacheChunksLocation,
  cntrPoolSweeperLocation,
  fingerprintAllRangesAsyncRangeLocation,
  fingerprintAllRangesUploadFileHandleLocation,
  fingerprintAllRangesReleaseFileHandleLocation,
  fingerprintAllRangesWaitFingerprintCompleteLocation1,
  fingerprintAllRangesWaitFingerprintCompleteLocation2,
  lockInodeChildren_CacheInodebyObjectMeta,
  lockInodeChildren_CreateRootInode,
  lockInodeChildren_CreateVolume,
  lockInodeChildren_DeleteObject,
  lockInodeChildren_DeleteObject2,
  lockInodeChildren_GetCacheInode,
  lockInodeChildren_GetInodeSlow,
  lockInodeChildren_GetInodeFromWorkerPool,
  lockInodeChildren_GetRootInode,
  lockInodeChildren_GetSnapInode,
  lockInodeChildren_GetSnapshotRootInode,
  lockInodeChildren_InodeHasRealChildren,
  lockInodeChildren_LoadSnapMountsFromCache,
  lockInodeChildren_NewSnapMount,
  lockInodeChildren_UnmountClone,
  lockInodeChildren_UnmountVolume,
  lockInodeChildrenShared_DeleteObject,
  lockInodeChildrenShared_LookUpInode,
  lockInodeChildrenShared_ReadDir,
  lockUploadCache_CacheUploadInodeAttempt,
  lockUploadCache_DeleteUploadCacheInode,
  lockUploadCache_DeleteUploadCacheInodeForce,
  lockUploadCache_RenameCacheInode,
  lockUploadCache_UpdateUploadCacheInode,
  lockUploadCache_UpdateExtAttr,
  lockUploadCacheMb_CacheUploadInodeAttempt,
  lockUploadCacheMb_QueryMbForObj,
  lockUploadCacheReadMb_RetrieveAndCacheObjectPages,
  lockUploadCacheReadMb_RetrieveAndCacheObjectPages2,
  refreshReconChunksLocation,
  retrieveRangeFromChunkLocation,
  tryLockUploadCache_UploadOneBatch,
  tryLockUploadCache_UploadOneBatch2,
  tryLockUploadCacheMb_UploadOneBatch,
  updateFpRangeAsyncRangeLocation,
  updateFpRangeLocation,
  locationCount,  // 44
};

// The location text of the caller, "<file> <function>:<line>" as WhereAmI
// makes it. For an index 0 .. locationCount-1 the text of the first call
// with that index is kept and returned by every later call, whoever calls;
// any other index gives the caller's own text and keeps nothing.
// Thread safety: may be called from any thread; a kept text is made once
// and never seen half-written.
std::string GetRegisteredLocation(int location,
                                  std::source_location loc = std::source_location::current());

}  // namespace jorv::mountagent::jorv
