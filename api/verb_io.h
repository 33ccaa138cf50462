// The verb reader and the three verb writers of one session.
//
// A VerbChannel frames verbs onto a ByteStream and reads them back, with
// resynchronisation on the header magic, and keeps the per-session state the
// protocol asks of them: the reusable encoding buffer (VerbArena), the
// unrecoverable error, the server session number for error values, and the
// transaction bookkeeping (TxnStarter, TxnStartTime, TxnEndTime).
//
// Received verbs are capped at MaxExtVerbLength; a header whose length is
// below its own size or above the cap is a ProtocolError that makes the
// channel unrecoverable (the stream is out of step), and nothing is
// allocated or read for it.
//
// Ownership: the stream must outlive the channel. Thread safety: one task
// uses a channel at a time (the task that holds the session); the
// unrecoverable error and the transaction bookkeeping may also be read from
// any thread (a pool's session list), so they are kept under a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "api/pctx/whereami.h"
#include "api/stream.h"
#include "api/verb.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

// Receives the bytes of a streamed body; an error stops the copy.
using DataSink = std::function<Error(ByteView)>;

class VerbChannel {
 public:
  // `as` selects which side's records the reader decodes: the client reads
  // the server's verbs, the server stand-in the client's.
  explicit VerbChannel(ByteStream* stream, Receiver as = Receiver::Client);
  VerbChannel(const VerbChannel&) = delete;
  VerbChannel& operator=(const VerbChannel&) = delete;

  // Encodes one verb into VerbArena and sends it in one write. A verb that
  // begins a transaction records `starter` as TxnStarter: operations that
  // begin transactions pass their own caller's location.
  Error writeVerb(const Context& ctx, const VerbWrapper& wrapper, pctx::Loc starter = pctx::Loc::current());
  // Sends bytes the caller encoded; the identifiers serve trace lines and
  // error values only.
  Error writeVerbBytes(const Context& ctx, ByteView bytes, uint8_t verbIdent, uint32_t eVerb);
  // Sends a verb whose announced body the caller then writes to the stream.
  Error writeVerbHeader(const Context& ctx, const VerbWrapper& wrapper);
  // Sends `header` (which announces `body`'s length and holds no payload of
  // its own), then `body` straight from the caller's memory: the body is
  // never copied into VerbArena. The same bytes on the wire as writeVerb of
  // the whole verb; a length that does not add up is refused before anything
  // is sent.
  Error writeVerbWithBody(const Context& ctx, const VerbWrapper& header, ByteView body);
  // Reads and decodes the next verb. After VB_ExtData or VB_PartialObjDataEnh
  // the caller must consume ELength - 12 bytes with readData first.
  Result<VerbWrapper> readVerb(const Context& ctx);
  // Copies exactly n bytes of the stream to sink; gives the count copied.
  std::pair<int64_t, Error> readData(const Context& ctx, int64_t n, const DataSink& sink);

  ByteStream* stream() const { return stream_; }

  Error UnrecoverableError() const;
  void SetUnrecoverableError(Error e);
  void ClearUnrecoverableError() { SetUnrecoverableError(Error()); }

  int64_t SrvSessNum() const { return srvSessNum_; }
  void SetSrvSessNum(int64_t n) { srvSessNum_ = n; }
  // Whether TxnStarter is recorded: a session without a pool always records
  // it, a pooled one when its pool reports caller locations.
  void SetRecordTxnStarter(bool on) { recordTxnStarter_ = on; }

  std::string TxnStarter() const;
  std::chrono::system_clock::time_point TxnStartTime() const;
  std::chrono::system_clock::time_point TxnEndTime() const;
  const Bytes& VerbArena() const { return arena_; }

 private:
  Result<std::array<uint8_t, 4>> searchForNextHeader();
  // Error values record `loc`: the reader or writer step that failed.
  IoResult readFromSocket(uint8_t* buf, size_t n, pctx::Loc loc = pctx::Loc::current());
  Error classifyRead(const Error& err, pctx::Loc loc = pctx::Loc::current());
  Error writeError(const Error& err, uint32_t id, bool brokenPipeRule, pctx::Loc loc = pctx::Loc::current());
  Error fail(Error e);  // stores e as the unrecoverable error and gives it

  ByteStream* stream_;
  Receiver as_;
  Bytes arena_;  // VerbArena: reused for every verb written
  int64_t srvSessNum_ = 0;
  bool recordTxnStarter_ = true;
  mutable std::mutex shownMu_;  // the four fields below
  Error unrecoverable_;
  std::string txnStarter_;
  std::chrono::system_clock::time_point txnStartTime_{};
  std::chrono::system_clock::time_point txnEndTime_{};
};

}  // namespace jorv::api
