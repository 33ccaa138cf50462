/*
 * Downloads the recon order of one object and hands out its entries one at a time.
 * DownloadReconOrder() begins a transaction, sends the request, checks the first response and
 * gives it to a ReconOrderResultParser. Next() cuts entries of fixed size out of data_ at pos_ and
 * lets refill() read further responses from the same session. Close() ends the transaction with an
 * abort vote. PackReconOrderEntries() and ReconOrderResponses() build the answering side's data.
 */
#include "api/recon_order.h"

#include <fmt/format.h>

#include "api/pctx/ctxlog.h"
#include "api/pctx/trace.h"
#include "api/pctx/whereami.h"
#include "api/proto_errors.h"
#include "api/txn_verbs.h"
#include "api/verb_build.h"

namespace jorv::api {
namespace {

using pctx::WhereAmI;

// The entries stretch of a recon-order response, or the error that refuses it.
Result<ByteView> Entries(const VerbWrapper& v, int64_t srvSessNum) {
  // The caller must have passed v through IsReconOrderResponse(), because the pointer from As() is
  // used unchecked.
  const auto* r = v.As<PaDownloadReconOrderRespVerb>();
  auto stretch = r->Results.GetBytes(v.Payload);
  if (!stretch.ok()) {
    return Error::Make<ProtocolError>(srvSessNum, fmt::format("{}: recon order entries: {}", WhereAmI(),
                                                              stretch.error().Message()),
                                      v.VerbIDType());
  }
  return *stretch;
}

bool IsReconOrderResponse(const VerbWrapper& v) {
  return v.Type() == ExtendedIdent && v.ExtType() == VB_PaDownloadReconOrderRespIdent &&
         v.As<PaDownloadReconOrderRespVerb>() && !v.ShortRecord;
}

}  // namespace

ReconOrderResultParser::ReconOrderResultParser(const Context& ctx, VerbChannel* sess, const VerbWrapper& first,
                                               int64_t chunkCount)
    : ctx_(ctx), sess_(sess), chunkCount_(chunkCount) {
  // A constructor cannot return an error, so a bad stretch is kept in err_ for the first Next().
  // The bytes are copied, but sess is only pointed to and has to outlive the parser.
  auto e = Entries(first, sess->SrvSessNum());
  if (e.ok()) {
    data_.assign(e->begin(), e->end());
  } else {
    err_ = e.error();
  }
}

std::pair<ReconOrderEntry, Error> ReconOrderResultParser::Next() {
  // An end or failure sticks: later calls return the stored error without touching the session.
  if (err_) return {{}, err_};
  if (closed_) {
    err_ = ErrReconOrderResultParserClosed();
    return {{}, err_};
  }
  // chunkCount_ counts entries over all responses. With a count of 2, the third call ends here
  // without reading another verb.
  if (chunksSeen_ >= chunkCount_) {
    err_ = Error::Make<EndOfStream>();
    return {{}, err_};
  }
  ++chunksSeen_;
  // Between two entries, a response that adds nothing is the end of the stream; inside an entry,
  // in the loop below, it is an error.
  if (left() == 0) {
    if (Error e = refill()) return {{}, e};
    if (left() == 0) {
      err_ = Error::Make<EndOfStream>();
      return {{}, err_};
    }
  }
  // An entry cut by the end of a response continues in the next one.
  while (left() < ReconOrderEntrySize) {
    size_t carried = left();
    if (Error e = refill()) return {{}, e};
    if (left() == carried) {
      err_ = Error::Make<UnexpectedEndOfData>();
      return {{}, err_};
    }
  }
  ReconOrderEntry entry;
  Unpack(ByteView(data_).subspan(pos_), entry);
  pos_ += ReconOrderEntrySize;
  return {entry, {}};
}

// Reads one more response and puts its entries behind the bytes still unread. Each failure is
// stored in err_ as well as returned, so that Next() stays failed.
Error ReconOrderResultParser::refill() {
  pctx::entry(ctx_, pctx::TrAPISess);
  auto done = [&](Error e) {
    pctx::exit(ctx_, pctx::TrAPISess, {logs::Err(err_)});
    return e;
  };
  if (closed_) {
    err_ = ErrReconOrderResultParserClosed();
    return done(err_);
  }
  auto v = sess_->readVerb(ctx_);
  if (!v.ok()) {
    err_ = v.error();
    return done(err_);
  }
  if (!IsReconOrderResponse(*v)) {
    err_ = Error::Make<OutOfSequence>(sess_->SrvSessNum(), WhereAmI(), v->Type(), v->ExtType());
    return done(err_);
  }
  const auto* r = v->As<PaDownloadReconOrderRespVerb>();
  if (pctx::InfoOn(pctx::TrAPIWire)) {
    pctx::InfoWithContext(
        ctx_, pctx::TrAPIWire, "wire",
        fmt::format("Subsequent recon order download for object {} has result code {} and {} chunks\n", r->ObjId,
                    r->ResultCode, r->ChunkCount));
  }
  if (r->ResultCode != 0 || r->ChunkCount == 0) {
    err_ = Error::Make<ReconOrderDownloadError>(sess_->SrvSessNum(), r->ResultCode, r->ObjId, r->ChunkCount);
    return done(err_);
  }
  auto stretch = Entries(*v, sess_->SrvSessNum());
  if (!stretch.ok()) {
    err_ = stretch.error();
    return done(err_);
  }
  // Keep the part of an entry not yet handed out in front of the new data.
  Bytes next(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.end());
  // With 100 bytes in data_, pos_ at 90 and 50 new bytes, the buffer becomes 60 bytes long. The
  // used 90 are gone, so pos_ has to go back to 0.
  next.insert(next.end(), stretch->begin(), stretch->end());
  data_ = std::move(next);
  pos_ = 0;
  return done({});
}

Error ReconOrderResultParser::Close() {
  pctx::entry(ctx_, pctx::TrAPISess);
  auto done = [&](Error e) {
    // Every path ends here, so the parser counts as closed even if the vote could not be sent, and
    // a second Close() sends nothing.
    closed_ = true;
    pctx::exit(ctx_, pctx::TrAPISess, {logs::Err(err_)});
    return e;
  };
  if (closed_) {
    err_ = ErrReconOrderResultParserClosed();
    return done(err_);
  }
  if (Error e = sess_->writeVerb(ctx_, NewEndTxnEnhancedVerb(VoteAbort, AbortByClient))) {
    err_ = e;
    return done(err_);
  }
  auto v = sess_->readVerb(ctx_);
  if (!v.ok()) {
    err_ = v.error();
    return done(err_);
  }
  if (v->Type() == VB_EndTxnEnhanced) {
    // The server confirms the client's own abort vote: only a reason it
    // names is a failure.
    const auto* end = v->As<endTxnEnhancedVerb>();
    // A confirmed abort also clears an error left by Next(), such as the end of the stream.
    err_ = end && !v->ShortRecord && end->AbortReasonCode == 0 ? Error() : CheckTransaction(*v, AbortObject);
    return done(err_);
  }
  return done(Error::Make<OutOfSequence>(sess_->SrvSessNum(), WhereAmI(), v->Type(), v->ExtType()));
}

Result<std::unique_ptr<ReconOrderResultParser>> DownloadReconOrder(const Context& ctx, VerbChannel& sess,
                                                                   uint64_t objId) {
  // If this fails there is no transaction to end, so the error is returned directly; later errors
  // go through fail().
  if (Error e = sess.writeVerb(ctx, NewBeginTxnVerb())) return e;
  auto fail = [&](Error e) -> Error {
    // The answer is read only if the vote went out, and then dropped, so the caller gets the error
    // that came first.
    if (!sess.writeVerb(ctx, NewEndTxnEnhancedVerb(VoteAbort, AbortByClient))) (void)sess.readVerb(ctx);
    return e;
  };
  if (Error e = sess.writeVerb(ctx, NewPaDownloadReconOrderVerb(objId))) return fail(e);
  auto v = sess.readVerb(ctx);
  if (!v.ok()) return fail(v.error());
  if (!IsReconOrderResponse(*v)) {
    return fail(Error::Make<OutOfSequence>(sess.SrvSessNum(), WhereAmI(), *v));
  }
  const auto* r = v->As<PaDownloadReconOrderRespVerb>();
  if (pctx::InfoOn(pctx::TrAPIWire)) {
    pctx::InfoWithContext(ctx, pctx::TrAPIWire, "wire",
                          fmt::format("Recon order download for object {} has result code {} and {} chunks\n", objId,
                                      r->ResultCode, r->ChunkCount));
  }
  if (r->ResultCode != 0 || r->ObjId != objId || r->ChunkCount == 0) {
    return fail(Error::Make<ReconOrderDownloadError>(sess.SrvSessNum(), r->ResultCode, r->ObjId, r->ChunkCount));
  }
  auto stretch = Entries(*v, sess.SrvSessNum());
  // The constructor could only store this error for Next(); testing it here ends the transaction
  // at once.
  if (!stretch.ok()) return fail(stretch.error());
  return std::make_unique<ReconOrderResultParser>(ctx, &sess, *v, r->ChunkCount);
}

Bytes PackReconOrderEntries(std::span<const ReconOrderEntry> entries) {
  Bytes out;
  PackArray(entries, out);
  return out;
}

// splitAt holds ascending byte offsets into the packed entries and may cut an entry. Offsets that
// would make an empty piece are skipped: for 100 bytes, {40, 40, 100} gives pieces of 40 and 60.
// No entries still give one response, with ChunkCount 0, which DownloadReconOrder() refuses.
std::vector<VerbWrapper> ReconOrderResponses(uint64_t objId, std::span<const ReconOrderEntry> entries,
                                             std::span<const size_t> splitAt) {
  Bytes all = PackReconOrderEntries(entries);
  std::vector<VerbWrapper> out;
  size_t from = 0;
  auto emit = [&](size_t to) {
    PaDownloadReconOrderRespVerb r;
    r.Version = 1;
    r.DataOffset = DataOffsetOf<PaDownloadReconOrderRespVerb>(VB_PaDownloadReconOrderRespIdent);
    r.ObjId = objId;
    r.ChunkCount = static_cast<uint32_t>(entries.size());
    // Rounds down: a piece of one and a half entries gives 1, while ChunkCount is the total in
    // each response.
    r.ResultCount = static_cast<uint32_t>((to - from) / ReconOrderEntrySize);
    r.Results = NfV4Char{0, static_cast<uint32_t>(to - from)};
    out.push_back(MakeVerb(VB_PaDownloadReconOrderRespIdent, r, Bytes(all.begin() + from, all.begin() + to)).value());
    from = to;
  };
  for (size_t at : splitAt) {
    if (at > from && at < all.size()) emit(at);
  }
  emit(all.size());
  return out;
}

}  // namespace jorv::api
