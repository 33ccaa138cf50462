// Test hook of the secret store's file writes (secret_store.cpp).
#pragma once

#include "common/errors/errors.h"

namespace jorv::sec::internal {

// Makes every later store write end after its step-th durable step (from 1:
// a synced temporary file, a synced rename or removal), as a crash there
// would, returning ErrStoreWriteStopped; 0 (the default) lets writes run to
// the end. For tests that check what a crash at each step leaves behind.
void StopStoreWritesAfter(int step);
inline const Error ErrStoreWriteStopped = errors::New("store write stopped by the test hook");

}  // namespace jorv::sec::internal
