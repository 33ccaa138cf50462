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
// StrivelClient is shared. Thread safety: none; one task uses a session at a
// time (its opener, or the borrower that holds it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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
  // VB_PaPing; its answer's session number becomes SessInfo.SrvSessNum.
  Error PaPing(const Context& ctx, int32_t destPoolID);
  // Signs off (unless the session is unrecoverable) and closes the
  // connection in every case.
  Error Close(const Context& ctx);
  // Marks the session unusable: it will be closed without sign-off.
  void MarkError(const Context& ctx);

  int64_t GetSessID() const { return SessInfo.SrvSessNum; }
  uint16_t GetTxnGroupLimit() const { return txnGroupLimit_; }
  bool isJorvSession() const { return isJorvSession_; }
  bool allocTxnStarted() const { return allocTxnStarted_; }
  void setAllocTxnStarted(bool on) { allocTxnStarted_ = on; }

  const std::shared_ptr<StrivelClient>& client() const { return client_; }
  VerbChannel& channel() { return channel_; }
  const Error& UnrecoverableError() const { return channel_.UnrecoverableError(); }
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

  Time CredentialCaptureTime{};
  const Time Created;
  std::atomic<bool> Closed{false};  // read by the pool's evictors and by borrowers
  std::optional<api::Filespace> CurrentFilespace;
  std::string tracking;  // mark of the pool that lent the session
  SessionInfo SessInfo;
  std::string Holder;
  Time LastUseTime{};

  // Internal to opening; public for the opener functions below.
  struct Opener;

 private:
  Session(std::shared_ptr<StrivelClient> client, std::unique_ptr<SslStream> conn, int fd);
  Error signOn(const Context& ctx, SessionType sessionType, const std::string& node, const std::string& password,
               unsigned authMode, bool enhanced, uint32_t parentAffinityID);
  // Reads the next answer within the I/O deadline.
  Result<VerbWrapper> readReply(const Context& ctx);
  // Re-arms the socket time-outs from ioDeadline_; an error once it passed.
  Error armIo();
  Error timedOut(const Error& err) const;

  std::shared_ptr<StrivelClient> client_;
  std::unique_ptr<SslStream> conn_;  // the TLS connection; never in the JSON form
  int fd_;                           // its socket, for the time-outs
  VerbChannel channel_;
  Bytes writeBuffer_;
  bool isJorvSession_ = false;
  uint16_t txnGroupLimit_ = 0;
  bool allocTxnStarted_ = false;
  std::optional<std::chrono::steady_clock::time_point> ioDeadline_;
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

// n characters from A-Z and the digits, from the process-wide
// non-cryptographic generator.
std::string RandomString(size_t n);
// Reseeds the process-wide generator, and draws a number in [lo, hi] from it.
void SeedRandom(uint64_t seed);
int64_t RandomInRange(int64_t lo, int64_t hi);

// The request id the context carries, or "".
std::string getRequestID(const Context& ctx);

}  // namespace jorv::api
