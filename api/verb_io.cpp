/*
 * Frames verbs onto one session's byte stream, reads them back, and turns stream failures into the
 * session's error types. The writers other than writeVerbBytes encode into the shared arena_, so
 * an encoded view is good only until the next encode. readVerb finds a header byte by byte, reads
 * the rest and decodes it; for a streamed verb it stops after the headers, and readData must drain
 * the body before the next readVerb. Errors passed through fail() stay stored until replaced or
 * cleared. No method here consults the stored error before working, so that check belongs to the
 * caller.
 */
#include "api/verb_io.h"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "api/pctx/ctxlog.h"
#include "api/pctx/trace.h"
#include "api/proto_errors.h"
#include "common/util/hex.h"

namespace jorv::api {
namespace {

using pctx::Loc;
using pctx::WhereAmI;

// The size test comes first because the subtraction would wrap for a string shorter than the
// suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Room for the longest extended verb is set aside once, so encoding can reuse it from verb to
// verb.
VerbChannel::VerbChannel(ByteStream* stream, Receiver as) : stream_(stream), as_(as) {
  arena_.reserve(MaxExtVerbLength);
}

// Gives a copy taken under the lock, since another thread may read while the session's task
// replaces the value. The transaction getters below do the same.
Error VerbChannel::UnrecoverableError() const {
  std::lock_guard g(shownMu_);
  return unrecoverable_;
}

void VerbChannel::SetUnrecoverableError(Error e) {
  std::lock_guard g(shownMu_);
  unrecoverable_ = std::move(e);
}

std::string VerbChannel::TxnStarter() const {
  std::lock_guard g(shownMu_);
  return txnStarter_;
}

std::chrono::system_clock::time_point VerbChannel::TxnStartTime() const {
  std::lock_guard g(shownMu_);
  return txnStartTime_;
}

std::chrono::system_clock::time_point VerbChannel::TxnEndTime() const {
  std::lock_guard g(shownMu_);
  return txnEndTime_;
}

Error VerbChannel::fail(Error e) {
  SetUnrecoverableError(e);
  return e;
}

// Stores and returns a NetworkError. With brokenPipeRule, an error that is EPIPE, or whose text
// merely ends in the EPIPE message, has its cause replaced by the plain errno error, so callers
// can test for EPIPE even when a layer has wrapped it in more text.
Error VerbChannel::writeError(const Error& err, uint32_t id, bool brokenPipeRule, Loc loc) {
  Error cause = err;
  if (brokenPipeRule && (IsErrno(err, EPIPE) || EndsWith(err.Message(), Errno(EPIPE).Message()))) {
    cause = Errno(EPIPE);
  }
  return fail(Error::Make<NetworkError>(srvSessNum_, WhereAmI(loc), id, cause));
}

Error VerbChannel::writeVerb(const Context& ctx, const VerbWrapper& wrapper, Loc starter) {
  if (pctx::FlagOn(pctx::TrAPIWire)) {
    if (wrapper.ExtType() == VB_Authenticate) {
      pctx::InfoWithContext(ctx, pctx::TrAPIWire, "wire",
                            "-> Write authenticate verb, skipping content printing for security concern.");
    } else {
      pctx::InfoWithContext(ctx, pctx::TrAPIWire, "wire", "-> Write verb.",
                            {logs::JSON("wrapper", wrapper.LogJSON())});
    }
  }
  ByteView bytes = wrapper.ToSlice(arena_);
  // Extended verbs share one identifier byte, so error values name them by their extended type
  // instead.
  uint32_t id = wrapper.Type() == ExtendedIdent ? wrapper.ExtType() : wrapper.Type();
  // A verb whose declared length differs from its bytes would put the
  // stream out of step for the server: refuse it before anything is sent.
  if (bytes.size() != wrapper.VerbSize()) {
    pctx::ErrorWithContext(ctx, "session", "writeVerb",
                           {logs::Uint("verbSize", wrapper.VerbSize()), logs::Uint("amount", bytes.size())});
    return Error::Make<ProtocolError>(srvSessNum_, WhereAmI(), id);
  }
  IoResult r = stream_->WriteAll(bytes.data(), bytes.size());
  if (r.err) return writeError(r.err, id, true);
  if (r.n != wrapper.VerbSize()) {
    pctx::ErrorWithContext(ctx, "session", "writeVerb",
                           {logs::Uint("verbSize", wrapper.VerbSize()), logs::Uint("amount", r.n)});
    return Error::Make<ProtocolError>(srvSessNum_, WhereAmI(), id);
  }
  // Reached only after the whole verb went out, so a failed begin or end leaves the bookkeeping as
  // it was.
  switch (wrapper.Type()) {
    case VB_BeginTxn:
    case VB_BeginTxnEnhanced: {
      // The location text is built before the lock is taken, which keeps readers on other threads
      // from waiting for the formatting. With recording off, txnStarter_ keeps its former value
      // but the start time is still set.
      std::string where = recordTxnStarter_ ? WhereAmI(starter) : std::string();
      std::lock_guard g(shownMu_);
      if (recordTxnStarter_) txnStarter_ = std::move(where);
      txnStartTime_ = std::chrono::system_clock::now();
      break;
    }
    case VB_EndTxn:
    case VB_EndTxnEnhanced: {
      std::lock_guard g(shownMu_);
      txnEndTime_ = std::chrono::system_clock::now();
      break;
    }
    default:
      break;
  }
  return {};
}

// The bytes go out as given: the length in their header is not compared with their count, and a
// begin or end sent this way does not touch the transaction bookkeeping.
Error VerbChannel::writeVerbBytes(const Context& ctx, ByteView bytes, uint8_t verbIdent, uint32_t eVerb) {
  if (pctx::FlagOn(pctx::TrAPIWire)) {
    pctx::InfoWithContext(ctx, pctx::TrAPIWire, "wire", "-> Write verb.",
                          {logs::Uint("Number of bytes", bytes.size()), logs::Uint("VerbType", verbIdent),
                           logs::Uint("Verb Extended Type", eVerb)});
  }
  uint32_t id = verbIdent == ExtendedIdent ? eVerb : verbIdent;
  IoResult r = stream_->WriteAll(bytes.data(), bytes.size());
  if (r.err) return writeError(r.err, id, true);
  if (r.n != bytes.size()) {
    pctx::ErrorWithContext(ctx, "session", "writeVerb",
                           {logs::Uint("verbSize", bytes.size()), logs::Uint("amount", r.n)});
    return Error::Make<ProtocolError>(srvSessNum_, WhereAmI(), id);
  }
  return {};
}

// Does not compare VerbSize with the encoded bytes, because the declared length also covers the
// body that follows. An error from the stream is kept as the cause unchanged.
Error VerbChannel::writeVerbHeader(const Context& ctx, const VerbWrapper& wrapper) {
  if (pctx::FlagOn(pctx::TrAPIWire)) {
    pctx::InfoWithContext(ctx, pctx::TrAPIWire, "wire", "-> Write verb.", {logs::JSON("wrapper", wrapper.LogJSON())});
  }
  ByteView bytes = wrapper.ToSlice(arena_);
  uint32_t id = wrapper.Type() == ExtendedIdent ? wrapper.ExtType() : wrapper.Type();
  IoResult r = stream_->WriteAll(bytes.data(), bytes.size());
  if (r.err) return writeError(r.err, id, false);
  if (r.n != bytes.size()) return Error::Make<ProtocolError>(srvSessNum_, WhereAmI(), id);
  pctx::InfoWithContext(ctx, pctx::TrAPISess, "session", "writeVerbHeader", {logs::Uint("amount", r.n)});
  return {};
}

Error VerbChannel::writeVerbWithBody(const Context& ctx, const VerbWrapper& header, ByteView body) {
  if (pctx::FlagOn(pctx::TrAPIWire)) {
    pctx::InfoWithContext(ctx, pctx::TrAPIWire, "wire", "-> Write verb.",
                          {logs::JSON("wrapper", header.LogJSON()), logs::Uint("bodyLen", body.size())});
  }
  ByteView head = header.ToSlice(arena_);
  const uint32_t id = header.Type() == ExtendedIdent ? header.ExtType() : header.Type();
  // Both parts must add up to the declared length before either is sent. A 12-byte head and a
  // 100-byte body need a declared 112; 113 is refused with the stream still in step.
  if (head.size() + body.size() != header.VerbSize()) {
    pctx::ErrorWithContext(ctx, "session", "writeVerb",
                           {logs::Uint("verbSize", header.VerbSize()), logs::Uint("amount", head.size() + body.size())});
    return Error::Make<ProtocolError>(srvSessNum_, WhereAmI(), id);
  }
  for (ByteView part : {head, body}) {
    // An empty body causes no second write.
    if (part.empty()) continue;
    IoResult r = stream_->WriteAll(part.data(), part.size());
    if (r.err) return writeError(r.err, id, true);
    if (r.n != part.size()) return Error::Make<ProtocolError>(srvSessNum_, WhereAmI(), id);
  }
  return {};
}

// End of stream and EPIPE mean the server is gone; anything else is a NetworkError with verb id 0,
// as no verb is known yet. It only builds the error: storing it is left to the caller's fail().
Error VerbChannel::classifyRead(const Error& err, Loc loc) {
  if (err.Is<EndOfStream>() || IsErrno(err, EPIPE)) {
    return Error::Make<LostConnectionError>(srvSessNum_, WhereAmI(loc), err, ConnectionContext::server);
  }
  return Error::Make<NetworkError>(srvSessNum_, WhereAmI(loc), 0, err);
}

IoResult VerbChannel::readFromSocket(uint8_t* buf, size_t n, Loc loc) {
  IoResult r = ReadFull(*stream_, buf, n);
  if (r.err) r.err = classifyRead(r.err, loc);
  return r;
}

// Slides a four-byte window over the stream until it ends in the magic byte with a non-zero
// identifier before it. For 00 10 00 A5 00 04 18 A5 the window at the fourth byte has identifier 0
// and is passed over; at the eighth it is 00 04 18 A5 and is returned. Reading single bytes means
// nothing past the header is consumed.
Result<std::array<uint8_t, 4>> VerbChannel::searchForNextHeader() {
  std::array<uint8_t, 4> window{};
  uint64_t seen = 0;
  for (;;) {
    uint8_t b = 0;
    IoResult r = stream_->ReadSome(&b, 1);
    if (r.err) return fail(classifyRead(r.err));
    if (r.n == 0) continue;
    window = {window[1], window[2], window[3], b};
    ++seen;
    // The window starts as zeros, so without the count a stream opening with 18 A5 would match
    // after two bytes.
    if (seen >= 4 && window[3] == verbMagicByte && window[2] != 0) return window;
  }
}

Result<VerbWrapper> VerbChannel::readVerb(const Context& ctx) {
  auto header = searchForNextHeader();
  if (!header.ok()) return header.error();
  const auto& h = *header;
  uint8_t ident = h[2];
  // The first two bytes hold the whole verb's length, header included, in big-endian order: 00 1C
  // is 28.
  uint32_t total = GetBE<uint16_t>(h.data());
  uint32_t eVerb = 0;
  size_t have = verbHeaderSize;
  std::array<uint8_t, verbHeaderSize + ExtendedHeaderSize> head{};
  std::copy(h.begin(), h.end(), head.begin());
  if (ident == ExtendedIdent) {
    IoResult r = readFromSocket(head.data() + verbHeaderSize, ExtendedHeaderSize);
    if (r.err) return fail(r.err);
    if (r.n < ExtendedHeaderSize) {
      return Error::Make<NetworkDataContentError>(srvSessNum_, WhereAmI(), ExtendedHeaderSize, r.n);
    }
    // The extended header's own length replaces the 16-bit one. After 00 00 08 A5, the bytes 00 00
    // F0 15 00 00 00 10 give type 0xF015 and a total of 16, of which 12 are already read.
    ExtendedHeader ext;
    Unpack(ByteView(head.data() + verbHeaderSize, ExtendedHeaderSize), ext);
    eVerb = ext.EVerb;
    total = ext.ELength;
    have = verbHeaderSize + ExtendedHeaderSize;
  }
  // A length below the headers' own size or above the protocol's limit is
  // not a verb we can read; the stream is out of step from here on.
  if (total < have || total > MaxExtVerbLength) {
    return fail(Error::Make<ProtocolError>(
        srvSessNum_,
        fmt::format("{}: received verb length {} outside {}..{}", WhereAmI(), total, have, MaxExtVerbLength),
        ident == ExtendedIdent ? eVerb : ident));
  }
  Bytes buf;
  // Only the headers are kept here, so buf is shorter than total and the body stays in the stream.
  if (ident == ExtendedIdent && IsStreamedVerb(eVerb)) {
    buf.assign(head.begin(), head.begin() + have);
  } else {
    // The buffer grows with the bytes that actually arrive, so a peer that
    // announces a large verb and sends little costs little memory.
    static constexpr size_t kStep = 64 * 1024;
    buf.reserve(std::min<size_t>(total, kStep));
    buf.assign(head.begin(), head.begin() + have);
    // With a total of 150000 and 12 header bytes, the reads are 65536, 65536 and 18916 bytes.
    while (buf.size() < total) {
      size_t at = buf.size();
      size_t want = std::min<size_t>(kStep, total - at);
      buf.resize(at + want);
      IoResult r = readFromSocket(buf.data() + at, want);
      if (r.err) return fail(r.err);
      if (r.n < want) {
        return Error::Make<NetworkDataContentError>(srvSessNum_, WhereAmI(), total - have, at + r.n - have);
      }
    }
  }
  if (pctx::FlagOn(pctx::TrAPIWire)) {
    logs::Fields f{logs::Uint("length", buf.size())};
    // These carry secrets: access and secret keys, the password.
    bool secret = ident == ExtendedIdent && (eVerb == VB_S3QryNodeResp || eVerb == VB_Authenticate);
    if (!secret) f.push_back(logs::String("fullBuf", util::HexEncode(buf)));
    pctx::InfoWithContext(ctx, pctx::TrAPIWire, "wire", "Read verb buf:", f);
  }
  // The verb's bytes are all consumed by now, so a decoding error is returned without being
  // stored: the next read starts at a fresh header.
  auto w = decodeVerb(buf, as_);
  if (!w.ok()) return w.error();
  if (pctx::FlagOn(pctx::TrAPIWire)) {
    pctx::InfoWithContext(ctx, pctx::TrAPIWire, "wire", "<- Recv verb.", {logs::JSON("wrapper", w->LogJSON())});
  }
  return w;
}

std::pair<int64_t, Error> VerbChannel::readData(const Context& ctx, int64_t n, const DataSink& sink) {
  // Must precede the casts to size_t, which would turn a negative count into a huge one.
  if (n < 0) return {0, Error::Make<ProtocolError>(srvSessNum_, WhereAmI(), 0)};
  static constexpr size_t kChunk = 64 * 1024;
  Bytes buf(std::min<size_t>(kChunk, static_cast<size_t>(n)));
  int64_t copied = 0;
  Error cause;
  while (copied < n) {
    // Capped at what remains, so the verb after the body is left in the stream.
    size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(n - copied));
    IoResult r = stream_->ReadSome(buf.data(), want);
    // Bytes are delivered before the error is looked at, since one read may bring both. If they
    // complete the count, that error is dropped and the copy succeeds.
    if (r.n > 0) {
      // A chunk the sink refuses is not counted although it has left the stream, so the copy ends
      // short and the channel becomes unrecoverable below.
      if (Error e = sink(ByteView(buf.data(), r.n))) {
        cause = e;
        break;
      }
      copied += static_cast<int64_t>(r.n);
    }
    if (r.err) {
      cause = r.err;
      break;
    }
  }
  pctx::InfoWithContext(ctx, pctx::TrAPIWire, "wire", "Retrieve data to S3 writer.",
                        {logs::Int("bytesToRead", n), logs::Int("amount", copied)});
  if (copied < n) {
    return {copied, fail(Error::Make<NetworkDataContentError>(srvSessNum_, WhereAmI(), n, copied, cause))};
  }
  return {copied, {}};
}

}  // namespace jorv::api
