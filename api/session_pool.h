// SessionPool: lends the signed-on sessions of one StrivelClient to many
// callers and takes them back.
//
// Two kinds of goods: plain sessions and enhanced pairs (a data and a query
// session opened together). Each kind has its own idle queue and counts;
// both share MaxSessions, a pair counting as two. Every decision about counts
// is taken under one decision lock, on the thread that brings the event (a
// request, a return, a closed retiree), so a lend or a return hands nothing
// to another thread: the decisions stay one at a time as if one worker made
// them. A generator thread opens each session; returned sessions are kept or
// retired (failed, lent too often, too old, or signed on with an outdated
// credential). One evictor thread watches every idle session, in order of
// deadline, and closes each after Timeout of idleness; it is woken only when
// a new deadline falls before the one it sleeps until, so a put or a take
// wakes nobody. The borrower that takes a session pings it first when it has
// been idle more than 5 s, and reopens it in place when it finds it closed: a
// lend runs on the borrower's thread and waits for no other thread while a
// session is idle. Retired sessions are signed off by a closer thread, each
// within kSignOffTimeout of its retirement, so that a silent server never
// holds a decision; a retired session keeps its place until it is closed.
//
// Calling order: a borrower calls Session (or EnhancedSession), runs one
// operation and hands the session back once with Recycle/RecycleWithErr (or
// the pair forms), whatever the outcome; an error only when the session
// itself is in doubt.
//
// Lifecycle: Shutdown (also run by the destructor) closes idle sessions,
// stops and joins every thread of the pool, and returns when all
// of them have ended; the sign-offs still to do then share one
// kSignOffTimeout, after which sessions are closed without sign-off. Sessions
// lent at that time are closed when they come back. The pool must outlive
// every lent session's return.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "api/pctx/whereami.h"
#include "api/session.h"
#include "api/strivel_client.h"
#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "common/sync/context.h"
#include "common/sync/queue.h"
#include "security/sec/ossl.h"

namespace jorv::api {

struct PoolConfiguration {
  int64_t MaxSessions = 0;  // idle queue capacities, bound on all sessions
  std::chrono::nanoseconds Timeout{0};  // idle time after which the evictor closes a session
  std::chrono::nanoseconds MaxWait{0};  // how long a borrower waits
  std::chrono::nanoseconds MaxTime{0};  // age (from sign-on) at which a returned session is retired
  api::SessionType SessionType = JorvAgentSessionType;
  sec::SSLCtxPtr TLSConfig;
  unsigned AuthMode = SimpleAuthentication;
  bool JorvSess = false;
  int32_t DestPoolID = 0;
  int64_t MaxRequests = 0;  // lendings after which a returned session is retired
  // Time limit of one opening attempt (dial, handshake, sign-on, ping) and of
  // the idle ping, so that a silent server cannot hold a place for ever.
  std::chrono::nanoseconds OpenTimeout = kDefaultOpenTimeout;
};

// A data session and its query session, lent and returned together.
struct enhancedSession {
  SessionPtr data;
  SessionPtr query;
  std::chrono::system_clock::time_point LastUseTime{};
};
using EnhancedSessionPtr = std::shared_ptr<enhancedSession>;

// Fixed values of opening and eviction.
inline constexpr int kOpenAttempts = 3;
inline constexpr std::chrono::seconds kFirstBackoff{2};
inline constexpr int64_t kJitterFactor = 5;
inline constexpr std::chrono::seconds kIdlePingAfter{5};
// The bound of the sign-off of a session the pool closes, from its retirement.
inline constexpr std::chrono::seconds kSignOffTimeout{5};

// backoff + a uniform draw in [-backoff/factor, +backoff/factor]; reseeds the
// process-wide generator from the clock first.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds backoff, int64_t factor);
// Only a connection lost at an unexpected end of stream is worth another try.
bool isRetryable(const Error& err);

namespace poolinternal {
struct PlainKind;
struct PairKind;

// A retired session, or pair, on its way to the closer.
struct Retiree {
  std::array<SessionPtr, 2> sessions;
  std::chrono::steady_clock::time_point by{};  // end of its sign-off
  bool release = false;     // its place in the counts is given back once closed
  bool pair = false;        // the pair lane's place, else the plain lane's
  bool credential = false;  // then a replacement is opened whatever the requests
};
// An idle wrapper as the evictor sees it: due at `due`, expired by `expire`
// (which closes its session unless a taker has it).
struct Watched;
using WatchList = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Watched>>;
struct Watched {
  void (*expire)(Watched&, std::chrono::steady_clock::time_point signOffBy) = nullptr;
  // Under the pool's evictMu_: its place in the pool's watch list, if any.
  WatchList::iterator pos;
  bool watched = false;
};
template <class Item>
struct Wrapper;  // sessionWrapper / enhancedSessionWrapper

// The queues and counts of one kind of goods.
template <class Item>
struct Lane {
  explicit Lane(size_t cap) : idle(cap) {}
  sync::BoundedQueue<std::shared_ptr<Wrapper<Item>>> idle;  // sessions / enhancedSessions
  int64_t num = 0;         // NumSessions / NumEnhancedSessions; under poolMut
  int64_t retiring = 0;    // retired, not yet closed: places still taken; under poolMut
  // SessRequesters / EnhancedSessRequesters; changed under decideMu_ only,
  // read by the REST session view.
  std::atomic<int64_t> requesters{0};
};
}  // namespace poolinternal

class SessionPool {
 public:
  // Starts the evictor and the closer; opens nothing. `client` must
  // be non-null; the configuration is used as given.
  SessionPool(std::shared_ptr<StrivelClient> client, PoolConfiguration cfg);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // Lends one plain session: ShuttingDown, SessionPoolTimeout, or the error
  // of opening it. A failed opening that began before the call (one that a
  // borrower served by a returned session left behind) is not this call's
  // answer: the call asks for another opening within its MaxWait.
  Result<SessionPtr> Session(const Context& ctx, pctx::Loc loc = pctx::Loc::current());
  // Lends one pair (data, query); an incomplete pair ends in SessionPoolTimeout.
  Result<std::pair<SessionPtr, SessionPtr>> EnhancedSession(const Context& ctx,
                                                            pctx::Loc loc = pctx::Loc::current());

  void Recycle(const Context& ctx, SessionPtr session) { RecycleWithErr(ctx, std::move(session), Error()); }
  // With an error the session is retired without sign-off.
  void RecycleWithErr(const Context& ctx, SessionPtr session, const Error& err);
  void RecycleEnhanced(const Context& ctx, SessionPtr data, SessionPtr query) {
    RecycleEnhancedWithErr(ctx, std::move(data), std::move(query), Error());
  }
  void RecycleEnhancedWithErr(const Context& ctx, SessionPtr data, SessionPtr query, const Error& err);

  // Shuts the pool down on the calling thread and waits until all its
  // threads have ended. Later and concurrent calls wait for the same end.
  void Shutdown();

  // JSON object of the sessions the pool opened, keyed by session id. Lent
  // sessions are read while their borrowers work (each field under the
  // session's lock): a diagnostic view, not a consistent one.
  std::string GetSessionListBytes();
  void SetReportCallerLoc(bool on) { reportCallerLoc_ = on; }

  // Observers.
  logs::Fields LogFields() const;
  const PoolConfiguration& Configuration() const { return cfg_; }
  const std::string& tracking() const { return tracking_; }
  int64_t NumSessions() const;
  int64_t NumEnhancedSessions() const;
  int64_t SessRequesters() const { return plain_.requesters.load(); }
  int64_t EnhancedSessRequesters() const { return pair_.requesters.load(); }
  int64_t sessChanCap() const { return sessChanCap_; }
  bool closed() const;

 private:
  using Plain = poolinternal::PlainKind;
  using Pair = poolinternal::PairKind;
  template <class K> friend struct PoolOps;

  void shutdownNow();
  // Starts fn on a generator thread; finished ones are joined on the way.
  void spawn(std::function<void()> fn);
  void joinGenerators();
  void evictorLoop();
  void closerLoop();

  const std::shared_ptr<StrivelClient> client_;
  const PoolConfiguration cfg_;
  const int64_t sessChanCap_;
  const int64_t maxRequests_;
  const std::string tracking_;
  std::atomic<bool> reportCallerLoc_{false};

  poolinternal::Lane<SessionPtr> plain_;
  poolinternal::Lane<EnhancedSessionPtr> pair_;
  // Held while a request, return or released place is decided (the
  // worker's events), and while the shutdown sets closed_; before poolMut_.
  std::mutex decideMu_;
  mutable std::shared_mutex poolMut_;  // closed_, the counts, SessionList
  bool closed_ = false;
  std::map<std::string, SessionPtr> SessionList;

  // Cancelled at shutdown: ends generators' back-off sleeps and dials.
  Context root_;
  sync::CancelFunc cancel_;

  std::mutex genMu_;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> generators_;

  // The idle wrappers by deadline, and when the evictor wakes next (min
  // while it is awake): a put wakes it only for an earlier deadline.
  std::mutex evictMu_;
  std::condition_variable evictCv_;
  poolinternal::WatchList idleWatch_;
  std::chrono::steady_clock::time_point evictorWakes_ = std::chrono::steady_clock::time_point::min();
  bool evictorStop_ = false;
  std::jthread evictor_;

  sync::BoundedQueue<poolinternal::Retiree> closing_;  // for the closer
  // No sign-off goes on past this; set at shutdown.
  std::atomic<std::chrono::steady_clock::time_point> closeBy_{std::chrono::steady_clock::time_point::max()};
  std::jthread closer_;

  std::mutex doneMu_;  // ShutdownSync
  std::condition_variable doneCv_;
  bool shutdownStarted_ = false;
  bool done_ = false;
};

// The long-form constructor.
std::unique_ptr<SessionPool> NewSessionPool(std::shared_ptr<StrivelClient> client, int64_t MaxSessions,
                                            std::chrono::nanoseconds Timeout, std::chrono::nanoseconds MaxWait,
                                            std::chrono::nanoseconds MaxTime, SessionType sessionType,
                                            sec::SSLCtxPtr TLSConfig, unsigned AuthMode, bool JorvSess,
                                            int32_t DestPoolID, int64_t MaxRequests);

}  // namespace jorv::api
