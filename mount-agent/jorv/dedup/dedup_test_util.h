// Test helpers of the dedup engine: a stream written into base pages of a
// real page pool, fed to a fingerprinter in pieces of chosen sizes, and the
// checks every extent made from it must pass.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/filesystem.h"

namespace jorv::mountagent::jorv::testing {

inline constexpr int kBasePage = 1 << 20;
inline constexpr uint64_t kMbSize = 134217728;

// data written into base pages of pool, page number k holding data[k *
// kBasePage ...]. The pages' references are given back when this goes.
class PagedStream {
 public:
  PagedStream(ioPagePool& pool, std::vector<uint8_t> data, uint64_t inodeID = 1) : data_(std::move(data)) {
    for (size_t off = 0; off < data_.size(); off += kBasePage) {
      ioPage* p = pool.GetPage(nullptr, inodeID, static_cast<int64_t>(pages_.size()), true);
      const size_t n = std::min<size_t>(kBasePage, data_.size() - off);
      p->WriteAt(0, std::as_bytes(std::span<const uint8_t>(data_).subspan(off, n)));
      p->MaxOffsetWritten = static_cast<int64_t>(n);
      pages_.push_back(p);
    }
  }
  PagedStream(const PagedStream&) = delete;
  PagedStream& operator=(const PagedStream&) = delete;
  ~PagedStream() {
    for (ioPage* p : pages_) p->RefCountDec();
  }

  // Feeds bytes [from, data().size()) through ReadToFp in pieces of at most
  // nextSize() bytes, each within one page; between pieces, after(fed so
  // far) may take extents over.
  void Feed(Fingerprinter& fp, size_t from, const std::function<size_t()>& nextSize,
            const std::function<void(size_t)>& after = nullptr) const {
    for (size_t pos = from; pos < data_.size();) {
      const size_t inPage = pos % kBasePage;
      const size_t n = std::min({nextSize(), size_t{kBasePage} - inPage, data_.size() - pos});
      EXPECT_FALSE(ReadToFp(*pages_[pos / kBasePage], fp, static_cast<int64_t>(inPage), static_cast<int64_t>(n)));
      pos += n;
      if (after) after(pos);
    }
  }

  const std::vector<uint8_t>& data() const { return data_; }
  const std::vector<ioPage*>& pages() const { return pages_; }

 private:
  std::vector<uint8_t> data_;
  std::vector<ioPage*> pages_;
};

inline sha1Digest EvpSHA1(std::span<const uint8_t> b) {
  sha1Digest d{};
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha1(), nullptr), 1);
  return d;
}

// Waits for the hash reply of each extent (once per extent).
inline void AwaitHashes(const ExtentCollection& exts) {
  for (const auto& e : exts) {
    int v = 0;
    ASSERT_EQ(e->hashRespChan.Pop(v), sync::QueueStatus::Ok);
  }
}

// Checks extents made from s.data()[from ...] by a fingerprinter that
// began at megablock offset `from` (hash replies already taken): offsets
// consecutive, the bytes those of the stream, lying in the page memory
// itself, each page they lie in listed, the digest EVP's, and the fields of a
// completed extent with `flags`. Gives the chunk lengths.
inline std::vector<size_t> CheckExtents(const PagedStream& s, const ExtentCollection& exts, size_t from,
                                        uint16_t flags = chunkFlagDefault) {
  std::vector<size_t> sizes;
  size_t off = from;
  for (const auto& e : exts) {
    SCOPED_TRACE(::testing::Message() << "extent at " << off);
    EXPECT_EQ(e->Offset, off);
    EXPECT_EQ(e->MediaSize, e->ChunkSize + 128);
    EXPECT_EQ(e->Flags, flags);
    EXPECT_EQ(e->DigestType, cryptoSHA1DigestType);
    EXPECT_EQ(e->Type, ChunkTypeDedup);
    size_t at = off;
    for (std::span<const std::byte> v : e->dataList) {
      ioPage* page = s.pages()[at / kBasePage];
      const size_t inPage = at % kBasePage;
      const std::byte* want = page->dataPages[inPage / 4096]->data.data() + inPage % 4096;
      if (v.data() != want || v.size() > 4096 - inPage % 4096) {
        ADD_FAILURE() << "a view at " << at << " is not the page's own memory";
        break;
      }
      at += v.size();
    }
    EXPECT_EQ(at - off, static_cast<size_t>(e->ChunkSize));
    std::unordered_map<int64_t, ioPage*> pagesUnder;
    for (size_t p = off / kBasePage; p <= (off + e->ChunkSize - 1) / kBasePage; ++p)
      pagesUnder.emplace(static_cast<int64_t>(p), s.pages()[p]);
    EXPECT_EQ(e->pageMap, pagesUnder);
    EXPECT_EQ(e->Hash, EvpSHA1(std::span(s.data()).subspan(off, static_cast<size_t>(e->ChunkSize))));
    sizes.push_back(static_cast<size_t>(e->ChunkSize));
    off += static_cast<size_t>(e->ChunkSize);
  }
  return sizes;
}

// A fixture's file system with a page pool of `basePages` base pages and
// the hashers running.
inline void StartDedup(Filesystem& fs, int64_t basePages) {
  auto pool = newPagePool(&fs.pages, basePages * (kBasePage / 4096), 134217728 / 4096, 4096, kBasePage, 4096, false);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  fs.pages.pagePool = std::move(*pool);
  fs.Options = std::make_unique<JorvOptions>();
  fs.dedup.startChunkHashers();
}

}  // namespace jorv::mountagent::jorv::testing
