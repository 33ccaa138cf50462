/*
 * Runs a batch of inserts in one transaction on a session: open it, insert megablocks or objects,
 * send their data, commit. SendObjBatchBegin yields the policy and class the inserts take; each
 * insert returns a new object id, which SendMbDataStream needs for a megablock's chunk list.
 * Requests and replies share the session's one channel, so the steps must run in turn. A failed
 * read in SendObjForBatch aborts the transaction here, while a size mismatch leaves that to the
 * caller.
 */
#include "api/batch_ingest.h"

#include <cerrno>

#include "api/cache/caches.h"
#include "api/filespace_ops.h"
#include "api/ingest.h"
#include "api/ingest_verbs.h"
#include "api/ops_util.h"
#include "api/pctx/ctxlog.h"

namespace jorv::api {

using pctx::WhereAmI;

Result<PolicyAndClass> SendObjBatchBegin(Session& s, const Context& ctx, const Object& object,
                                         const TransactionOptions& options) {
  // The work sits in a lambda so that every early return still passes the one trace exit below.
  auto r = [&]() -> Result<PolicyAndClass> {
    auto fs = GetFilespace(s, ctx, object.Filespace.Name);
    if (!fs) return fs.error();
    auto policy = QueryPolicy(s, ctx);
    if (!policy) return policy.error();
    auto cls = StandardClassChecked(*policy, object.S3StorageClass, getRequestID(ctx));
    if (!cls) return cls.error();
    // Opening the transaction comes last, so a failed file space lookup, policy query or class
    // check returns with nothing to abort.
    if (Error e = ops::Write(s, ctx, NewBeginTxnEnhancedVerb(options))) return e;
    return PolicyAndClass{std::move(*policy), *cls};
  }();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(r.error()));
  return r;
}

Result<uint64_t> SendMbForBatch(Session& s, const Context& ctx, const MgmtClass& cls, const Object& mb,
                                int32_t mbSeq) {
  // The object is printed only when someone reads the trace.
  pctx::entry(ctx, pctx::TrAPISess, [&] { return logs::Fields{logs::String("object", Print(&mb))}; });
  auto r = [&]() -> Result<uint64_t> {
    if (Error e = ops::Write(s, ctx, ingest_internal::MegablockInsertVerb(mb, cls, mbSeq))) return e;
    return ingest_internal::ReadNewObjectID(s, ctx);
  }();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(r.error()));
  return r;
}

Result<uint64_t> SendObjForBatch(Session& s, const Context& ctx, DataReader* reader, const Policy& policy,
                                 const MgmtClass& cls, Object& object, std::optional<ByteView> verbBytes) {
  // The object is printed only when someone reads the trace.
  pctx::entry(ctx, pctx::TrAPISess, [&] { return logs::Fields{logs::String("object", Print(&object))}; });
  auto r = [&]() -> Result<uint64_t> {
    // Metadata cached under this name, or under "head" of the same HL, may describe the state
    // before this insert, so both entries go first.
    cache::oiCache().remove(object.Filespace.Node, object.Filespace.Name, object.ObjectName.HL,
                            object.ObjectName.LL);
    // This changes the caller's object and must precede building the verb from it; verbBytes are
    // already encoded and go out unchanged.
    if (object.S3StorageClass.empty()) object.S3StorageClass = "STANDARD";
    if (verbBytes) {
      if (Error e = s.channel().writeVerbBytes(ctx, *verbBytes, VB_BackInsNormEnhanced, 0)) return e;
    } else {
      if (Error e = ops::Write(s, ctx, ingest_internal::ObjectInsertVerb(s, object, policy, cls))) return e;
    }
    auto id = ingest_internal::ReadNewObjectID(s, ctx);
    if (!id || !reader) return id;

    Bytes& buf = s.writeBuffer();
    const size_t cap = buf.size();
    size_t fill = 0;
    uint64_t sent = 0;
    auto abortInsert = [&] {
      // The abort's own error is only logged, so the caller still gets the read error that led to
      // it.
      Error ae = AbortTransaction(s, ctx);
      pctx::InfoWithContext(ctx, pctx::TrAPITxn, "transaction", "Aborting transaction due to failed S3 read.",
                            logs::ErrIfAny(ae));
    };
    // Small reads are gathered until the buffer is full: 100000 bytes read 999 at a time take 101
    // reads, yet go out as one verb if the buffer holds them all.
    for (;;) {
      IoResult rd = reader->Read(buf.data() + fill, cap - fill);
      // A source that broke off is reported as a connection lost on the client side; other read
      // errors are returned as they are.
      if (rd.err && (rd.err.Is<UnexpectedEndOfStream>() || IsErrno(rd.err, EPIPE))) {
        abortInsert();
        Error lost = Error::Make<LostConnectionError>(s.GetSessID(), WhereAmI(), rd.err,
                                                      ConnectionContext::client);
        s.SetUnrecoverableError(lost);
        return lost;
      }
      const bool eof = rd.err && rd.err.Is<EndOfStream>();
      if (rd.err && !eof) {
        abortInsert();
        s.SetUnrecoverableError(rd.err);
        return rd.err;
      }
      // EndOfStream may arrive together with bytes, so they are counted before the end is acted
      // on.
      fill += rd.n;
      pctx::InfoWithContext(ctx, pctx::TrAPIWire, "wire", "Read S3 data into buffer.",
                            {logs::Uint("currentAmount", rd.n), logs::Uint("totalAmount", fill),
                             logs::Uint("capacity", cap), logs::Uint("overallRead", sent),
                             eof ? logs::Err(rd.err) : logs::String("error", "")});
      // The test for fill > 0 avoids an empty verb when the data end exactly on a buffer boundary
      // or there are none.
      if (fill == cap || (fill > 0 && eof)) {
        if (Error e = WriteExtData(s, ctx, ByteView(buf.data(), fill))) return e;
        sent += fill;
        fill = 0;
      }
      if (eof) break;
    }
    if (sent != object.Size)
      return Error::Make<IOAmountDiscrepancy>(WhereAmI(), static_cast<int64_t>(object.Size),
                                              static_cast<int64_t>(sent));
    return id;
  }();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(r.error()));
  return r;
}

Error SendObjBatchEnd(Session& s, const Context& ctx) {
  Error err = [&]() -> Error {
    if (Error e = ops::Commit(s, ctx)) return e;
    // If the connection drops while this answer is awaited, the server may already have committed,
    // so an error here does not prove that nothing was stored.
    return ops::ReadEndTxnEnhanced(s, ctx, AbortObject);
  }();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(err));
  return err;
}

Error SendMbDataStream(Session& s, const Context& ctx, uint64_t mbObjID, std::span<const ReconOrderEntry> entries) {
  if (Error e = SendStreamMarker(s, ctx, FiledataStreamMarker)) return e;
  const uint16_t metaDigest = entries.empty() ? CryptoNoDigestType : InlineXxHashDigestType;
  if (Error e = SendDistNonDedupChunk(s, ctx, 0, 0, {}, metaDigest, true, true, 0, false, 0, {}, {}, {}, 0))
    return e;
  // Collected in sending order, because the closing digest is computed over this same sequence of
  // digests and sizes.
  std::vector<StreamChunk> chunks;
  chunks.reserve(entries.size());
  for (const auto& en : entries) {
    if (Error e = SendDistDedupChunk(s, ctx, 0, mbObjID, en.Size, en.Digest, false, 0, false, 0, {}, {})) return e;
    chunks.push_back({en.Digest, en.Size});
  }
  Bytes digest = ReconOrderDigest(chunks);
  return SendEndDataStream(s, ctx, digest, CryptoSHA1DigestType);
}

}  // namespace jorv::api
