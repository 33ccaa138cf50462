/*
 * Puts typed access over the caches: the part list and object info classes turn their name fields
 * into one Key and leave storage and expiry to TTLCache, while groupLeaderCache guards its own map
 * with a reader-writer lock. Get, put and remove must pass the fields in the same order, or they
 * address different entries. The accessors at the end create the shared instances on first use.
 */
#include "api/cache/caches.h"

#include <mutex>

namespace jorv::api::cache {

using namespace std::chrono_literals;

std::shared_ptr<PartList> partMetadataCache::get(std::string_view node, std::string_view bucket,
                                                 std::string_view objKey) const {
  return c_.GetShared<PartList>(Key({node, bucket, objKey}));
}

void partMetadataCache::put(std::string_view node, std::string_view bucket, std::string_view objKey,
                            std::shared_ptr<PartList> list) {
  c_.PutShared(Key({node, bucket, objKey}), std::move(list));
}

void partMetadataCache::remove(std::string_view node, std::string_view bucket, std::string_view objKey) {
  c_.Delete(Key({node, bucket, objKey}));
}

std::shared_ptr<ObjectMetadata> objInfoCache::get(std::string_view node, std::string_view bucket,
                                                  std::string_view hl, std::string_view ll) const {
  return c_.GetShared<ObjectMetadata>(Key({node, bucket, hl, ll}));
}

void objInfoCache::put(std::string_view node, std::string_view bucket, std::string_view hl, std::string_view ll,
                       std::shared_ptr<ObjectMetadata> md) {
  c_.PutShared(Key({node, bucket, hl, ll}), std::move(md));
}

void objInfoCache::remove(std::string_view node, std::string_view bucket, std::string_view hl, std::string_view ll) {
  c_.Delete(Key({node, bucket, hl, ll}));
  // When ll is itself "head", this second Delete finds nothing and does no harm.
  c_.Delete(Key({node, bucket, hl, "head"}));
}

void groupLeaderCache::Put(std::string node, std::string bucket, std::string objectKey, std::string uploadID,
                           std::string s3StorageClass) {
  std::unique_lock l(lock_);
  // Checked before the lookup, so even a Put for a known key can empty the map; after that any
  // upload id is accepted, since no larger one is left to compare with.
  if (cache_.size() > kMaxEntries) cache_.clear();
  uploadKey k{std::move(node), std::move(bucket), std::move(objectKey)};
  auto it = cache_.find(k);
  // Ids compare as strings, so "1000" ranks below "200". An equal id changes nothing either, and
  // the storage class stored first stays.
  if (it == cache_.end() || it->second.uploadID < uploadID)
    cache_[std::move(k)] = uploadInfo{std::move(s3StorageClass), std::move(uploadID)};
}

std::pair<uploadInfo, bool> groupLeaderCache::Get(const std::string& node, const std::string& bucket,
                                                  const std::string& objectKey, const std::string& uploadID) const {
  std::shared_lock l(lock_);
  auto it = cache_.find(uploadKey{node, bucket, objectKey});
  if (it == cache_.end()) return {uploadInfo{}, false};
  return {it->second, it->second.uploadID == uploadID};
}

void groupLeaderCache::Remove(const std::string& node, const std::string& bucket, const std::string& objectKey) {
  std::unique_lock l(lock_);
  cache_.erase(uploadKey{node, bucket, objectKey});
}

size_t groupLeaderCache::Size() const {
  std::shared_lock l(lock_);
  return cache_.size();
}

partMetadataCache& metaCache() {
  // An entry goes at the first sweep that finds it older than 240 s, so with 60 s between sweeps
  // it can stay for nearly 300 s.
  static partMetadataCache c(240s, 60s);
  return c;
}

objInfoCache& oiCache() {
  static objInfoCache c(60s, 60s);
  return c;
}

groupLeaderCache& leaderCache() {
  static groupLeaderCache c;
  return c;
}

}  // namespace jorv::api::cache
