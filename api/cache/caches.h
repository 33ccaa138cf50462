// The protocol client's three process-wide caches of S3-style objects:
//  - metaCache (partMetadataCache): the part lists of committed multipart
//    objects, lifetime 240 s, swept every 60 s;
//  - oiCache (objInfoCache): the metadata of committed multipart objects,
//    lifetime 60 s, swept every 60 s;
//  - leaderCache (groupLeaderCache): upload id and storage class of open
//    multipart uploads, a plain map emptied when a Put finds more than 1000
//    entries.
// Each is made on first use and lives as long as the process. Keys are
// built so that two different objects never share one (ttl_cache.h, Key).
//
// Values are handed out by reference (shared_ptr), not copied.
// Thread safety: every operation may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/cache/ttl_cache.h"
#include "api/objects.h"

namespace jorv::api::cache {

using PartList = std::vector<ObjectMetadata>;

class partMetadataCache {
 public:
  partMetadataCache(TTLCache::Clock::duration ttl, TTLCache::Clock::duration interval) : c_(ttl, interval) {}
  std::shared_ptr<PartList> get(std::string_view node, std::string_view bucket, std::string_view objKey) const;
  void put(std::string_view node, std::string_view bucket, std::string_view objKey, std::shared_ptr<PartList> list);
  void remove(std::string_view node, std::string_view bucket, std::string_view objKey);  // `delete`
  TTLCache& ttl() { return c_; }

 private:
  TTLCache c_;
};

class objInfoCache {
 public:
  objInfoCache(TTLCache::Clock::duration ttl, TTLCache::Clock::duration interval) : c_(ttl, interval) {}
  std::shared_ptr<ObjectMetadata> get(std::string_view node, std::string_view bucket, std::string_view hl,
                                      std::string_view ll) const;
  void put(std::string_view node, std::string_view bucket, std::string_view hl, std::string_view ll,
           std::shared_ptr<ObjectMetadata> md);
  // `delete`: drops (node, bucket, hl, ll) and the object's leading object
  // (node, bucket, hl, "head").
  void remove(std::string_view node, std::string_view bucket, std::string_view hl, std::string_view ll);
  TTLCache& ttl() { return c_; }

 private:
  TTLCache c_;
};

struct uploadKey {
  std::string node;
  std::string bucket;
  std::string objectKey;
  auto operator<=>(const uploadKey&) const = default;
};

struct uploadInfo {
  std::string s3StorageClass;
  std::string uploadID;
};

class groupLeaderCache {
 public:
  static constexpr size_t kMaxEntries = 1000;

  // Keeps an entry with a larger (byte-wise) upload id; empties the map
  // first when it holds more than kMaxEntries.
  void Put(std::string node, std::string bucket, std::string objectKey, std::string uploadID,
           std::string s3StorageClass);
  // Found only when the stored upload id equals uploadID; the stored record
  // (empty when none) in any case.
  std::pair<uploadInfo, bool> Get(const std::string& node, const std::string& bucket, const std::string& objectKey,
                                  const std::string& uploadID) const;
  void Remove(const std::string& node, const std::string& bucket, const std::string& objectKey);
  size_t Size() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<uploadKey, uploadInfo> cache_;
};

partMetadataCache& metaCache();
objInfoCache& oiCache();
groupLeaderCache& leaderCache();

}  // namespace jorv::api::cache
