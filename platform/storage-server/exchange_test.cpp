// Exchanges that span several verbs, against the stand-in over real TLS:
// container uploads (what a client may announce, what a connection holds
// while its upload is open) and whole retrievals, each kept by its own
// connection or server though tests run several servers in one process.
#include <lz4.h>
#include <malloc.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "api/chunk_verbs.h"
#include "api/query_verbs.h"
#include "api/signon_verbs.h"
#include "api/txn_verbs.h"
#include "common/util/hex.h"
#include "platform/storage-server/chunk_store.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/json_text.h"
#include "platform/storage-server/standin_test_fixture.h"
#include "security/sec/base64.h"

namespace jorv::platform::storageserver {
namespace {

using namespace api;

void PutBE(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// One chunk image: the 128-byte "CHUNKHDR" header claiming chunkSize, then
// the stored bytes as they are (LZ4 flagged or not).
Bytes Image(uint32_t chunkSize, const std::string& stored, bool lz4, const std::string& sha1) {
  Bytes b(128 + stored.size(), 0);
  std::copy_n("CHUNKHDR", 8, b.begin());
  PutBE(b, 8, 1, 2);
  PutBE(b, 10, 128, 2);
  PutBE(b, 12, chunkSize, 4);
  PutBE(b, 16, 128 + stored.size(), 4);
  PutBE(b, 28, lz4 ? 0x410 : 0x400, 2);
  b[37] = 4;  // SHA-1
  std::copy(sha1.begin(), sha1.end(), b.begin() + 38);
  std::copy(stored.begin(), stored.end(), b.begin() + 128);
  return b;
}

class ExchangeTest : public StandinTest {
 protected:
  std::unique_ptr<StandinClient> SignedOn(uint16_t port, const std::string& trust) {
    auto c = StandinClient::Connect(port, ClientTls{trust});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return nullptr;
    auto s = (*c)->SignOn(Identity("NODE1", "node-pw-1"), {});
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return std::move(*c);
  }
  std::unique_ptr<StandinClient> SignedOn(StandinServer& srv) {
    return SignedOn(srv.nodePort(), srv.identity().trustPem);
  }
  std::unique_ptr<StandinClient> SignedOn() { return SignedOn(*server_); }

  // A second server in this process, with the same node account.
  static std::unique_ptr<StandinServer> Another() {
    auto s = std::make_unique<StandinServer>(ServerOptions{});
    EXPECT_FALSE(s->Start());
    s->state().Write([](State& st) { st.accounts.Put({"NODE1", AccountKind::Node, "node-pw-1"}); });
    return s;
  }

  static void Begin(StandinClient& c) {
    auto r = c.Exchange(NewPaBeginUploadCntrsVerb(1));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->VerbIDType(), VB_PaBeginUploadCntrsRespIdent);
  }
  // Announces one container of one chunk image and sends its data.
  static void Send(StandinClient& c, uint32_t cntrId, const Bytes& image) {
    ASSERT_FALSE(c.channel().writeVerb(c.ctx(), NewPaUploadContainerVerb(cntrId, 1, 4096, 1, image.size())));
    auto data = MakeVerb(VB_ExtData, ExtDataVerb{}, image);
    ASSERT_TRUE(data.ok());
    ASSERT_FALSE(c.channel().writeVerb(c.ctx(), *data));
  }
  static Result<VerbWrapper> End(StandinClient& c) { return c.Exchange(NewPaEndUploadCntrsVerb(0)); }

  // Stores data as one chunk of an object of NODE1.
  static uint64_t PutObject(StandinServer& srv, const std::string& data) {
    return srv.state().Write([&](State& s) {
      StoredObject o;
      o.id = s.objects.NextObjectID();
      o.node = "NODE1";
      o.objType = ObjTypeFile;
      o.chunks.push_back({Sha1(data), data.size()});
      o.size = data.size();
      s.chunks.Put(Sha1(data), data, 0);
      s.objects.PutObject(o);
      return o.id;
    });
  }

  struct Retrieved {
    std::vector<size_t> pieces;  // sizes of the data verbs
    size_t confirms = 0;         // go-aheads the server asked for
  };
  // A whole retrieval, every confirmation answered yes.
  static Retrieved RetrieveWhole(StandinClient& c, uint64_t id) {
    Retrieved out;
    EXPECT_FALSE(c.channel().writeVerb(c.ctx(), NewBeginTxnVerb()));
    EXPECT_FALSE(c.channel().writeVerb(c.ctx(), NewObjRtrvVerb(id, backupRepository)));
    for (;;) {
      auto v = c.channel().readVerb(c.ctx());
      if (!v.ok()) {
        ADD_FAILURE() << v.error().Message();
        return out;
      }
      if (v->VerbIDType() == VB_ExtData) {
        auto [n, err] = c.channel().readData(c.ctx(), v->VerbSize() - extDataVerbSize, [](ByteView) { return Error(); });
        EXPECT_FALSE(err);
        out.pieces.push_back(static_cast<size_t>(n));
      } else if (v->VerbIDType() == VB_Confirm) {
        ++out.confirms;
        EXPECT_FALSE(c.channel().writeVerb(c.ctx(), MakeVerb(VB_ConfirmResp, ConfirmRespVerb{ConfirmYes}).value()));
      } else if (v->VerbIDType() == VB_EndTxn) {
        return out;
      }
    }
  }
};

// A chunk size is the client's word until the image is decoded: one far
// beyond what an image can hold is refused before any buffer is sized for
// it, and the session goes on.
TEST_F(ExchangeTest, AChunkSizeBeyondItsImageIsRefused) {
  const std::string stored(16, 'x');
  struct Case {
    const char* name;
    uint32_t chunkSize;
    const char* why;
  } cases[] = {
      {"the largest size", 0xFFFFFFFF, "above the largest chunk"},
      {"past the largest chunk", 4096001, "above the largest chunk"},
      {"more than 16 LZ4 bytes decode to", 16 * 255 + 1, "cannot decode"},
  };
  auto c = SignedOn();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Begin(*c);
    Send(*c, 7, Image(tc.chunkSize, stored, true, std::string(20, '\x11')));
    auto r = End(*c);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const auto* resp = r->As<PaEndUploadCntrsRespVerb>();
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->ResultCode, UploadCntrsResultFailed);
    auto uploads = server_->state().Read([](const State& s) { return s.chunks.uploads; });
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back().resultCode, 1u);
    EXPECT_NE(uploads.back().why.find(tc.why), std::string::npos) << uploads.back().why;
  }
  EXPECT_FALSE(c->Ping()) << "the session serves on";
}

// Two servers in one process number their first connections alike: an
// upload opened on one is not seen by the other.
TEST_F(ExchangeTest, EachConnectionHasItsOwnUpload) {
  auto other = Another();
  auto a = SignedOn();
  auto b = SignedOn(*other);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(server_->sessions().size(), 1u);
  ASSERT_EQ(other->sessions().size(), 1u);
  ASSERT_EQ(server_->sessions()[0].connection, other->sessions()[0].connection);

  Begin(*a);
  EXPECT_FALSE(End(*b).ok()) << "b never began an upload: its end is out of place and ends its connection";
  auto r = End(*a);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->VerbIDType(), VB_PaEndUploadCntrsRespIdent);
}

// What an open upload holds is counted while it is held, and released when
// the upload ends or its connection goes without ending it.
TEST_F(ExchangeTest, ADroppedConnectionFreesWhatItsUploadHeld) {
  const std::string kept(100000, 'k'), dropped(70000, 'd');
  auto c = SignedOn();
  ASSERT_TRUE(c);
  Begin(*c);
  Send(*c, 7, Image(static_cast<uint32_t>(dropped.size()), dropped, false, Sha1(dropped)));
  ASSERT_TRUE(Eventually([&] { return server_->counters().uploadBytesHeld == dropped.size(); }))
      << server_->counters().uploadBytesHeld;
  c.reset();  // gone without VB_PaEndUploadCntrs
  EXPECT_TRUE(Eventually([&] { return server_->counters().uploadBytesHeld == 0; }))
      << server_->counters().uploadBytesHeld;

  c = SignedOn();
  ASSERT_TRUE(c);
  Begin(*c);
  Send(*c, 8, Image(static_cast<uint32_t>(kept.size()), kept, false, Sha1(kept)));
  auto r = End(*c);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->As<PaEndUploadCntrsRespVerb>()->ResultCode, UploadCntrsResultSuccessful);
  EXPECT_EQ(server_->counters().uploadBytesHeld, 0u);
  server_->state().Read([&](const State& s) {
    EXPECT_NE(s.chunks.Find(Sha1(kept), static_cast<uint32_t>(kept.size())), nullptr);
    EXPECT_EQ(s.chunks.Find(Sha1(dropped), static_cast<uint32_t>(dropped.size())), nullptr);
  });
}

// A fault aimed at one container changes that container's result alone;
// every upload shows the digest of its data and whether its padding is zero;
// a drop on a data piece cuts the upload in the middle.
TEST_F(ExchangeTest, OneContainersFaultPaddingAndADropMidUpload) {
  auto padded = [](Bytes b, uint8_t fill) {
    b.resize(4096, fill);
    return b;
  };
  const std::string d7(1000, '7'), d8(2000, '8'), d9(3000, '9');
  const Bytes i7 = padded(Image(1000, d7, false, Sha1(d7)), 0), i8 = padded(Image(2000, d8, false, Sha1(d8)), 0),
              i9 = padded(Image(3000, d9, false, Sha1(d9)), 0xEE);
  Fault f;
  f.verb = VB_PaUploadContainerIdent;
  f.container = 8;
  f.result = 2;
  server_->faults().Add(f);

  auto c = SignedOn();
  ASSERT_TRUE(c);
  Begin(*c);
  Send(*c, 7, i7);
  Send(*c, 8, i8);
  Send(*c, 9, i9);
  auto r = End(*c);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->As<PaEndUploadCntrsRespVerb>()->ResultCode, UploadCntrsResultPartiallySuccessful);
  auto uploads = server_->state().Read([](const State& s) { return s.chunks.uploads; });
  ASSERT_EQ(uploads.size(), 3u);
  auto sha256 = [](const Bytes& b) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(b.data(), b.size(), d);
    return HexOf(std::string(reinterpret_cast<const char*>(d), sizeof d));
  };
  struct Want {
    uint32_t id, result;
    bool paddingZero;
    const Bytes* data;
  } want[] = {{7, 0, true, &i7}, {8, 2, true, &i8}, {9, 0, false, &i9}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(uploads[i].cntrId, want[i].id);
    EXPECT_EQ(uploads[i].resultCode, want[i].result);
    EXPECT_EQ(uploads[i].paddingZero, want[i].paddingZero);
    EXPECT_EQ(uploads[i].dataSha256, sha256(*want[i].data));
  }
  server_->state().Read([&](const State& s) {
    EXPECT_NE(s.chunks.Find(Sha1(d7), 1000), nullptr);
    EXPECT_EQ(s.chunks.Find(Sha1(d8), 2000), nullptr);
  });

  f = Fault{};
  f.verb = VB_ExtData;
  f.drop = true;
  f.count = 1;
  server_->faults().Add(f);
  Begin(*c);
  Send(*c, 10, i7);
  EXPECT_FALSE(End(*c).ok());
  EXPECT_EQ(server_->state().Read([](const State& s) { return s.chunks.uploads.size(); }), 3u);
  EXPECT_TRUE(Eventually([&] { return server_->counters().uploadBytesHeld == 0; }));
}

// The chunk totals count each distinct chunk once, raw by its size and
// stored by its image's data as it arrived (LZ4 or plain); a refused
// container adds nothing; they survive a restart from the state directory.
TEST_F(ExchangeTest, ChunkTotalsCountDistinctChunksRawAndStored) {
  const std::string plain(1000, 'p'), packed(8000, 'z'), refused(500, 'r');
  std::string lz(static_cast<size_t>(LZ4_compressBound(static_cast<int>(packed.size()))), '\0');
  lz.resize(static_cast<size_t>(LZ4_compress_default(packed.data(), lz.data(), static_cast<int>(packed.size()),
                                                     static_cast<int>(lz.size()))));
  ASSERT_LT(lz.size(), packed.size());
  const Bytes ip = Image(1000, plain, false, Sha1(plain)), iz = Image(8000, lz, true, Sha1(packed)),
              ir = Image(500, refused, false, Sha1(refused));
  Fault f;
  f.verb = VB_PaUploadContainerIdent;
  f.container = 3;
  f.result = 2;
  server_->faults().Add(f);

  ControlServer control(*server_);
  ASSERT_FALSE(control.Start(0));
  auto totals = [&] {
    auto r = testing::ControlRequest(control.port(), boost::beast::http::verb::get, "/chunks");
    EXPECT_EQ(r.status, 200u) << r.body.dump();
    return r.body;
  };
  EXPECT_EQ(totals(), (nlohmann::json{{"chunks", 0}, {"rawBytes", 0}, {"storedBytes", 0}}));

  auto c = SignedOn();
  ASSERT_TRUE(c);
  for (int round = 0; round < 2; ++round) {  // the second round repeats known chunks
    Begin(*c);
    Send(*c, 1, ip);
    Send(*c, 2, iz);
    Send(*c, 3, ir);
    ASSERT_TRUE(End(*c).ok());
  }
  const nlohmann::json want{{"chunks", 2}, {"rawBytes", 9000}, {"storedBytes", 1000 + lz.size()}};
  EXPECT_EQ(totals(), want);
  EXPECT_EQ(testing::ControlRequest(control.port(), boost::beast::http::verb::post, "/chunks").status, 405u);
  control.Stop();

  // Kept in the state file with the chunks.
  ChunkStore again;
  ASSERT_FALSE(again.Load(server_->state().Read([](const State& s) { return s.chunks.Save(); })));
  const auto t = again.Sum();
  EXPECT_EQ(t.chunks, 2u);
  EXPECT_EQ(t.rawBytes, 9000u);
  EXPECT_EQ(t.storedBytes, 1000 + lz.size());
}

// Bytes the process holds from malloc now, in every arena.
uint64_t LiveHeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// 4,000,000 bytes that differ from every other k's and compress to little.
std::string BigChunk(uint32_t k) {
  std::string unit = fmt::format("chunk {:08} of the memory test.", k);
  std::string out;
  out.reserve(4000000);
  while (out.size() < 4000000) out += unit;
  out.resize(4000000);
  return out;
}

std::string Lz4(const std::string& data) {
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  out.resize(static_cast<size_t>(LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()),
                                                      static_cast<int>(out.size()))));
  return out;
}

// The store keeps chunk bytes in files: uploading 128 MB of chunks leaves
// the stand-in's heap where it was, while the totals count them all and
// every byte reads back; the files go with the server.
TEST_F(ExchangeTest, StoredChunksTakeNoMemory) {
  constexpr uint32_t kChunks = 32;
  auto srv = Another();
  auto c = SignedOn(*srv);
  ASSERT_TRUE(c);
  const std::string dir = srv->state().Read([](const State& s) { return s.chunks.Files()->dir(); });
  ASSERT_TRUE(std::filesystem::is_directory(dir));

  const uint64_t before = LiveHeapBytes();
  Begin(*c);
  for (uint32_t k = 0; k < kChunks; ++k) {
    const std::string chunk = BigChunk(k);
    Send(*c, k + 1, Image(static_cast<uint32_t>(chunk.size()), Lz4(chunk), true, Sha1(chunk)));
  }
  // Held by the open upload (in its spool), then stored.
  ASSERT_TRUE(Eventually([&] { return srv->counters().uploadBytesHeld == uint64_t{kChunks} * 4000000; }))
      << srv->counters().uploadBytesHeld;
  auto r = End(*c);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->As<PaEndUploadCntrsRespVerb>()->ResultCode, UploadCntrsResultSuccessful);
  EXPECT_EQ(srv->counters().uploadBytesHeld, 0u);
  const uint64_t after = LiveHeapBytes();
  const auto totals = srv->state().Read([](const State& s) { return s.chunks.Sum(); });
  EXPECT_EQ(totals.chunks, kChunks);
  EXPECT_EQ(totals.rawBytes, uint64_t{kChunks} * 4000000);
  EXPECT_LT(after, before + (16 << 20)) << "the heap grew by " << (after - before) << " bytes";

  for (uint32_t k : {0u, 17u, kChunks - 1}) {
    const std::string chunk = BigChunk(k);
    std::string whole, part;
    srv->state().Read([&](const State& s) {
      const auto* e = s.chunks.Find(Sha1(chunk), 4000000);
      ASSERT_NE(e, nullptr);
      EXPECT_FALSE(s.chunks.ReadData(*e, 0, e->size, whole));
      EXPECT_FALSE(s.chunks.ReadData(*e, 3999990, 10, part));
      EXPECT_TRUE(s.chunks.ReadData(*e, 3999990, 11, part)) << "past the chunk's end";
    });
    EXPECT_TRUE(whole == chunk) << k;
    EXPECT_EQ(part, chunk.substr(3999990)) << k;
  }
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, kChunks);
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/spool"));

  c.reset();
  srv.reset();
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

// With a state directory the chunk bytes are kept in its "chunks", read
// back after a restart; a state saved with the bytes inside its JSON loads,
// its bytes moved to their files.
TEST_F(ExchangeTest, ChunkFilesLiveInTheStateDirectory) {
  const std::string state = (std::filesystem::temp_directory_path() /
                             ("kuvo-standin-chunks-test-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(state);
  const std::string a(70000, 'a'), b(5000, 'b');
  auto start = [&] {
    ServerOptions o;
    o.stateDir = state;
    auto srv = std::make_unique<StandinServer>(o);
    EXPECT_FALSE(srv->Start());
    return srv;
  };
  auto bytesOf = [](StandinServer& srv, const std::string& data) {
    std::string out;
    srv.state().Read([&](const State& s) {
      const auto* e = s.chunks.Find(Sha1(data), static_cast<uint32_t>(data.size()));
      if (e) {
        EXPECT_FALSE(s.chunks.ReadData(*e, 0, e->size, out));
      }
    });
    return out;
  };
  {
    auto srv = start();
    srv->state().Write([&](State& s) { s.accounts.Put({"NODE1", AccountKind::Node, "node-pw-1"}); });
    auto c = SignedOn(*srv);
    ASSERT_TRUE(c);
    Begin(*c);
    Send(*c, 1, Image(static_cast<uint32_t>(a.size()), a, false, Sha1(a)));
    ASSERT_TRUE(End(*c).ok());
  }
  {
    auto srv = start();
    EXPECT_EQ(bytesOf(*srv, a), a);
    EXPECT_EQ(srv->state().Read([](const State& s) { return s.chunks.Files()->dir(); }), state + "/chunks");
  }
  std::ifstream in(state + "/chunks.json");
  nlohmann::json j = nlohmann::json::parse(in);
  ASSERT_EQ(j["chunks"].size(), 1u);
  EXPECT_FALSE(j["chunks"][0].contains("data")) << "the bytes are in the chunk's file";

  // The older form: the bytes in the JSON.
  std::filesystem::remove_all(state + "/chunks");
  j["chunks"][0]["data"] = sec::Base64Encode(a);
  j["chunks"].push_back({{"id", 9}, {"sha1", sec::Base64Encode(Sha1(b))}, {"size", b.size()},
                         {"data", sec::Base64Encode(b)}});
  std::ofstream(state + "/chunks.json") << j.dump();
  {
    auto srv = start();
    EXPECT_EQ(bytesOf(*srv, a), a);
    EXPECT_EQ(bytesOf(*srv, b), b);
    srv->state().Write([](State&) {});  // saves what changed
  }
  std::ifstream again(state + "/chunks.json");
  j = nlohmann::json::parse(again);
  ASSERT_EQ(j["chunks"].size(), 2u);
  EXPECT_FALSE(j["chunks"][0].contains("data") || j["chunks"][1].contains("data")) << "saved in the newer form";
  // A chunk whose file is gone is a damaged state: the start says so.
  std::filesystem::remove(state + "/chunks/" + util::HexEncode(Sha1(b)) + "-5000");
  {
    ServerOptions o;
    o.stateDir = state;
    StandinServer srv(o);
    Error err = srv.Start();
    EXPECT_NE(err.Message().find("missing"), std::string::npos) << err.Message();
  }
  std::filesystem::remove_all(state);
}

// How whole retrievals are cut and confirmed is one server's setting.
TEST_F(ExchangeTest, EachServerHasItsOwnRetrievalShape) {
  auto other = Another();
  server_->SetRetrievalShape(1, 100);
  const std::string data(300, 'r');
  auto a = SignedOn();
  auto b = SignedOn(*other);
  ASSERT_TRUE(a && b);
  Retrieved got = RetrieveWhole(*a, PutObject(*server_, data));
  EXPECT_EQ(got.pieces, (std::vector<size_t>{100, 100, 100}));
  EXPECT_EQ(got.confirms, 2u);
  got = RetrieveWhole(*b, PutObject(*other, data));
  EXPECT_EQ(got.pieces, std::vector<size_t>{300});
  EXPECT_EQ(got.confirms, 0u);
}

// A container of many images, checked by several threads: every chunk is
// stored; with broken images the one reported is the first broken one in
// the container, whatever breaks later, and nothing of it is stored.
TEST_F(ExchangeTest, ManyImagesOfAContainerAreCheckedAndTheFirstFaultIsReported) {
  constexpr uint32_t kImages = 40;
  // Chunks of each case its own (salt), compressible but not all alike.
  auto chunkOf = [](uint32_t k, uint32_t salt) {
    std::string c(20000 + 997 * k, '\0');
    for (size_t i = 0; i < c.size(); ++i)
      c[i] = static_cast<char>((i * 31 + k * 7 + salt) % 251 < 200 ? 'a' + (k + salt) % 26 : i + salt);
    return c;
  };
  auto imageOf = [&](uint32_t k, uint32_t salt) {
    const std::string chunk = chunkOf(k, salt);
    const bool lz4 = k % 3 != 0;
    return Image(static_cast<uint32_t>(chunk.size()), lz4 ? Lz4(chunk) : chunk, lz4, Sha1(chunk));
  };
  // broken: image index -> how it is broken ("sha" or "header"). Each image
  // padded to the next 4096-byte boundary; where image k starts.
  auto container = [&](const std::map<uint32_t, std::string>& broken, uint32_t salt, std::vector<size_t>& starts) {
    Bytes all;
    for (uint32_t k = 0; k < kImages; ++k) {
      starts.push_back(all.size());
      Bytes im = imageOf(k, salt);
      if (auto b = broken.find(k); b != broken.end()) {
        if (b->second == "sha") im[40] ^= 1;
        if (b->second == "header") im[0] = 'X';
      }
      im.resize((im.size() + 4095) / 4096 * 4096, 0);
      all.insert(all.end(), im.begin(), im.end());
    }
    return all;
  };
  struct Case {
    const char* name;
    std::map<uint32_t, std::string> broken;
    const char* why;  // empty: stored
  } cases[] = {
      {"all good", {}, ""},
      {"one digest", {{23, "sha"}}, "does not match its SHA-1"},
      {"a digest before a digest", {{31, "sha"}, {9, "sha"}}, "does not match its SHA-1"},
      {"a digest before a header", {{5, "sha"}, {30, "header"}}, "does not match its SHA-1"},
      {"a header before a digest", {{12, "header"}, {33, "sha"}}, "no chunk header"},
  };
  auto c = SignedOn();
  ASSERT_TRUE(c);
  uint32_t cntr = 100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<size_t> starts;
    const Bytes data = container(tc.broken, cntr, starts);
    const uint64_t chunksBefore = server_->state().Read([](const State& s) { return s.chunks.Sum().chunks; });
    Begin(*c);
    ASSERT_FALSE(c->channel().writeVerb(c->ctx(), NewPaUploadContainerVerb(++cntr, 1, 4096, kImages, data.size())));
    for (size_t at = 0; at < data.size(); at += 1048500) {
      auto piece = MakeVerb(VB_ExtData, ExtDataVerb{},
                            Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                  data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 1048500))));
      ASSERT_TRUE(piece.ok());
      ASSERT_FALSE(c->channel().writeVerb(c->ctx(), *piece));
    }
    auto r = End(*c);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto uploads = server_->state().Read([](const State& s) { return s.chunks.uploads; });
    ASSERT_FALSE(uploads.empty());
    const auto& u = uploads.back();
    const uint64_t chunksAfter = server_->state().Read([](const State& s) { return s.chunks.Sum().chunks; });
    if (std::string(tc.why).empty()) {
      EXPECT_EQ(r->As<PaEndUploadCntrsRespVerb>()->ResultCode, UploadCntrsResultSuccessful);
      EXPECT_EQ(u.resultCode, 0u) << u.why;
      EXPECT_TRUE(u.paddingZero);
      EXPECT_EQ(chunksAfter, chunksBefore + kImages);
      continue;
    }
    EXPECT_EQ(r->As<PaEndUploadCntrsRespVerb>()->ResultCode, UploadCntrsResultFailed);
    EXPECT_EQ(u.resultCode, 1u);
    const std::string at = fmt::format("at {}", starts[tc.broken.begin()->first]);
    EXPECT_NE(u.why.find(tc.why), std::string::npos) << u.why;
    EXPECT_NE(u.why.find(at), std::string::npos) << u.why << " (expected " << at << ")";
    EXPECT_EQ(chunksAfter, chunksBefore);
  }
  EXPECT_FALSE(c->Ping()) << "the session serves on";
}

}  // namespace
}  // namespace jorv::platform::storageserver
