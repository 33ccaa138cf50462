// Session: one TLS connection to the storage server on which one identity
// has signed on.
//
// NewSession dials, identifies, negotiates, authenticates and signs on (and,
// for all but administrator sessions, sends the agent ping that gives the
// server's session number); GetEnhancedSignOnSession opens the data/query
// pair whose query session names the data session as its affinity parent.
// Opening is bounded in time: by the context's deadline, or by
// kDefaultOpenTimeout when the context has none, so a silent server can
// never hold an opener for ever.
//
// The verbs of an operation travel on channel(); the channel also keeps the
// session's unrecoverable error and transaction bookkeeping.
//
// Ownership: a session owns its connection and buffers and closes its socket
// when destroyed (without sign-off) if Close was never called. The
// StrivelClient is shared.
//
// Thread safety: one task uses a session at a time (its opener, or the
// borrower that holds it). Besides, JSON, Closed and the state a pool's
// session list shows (SessInfo, Holder, CurrentFilespace, LastUseTime,
// tracking, and the channel's error and transaction bookkeeping) may be read
// from any thread while that task works: it is kept under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/objects.h"
#include "api/signon_verbs.h"
#include "api/stream.h"
#include "api/strivel_client.h"
#include "api/verb_io.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "security/sec/ossl.h"

namespace jorv::api {

class SessionPool;

inline constexpr size_t WriteBufferSize = 1048564;
// The time limit of one opening (dial, TLS handshake, sign-on, agent ping)
// when the caller's context carries no deadline.
inline constexpr std::chrono::seconds kDefaultOpenTimeout{30};

struct SessionInfo {
  std::string sessID;           // six random characters given at creation
  int64_t numRequests = 0;      // lendings counted by the pool
  SessionType sessionType{};
  std::string lastRequestID;    // request id of the last borrower
  std::chrono::system_clock::time_point StartTime{};  // sign-on start
  int64_t SrvSessNum = 0;       // from VB_PaPingResp; 0 for administrator sessions
  SessionPool* pool = nullptr;  // the owning pool (not owned), or none
};

class Session {
 public:
  using Time = std::chrono::system_clock::time_point;

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // VB_Ping; the answer must be VB_Ping.
  Error Ping(const Context& ctx);
  // VB_PaPing; its answer's session number becomes SessInfo().SrvSessNum.
  Error PaPing(const Context& ctx, int32_t destPoolID);
  // Signs off (unless the session is unrecoverable) and closes the
  // connection in every case. The sign-off is bounded by the context's
  // deadline, or by kDefaultOpenTimeout.
  Error Close(const Context& ctx);
  // Marks the session unusable: it will be closed without sign-off.
  void MarkError(const Context& ctx);

  // The server's session number (SessInfo().SrvSessNum).
  int64_t GetSessID() const;
  uint16_t GetTxnGroupLimit() const { return txnGroupLimit_; }
  bool isJorvSession() const { return isJorvSession_; }
  bool allocTxnStarted() const { return allocTxnStarted_; }
  void setAllocTxnStarted(bool on) { allocTxnStarted_ = on; }

  const std::shared_ptr<StrivelClient>& client() const { return client_; }
  VerbChannel& channel() { return channel_; }
  Error UnrecoverableError() const { return channel_.UnrecoverableError(); }
  void SetUnrecoverableError(Error e) { channel_.SetUnrecoverableError(std::move(e)); }
  // Scratch space for one VB_ExtData payload (WriteBufferSize zeroed bytes),
  // made on first use: most sessions never send data.
  Bytes& writeBuffer() {
    if (writeBuffer_.empty()) writeBuffer_.assign(WriteBufferSize, 0);
    return writeBuffer_;
  }

  // The JSON form shown in the pool's session list.
  std::string JSON() const;

  // Bounds every read and write on the connection until cleared (nullopt):
  // used while opening and for the pool's idle ping.
  void SetIoDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Set by the opening, fixed afterwards.
  Time CredentialCaptureTime() const { return credentialCaptureTime_; }
  Time Created() const { return created_; }
  // True once Close has run.
  bool Closed() const { return closed_.load(); }

  // A copy of the session's bookkeeping.
  SessionInfo SessInfo() const;
  // One more lending, to the request `requestID`.
  void CountLending(std::string requestID);
  // The one-entry file space cache of GetFilespace.
  std::optional<api::Filespace> CurrentFilespace() const;
  void SetCurrentFilespace(std::optional<api::Filespace> fs);
  // Who holds the session now ("" while pooled).
  std::string Holder() const;
  void SetHolder(std::string holder);
  // When the session last went idle in a pool.
  Time LastUseTime() const;
  void SetLastUseTime(Time t);
  // Mark of the pool that lent the session.
  std::string tracking() const;
  void setTracking(std::string mark);

 private:
  // The steps of opening, shared by the two openers below.
  struct Opener;
  friend Result<std::shared_ptr<Session>> NewSession(const std::shared_ptr<StrivelClient>&, const Context&,
                                                     SessionType, SSL_CTX*, unsigned, bool, int32_t, SessionPool*);
  friend Result<std::pair<std::shared_ptr<Session>, std::shared_ptr<Session>>> GetEnhancedSignOnSession(
      const std::shared_ptr<StrivelClient>&, const Context&, SessionType, SSL_CTX*, unsigned, bool, int32_t,
      SessionPool*);

  Session(std::shared_ptr<StrivelClient> client, std::unique_ptr<SslStream> conn, int fd);
  Error signOn(const Context& ctx, SessionType sessionType, const std::string& node, const std::string& password,
               unsigned authMode, bool enhanced, uint32_t parentAffinityID);
  // Reads the next answer within the I/O deadline.
  Result<VerbWrapper> readReply(const Context& ctx);
  // Re-arms the socket time-outs from ioDeadline_; an error once it passed.
  Error armIo();
  Error timedOut(const Error& err) const;

  const Time created_;
  Time credentialCaptureTime_{};
  std::atomic<bool> closed_{false};  // read by the pool's evictors and by borrowers
  std::shared_ptr<StrivelClient> client_;
  std::unique_ptr<SslStream> conn_;  // the TLS connection; never in the JSON form
  int fd_;                           // its socket, for the time-outs
  VerbChannel channel_;
  Bytes writeBuffer_;
  bool isJorvSession_ = false;
  uint16_t txnGroupLimit_ = 0;
  bool allocTxnStarted_ = false;
  std::optional<std::chrono::steady_clock::time_point> ioDeadline_;

  mutable std::mutex shownMu_;  // the fields below: read by the session list
  SessionInfo info_;
  std::string holder_;
  std::optional<api::Filespace> currentFilespace_;
  Time lastUseTime_{};
  std::string tracking_;
};

using SessionPtr = std::shared_ptr<Session>;

// One signed-on session of `client`. Blocks while a credential change is
// pending, at most until the opening's deadline.
Result<SessionPtr> NewSession(const std::shared_ptr<StrivelClient>& client, const Context& ctx,
                              SessionType sessionType, SSL_CTX* tlsConfig, unsigned authMode, bool jorvSession,
                              int32_t destPoolID, SessionPool* pool);

// The enhanced pair (data, query); both or neither.
Result<std::pair<SessionPtr, SessionPtr>> GetEnhancedSignOnSession(const std::shared_ptr<StrivelClient>& client,
                                                                   const Context& ctx, SessionType sessionType,
                                                                   SSL_CTX* tlsConfig, unsigned authMode,
                                                                   bool jorvSession, int32_t destPoolID,
                                                                   SessionPool* pool);

// The request id the context carries, or "".
std::string getRequestID(const Context& ctx);

}  // namespace jorv::api
