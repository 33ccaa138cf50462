/*
 * Checks VerbChannel by running a client and a server channel against each other over a connected
 * pair of streams, and by feeding hand-written bytes to the reader. Raw frames reach what the
 * writers would refuse to send, such as garbage, impossible lengths and verbs cut short. Many
 * tests finish by reading one more verb or by looking at the stored unrecoverable error, which
 * shows whether the stream stayed in step. The last test repeats a ping exchange over TLS on a
 * loopback socket, with a certificate made on the spot.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <thread>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/pctx/trace.h"
#include "common/logs/logs.h"
#include "api/proto_errors.h"
#include "api/signon_verbs.h"
#include "api/testing_util.h"
#include "api/txn_verbs.h"
#include "api/verb_io.h"

namespace jorv::api {
namespace {

using testing::Cat;
using testing::Hex;

// The channel pair, with raw bytes written as the server.
struct RawPair : testing::ChannelPair {
  // Writes to the server's end directly, past its channel, so malformed frames can be sent. A
  // failed assertion here returns from Raw only; the calling test goes on.
  void Raw(const Bytes& bytes) { ASSERT_FALSE(b->WriteAll(bytes.data(), bytes.size()).err); }
};

// Verbs are compared by their wire bytes. The result is a copy because the view may point into the
// local buffer.
Bytes Encode(const VerbWrapper& w) {
  Bytes buf;
  ByteView v = w.ToSlice(buf);
  return Bytes(v.begin(), v.end());
}

TEST(VerbIO, ConversationBothWays) {
  // Wire tracing on, so the logging path runs too.
  logs::SetupConsoleLogger();
  auto& mgr = pctx::InstallTraceMgr();
  mgr.TraceBegin(true);
  mgr.TraceEnable("wire,session", true);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RawPair p;
  std::vector<VerbWrapper> sent = {NewIdentifyVerb(), *NewNegotiateVerb("NODE", nodeIDType, JorvAgentSessionType, 1),
                                   *NewAuthenticateVerb("secret"), NewPaPingVerb(3),
                                   NewBeginTxnEnhancedVerb({1 << 20}), NewEndTxnEnhancedVerb(VoteCommit)};
  // All the verbs are written before the first is read, on one thread, so they have to fit in what
  // the stream pair buffers. Larger verbs need a writer thread, as in the limit test below.
  for (const auto& w : sent) ASSERT_FALSE(p.client->writeVerb(p.ctx, w));
  for (const auto& w : sent) {
    auto got = p.server->readVerb(p.ctx);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Encode(*got), Encode(w));
  }
  // Nothing was left over: the server's next read meets the end of stream.
  p.a->Close();
  EXPECT_TRUE(p.server->readVerb(p.ctx).error().Is<LostConnectionError>());
  mgr.TraceBegin(false);
  // Both outputs are joined, so the checks do not depend on which one the logger writes to.
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("-> Write verb."), std::string::npos) << out;
  EXPECT_NE(out.find("<- Recv verb."), std::string::npos);
  EXPECT_NE(out.find("-> Write authenticate verb, skipping content printing for security concern."), std::string::npos);
  // The password appears nowhere: neither as text nor in a hex dump.
  EXPECT_EQ(out.find("secret"), std::string::npos);
  // The hex form of the password's letters: s is 73, e is 65, c is 63, r is 72, t is 74.
  EXPECT_EQ(out.find("736563726574"), std::string::npos);
}

TEST(VerbIO, ResynchronisesOnHeaderMagicAfterGarbage) {
  // The fixed seed makes every run use the same garbage, so a failing round can be repeated.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 20; ++round) {
    RawPair p;
    Bytes garbage(rng() % 300);
    for (auto& g : garbage) g = static_cast<uint8_t>(rng());
    // A magic byte preceded by identifier 0 is no header (00 10 00 A5) and
    // is passed over; any other magic would start a verb.
    for (size_t i = 0; i < garbage.size(); ++i) {
      // Zeroing the byte before each magic byte gives it identifier 0. Neighbours work too: 7F A5
      // A5 becomes 00 A5 A5, then 00 00 A5. The first byte has nothing before it, so it is
      // overwritten instead.
      if (garbage[i] == verbMagicByte) {
        if (i == 0) garbage[i] = 0x11;
        else garbage[i - 1] = 0;
      }
    }
    // Round 0 uses fixed bytes with two magic bytes, each after a zero, so the passed-over case is
    // met whatever the generator yields.
    if (round == 0) garbage = Hex("00 10 00 A5 00 A5 33");
    // Each declared length equals the verb's byte count, for instance 00 1C is 28, the 5 bytes
    // shown plus 23 zeros. Once the garbage is passed, the reader can go from header to header
    // without skipping anything.
    std::vector<Bytes> verbs = {Hex("00 04 18 A5"), Hex("00 00 08 A5 00 00 F0 15 00 00 00 10 00 00 00 09"),
                                Hex("00 06 13 A5 01 00"), Cat(Hex("00 1C 3C A5 01"), Bytes(23, 0)),
                                Hex("00 04 09 A5")};
    Bytes all = garbage;
    for (const auto& v : verbs) all = Cat(all, v);
    p.Raw(all);
    for (const auto& v : verbs) {
      auto got = p.client->readVerb(p.ctx);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(Encode(*got), v);
    }
    // Passing over garbage is not an error and leaves nothing stored.
    EXPECT_FALSE(p.client->UnrecoverableError());
  }
}

TEST(VerbIO, UnsupportedVerbKeepsTheStreamInStep) {
  RawPair p;
  // The unknown verb declares 8 bytes, 4 of header and 4 of body. The reader takes all 8 before
  // decoding fails, so the ping behind it is found at its first byte.
  p.Raw(Cat(Hex("00 08 99 A5 01 02 03 04"), Hex("00 04 18 A5")));
  auto first = p.client->readVerb(p.ctx);
  ASSERT_FALSE(first.ok());
  ASSERT_TRUE(first.error().Is<UnsupportedVerb>());
  EXPECT_EQ(first.error().As<UnsupportedVerb>()->rawData, Hex("00 08 99 A5 01 02 03 04"));
  EXPECT_FALSE(p.client->UnrecoverableError());
  auto next = p.client->readVerb(p.ctx);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->VerbIDType(), VB_Ping);
}

// The declared totals are 2 against a 4-byte header, 5 against 12 bytes of headers, then 1048577
// and 4294967295 against the upper limit. Each has to be refused from the headers alone and leave
// the channel unrecoverable.
TEST(VerbIO, RefusesLengthsOutsideTheFrame) {
  struct {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"one-byte length below header", Hex("00 02 18 A5")},
      {"extended length below headers", Hex("00 00 08 A5 00 00 F0 15 00 00 00 05")},
      {"extended length above the limit", Hex("00 00 08 A5 00 00 F0 15 00 10 00 01")},
      {"extended length near 4 GiB", Hex("00 00 08 A5 00 00 F0 15 FF FF FF FF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPair p;
    // A valid ping follows the bad header, so a reader that silently skipped ahead would return
    // the ping and fail the test.
    p.Raw(Cat(c.wire, Hex("00 04 18 A5")));
    auto r = p.client->readVerb(p.ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is<ProtocolError>()) << r.error().Message();
    EXPECT_TRUE(p.client->UnrecoverableError().Is<ProtocolError>());
  }
}

TEST(VerbIO, VerbOfExactlyTheLimitIsRead) {
  RawPair p;
  // The 16 bytes left out of the payload are 12 of headers and 4 of the fixed record, which brings
  // the total to exactly the limit.
  auto big = MakeVerb(VB_PaPingResp, PaPingRespVerb{5}, Bytes(MaxExtVerbLength - 16, 0x5A));
  ASSERT_TRUE(big.ok());
  // Written from a second thread because a verb this large may block the writer until the other
  // side reads. The jthread joins on leaving the test, before the verb and the pair it refers to
  // are destroyed.
  std::jthread writer([&] { EXPECT_FALSE(p.server->writeVerb(p.ctx, *big)); });
  auto got = p.client->readVerb(p.ctx);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->VerbSize(), MaxExtVerbLength);
  EXPECT_EQ(got->Payload.size(), MaxExtVerbLength - 16);
  EXPECT_EQ(got->As<PaPingRespVerb>()->SessNum, 5u);
}

// The stream ends at three depths: with nothing sent, after 2 of the 8 extended header bytes, and
// after 6 of 28 declared bytes. In each, the client must report the server's side as lost and
// store that error.
TEST(VerbIO, EndOfStreamIsALostConnection) {
  struct {
    const char* name;
    Bytes wire;
  } cases[] = {{"before any header", {}},
               {"inside the extended header", Hex("00 00 08 A5 00 00")},
               {"inside the body", Hex("00 1C 3C A5 01 00")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPair p;
    p.Raw(c.wire);
    p.b->Close();
    auto r = p.client->readVerb(p.ctx);
    ASSERT_FALSE(r.ok());
    const auto* lost = r.error().As<LostConnectionError>();
    ASSERT_NE(lost, nullptr) << r.error().Message();
    EXPECT_EQ(lost->Context, ConnectionContext::server);
    EXPECT_NE(lost->Location.find("verb_io.cpp "), std::string::npos) << lost->Location;
    // The location is a default argument filled in at the call, so it names the step that was
    // reading rather than the helper that built the error.
    EXPECT_TRUE(lost->Location.find(" readVerb:") != std::string::npos ||
                lost->Location.find(" searchForNextHeader:") != std::string::npos)
        << lost->Location;
    EXPECT_TRUE(p.client->UnrecoverableError().Is<LostConnectionError>());
  }
}

TEST(VerbIO, StreamedBodyIsLeftForReadData) {
  RawPair p;
  Bytes body(5000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  VerbWrapper hdr = *MakeVerb(VB_ExtData, ExtDataVerb{});
  // Declares 12 + 5000 = 5012 bytes while the wrapper itself holds only the 12. writeVerb would
  // refuse that mismatch, hence writeVerbHeader followed by the raw body.
  hdr.ExtHeader.ELength = static_cast<uint32_t>(extDataVerbSize + body.size());
  ASSERT_FALSE(p.server->writeVerbHeader(p.ctx, hdr));
  p.Raw(body);
  ASSERT_FALSE(p.server->writeVerb(p.ctx, NewPingVerb()));

  auto got = p.client->readVerb(p.ctx);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->VerbIDType(), VB_ExtData);
  EXPECT_TRUE(got->Payload.empty());
  Bytes sink;
  // The body length is the declared length less the fixed part, 5012 - 12 = 5000. Reading fewer or
  // more would put the next readVerb inside the body or past the ping.
  auto [n, err] = p.client->readData(p.ctx, got->ExtHeader.ELength - extDataVerbSize, [&](ByteView b) {
    sink.insert(sink.end(), b.begin(), b.end());
    return Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(n, static_cast<int64_t>(body.size()));
  EXPECT_EQ(sink, body);
  // Finding the ping shows that readData stopped at the body's last byte.
  auto ping = p.client->readVerb(p.ctx);
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->VerbIDType(), VB_Ping);
}

// The real stream, with the buffer of every write noted.
class NotingStream final : public ByteStream {
 public:
  // Holds a reference only, so the wrapped stream must outlive this object.
  explicit NotingStream(ByteStream& s) : s_(s) {}
  IoResult ReadSome(uint8_t* buf, size_t n) override { return s_.ReadSome(buf, n); }
  IoResult WriteAll(const uint8_t* buf, size_t n) override {
    writes.push_back({buf, n});
    return s_.WriteAll(buf, n);
  }
  Error Close() override { return s_.Close(); }
  // The pointers are kept to compare addresses, not to be read later: the arena is reused by the
  // next encode.
  std::vector<std::pair<const uint8_t*, size_t>> writes;

 private:
  ByteStream& s_;
};

TEST(VerbIO, BodyGoesFromTheCallersMemory) {
  RawPair p;
  NotingStream noting(*p.a);
  VerbChannel ch(&noting, Receiver::Client);
  for (size_t n : {size_t{0}, size_t{1}, size_t{ExtDataPayloadMax}}) {
    SCOPED_TRACE(n);
    Bytes body(n);
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i * 13 + 5);
    // The reference is the same verb encoded whole, payload included; the split write must put
    // identical bytes on the wire.
    const Bytes want = Encode(*MakeVerb(VB_ExtData, ExtDataVerb{}, body));
    VerbWrapper hdr = *MakeVerb(VB_ExtData, ExtDataVerb{});
    hdr.ExtHeader.ELength = static_cast<uint32_t>(extDataVerbSize + n);
    Bytes wire(want.size());
    // Drains the other end while the main thread writes, so a large body cannot block the write
    // for good. It is joined before wire is compared, as both threads share that buffer.
    std::thread reader([&] { EXPECT_FALSE(ReadFull(*p.b, wire.data(), wire.size()).err); });
    noting.writes.clear();
    Error err = ch.writeVerbWithBody(p.ctx, hdr, body);
    reader.join();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(wire, want);
    // The header from the arena, the body from where the caller keeps it.
    ASSERT_EQ(noting.writes.size(), n ? 2u : 1u);
    EXPECT_EQ(noting.writes[0].first, ch.VerbArena().data());
    // The arena still holds just the fixed part, so the body was not copied through it.
    EXPECT_EQ(ch.VerbArena().size(), extDataVerbSize);
    if (n) {
      EXPECT_EQ(noting.writes[1].first, body.data());
      EXPECT_EQ(noting.writes[1].second, n);
    }
  }
  // A header that announces another length: refused, nothing sent.
  Bytes body(100, 1);
  VerbWrapper hdr = *MakeVerb(VB_ExtData, ExtDataVerb{});
  // Declares 113 bytes where the head and body make 112. The refusal comes before any write, so
  // the channel stays usable.
  hdr.ExtHeader.ELength = static_cast<uint32_t>(extDataVerbSize + body.size() + 1);
  noting.writes.clear();
  EXPECT_TRUE(ch.writeVerbWithBody(p.ctx, hdr, body).Is<ProtocolError>());
  EXPECT_TRUE(noting.writes.empty());
  EXPECT_FALSE(ch.UnrecoverableError());
}

TEST(VerbIO, ShortStreamedBodyIsUnrecoverable) {
  RawPair p;
  p.Raw(Bytes(10, 1));
  p.b->Close();
  // Ten of the hundred bytes arrive before the end of stream. The error has to carry both counts
  // and the end of stream as its cause, and be stored, because the body's end can no longer be
  // reached.
  auto [n, err] = p.client->readData(p.ctx, 100, [](ByteView) { return Error(); });
  EXPECT_EQ(n, 10);
  const auto* e = err.As<NetworkDataContentError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->expectedAmount, 100);
  EXPECT_EQ(e->actualAmount, 10);
  EXPECT_TRUE(e->cause.Is<EndOfStream>());
  EXPECT_TRUE(p.client->UnrecoverableError().Is<NetworkDataContentError>());
}

TEST(VerbIO, BrokenPipeWriteLeavesNetworkErrorWithEPIPE) {
  RawPair p;
  p.b.reset();  // the server is gone
  Error err = p.client->writeVerb(p.ctx, NewBeginTxnVerb());
  const auto* ne = err.As<NetworkError>();
  ASSERT_NE(ne, nullptr) << err.Message();
  EXPECT_EQ(ne->verbID, VB_BeginTxn);
  EXPECT_NE(ne->msg.find(" writeVerb:"), std::string::npos) << ne->msg;
  // An exact match, not a suffix: writeError swaps whatever the stream reported for the plain
  // EPIPE error.
  EXPECT_EQ(ne->cause.Message(), "broken pipe");
  EXPECT_TRUE(IsErrno(ne->cause, EPIPE));
  EXPECT_TRUE(p.client->UnrecoverableError().Is<NetworkError>());
  EXPECT_TRUE(p.client->TxnStarter().empty());  // nothing was sent
}

TEST(VerbIO, TransactionBookkeeping) {
  RawPair p;
  auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(p.client->writeVerb(p.ctx, NewBeginTxnEnhancedVerb({5})));
  // The starter defaults to the place of the call, which is this test's body, a method GoogleTest
  // names TestBody.
  EXPECT_NE(p.client->TxnStarter().find("TestBody"), std::string::npos) << p.client->TxnStarter();
  EXPECT_GE(p.client->TxnStartTime(), before);
  // A begin sets only the start time; the end time keeps its default value until an end verb is
  // sent.
  EXPECT_EQ(p.client->TxnEndTime(), std::chrono::system_clock::time_point{});
  ASSERT_FALSE(p.client->writeVerb(p.ctx, NewEndTxnEnhancedVerb(VoteCommit)));
  EXPECT_GE(p.client->TxnEndTime(), p.client->TxnStartTime());

  RawPair pooled;
  // With recording off the starter stays empty, yet the start time is still noted.
  pooled.client->SetRecordTxnStarter(false);
  ASSERT_FALSE(pooled.client->writeVerb(pooled.ctx, NewBeginTxnVerb()));
  EXPECT_TRUE(pooled.client->TxnStarter().empty());
  EXPECT_GE(pooled.client->TxnStartTime(), before);
}

TEST(VerbIO, VerbWithWrongDeclaredLengthIsNotSent) {
  RawPair p;
  VerbWrapper bad = NewPaPingVerb(1);
  // VerbSize follows the declared length, so 20 no longer agrees with the bytes that are encoded,
  // and writeVerb refuses before sending.
  bad.ExtHeader.ELength = 20;
  Error err = p.client->writeVerb(p.ctx, bad);
  ASSERT_TRUE(err.Is<ProtocolError>());
  EXPECT_EQ(err.As<ProtocolError>()->verbID, VB_PaPing);
  EXPECT_FALSE(p.client->UnrecoverableError());
  // The stream is still in step: the next verb is the first the server sees.
  ASSERT_FALSE(p.client->writeVerb(p.ctx, NewPingVerb()));
  auto got = p.server->readVerb(p.ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->VerbIDType(), VB_Ping);
}

TEST(VerbIO, WriteVerbBytesSendsCallerEncodedVerb) {
  RawPair p;
  // Length 5 covers the 4 header bytes and the one-byte response, 01.
  Bytes confirm = Hex("00 05 0A A5 01");
  ASSERT_FALSE(p.client->writeVerbBytes(p.ctx, confirm, VB_ConfirmResp, 0));
  auto got = p.server->readVerb(p.ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->As<ConfirmRespVerb>()->Response, ConfirmYes);
}

// ---- TLS on loopback ----

struct TlsFixture {
  // Builds a self-signed certificate for localhost, valid for an hour from now, and gives it to
  // the server context. The client context trusts that same certificate as its root and demands
  // verification, so the handshake runs a real check.
  TlsFixture() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes after all the fields are set, because the signature covers them.
    X509_sign(cert, key, EVP_sha256());
    serverCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(serverCtx, cert);
    SSL_CTX_use_PrivateKey(serverCtx, key);
    clientCtx = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx), cert);
    SSL_CTX_set_verify(clientCtx, SSL_VERIFY_PEER, nullptr);
    // The contexts hold their own references to the certificate and key, so the local ones can be
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~TlsFixture() {
    SSL_CTX_free(serverCtx);
    SSL_CTX_free(clientCtx);
  }
  SSL_CTX* serverCtx;
  SSL_CTX* clientCtx;
};

TEST(VerbIO, OverTlsOnLoopback) {
  TlsFixture tls;
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one and getsockname reads it back for the
  // client. Listening starts before the server thread does, so the client can connect even if
  // accept has not been reached.
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);

  std::jthread server([&] {
    int fd = accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(tls.serverCtx);
    SSL_set_fd(ssl, fd);
    // A failed assertion in this lambda ends the server thread's function, not the test.
    ASSERT_EQ(SSL_accept(ssl), 1);
    SslStream s(ssl, true);
    VerbChannel ch(&s, Receiver::Server);
    Context ctx = Context::Background();
    auto req = ch.readVerb(ctx);
    ASSERT_TRUE(req.ok()) << req.error().Message();
    EXPECT_EQ(req->As<PaPingVerb>()->JorvDestPool, 42);
    ASSERT_FALSE(ch.writeVerb(ctx, *MakeVerb(VB_PaPingResp, PaPingRespVerb{77})));
    // Closing after the reply gives the client's second read an end of stream to meet.
    s.Close();
  });

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL* ssl = SSL_new(tls.clientCtx);
  SSL_set_fd(ssl, fd);
  // Makes verification also match the certificate's name, the localhost set in the fixture. It
  // must be set before the handshake.
  SSL_set1_host(ssl, "localhost");
  ASSERT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
  SslStream s(ssl, true);
  VerbChannel ch(&s);
  Context ctx = Context::Background();
  ASSERT_FALSE(ch.writeVerb(ctx, NewPaPingVerb(42)));
  auto resp = ch.readVerb(ctx);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->As<PaPingRespVerb>()->SessNum, 77u);
  // The end of a TLS stream has to be classified like that of a plain one, as a lost connection.
  auto eof = ch.readVerb(ctx);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().Is<LostConnectionError>()) << eof.error().Message();
  close(lfd);
}

}  // namespace
}  // namespace jorv::api
