// Container uploads against the stand-in over real TLS: what a client may
// announce, and what a connection holds while its upload is in progress.
#include "api/chunk_verbs.h"
#include "api/signon_verbs.h"
#include "platform/storage-server/chunk_store.h"
#include "platform/storage-server/standin_test_fixture.h"

namespace jorv::platform::storageserver {
namespace {

using namespace api;

void PutBE(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// One chunk image: the 128-byte "CHUNKHDR" header claiming chunkSize, then
// the stored bytes as they are (LZ4 flagged or not).
Bytes Image(uint32_t chunkSize, const std::string& stored, bool lz4, const std::string& sha1) {
  Bytes b(128, 0);
  std::copy_n("CHUNKHDR", 8, b.begin());
  PutBE(b, 8, 1, 2);
  PutBE(b, 10, 128, 2);
  PutBE(b, 12, chunkSize, 4);
  PutBE(b, 16, 128 + stored.size(), 4);
  PutBE(b, 28, lz4 ? 0x10 : 0, 2);
  std::copy(sha1.begin(), sha1.end(), b.begin() + 38);
  b.insert(b.end(), stored.begin(), stored.end());
  return b;
}

class UploadTest : public StandinTest {
 protected:
  std::unique_ptr<StandinClient> SignedOn(uint16_t port, const std::string& trust) {
    auto c = StandinClient::Connect(port, ClientTls{trust});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return nullptr;
    auto s = (*c)->SignOn(Identity("NODE1", "node-pw-1"), {});
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return std::move(*c);
  }
  std::unique_ptr<StandinClient> SignedOn() { return SignedOn(server_->nodePort(), server_->identity().trustPem); }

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
};

// A chunk size is the client's word until the image is decoded: one far
// beyond what an image can hold is refused before any buffer is sized for
// it, and the session goes on.
TEST_F(UploadTest, AChunkSizeBeyondItsImageIsRefused) {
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

}  // namespace
}  // namespace jorv::platform::storageserver
