// The page fill and the read entry against kuvo-standin over TLS, with the
// store on the test MariaDB: files held in megablock objects of the
// stand-in read back equal to their source from every page source.
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/verbs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/ns_test_fixture.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/megablock_objects.h"
#include "security/sec/base64.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
using testing::RandomBytes;
namespace ss = testing::ss;
using namespace std::chrono_literals;

constexpr int64_t kPage = 1 << 20;
constexpr int64_t kClonePage = 1 << 16;
// Equals 128 kPage pages, so page 127 is the last of megablock 0 and page 128 the first of
// megablock 1. The boundary and hole tests below take their offsets from that.
constexpr uint64_t kMb = 134217728;


// The pages pool with a count of the jobs handed to it and not yet done:
// a read-ahead job handed over may not have started when the read that
// launched it returns, so its permit alone cannot say it is over.
class countingPool : public sync::PooledWorkerPool {
 public:
  countingPool(std::unique_ptr<sync::PooledWorkerPool> inner, std::shared_ptr<std::atomic<int64_t>> pending)
      : inner_(std::move(inner)), pending_(std::move(pending)) {}
  // Counts a job before the inner pool sees it, so the count cannot read zero between the hand-off
  // and the job's start. It drops only after work() has returned, by which time readAheadJob has
  // put its permit back. Empty work is dropped uncounted, since nothing would ever count it down.
  void Go(sync::Work work) override {
    if (!work) return;
    ++*pending_;
    inner_->Go([pending = pending_, work = std::move(work)] {
      work();
      --*pending;
    });
  }
  void Init() override { inner_->Init(); }
  int64_t NumRoutines() const override { return inner_->NumRoutines(); }

 private:
  std::unique_ptr<sync::PooledWorkerPool> inner_;
  // Shared rather than owned: the fixture polls the same counter, and each queued job holds its
  // own reference while it runs.
  std::shared_ptr<std::atomic<int64_t>> pending_;
};

class PageFillTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    // A fatal failure in the base SetUp only ends that function, so without this check the lines
    // below would go on with an unfinished fixture.
    if (HasFatalFailure()) return;
    auto pool = newPagePool(&fs_->pages, 200 * 256, 32768, 4096, kPage, kClonePage, false);
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    fs_->pages.pagePool = std::move(*pool);
    auto ra = newPagePool(&fs_->pages, 64 * 256, 32768, 4096, kPage, kClonePage, false);
    ASSERT_TRUE(ra.ok());
    fs_->pages.readAheadPagePool = std::move(*ra);
    fs_->pages.raCache = NewShardedPageCache(64 * 256, 300ms);
    // readAheadJob counts this allowance in data pages, not in inode pages: each kPage page takes
    // kPage / DataPageSize of it. With 4096-byte data pages that is 256 each, so 64 pages fit.
    fs_->pages.maxReadAheadPages = 64 * 256;
    // Caps a run together with what is already cached after the read: with one page cached, a job
    // may add at most three more.
    fs_->pages.readAheadBytes = 4 * kPage;
    auto wp = sync::NewPooledWorkerPool(kPagesWorkers, sync::NewPooledWorkerPoolOptions());
    ASSERT_TRUE(wp.ok());
    fs_->pages.pagesWorkerPool = std::make_unique<countingPool>(std::move(*wp), jobsPending_);
    fs_->pages.pagesRespPool = std::make_unique<pagesRespPool>();
    vol_ = MakeFS("/pvol");
  }

  // A file of the volume whose megablocks hold data (those of `holes`
  // stay out of its megablock list).
  struct File {
    std::shared_ptr<inodeInfo> info;
    std::shared_ptr<Handle> h;
    std::string data;
    uint64_t obj = 0;
  };
  // Builds the inode and handle by hand. The size goes to both Attributes.Size and ObjSize because
  // the read entry passes ObjSize to the fill while the read-ahead job takes its end of file from
  // Attributes.Size; a test that grows the file has to change both. With store false the server
  // object exists but gets no megablocks.
  File MakeFile(uint64_t inode, std::string data, std::set<int32_t> holes = {}, bool store = true) {
    File f;
    f.obj = Put(vol_.ID, {.ll = fmt::format("f{}", inode), .size = data.size()});
    if (store) {
      server_->state().Write([&](ss::State& s) {
        // substr cuts the last piece at the end of the data: 300 MiB gives megablocks of 128, 128
        // and 44 MiB. A hole still advances seq, so the megablocks after it keep their numbers.
        for (uint64_t at = 0, seq = 0; at < data.size(); at += kMb, ++seq) {
          if (holes.count(static_cast<int32_t>(seq))) continue;
          auto id = ss::PutMegablockObject(s, f.obj, static_cast<int32_t>(seq),
                                           std::string_view(data).substr(at, kMb));
          EXPECT_TRUE(id.ok());
        }
      });
    }
    f.info = std::make_shared<inodeInfo>();
    f.info->ID = inode;
    f.info->PageSize = kPage;
    f.info->Filespace = vol_;
    f.info->ObjID = f.obj;
    f.info->Attributes.Size = data.size();
    f.h = std::make_shared<Handle>();
    f.h->HandleID = inode * 10;
    f.h->Inode = f.info;
    f.h->fs = fs_;
    f.h->ObjSize = data.size();
    // The handle's single read-ahead permit. readAheadJob pops it first and gives up when there is
    // none, so without this push no read-ahead would run on the handle.
    f.h->currentReadAheadSignal.TryPush(std::monostate{});
    f.data = std::move(data);
    return f;
  }

  // The bytes of a fill's pages from offset (each page's valid bytes).
  static std::string Collect(pageMap& pages, uint64_t offset, uint64_t length, int64_t P = kPage) {
    std::string out;
    // Goes page by page from the one holding offset. A page missing from the map ends the walk, so
    // the result comes out short and the caller's comparison fails.
    for (int64_t n = offset / P; static_cast<uint64_t>(n * P) < offset + length; ++n) {
      auto it = pages.find(n);
      if (it == pages.end()) break;
      // Both bounds are relative to page n. For offset 3 * kPage + 300 and length 4096, page 3
      // gives 300 to 4396, or less if its valid bytes end sooner. On later pages the unsigned
      // difference wraps and becomes negative as int64_t, so the start is 0.
      const int64_t from = std::max<int64_t>(0, offset - n * P);
      const int64_t to = std::min<int64_t>(it->second->MaxOffsetWritten, offset + length - n * P);
      std::string part(static_cast<size_t>(std::max<int64_t>(0, to - from)), '\0');
      it->second->ReadToBuffer(from, to - from, std::as_writable_bytes(std::span(part)));
      out += part;
    }
    return out;
  }
  // Each page in a returned map carries a reference that the caller must drop once. The InUse()
  // checks at the end of the tests count on it.
  static void Release(pageMap& pages) {
    for (auto& [n, p] : pages) p->RefCountDec();
    pages.clear();
  }
  // Goes through the read entry, so it takes a result record and may launch a read-ahead. A failed
  // read is recorded as a test failure before the empty string is returned, so it cannot pass for
  // a valid empty read.
  std::string Read(File& f, uint64_t offset, uint64_t length) {
    Result<pageMap> r = fs_->pages.retrieveAndCacheObjectPagesFromPool(bg_, f.h, offset, length);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return "";
    std::string out = Collect(*r, offset, length);
    Release(*r);
    return out;
  }
  // Counts the main pool only. Pages of the read-ahead pool are checked through
  // allocatedReadAheadPages instead.
  int64_t InUse() { return fs_->pages.pagePool->GetPagePoolStats().InusePageCount; }
  // In-megablock (offset, length) of each partial retrieval received.
  std::vector<std::pair<uint64_t, uint64_t>> Ranges() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& e : server_->verbLog().Since(0)) {
      if (e.verb != api::VB_ObjRtrvPartial) continue;
      // The id list: id, offset, length, 8 big-endian bytes each, logged
      // as text of code points below 256.
      auto j = nlohmann::json::parse(e.fieldsJson, nullptr, false);
      // Turns the logged text back into raw bytes. Code points from 128 to 255 take two UTF-8
      // bytes: C3 BF gives (3 << 6) | 3F = FF, and the inner ++i consumes the second byte. Lower
      // ones are copied as they are.
      std::string utf8 = j["VersIDList"]["text"].get<std::string>(), raw;
      for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0xC0) raw += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        else raw += static_cast<char>(c);
      }
      auto be = [&](size_t at) {
        uint64_t v = 0;
        for (size_t k = 0; k < 8; ++k) v = v << 8 | static_cast<unsigned char>(raw[at + k]);
        return v;
      };
      // Skips the 8-byte id and takes the two numbers after it. Only the first entry of the id
      // list is decoded, so a request for several ranges would show just one.
      out.emplace_back(be(8), be(16));
    }
    return out;
  }

  api::Filespace vol_;
  std::shared_ptr<std::atomic<int64_t>> jobsPending_ = std::make_shared<std::atomic<int64_t>>(0);
};

// Reads the file first in order and then at random. The 16 MiB steps divide a megablock evenly, so
// no sequential read crosses a boundary; the last one is 12 MiB. Crossings are left to the random
// reads. The seeds are fixed, so a failing offset can be reproduced.
TEST_F(PageFillTest, AFileInMegablockObjectsReadsBackEqualToItsSource) {
  File f = MakeFile(50, RandomBytes(300 << 20, 1));
  for (uint64_t at = 0; at < f.data.size(); at += 16 << 20) {
    const uint64_t n = std::min<uint64_t>(16 << 20, f.data.size() - at);
    // Compared inside ASSERT_TRUE, as ASSERT_EQ would print both strings, megabytes of random
    // bytes, on a mismatch.
    ASSERT_TRUE(Read(f, at, n) == f.data.substr(at, n)) << "at " << at;
  }
  std::mt19937_64 g(7);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t off = g() % f.data.size();
    // off is below the file size, so the modulus is at least 1 and the length runs from 1 up to
    // what is left of the file, at most 3 MiB.
    const uint64_t len = 1 + g() % std::min<uint64_t>(3 << 20, f.data.size() - off);
    ASSERT_TRUE(Read(f, off, len) == f.data.substr(off, len)) << off << "+" << len;
  }
  EXPECT_EQ(InUse(), 0) << "every page given back";
}

TEST_F(PageFillTest, PagesAcrossAMegablockBoundaryGoAsTwoRequests) {
  File f = MakeFile(51, RandomBytes(130 << 20, 2));
  // Ranges() decodes the whole log, so whatever was logged before this read must go first.
  server_->verbLog().Clear();
  ASSERT_TRUE(Read(f, 127 * kPage, 2 * kPage) == f.data.substr(127 * kPage, 2 * kPage));
  // The first reaches the end of its megablock: sent with length 0.
  EXPECT_EQ(Ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{127 * kPage, 0}, {0, kPage}}));
}

TEST_F(PageFillTest, AMegablockStoredThroughTheControlRouteIsRead) {
  ss::ControlServer ctl(*server_);
  ASSERT_FALSE(ctl.Start(0));
  // Stored through the route below rather than by MakeFile: the 307277 bytes become 409704
  // characters of Base64, which fits the body limit.
  File f = MakeFile(65, RandomBytes(300 * 1024 + 77, 13), {}, false);  // bodies are at most 1 MiB
  namespace http = boost::beast::http;
  const std::string route = fmt::format("/objects/{}/megablocks/0", f.obj);
  auto r = ss::testing::ControlRequest(ctl.port(), http::verb::put, route, {{"data", sec::Base64Encode(f.data)}});
  ASSERT_EQ(r.status, 200u) << r.body.dump();
  EXPECT_EQ(r.body["size"], f.data.size());
  EXPECT_TRUE(Read(f, 0, f.data.size()) == f.data);
  // Refusals: no such main object, a bad number, no Base64, not PUT.
  EXPECT_EQ(ss::testing::ControlRequest(ctl.port(), http::verb::put, "/objects/999999/megablocks/0", {{"data", ""}}).status,
            404u);
  EXPECT_EQ(ss::testing::ControlRequest(ctl.port(), http::verb::put, route.substr(0, route.size() - 1) + "x",
                               {{"data", ""}}).status,
            400u);
  EXPECT_EQ(ss::testing::ControlRequest(ctl.port(), http::verb::put, route, {{"data", "!!"}}).status, 400u);
  EXPECT_EQ(ss::testing::ControlRequest(ctl.port(), http::verb::get, route).status, 405u);
  ctl.Stop();
}

TEST_F(PageFillTest, AHoleReadsZerosWithNoRequest) {
  File f = MakeFile(52, RandomBytes(130 << 20, 3), {0});
  server_->verbLog().Clear();
  // Starting at 5, two pages' worth of bytes touches pages 0, 1 and 2, so partial pages at both
  // ends of the hole are covered too.
  EXPECT_EQ(Read(f, 5, 2 * kPage), std::string(2 * kPage, '\0'));
  EXPECT_EQ(Received(api::VB_ObjRtrvPartial) + Received(api::VB_ObjRtrv), 0u);
  EXPECT_TRUE(Read(f, 128 * kPage, kPage) == f.data.substr(128 * kPage, kPage)) << "the next megablock has data";
  EXPECT_EQ(Read(f, f.data.size() + 10, 100), "") << "past the end: nothing";
  EXPECT_EQ(InUse(), 0);
}

TEST_F(PageFillTest, AMegablockHeldLocallyIsNeverWaitedFor) {
  // List entry 0: read from the journal while the row is queued (whatever
  // its tries), else looked up afresh on the server. Each ends at once and
  // holds nothing afterwards.
  struct Case {
    // The queued flag adds an upload row for megablock 0, and onServer decides whether MakeFile
    // stores the data there. Inodes differ so that rows and locks of one case do not reach the
    // next.
    const char* name;
    uint64_t inode;
    bool queued;
    bool onServer;
    std::function<void(const Result<std::string>&, const std::string&)> check;
  };
  std::vector<Case> cases = {
      {"queued", 53, true, true,
       [](const Result<std::string>& r, const std::string&) {
         ASSERT_TRUE(r.ok()) << r.error().Message();
         EXPECT_EQ(*r, std::string(3 * kPage, '\0')) << "no recon order: nothing stored locally";
       }},
      {"queued past its last try", 54, true, false,
       [](const Result<std::string>& r, const std::string&) { EXPECT_TRUE(r.ok()) << r.error().Message(); }},
      {"uploaded meanwhile", 55, false, true,
       [](const Result<std::string>& r, const std::string& data) {
         ASSERT_TRUE(r.ok()) << r.error().Message();
         EXPECT_TRUE(*r == data);
       }},
      {"gone everywhere", 56, false, false,
       [](const Result<std::string>& r, const std::string&) {
         ASSERT_FALSE(r.ok());
         EXPECT_TRUE(r.error().Is<MissingMegablockError>()) << r.error().Message();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f = MakeFile(c.inode, RandomBytes(3 * kPage, 4), {}, c.onServer);
    f.info->MbList = std::make_shared<api::MbList>();
    // Marks megablock 0 with list entry 0 directly, which sends the fill down the path for
    // megablocks still held locally.
    f.info->MbList->Set(0, 0);
    if (c.queued) QueueUpload(vol_.ID, c.inode, 0);
    if (c.inode == 54) Sql("UPDATE uploadcache SET retries = 3 WHERE inodeid = 54");
    server_->verbLog().Clear();
    Result<pageMap> r = fs_->pages.retrieveAndCacheObjectPages(bg_, *f.h, 0, 3 * kPage, false, 3 * kPage);
    // Copies the bytes out so that the pages can be released before the check. An ASSERT inside
    // check returns only from that lambda, so the leak and lock checks below run in any case.
    Result<std::string> got = r.ok() ? Result<std::string>(Collect(*r, 0, 3 * kPage)) : Result<std::string>(r.error());
    if (r.ok()) Release(*r);
    c.check(got, f.data);
    if (c.queued) {
      EXPECT_EQ(Received(api::VB_ObjRtrvPartial) + Received(api::VB_ObjRtrv), 0u) << "not read from the server";
    }
    EXPECT_EQ(InUse(), 0);
    // Taking the lock here succeeds only if the fill has let go of it. The test then holds it
    // itself and must unlock it.
    EXPECT_TRUE(fs_->tryLockUploadCacheMb(c.inode, 0, "test")) << "the fill's lock is given back";
    fs_->unlockUploadCacheMb(c.inode, 0);
  }
}

TEST_F(PageFillTest, ARangeBeyondTheStoredObject) {
  // Reasons 33 (offset) and 34 (length): zeros for a snapshot-mount file,
  // an error for a volume file.
  auto mount = std::make_shared<SnapMount>();
  mount->InodeID = 9000;
  for (bool clone : {true, false}) {
    SCOPED_TRACE(clone ? "clone" : "volume");
    File f = MakeFile(clone ? 57 : 58, RandomBytes(kPage, 6));
    f.info->PageSize = clone ? kClonePage : kPage;
    if (clone) f.info->Filespace.SnapMount = mount;
    // The object holds one page while the fill is told the file has two. The first range starts at
    // 1.5 pages, past the stored end; the second starts at half a page and runs over it. For a
    // clone the second is expected to be all zeros, its stored first half included.
    for (auto [off, len] : {std::pair<uint64_t, uint64_t>{kPage + kPage / 2, kPage / 2}, {kPage / 2, kPage}}) {
      // Calls the fill directly because the read entry would pass the handle's ObjSize, here one
      // page, instead of the larger size this case needs.
      Result<pageMap> r = fs_->pages.retrieveAndCacheObjectPages(bg_, *f.h, off, len, false, 2 * kPage);
      if (clone) {
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(Collect(*r, off, len, kClonePage), std::string(len, '\0'));
        Release(*r);
      } else {
        EXPECT_FALSE(r.ok());
      }
    }
    EXPECT_EQ(InUse(), 0);
  }
}

TEST_F(PageFillTest, ARetrievalCutShortFailsTheRead) {
  File f = MakeFile(59, RandomBytes(4 * kPage, 7));
  ss::Fault drop;
  drop.verb = api::VB_ObjRtrvPartial;
  drop.shortBody = 100;
  // The fault is spent after one retrieval, so the second read can show that the failure left
  // nothing behind.
  drop.count = 1;
  Arm(drop);
  Result<pageMap> r = fs_->pages.retrieveAndCacheObjectPagesFromPool(bg_, f.h, 0, 2 * kPage);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(InUse(), 0);
  EXPECT_TRUE(Read(f, 0, 4 * kPage) == f.data) << "the next read succeeds";
}

TEST_F(PageFillTest, AShortHandlePageIsLaidOverEverySource) {
  auto mount = std::make_shared<SnapMount>();
  mount->InodeID = 9001;
  const std::string mine(100, 'X');
  // Puts a page with only 100 valid bytes into the handle's map, as a small write would leave it.
  // The map then holds the page's reference, so each block drops it by hand before the final
  // InUse() check.
  auto handlePage = [&](File& f, bool base) {
    ioPage* p = fs_->pages.pagePool->GetPage(f.h.get(), f.info->ID, 0, base);
    p->WriteAt(0, std::as_bytes(std::span(mine)));
    p->MaxOffsetWritten = 100;
    f.h->pageMap[0] = p;
  };
  auto check = [&](File& f, const std::string& under, int64_t P) {
    Result<pageMap> r = fs_->pages.retrieveAndCacheObjectPages(bg_, *f.h, 0, 1000, false, f.data.size());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The handle's 100 bytes must win and the other 900 must come from the source under test, so
    // this shows both the overlay and which source was used.
    EXPECT_EQ(Collect(*r, 0, 1000, P), mine + under.substr(100, 900));
    Release(*r);
  };
  {
    SCOPED_TRACE("server");
    File f = MakeFile(60, RandomBytes(kPage, 8));
    handlePage(f, true);
    check(f, f.data, kPage);
    f.h->pageMap[0]->RefCountDec();
  }
  {
    SCOPED_TRACE("zeros");
    File f = MakeFile(61, RandomBytes(kPage, 9), {0});
    handlePage(f, true);
    check(f, std::string(kPage, '\0'), kPage);
    f.h->pageMap[0]->RefCountDec();
  }
  {
    SCOPED_TRACE("read-ahead cache");
    // Megablock 0 is a hole, so the file's data can only come from the cache; without the cached
    // page the read would give zeros.
    File f = MakeFile(62, RandomBytes(kPage, 10), {0});
    const prefillTarget t{f.h.get(), 62, 0, nullptr, nullptr};
    fs_->pages.createPrefilledPage(bg_, t, std::as_bytes(std::span(f.data)), kPage, 0, true);
    ASSERT_TRUE(Eventually([&] { return fs_->pages.raCache->GetPage(0, getInodePageKey(62, 0, 0)) != nullptr; }));
    handlePage(f, true);
    check(f, f.data, kPage);
    f.h->pageMap[0]->RefCountDec();
  }
  {
    SCOPED_TRACE("docked clone page");
    File f = MakeFile(63, RandomBytes(kClonePage, 11), {0});
    f.info->PageSize = kClonePage;
    f.info->Filespace.SnapMount = mount;
    ioPage* docked = fs_->pages.pagePool->GetPage(f.h.get(), 63, 0, false);
    docked->WriteAt(0, std::as_bytes(std::span(f.data)));
    docked->MaxOffsetWritten = kClonePage;
    // Each page handed out carries a new reference, which Release() drops along with the rest of
    // the result. A page whose count can no longer be raised is reported as absent.
    fs_->pages.clonePages.dockedPage = [&](inodeInfo& info, int64_t n) -> ioPage* {
      return info.ID == 63 && n == 0 && docked->RefCountIncr() ? docked : nullptr;
    };
    handlePage(f, false);
    // A snapshot-mount file uses its handle page as is; a later page is
    // docked only.
    Result<pageMap> r = fs_->pages.retrieveAndCacheObjectPages(bg_, *f.h, 0, 1000, false, f.data.size());
    ASSERT_TRUE(r.ok());
    // The same pointer means the handle's page was used without a copy. Release() drops the read's
    // reference, and the line after it drops the handle's own.
    EXPECT_EQ(r->at(0), f.h->pageMap[0]);
    Release(*r);
    f.h->pageMap[0]->RefCountDec();
    f.h->pageMap.clear();
    r = fs_->pages.retrieveAndCacheObjectPages(bg_, *f.h, 0, 1000, false, f.data.size());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Collect(*r, 0, 1000, kClonePage), f.data.substr(0, 1000));
    Release(*r);
    // The hook captures the local docked by reference, so it must be cleared before this block
    // ends and before the page is given back.
    fs_->pages.clonePages = {};
    docked->RefCountDec();
  }
  // The cache may still hold the page added in the read-ahead case, so it is let go before the
  // pages in use are counted.
  fs_->pages.raCache.reset();
  EXPECT_EQ(InUse(), 0);
}

TEST_F(PageFillTest, SequentialReadsReadAheadIntoTheCache) {
  File f = MakeFile(64, RandomBytes(20 * kPage + 333, 12));
  std::atomic<uint64_t> amount{0};
  // Lets the test switch read-ahead on and off between reads. The value is atomic because one of
  // the reads below runs on its own thread.
  fs_->pages.readAheadMaxAmount = [&](Handle&) { return amount.load(); };
  auto key = [](int64_t n) { return getInodePageKey(64, n, 0); };
  // Both conditions are needed: a full permit queue may mean that the job has not started yet,
  // while a zero count says that it has ended.
  auto permitBack = [&] {
    return Eventually([&] { return jobsPending_->load() == 0 && f.h->currentReadAheadSignal.size() == 1; });
  };
  // Empties the cache; then the whole allocation must be back.
  auto drained = [&] {
    // Runs to page 20 because the 333 bytes after the twentieth page sit in a page of their own.
    for (int n = 0; n <= 20; ++n) fs_->pages.raCache->DeletePage(n, key(n), true);
    return Eventually([&] {
      std::lock_guard<std::mutex> g(fs_->pages.readAheadMutex);
      return fs_->pages.allocatedReadAheadPages == 0;
    });
  };

  // No read-ahead amount (random reads): nothing ahead.
  ASSERT_TRUE(Read(f, 0, kPage) == f.data.substr(0, kPage));
  ASSERT_TRUE(permitBack());
  EXPECT_EQ(fs_->pages.raCache->GetPage(1, key(1)), nullptr);

  amount = 4 * kPage;
  ASSERT_TRUE(Read(f, 0, kPage) == f.data.substr(0, kPage));
  // The read ends at page 1 with nothing cached after it, so the job starts there and takes min(4
  // MiB, amount): pages 1 to 4.
  ASSERT_TRUE(Eventually([&] {
    for (int n = 1; n <= 4; ++n)
      if (!fs_->pages.raCache->GetPage(n, key(n))) return false;
    return true;
  }));
  ASSERT_TRUE(permitBack());
  EXPECT_EQ(fs_->pages.raCache->GetPage(5, key(5)), nullptr) << "4 MiB ahead";
  amount = 0;
  server_->verbLog().Clear();
  ASSERT_TRUE(Read(f, kPage, 2 * kPage) == f.data.substr(kPage, 2 * kPage));
  EXPECT_EQ(Received(api::VB_ObjRtrvPartial), 0u) << "served from the cache";
  ASSERT_TRUE(permitBack());
  ASSERT_TRUE(drained()) << fs_->pages.allocatedReadAheadPages;

  // A write while the read-ahead is in flight keeps its page out.
  amount = 4 * kPage;
  // Two delays, one for the read's own retrieval and one for the read-ahead's. They hold the job
  // in flight long enough for the key to be removed below.
  Arm(testing::DelayFault(api::VB_ObjRtrvPartial, 1500ms, 2));
  std::jthread reader([&] { EXPECT_TRUE(Read(f, 10 * kPage, kPage) == f.data.substr(10 * kPage, kPage)); });
  ASSERT_TRUE(Eventually([&] {
    std::shared_lock<std::shared_mutex> l(f.info->raMutex);
    return f.info->raMap && f.info->raMap->contains(key(12));
  }));
  // Removes the key the job registered for page 12. When the job comes to publish that page,
  // CheckAndAddtoReadAheadCache no longer finds the key and leaves the page out, while page 14 of
  // the same run still gets in.
  fs_->pages.UnregisterReadAheadPageKey(*f.info, key(12));
  reader.join();
  ASSERT_TRUE(permitBack());
  ASSERT_TRUE(Eventually([&] { return fs_->pages.raCache->GetPage(14, key(14)) != nullptr; }));
  EXPECT_EQ(fs_->pages.raCache->GetPage(12, key(12)), nullptr);
  ASSERT_TRUE(drained()) << fs_->pages.allocatedReadAheadPages;

  // Odd amounts, the end of the file and faulted runs: the budget comes back.
  amount = kPage + kPage / 2 + 3;
  // The first run starts at 16 pages + 12 bytes and ends inside page 17, so it takes the share of
  // two whole pages although it covers neither fully. The last would pass the end of the file and
  // is cut there.
  for (uint64_t at : {16 * kPage + 5, 18 * kPage, 19 * kPage + 100}) {
    ss::Fault cut;
    cut.verb = api::VB_ObjRtrvPartial;
    cut.drop = true;
    cut.count = 1;
    // Only one retrieval is dropped, and it may be the read's or the read-ahead's, whichever comes
    // first. That is why the read below may fail without failing the test.
    if (at == 18 * kPage) Arm(cut);
    Result<pageMap> r = fs_->pages.retrieveAndCacheObjectPagesFromPool(bg_, f.h, at, 7);
    if (r.ok()) Release(*r);
    ASSERT_TRUE(permitBack());
  }
  ASSERT_TRUE(drained()) << fs_->pages.allocatedReadAheadPages;
  EXPECT_EQ(InUse(), 0);
}

// A read is handed the read-ahead cache's page itself while nothing must be
// laid over it; a page the handle holds part of, or a last page the file
// has grown past, comes as a copy. The cache's share comes back once the
// read and the cache have both let go.
TEST_F(PageFillTest, AReadTakesTheCachedPageItselfUnlessItMustBeChanged) {
  File f = MakeFile(66, RandomBytes(3 * kPage + 333, 14));
  std::atomic<uint64_t> amount{4 * kPage};
  fs_->pages.readAheadMaxAmount = [&](Handle&) { return amount.load(); };
  auto key = [](int64_t n) { return getInodePageKey(66, n, 0); };
  ASSERT_TRUE(Read(f, 0, kPage) == f.data.substr(0, kPage));
  ASSERT_TRUE(Eventually([&] {
    return jobsPending_->load() == 0 && f.h->currentReadAheadSignal.size() == 1 &&
           fs_->pages.raCache->GetPage(1, key(1)) && fs_->pages.raCache->GetPage(2, key(2)) &&
           fs_->pages.raCache->GetPage(3, key(3));
  }));
  amount = 0;
  // Taken as a baseline, so the next check shows whether serving page 1 from the cache took a page
  // of the main pool.
  const int64_t inUse = InUse();

  Result<pageMap> r = fs_->pages.retrieveAndCacheObjectPagesFromPool(bg_, f.h, kPage, kPage);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->contains(1));
  // Comparing pointers, not bytes, is what proves that no copy was made.
  EXPECT_EQ(r->at(1), fs_->pages.raCache->GetPage(1, key(1))) << "no copy";
  EXPECT_TRUE(r->at(1)->CopiedFromReadAheadCache);
  EXPECT_EQ(InUse(), inUse) << "no page of the main pool";
  // Dropped from the cache while the read holds it: its bytes stay.
  fs_->pages.raCache->DeletePage(1, key(1), true);
  // The cache has dropped its reference, so the one held by the read is all that keeps the page's
  // memory from being reused.
  EXPECT_TRUE(Collect(*r, kPage, kPage) == f.data.substr(kPage, kPage));
  Release(*r);

  // The handle holds the first 100 bytes of page 2, written since.
  const std::string mine(100, 'm');
  ioPage* hp = fs_->pages.pagePool->GetPage(f.h.get(), 66, 2, true);
  hp->WriteAt(0, std::as_bytes(std::span(mine)));
  hp->MaxOffsetWritten = 100;
  {
    std::unique_lock<std::shared_mutex> l(f.h->pageMapMutex);
    f.h->pageMap[2] = hp;
  }
  r = fs_->pages.retrieveAndCacheObjectPagesFromPool(bg_, f.h, 2 * kPage, kPage);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_NE(r->at(2), fs_->pages.raCache->GetPage(2, key(2)));
  EXPECT_TRUE(Collect(*r, 2 * kPage, kPage) == mine + f.data.substr(2 * kPage + 100, kPage - 100));
  Release(*r);
  {
    // Out of the map first, then released, so that the handle never points to a page already given
    // back.
    std::unique_lock<std::shared_mutex> l(f.h->pageMapMutex);
    f.h->pageMap.erase(2);
  }
  hp->RefCountDec();

  // The file grew past the cached last page: its new bytes read as zeros.
  f.info->Attributes.Size = 5 * kPage;
  f.h->ObjSize = 5 * kPage;
  r = fs_->pages.retrieveAndCacheObjectPagesFromPool(bg_, f.h, 3 * kPage, 400);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_NE(r->at(3), fs_->pages.raCache->GetPage(3, key(3)));
  EXPECT_EQ(r->at(3)->MaxOffsetWritten, kPage);
  // The old file had 333 bytes in page 3, so a read of 400 gets those and 67 zeros.
  EXPECT_TRUE(Collect(*r, 3 * kPage, 400) == f.data.substr(3 * kPage) + std::string(400 - 333, '\0'));
  Release(*r);

  for (int n = 1; n <= 4; ++n) fs_->pages.raCache->DeletePage(n, key(n), true);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(fs_->pages.readAheadMutex);
    return fs_->pages.allocatedReadAheadPages == 0;
  })) << fs_->pages.allocatedReadAheadPages;
  EXPECT_EQ(InUse(), 0);
}

TEST_F(PageFillTest, APageReadAheadAsTheLastReadsWholeOnceTheFileGrows) {
  File f = MakeFile(65, RandomBytes(3 * kPage + 333, 13));
  std::atomic<uint64_t> amount{4 * kPage};
  fs_->pages.readAheadMaxAmount = [&](Handle&) { return amount.load(); };
  const std::string key = getInodePageKey(65, 3, 0);
  // Whatever the pools' memory held: the page's bytes past the old end
  // must not show.
  const std::string junk(kPage, 'j');
  // Fills eight pages of each pool with junk and gives them back, so a recycled page is likely to
  // hold non-zero bytes. All eight are held until the end, as releasing them one by one could hand
  // out the same page each time.
  for (ioPagePool* pool : {fs_->pages.pagePool.get(), fs_->pages.readAheadPagePool.get()}) {
    std::vector<ioPage*> taken;
    for (int i = 0; i < 8; ++i) {
      taken.push_back(pool->GetPage(f.h.get(), 65, i, true));
      taken.back()->WriteAt(0, std::as_bytes(std::span(junk)));
    }
    for (ioPage* p : taken) p->RefCountDec();
  }
  ASSERT_TRUE(Read(f, 0, kPage) == f.data.substr(0, kPage));
  ASSERT_TRUE(Eventually([&] { return jobsPending_->load() == 0 && fs_->pages.raCache->GetPage(3, key) != nullptr; }));
  amount = 0;
  // A write far past the end grows the file; the page it left holds zeros
  // from the old end on.
  f.info->Attributes.Size = 5 * kPage;
  f.h->ObjSize = 5 * kPage;
  Result<pageMap> r = fs_->pages.retrieveAndCacheObjectPages(bg_, *f.h, 3 * kPage + 300, 4096, false, 5 * kPage);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->contains(3));
  EXPECT_TRUE(r->at(3)->CopiedFromReadAheadCache);
  EXPECT_EQ(r->at(3)->MaxOffsetWritten, kPage);
  // From byte 300 of page 3 the old file had 33 bytes left; the other 4063 must be zeros and not
  // the junk written above.
  EXPECT_TRUE(Collect(*r, 3 * kPage + 300, 4096) == f.data.substr(3 * kPage + 300) + std::string(4096 - 33, '\0'));
  Release(*r);
  fs_->pages.raCache->DeletePage(3, key, true);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
