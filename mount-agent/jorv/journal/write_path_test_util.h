// The chunk write path of a test's file system, started as the assembly
// starts it: target pool 1, a container pool in its own directory, the
// chunk hashers and writers and the chunk-cache transactions.
#pragma once

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/journal/cache_chunk_writes.h"
#include "mount-agent/jorv/journal/journal.h"

namespace jorv::mountagent::jorv::testing {

// dir is made here; the file system's journal must exist.
inline void StartChunkWritePath(Filesystem& fs, const std::string& dir, ContainerPoolTuning t) {
  fs.targetPool.targetPoolID = 1;
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto p = NewContainerPool(&fs, fs.Journal->dbHandle.get(), 5, 64 << 20, 8388736, 4096, 4096, dir, t);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  fs.CntrPool = std::move(*p);
  fs.dedup.startChunkHashers();
  ASSERT_FALSE(fs.dedup.startChunkWriters());
  auto txns = StartChunkCacheTxnService(&fs);
  ASSERT_TRUE(txns.ok()) << txns.error().Message();
  fs.storePath.ChunkCacheTxns = std::move(*txns);
}

// Before the file system goes: the transactions, then the pool.
inline void StopChunkWritePath(Filesystem& fs) {
  fs.storePath.ChunkCacheTxns.reset();
  fs.CntrPool.reset();
}

}  // namespace jorv::mountagent::jorv::testing
