/*
 * Drives the recon order download and its parser from the client end of a channel pair, while the
 * test plays the server. A case queues the server's verbs first, as a rule up to the answer to the
 * abort vote, since both ends run in one thread and nobody could answer a waiting read. The client
 * then downloads, reads and closes. Last, the server end reads back what was sent, in order:
 * begin, request, abort vote.
 */
#include "api/recon_order.h"

#include <gtest/gtest.h>

#include "api/proto_errors.h"
#include "api/signon_verbs.h"
#include "api/testing_util.h"
#include "api/txn_verbs.h"

namespace jorv::api {
namespace {

// The client's channel and the server's, over a socket pair. The server's
// answers are written ahead (the socket buffers them); what the client sent
// is read back on the server side afterwards.
struct Pair : testing::ChannelPair {
  // The assertion returns from Send alone: a failed write marks the test as failed, but the
  // calling test runs on.
  void Send(const VerbWrapper& v) { ASSERT_FALSE(server->writeVerb(ctx, v)); }
  void SendAll(const std::vector<VerbWrapper>& vs) {
    for (const auto& v : vs) Send(v);
  }
  // The server's confirmation of the client's abort vote.
  void SendAbortConfirmed(AbortReason reason = AbortNone) { Send(NewEndTxnEnhancedVerb(VoteAbort, reason)); }
  // The next verb the client sent.
  VerbWrapper Sent() {
    // A function that returns a value cannot use the ASSERT macros, so a failed read is noted with
    // EXPECT and an empty verb goes back.
    auto v = server->readVerb(ctx);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : VerbWrapper{};
  }
  // Takes exactly one verb, so the begin and the request must have been read before.
  void ExpectAbortVote() {
    VerbWrapper end = Sent();
    const auto* r = end.As<endTxnEnhancedVerb>();
    ASSERT_NE(r, nullptr) << end.VerbName();
    EXPECT_EQ(r->Vote, VoteAbort);
    EXPECT_EQ(r->AbortReasonCode, AbortByClient);
    EXPECT_EQ(r->Version, 1);
  }
};

// All fields but the two types differ between entries, so swapped or wrongly joined entries do not
// compare equal. Entry 1 has Offset 4295032832, Size 4225, ChunkId 1001 and digest bytes 31 to 50.
// The offsets need more than 32 bits, so a truncated one would show.
std::vector<ReconOrderEntry> Entries(size_t n) {
  std::vector<ReconOrderEntry> out(n);
  for (size_t i = 0; i < n; ++i) {
    auto& e = out[i];
    e.Offset = i * 65536 + 0x100000000ULL;
    e.Size = static_cast<uint32_t>(4096 + 128 + i);
    e.ChunkId = 1000 + i;
    e.ChunkType = 1;
    e.DigestType = 4;
    for (size_t k = 0; k < e.Digest.size(); ++k) e.Digest[k] = static_cast<uint8_t>(i * 31 + k);
  }
  return out;
}

// Reads every entry up to the first error.
std::pair<std::vector<ReconOrderEntry>, Error> Drain(ReconOrderResultParser& p) {
  // Next reports the end of data as an error too, so the loop has one way out and the caller tells
  // a full read from a failed one by the error's type.
  std::vector<ReconOrderEntry> got;
  for (;;) {
    auto [e, err] = p.Next();
    if (err) return {got, err};
    got.push_back(e);
  }
}

TEST(ReconOrder, YieldsEveryEntryHoweverTheServerSplitsThem) {
  const size_t E = ReconOrderEntrySize;
  // Positions count bytes over 42-byte entries. E + 8 is 50, so the first response ends 8 bytes
  // into the second entry. E + 1 and E + 30 cut that entry into 1, 29 and 12 bytes, so a piece is
  // carried over twice. Cutting 168 bytes at every tenth gives 17 responses, the last with 8
  // bytes.
  struct Case {
    std::string name;
    size_t entries;
    std::vector<size_t> splitAt;  // byte positions in the packed entries
  } cases[] = {
      {"one response", 3, {}},
      {"3 then 2 entries", 5, {3 * E}},
      {"split inside the second entry", 5, {E + 8}},
      {"split inside an entry and between entries", 5, {50, 2 * E, 4 * E + 41}},
      {"one entry across three responses", 2, {E + 1, E + 30}},
      {"every response 10 bytes", 4, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160}},
      {"one entry per response", 4, {E, 2 * E, 3 * E}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto want = Entries(c.entries);
    p.SendAll(ReconOrderResponses(77, want, c.splitAt));
    p.SendAbortConfirmed();

    auto parser = DownloadReconOrder(p.ctx, *p.client, 77);
    ASSERT_TRUE(parser.ok()) << parser.error().Message();
    EXPECT_EQ((*parser)->chunkCount(), static_cast<int64_t>(c.entries));
    auto [got, err] = Drain(**parser);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(err.Is<EndOfStream>()) << err.Message();
    // The end of data stays recorded.
    EXPECT_TRUE((*parser)->Next().second.Is<EndOfStream>());
    EXPECT_FALSE((*parser)->Close());

    EXPECT_EQ(p.Sent().Type(), VB_BeginTxn);
    VerbWrapper req = p.Sent();
    ASSERT_NE(req.As<PaDownloadReconOrderVerb>(), nullptr);
    EXPECT_EQ(req.As<PaDownloadReconOrderVerb>()->ObjId, 77u);
    EXPECT_EQ(req.As<PaDownloadReconOrderVerb>()->Version, 1);
    p.ExpectAbortVote();
  }
}

// A response that answers with another verb, a failing result or entries
// that end early.
TEST(ReconOrder, LaterResponseFailures) {
  auto entries = Entries(3);
  Bytes packed = PackReconOrderEntries(entries);
  auto response = [&](uint32_t rc, uint32_t count, Bytes stretch) {
    PaDownloadReconOrderRespVerb r;
    r.ObjId = 77;
    r.ChunkCount = count;
    r.ResultCode = rc;
    r.Results = NfV4Char{0, static_cast<uint32_t>(stretch.size())};
    return MakeVerb(VB_PaDownloadReconOrderRespIdent, r, std::move(stretch)).value();
  };
  // Exactly one entry, 42 bytes; partial holds 50, which is that entry and the first 8 bytes of
  // the next. Either way one entry comes out before the failure.
  Bytes first(packed.begin(), packed.begin() + ReconOrderEntrySize);
  Bytes partial(packed.begin(), packed.begin() + 50);
  // What an empty second response means depends on the bytes carried: after first it is the plain
  // end of data, though the count says 3, but after partial 8 bytes are left without their rest,
  // which is UnexpectedEndOfData.
  struct Case {
    std::string name;
    std::vector<VerbWrapper> answers;
    size_t entriesBefore;
    std::function<bool(const Error&)> is;
  } cases[] = {
      {"result code 7", {response(0, 3, first), response(7, 3, {})}, 1,
       [](const Error& e) {
         auto* d = e.As<ReconOrderDownloadError>();
         return d && d->RC == 7 && d->ObjId == 77;
       }},
      {"chunk count 0", {response(0, 3, first), response(0, 0, {})}, 1,
       [](const Error& e) { return e.Is<ReconOrderDownloadError>(); }},
      {"another verb", {response(0, 3, first), NewPingVerb()}, 1,
       [](const Error& e) { return e.Is<OutOfSequence>(); }},
      {"entries end inside an entry", {response(0, 2, partial), response(0, 2, {})}, 1,
       [](const Error& e) { return e.Is<UnexpectedEndOfData>(); }},
      {"partial entry, then another verb", {response(0, 2, partial), NewPingVerb()}, 1,
       [](const Error& e) { return e.Is<OutOfSequence>(); }},
      {"no further entries", {response(0, 3, first), response(0, 3, {})}, 1,
       [](const Error& e) { return e.Is<EndOfStream>(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.SendAll(c.answers);
    p.SendAbortConfirmed();
    auto parser = DownloadReconOrder(p.ctx, *p.client, 77);
    ASSERT_TRUE(parser.ok()) << parser.error().Message();
    auto [got, err] = Drain(**parser);
    EXPECT_EQ(got.size(), c.entriesBefore);
    EXPECT_TRUE(c.is(err)) << err.Message();
    // Recorded: the same error again, and no further read.
    EXPECT_TRUE(c.is((*parser)->Next().second));
    // Close succeeds only if the confirmation is still queued, so this also shows that the
    // repeated Next took no verb from the channel.
    EXPECT_FALSE((*parser)->Close());
    p.Sent(), p.Sent();
    p.ExpectAbortVote();
  }
}

TEST(ReconOrder, FirstResponseFailuresEndTheTransaction) {
  auto ok = ReconOrderResponses(77, Entries(1), {});
  // Starts as a copy of a valid record; each row that uses it changes one field of its own copy.
  // The length 0xFFFFFFF0 claims far more than the 42 bytes of payload.
  PaDownloadReconOrderRespVerb bad = *ok[0].As<PaDownloadReconOrderRespVerb>();
  struct Case {
    std::string name;
    VerbWrapper answer;
    std::function<bool(const Error&)> is;
  } cases[] = {
      {"result code", [&] { auto r = bad; r.ResultCode = 5; return MakeVerb(VB_PaDownloadReconOrderRespIdent, r, ok[0].Payload).value(); }(),
       [](const Error& e) { return e.Is<ReconOrderDownloadError>() && e.As<ReconOrderDownloadError>()->RC == 5; }},
      {"another object", [&] { auto r = bad; r.ObjId = 78; return MakeVerb(VB_PaDownloadReconOrderRespIdent, r, ok[0].Payload).value(); }(),
       [](const Error& e) { return e.Is<ReconOrderDownloadError>() && e.As<ReconOrderDownloadError>()->ObjId == 78; }},
      {"no chunks", [&] { auto r = bad; r.ChunkCount = 0; return MakeVerb(VB_PaDownloadReconOrderRespIdent, r, ok[0].Payload).value(); }(),
       [](const Error& e) { return e.Is<ReconOrderDownloadError>(); }},
      {"entries beyond the verb", [&] { auto r = bad; r.Results.Length = 0xFFFFFFF0; return MakeVerb(VB_PaDownloadReconOrderRespIdent, r, ok[0].Payload).value(); }(),
       [](const Error& e) { return e.Is<ProtocolError>(); }},
      {"another verb", NewEndTxnEnhancedVerb(VoteCommit),
       [](const Error& e) { return e.Is<OutOfSequence>(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Send(c.answer);
    // No parser comes back on failure, so there is nothing to call Close on; this answers the
    // abort vote that DownloadReconOrder casts itself.
    p.SendAbortConfirmed();
    auto parser = DownloadReconOrder(p.ctx, *p.client, 77);
    ASSERT_FALSE(parser.ok());
    EXPECT_TRUE(c.is(parser.error())) << parser.error().Message();
    p.Sent(), p.Sent();
    p.ExpectAbortVote();
  }
}

TEST(ReconOrder, CloseAbortsOnceAndReportsTheServersAnswer) {
  {
    SCOPED_TRACE("close twice, next after close");
    Pair p;
    p.SendAll(ReconOrderResponses(77, Entries(2), {}));
    p.SendAbortConfirmed();
    auto parser = DownloadReconOrder(p.ctx, *p.client, 77);
    ASSERT_TRUE(parser.ok());
    EXPECT_FALSE((*parser)->Next().second);
    EXPECT_FALSE((*parser)->Close());  // before the last entry: still an abort vote
    EXPECT_EQ((*parser)->Close().Message(), ErrReconOrderResultParserClosed().Message());
    EXPECT_EQ((*parser)->Next().second.Message(), ErrReconOrderResultParserClosed().Message());
    p.Sent(), p.Sent();
    p.ExpectAbortVote();
  }
  {
    SCOPED_TRACE("server names an abort reason");
    Pair p;
    p.SendAll(ReconOrderResponses(77, Entries(1), {}));
    // Both kinds of answer carry an abort vote, so only the reason tells a plain confirmation,
    // AbortNone, from a failure on the server.
    p.SendAbortConfirmed(AbortSystemError);
    auto parser = DownloadReconOrder(p.ctx, *p.client, 77);
    ASSERT_TRUE(parser.ok());
    Error e = (*parser)->Close();
    ASSERT_TRUE(e.Is<AbortError>()) << e.Message();
    EXPECT_EQ(e.As<AbortError>()->AbortContext, AbortObject);
    // The error from Close is recorded here and wins over the closed-parser error, unlike the case
    // of another verb below.
    EXPECT_TRUE((*parser)->Next().second.Is<AbortError>());
  }
  {
    SCOPED_TRACE("another verb answers the vote");
    Pair p;
    p.SendAll(ReconOrderResponses(77, Entries(1), {}));
    p.Send(NewPingVerb());
    auto parser = DownloadReconOrder(p.ctx, *p.client, 77);
    ASSERT_TRUE(parser.ok());
    EXPECT_TRUE((*parser)->Close().Is<OutOfSequence>());
    // Not recorded: a later Next reports the closed parser.
    EXPECT_EQ((*parser)->Next().second.Message(), ErrReconOrderResultParserClosed().Message());
  }
  {
    SCOPED_TRACE("connection gone");
    Pair p;
    p.SendAll(ReconOrderResponses(77, Entries(1), {}));
    auto parser = DownloadReconOrder(p.ctx, *p.client, 77);
    ASSERT_TRUE(parser.ok());
    p.b->Close();
    // No confirmation was queued, so Close has no answer to read and fails. The attempt still
    // counts: the next call reports a closed parser.
    EXPECT_TRUE((*parser)->Close());
    EXPECT_EQ((*parser)->Close().Message(), ErrReconOrderResultParserClosed().Message());
  }
}

}  // namespace
}  // namespace jorv::api
