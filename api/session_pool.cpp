#include "api/session_pool.h"

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "api/pctx/ctxlog.h"
#include "api/pctx/pctx.h"
#include "api/proto_errors.h"
#include "api/random.h"

namespace jorv::api {

using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;
using pctx::Loc;

std::chrono::nanoseconds jitter(std::chrono::nanoseconds backoff, int64_t factor) {
  SeedRandom(static_cast<uint64_t>(SysClock::now().time_since_epoch().count()));
  int64_t spread = backoff.count() / factor;
  return backoff + std::chrono::nanoseconds(RandomInRange(-spread, spread));
}

bool isRetryable(const Error& err) {
  const auto* lost = err.As<LostConnectionError>();
  return lost && lost->Cause_.Is<UnexpectedEndOfStream>();
}

namespace poolinternal {

// One passage of a session (or of a failed opening) through an idle queue.
// Used once: its taker takes the item out of it and runs the checks on
// taking itself (reopen, idle ping), so a lend waits for no other thread;
// the evictor only times the idle item out, once, unless it is taken first.
template <class Item>
struct Wrapper : Watched {
  std::mutex mu;
  std::condition_variable cv;
  Item item;             // under mu until taken
  bool taken = false;    // a taker has the item
  bool evicting = false; // the evictor is closing the idle item: takers wait
  bool direct = false;   // the evictor had stopped: the item goes to its taker unchecked
  Error sessErr;         // written before the item is taken, or by the taker's reopen
  // When the opening that failed with sessErr began.
  std::chrono::steady_clock::time_point tried{};
};

struct PlainKind {
  using Item = SessionPtr;
  static constexpr int64_t step = 1;
  static constexpr const char* requestMsg = "Worker received request.";
  static constexpr const char* requestersKey = "sessRequesters";
  static constexpr const char* numKey = "numSessions";
  static constexpr const char* freeKey = "freeSessions";

  static std::array<api::Session*, 2> members(const Item& i) { return {i.get(), nullptr}; }
  static bool complete(const Item& i) { return i != nullptr; }
  static std::string json(const Item& i) { return i ? i->JSON() : "null"; }
  static void stampIdle(const Item& i, SysClock::time_point now) { i->SetLastUseTime(now); }
  static Item empty() { return nullptr; }
  static void clear(Item& i) { i = nullptr; }
  static void adopt(Item& i, Item fresh) { i = std::move(fresh); }
  static Result<Item> open(const std::shared_ptr<StrivelClient>& client, const Context& ctx,
                           const PoolConfiguration& c, SessionPool* pool) {
    return NewSession(client, ctx, c.SessionType, c.TLSConfig.get(), c.AuthMode, c.JorvSess, c.DestPoolID, pool);
  }
  static std::string reopenedMsg(const std::array<std::string, 2>& old) {
    return "Session " + old[0] + " was reopened.";
  }
};

struct PairKind {
  using Item = EnhancedSessionPtr;
  static constexpr int64_t step = 2;
  static constexpr const char* requestMsg = "Worker received enhanced request.";
  static constexpr const char* requestersKey = "enhancedSessRequesters";
  static constexpr const char* numKey = "numEnhancedSessions";
  static constexpr const char* freeKey = "freeEnhancedSessions";

  static std::array<api::Session*, 2> members(const Item& i) {
    if (!i) return {nullptr, nullptr};
    return {i->data.get(), i->query.get()};
  }
  static bool complete(const Item& i) { return i && i->data && i->query; }
  static std::string json(const Item& i) {
    if (!i) return "null";
    return "{\"data\":" + (i->data ? i->data->JSON() : "null") +
           ",\"query\":" + (i->query ? i->query->JSON() : "null") + "}";
  }
  static void stampIdle(const Item& i, SysClock::time_point now) {
    i->LastUseTime = now;
    for (auto* s : members(i))
      if (s) s->SetLastUseTime(now);
  }
  static Item empty() { return std::make_shared<enhancedSession>(); }
  static void clear(Item& i) { i->data = i->query = nullptr; }
  static void adopt(Item& i, Item fresh) {
    i->data = std::move(fresh->data);
    i->query = std::move(fresh->query);
  }
  static Result<Item> open(const std::shared_ptr<StrivelClient>& client, const Context& ctx,
                           const PoolConfiguration& c, SessionPool* pool) {
    auto r = GetEnhancedSignOnSession(client, ctx, c.SessionType, c.TLSConfig.get(), c.AuthMode, c.JorvSess,
                                      c.DestPoolID, pool);
    if (!r) return r.error();
    auto p = std::make_shared<enhancedSession>();
    p->data = r->first;
    p->query = r->second;
    return p;
  }
  static std::string reopenedMsg(const std::array<std::string, 2>& old) {
    return "Data Session " + old[0] + " and Query session " + old[1] + " were reopened.";
  }
};

}  // namespace poolinternal

namespace {

// Info lines of the pooling class; the fields are built only when the line
// is written.
template <class F>
void Log(const Context& ctx, std::string_view msg, F&& fields, Loc loc = Loc::current()) {
  if (!pctx::FlagOn(pctx::TrAPIPool)) return;
  pctx::InfoWithContext(ctx, pctx::TrAPIPool, "pooling", msg, fields(), loc);
}

const Context& Empty() {
  static const Context c = Context::Background();
  return c;
}

// The mark that retires a session without sign-off and without the
// unexpected-error line.
Error BrokenPipeMark(int64_t srvSessNum) {
  return Error::Make<NetworkError>(srvSessNum, "", 0, Errno(EPIPE));
}

// Signs s off within `by`; once that has passed, closes it without sign-off.
void SignOff(api::Session& s, Clock::time_point by) {
  if (s.Closed()) return;
  if (Clock::now() >= by) s.SetUnrecoverableError(BrokenPipeMark(s.GetSessID()));
  if (Error e = s.Close(Context::WithDeadline(Context::Background(), by).first)) {
    Log(Empty(), "Session pool failed to close session.",
        [&] { return logs::Fields{logs::JSON("session", s.JSON()), logs::Err(e)}; });
  }
}

Clock::time_point saturatedAdd(Clock::time_point t, std::chrono::nanoseconds d) {
  if (d.count() <= 0) return t;
  if (Clock::time_point::max() - t <= d) return Clock::time_point::max();
  return t + d;
}

void LogOpenFailure(const Context& ctx, const Error& err, logs::Fields fields) {
  fields.push_back(logs::Err(err));
  if (const auto* se = err.As<SessionError>()) {
    Log(ctx, se->UserMessage(), [&] { return fields; });
  } else {
    Log(ctx, "Session pool failed to create session.", [&] { return fields; });
  }
}

}  // namespace

template <class K>
struct PoolOps {
  using Item = typename K::Item;
  using W = poolinternal::Wrapper<Item>;

  static auto& lane(SessionPool& p) {
    if constexpr (K::step == 1) {
      return p.plain_;
    } else {
      return p.pair_;
    }
  }
  static logs::Field trk(const SessionPool& p) { return logs::String("tracking", p.tracking_); }
  static logs::Field sess(const Item& i) { return logs::JSON("session", K::json(i)); }

  // Room for one more of this kind; caller holds the write lock.
  static bool canAdd(SessionPool& p) {
    auto& l = lane(p);
    auto taken = [](const auto& lane) { return lane.num + lane.retiring; };
    return taken(l) + K::step <= p.sessChanCap_ && taken(p.plain_) + taken(p.pair_) + K::step <= p.cfg_.MaxSessions;
  }
  static bool wanted(SessionPool& p) { return lane(p).num < lane(p).requesters && canAdd(p); }

  // Hands item to the closer; when the closer is behind or gone, closes it
  // at once without sign-off. With `release` (under decideMu_ only) its
  // place is given back once it is closed.
  static void closeLater(SessionPool& p, const Item& item, bool release = false, bool credential = false) {
    poolinternal::Retiree r;
    auto m = K::members(item);
    for (size_t i = 0; i < m.size(); ++i)
      if (m[i] && !m[i]->Closed()) r.sessions[i] = sessionOf(item, m[i]);
    r.by = Clock::now() + kSignOffTimeout;
    r.release = release;
    r.pair = K::step == 2;
    r.credential = credential;
    if (p.closing_.TryPush(r)) return;
    for (auto& s : r.sessions)
      if (s) SignOff(*s, Clock::time_point::min());
    if (release) onReleased(p, credential);
  }

  // ---- lending ----

  static Result<Item> lend(SessionPool& p, const Context& ctx, const Loc& loc) {
    Log(ctx, "Incoming session request.", [&] { return logs::Fields{trk(p)}; });
    if (p.closed()) return Error::Make<ShuttingDown>();
    std::string reqID = getRequestID(ctx);
    const auto start = Clock::now();
    auto& l = lane(p);
    auto timeout = [&] {
      return Error::Make<SessionPoolTimeout>(reqID, std::chrono::duration<double>(p.cfg_.MaxWait).count());
    };
    Item item;
    for (;;) {
      if (!request(p)) return Error::Make<ShuttingDown>();
      std::shared_ptr<W> w;
      auto st = l.idle.Pop(w, nullptr, start + p.cfg_.MaxWait);
      if (st == sync::QueueStatus::Timeout) return timeout();
      if (st != sync::QueueStatus::Ok) return Error::Make<ShuttingDown>();
      auto [got, err] = unwrap(p, *w, true);
      if (K::complete(got)) {
        item = std::move(got);
        break;
      }
      // An opening that failed before this borrower asked, left over by a
      // borrower served otherwise, says nothing of the server now: ask again.
      if (w->tried < start && !p.closed()) continue;
      if constexpr (K::step == 1) return err ? err : Error::Make<ShuttingDown>();
      return timeout();
    }
    std::string holder = p.reportCallerLoc_ ? fmt::format("[{}]{} ", logs::ThreadNumber(), pctx::WhereAmI(loc))
                                            : fmt::format("[{}] ", logs::ThreadNumber());
    for (auto* s : K::members(item)) {
      if (!s) continue;
      s->setTracking(p.tracking_);
      s->CountLending(reqID);
      s->SetHolder(holder);
      s->channel().SetRecordTxnStarter(p.reportCallerLoc_);
    }
    Log(ctx, "Session selected.", [&] {
      return logs::Fields{sess(item), logs::Duration("elapsed", Clock::now() - start)};
    });
    return item;
  }

  static void giveBack(SessionPool& p, const Context& ctx, Item item, const Error& err) {
    Log(ctx, "Incoming session recycle.", [&] { return logs::Fields{trk(p)}; });
    auto m = K::members(item);
    if (!m[0] && !m[1]) return;
    if (err) {
      Log(ctx, "Incoming session marked unrecoverable.", [&] { return logs::Fields{logs::Err(err)}; });
      for (auto* s : m)
        if (s) s->SetUnrecoverableError(BrokenPipeMark(0));
    }
    for (auto* s : m)
      if (s) s->SetHolder("");
    // A pool that is closed no longer watches its sessions: close what comes
    // back here rather than let its connection linger.
    if (!recycle(p, item)) {
      for (auto* s : m)
        if (s) SignOff(*s, Clock::now() + kSignOffTimeout);
    }
  }

  // ---- the worker's events, each decided under decideMu_ ----

  // False once the pool is closed.
  static bool request(SessionPool& p) {
    std::lock_guard d(p.decideMu_);
    if (p.closed()) return false;
    onRequest(p);
    return true;
  }
  static bool recycle(SessionPool& p, const Item& item) {
    std::lock_guard d(p.decideMu_);
    if (p.closed()) return false;
    onRecycle(p, item);
    return true;
  }
  static void released(SessionPool& p, bool credential) {
    std::lock_guard d(p.decideMu_);
    if (!p.closed()) onReleased(p, credential);
  }

  static void onRequest(SessionPool& p) {
    auto& l = lane(p);
    l.requesters += K::step;
    Log(Empty(), K::requestMsg, [&] {
      std::shared_lock g(p.poolMut_);
      return logs::Fields{logs::Int(K::requestersKey, l.requesters.load()), logs::Int(K::numKey, l.num),
                          logs::Int("MaxSessions", p.cfg_.MaxSessions),
                          logs::Uint(K::freeKey, l.idle.size()), trk(p)};
    });
    bool start = false;
    {
      std::unique_lock g(p.poolMut_);
      if (wanted(p)) {
        l.num += K::step;
        start = true;
      }
    }
    if (start) startGenerator(p);
  }

  static void onRecycle(SessionPool& p, Item item) {
    auto& l = lane(p);
    Log(Empty(), "Worker received recycle.", [&] { return logs::Fields{sess(item), trk(p)}; });
    l.requesters -= K::step;
    auto m = K::members(item);
    api::Session* lead = m[0] ? m[0] : m[1];
    if (lead->client()->Node() != p.client_->Node()) {
      Log(Empty(), "Received node that doesn't belong to this session pool!",
          [&] { return logs::Fields{sess(item), trk(p)}; });
      retire(p, item);
      return;
    }
    if (lead->tracking() != p.tracking_) {
      Log(Empty(), "Received a session that belonged to an old session pool!", [&] {
        return logs::Fields{sess(item), logs::String("expected", p.tracking_), logs::String("actual", lead->tracking())};
      });
      bool adopted = false;
      {
        std::unique_lock g(p.poolMut_);
        if (canAdd(p)) {
          l.num += K::step;
          adopted = true;
        }
      }
      if (!adopted) {
        retire(p, item);
        return;
      }
      for (auto* s : m)
        if (s) s->setTracking(p.tracking_);
    }

    bool keep = K::complete(item), credential = false;
    auto any = [&](auto pred) {
      for (auto* s : m)
        if (s && pred(*s)) return true;
      return false;
    };
    if (any([](api::Session& s) { return bool(s.UnrecoverableError()); })) {
      Log(Empty(), "Closing session due to unrecoverable error!", [&] {
        logs::Fields f{sess(item)};
        for (auto* s : m)
          if (s && s->UnrecoverableError()) f.push_back(logs::Err(s->UnrecoverableError()));
        f.push_back(trk(p));
        return f;
      });
      keep = false;
    }
    if (any([&](api::Session& s) { return s.SessInfo().numRequests >= p.maxRequests_; })) {
      Log(Empty(), "Closing session since it has been used too many times!", [&] { return logs::Fields{sess(item), trk(p)}; });
      keep = false;
    }
    auto now = SysClock::now();
    if (any([&](api::Session& s) { return now - s.SessInfo().StartTime >= p.cfg_.MaxTime; })) {
      Log(Empty(), "Closing session since it has been used too long!", [&] { return logs::Fields{sess(item), trk(p)}; });
      keep = false;
    }
    if (keep) {
      auto updated = p.client_->CredentialUpdateTime();
      if (any([&](api::Session& s) { return updated > s.CredentialCaptureTime(); })) {
        Log(Empty(), "Closing session due to credential change", [&] { return logs::Fields{sess(item), trk(p)}; });
        keep = false;
        credential = true;
      }
    }
    if (keep) {
      putIdle(p, wrap(p, item, Error()));
      return;
    }
    bool start = false;
    {
      std::unique_lock g(p.poolMut_);
      l.num -= K::step;
      l.retiring += K::step;
      if (wanted(p)) {
        l.num += K::step;
        start = true;
        credential = false;  // this is the replacement
      }
    }
    retire(p, item, true, credential);
    if (start) startGenerator(p);
  }

  // A retired session's place is free: open a replacement when one is
  // wanted, or after a credential change.
  static void onReleased(SessionPool& p, bool credential) {
    auto& l = lane(p);
    bool start = false;
    {
      std::unique_lock g(p.poolMut_);
      l.retiring -= K::step;
      if (credential || wanted(p)) {
        l.num += K::step;
        start = true;
      }
    }
    if (start) startGenerator(p);
  }

  // Takes item off the list and closes it (see closeLater).
  static void retire(SessionPool& p, const Item& item, bool release = false, bool credential = false) {
    {
      std::unique_lock g(p.poolMut_);
      for (auto* s : K::members(item)) {
        if (!s) continue;
        auto it = p.SessionList.find(s->SessInfo().sessID);
        if (it != p.SessionList.end() && it->second.get() == s) p.SessionList.erase(it);
      }
    }
    closeLater(p, item, release, credential);
  }

  // Empties the idle queue of a closed pool.
  static void drain(SessionPool& p) {
    std::shared_ptr<W> w;
    while (lane(p).idle.TryPop(w) == sync::QueueStatus::Ok) closeLater(p, unwrap(p, *w, false).first);
  }

  // ---- opening ----

  static void startGenerator(SessionPool& p) {
    p.spawn([&p] { generator(p); });
  }

  static Context openCtx(SessionPool& p) { return Context::WithTimeout(p.root_, p.cfg_.OpenTimeout).first; }

  static void generator(SessionPool& p) {
    Item item = K::empty();
    Error err;
    Clock::time_point tried{};
    auto backoff = std::chrono::nanoseconds(kFirstBackoff);
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      tried = Clock::now();
      auto r = K::open(p.client_, openCtx(p), p.cfg_, &p);
      if (r) {
        item = *r;
        err = Error();
        Log(Empty(), "Session was opened.", [&] { return logs::Fields{sess(item), trk(p)}; });
        break;
      }
      err = r.error();
      LogOpenFailure(Empty(), err, {trk(p)});
      if (!isRetryable(err)) {
        Log(Empty(), "Error not retryable.", [&] { return logs::Fields{logs::Err(err), trk(p)}; });
        break;
      }
      auto wait = jitter(backoff, kJitterFactor);
      Log(Empty(), "Retrying connection.",
          [&] { return logs::Fields{logs::Err(err), logs::Duration("backoff", wait), trk(p)}; });
      if (p.root_.SleepFor(wait)) break;  // shutting down
      backoff *= 2;
    }
    if (p.closed()) {
      closeLater(p, item);  // nobody will take it: close rather than leak the connection
      return;
    }
    if (K::complete(item)) {
      std::unique_lock g(p.poolMut_);
      for (auto* s : K::members(item))
        if (s) p.SessionList[s->SessInfo().sessID] = sessionOf(item, s);
    }
    bool failed = !K::complete(item);
    putIdle(p, wrap(p, failed ? K::empty() : item, err, tried));
    if (failed) {
      std::unique_lock g(p.poolMut_);
      lane(p).num -= K::step;
    }
  }

  static SessionPtr sessionOf(const Item& item, api::Session* s) {
    if constexpr (K::step == 1) {
      return item;
    } else {
      return item->data.get() == s ? item->data : item->query;
    }
  }

  // ---- wrappers and eviction ----

  static std::shared_ptr<W> wrap(SessionPool& p, Item item, Error err, Clock::time_point tried = {}) {
    auto w = std::make_shared<W>();
    w->sessErr = std::move(err);
    w->tried = tried;
    if (K::complete(item)) K::stampIdle(item, SysClock::now());
    w->item = std::move(item);
    w->expire = &evict;
    const auto due = saturatedAdd(Clock::now(), p.cfg_.Timeout);
    bool wake = false;
    {
      std::lock_guard g(p.evictMu_);
      if (p.evictorStop_) {
        w->direct = true;  // no evictor will see it: the taker gets it as it is
        return w;
      }
      w->pos = p.idleWatch_.emplace(due, w);
      w->watched = true;
      if (due < p.evictorWakes_) {
        p.evictorWakes_ = due;
        wake = true;
      }
    }
    if (wake) p.evictCv_.notify_one();
    return w;
  }

  // Queues a wrapper for borrowers; when the idle queue is already closed by
  // a shutdown, takes the result back and closes it.
  static void putIdle(SessionPool& p, std::shared_ptr<W> w) {
    if (lane(p).idle.Push(w) == sync::QueueStatus::Ok) return;
    closeLater(p, unwrap(p, *w, false).first);
  }

  // Takes the item out of w, then checks it on the caller's thread: a
  // closed session is reopened for a new taker, one idle for longer than
  // kIdlePingAfter is pinged first.
  static std::pair<Item, Error> unwrap(SessionPool& p, W& w, bool isNew) {
    Item item;
    bool direct = false;
    {
      std::lock_guard g(p.evictMu_);  // the evictor is not woken: it finds its next deadline later
      if (w.watched) p.idleWatch_.erase(w.pos);
      w.watched = false;
    }
    {
      std::unique_lock g(w.mu);
      w.cv.wait(g, [&] { return !w.evicting; });
      w.taken = true;
      item = std::move(w.item);
      direct = w.direct;
    }
    if (direct || !K::complete(item)) return {item, w.sessErr};
    auto m = K::members(item);
    bool anyClosed = (m[0] && m[0]->Closed()) || (m[1] && m[1]->Closed());
    // A closed pool takes its sessions back only to close them: no ping.
    if (isNew && anyClosed) {
      reopen(p, w, item);
    } else if (!anyClosed && !p.closed() && SysClock::now() - m[0]->LastUseTime() > kIdlePingAfter) {
      Error pingErr;
      for (auto* s : m) {
        if (!s) continue;
        s->SetIoDeadline(Clock::now() + p.cfg_.OpenTimeout);
        pingErr = s->Ping(Empty());
        s->SetIoDeadline(std::nullopt);
        if (pingErr) {
          Log(Empty(), "Error pinging server.", [&] { return logs::Fields{logs::Err(pingErr)}; });
          break;
        }
      }
      if (pingErr) {
        for (auto* s : m)
          if (s) s->SetUnrecoverableError(BrokenPipeMark(s->GetSessID()));
        closeLogged(item);
        if (isNew) reopen(p, w, item);
      }
    }
    return {item, w.sessErr};
  }

  // Run by the evictor when the wrapper has waited Timeout: closes its item
  // unless a taker has it. A closed idle session never opens again while
  // idle, so one expiry is all a wrapper needs.
  static void evict(poolinternal::Watched& base, Clock::time_point signOffBy) {
    auto& w = static_cast<W&>(base);
    std::unique_lock g(w.mu);
    if (w.taken || !K::complete(w.item)) return;
    auto m = K::members(w.item);
    bool open = (m[0] && !m[0]->Closed()) || (m[1] && !m[1]->Closed());
    if (!open) return;
    w.evicting = true;
    Item item = w.item;
    g.unlock();
    Log(Empty(), "Evictor timing out session.", [&] { return logs::Fields{sess(item)}; });
    closeLogged(item, signOffBy);
    g.lock();
    w.evicting = false;
    g.unlock();
    w.cv.notify_all();
  }

  // An idle session stays in its place closed, so it is closed here, at once.
  static void closeLogged(const Item& item, Clock::time_point by = Clock::now() + kSignOffTimeout) {
    for (auto* s : K::members(item))
      if (s) SignOff(*s, by);
  }

  static void reopen(SessionPool& p, W& w, Item& item) {
    Log(Empty(), "Session being reopened.", [&] { return logs::Fields{sess(item)}; });
    auto m = K::members(item);
    std::array<std::string, 2> old{m[0] ? m[0]->SessInfo().sessID : "", m[1] ? m[1]->SessInfo().sessID : ""};
    w.tried = Clock::now();
    auto r = K::open(m[0]->client(), openCtx(p), p.cfg_, m[0]->SessInfo().pool);
    std::unique_lock g(p.poolMut_);
    for (auto& id : old)
      if (!id.empty()) p.SessionList.erase(id);
    if (!r) {
      g.unlock();
      w.sessErr = r.error();
      LogOpenFailure(Empty(), r.error(), {sess(item)});
      K::clear(item);
      g.lock();
      lane(p).num -= K::step;
      return;
    }
    K::adopt(item, *r);
    for (auto* s : K::members(item))
        if (s) p.SessionList[s->SessInfo().sessID] = sessionOf(item, s);
    g.unlock();
    Log(Empty(), K::reopenedMsg(old), [&] { return logs::Fields{sess(item)}; });
  }
};

// ---- SessionPool ----


std::unique_ptr<SessionPool> NewSessionPool(std::shared_ptr<StrivelClient> client, int64_t MaxSessions,
                                            std::chrono::nanoseconds Timeout, std::chrono::nanoseconds MaxWait,
                                            std::chrono::nanoseconds MaxTime, SessionType sessionType,
                                            sec::SSLCtxPtr TLSConfig, unsigned AuthMode, bool JorvSess,
                                            int32_t DestPoolID, int64_t MaxRequests) {
  PoolConfiguration c;
  c.MaxSessions = MaxSessions;
  c.Timeout = Timeout;
  c.MaxWait = MaxWait;
  c.MaxTime = MaxTime;
  c.SessionType = sessionType;
  c.TLSConfig = std::move(TLSConfig);
  c.AuthMode = AuthMode;
  c.JorvSess = JorvSess;
  c.DestPoolID = DestPoolID;
  c.MaxRequests = MaxRequests;
  return std::make_unique<SessionPool>(std::move(client), std::move(c));
}

namespace {
size_t Cap(int64_t maxSessions) { return maxSessions > 0 ? static_cast<size_t>(maxSessions) : 1; }
}  // namespace

SessionPool::SessionPool(std::shared_ptr<StrivelClient> client, PoolConfiguration cfg)
    : client_(std::move(client)),
      cfg_(std::move(cfg)),
      sessChanCap_(cfg_.MaxSessions * 70 / 100),
      maxRequests_(cfg_.MaxRequests),
      tracking_(RandomString(5)),
      plain_(Cap(cfg_.MaxSessions)),
      pair_(Cap(cfg_.MaxSessions)),
      root_(Context::Background()),
      closing_(Cap(cfg_.MaxSessions)) {
  std::tie(root_, cancel_) = Context::WithCancel(Context::Background());
  Log(Empty(), "Creating new session pool.", [&] {
    logs::Fields f{logs::JSON("client", "{\"node\":\"" + client_->Node() + "\"}"),
                   logs::Int("maxSessions", cfg_.MaxSessions),
                   logs::Duration("timeout", cfg_.Timeout),
                   logs::Duration("maxWait", cfg_.MaxWait),
                   logs::Duration("maxTime", cfg_.MaxTime),
                   logs::String("sessionType", String(cfg_.SessionType)),
                   logs::String("tracking", tracking_)};
    return f;
  });
  evictor_ = std::jthread([this] { evictorLoop(); });
  closer_ = std::jthread([this] { closerLoop(); });
}

SessionPool::~SessionPool() { Shutdown(); }

Result<SessionPtr> SessionPool::Session(const Context& ctx, Loc loc) {
  return PoolOps<Plain>::lend(*this, ctx, loc);
}

Result<std::pair<SessionPtr, SessionPtr>> SessionPool::EnhancedSession(const Context& ctx, Loc loc) {
  auto r = PoolOps<Pair>::lend(*this, ctx, loc);
  if (!r) return r.error();
  return std::pair{(*r)->data, (*r)->query};
}

void SessionPool::RecycleWithErr(const Context& ctx, SessionPtr session, const Error& err) {
  PoolOps<Plain>::giveBack(*this, ctx, std::move(session), err);
}

void SessionPool::RecycleEnhancedWithErr(const Context& ctx, SessionPtr data, SessionPtr query, const Error& err) {
  auto pair = std::make_shared<enhancedSession>();
  pair->data = std::move(data);
  pair->query = std::move(query);
  PoolOps<Pair>::giveBack(*this, ctx, std::move(pair), err);
}

bool SessionPool::closed() const {
  std::shared_lock g(poolMut_);
  return closed_;
}

int64_t SessionPool::NumSessions() const {
  std::shared_lock g(poolMut_);
  return plain_.num;
}

int64_t SessionPool::NumEnhancedSessions() const {
  std::shared_lock g(poolMut_);
  return pair_.num;
}

logs::Fields SessionPool::LogFields() const {
  return {logs::Int("MaxSessions", cfg_.MaxSessions), logs::Duration("Timeout", cfg_.Timeout),
          logs::Duration("MaxWait", cfg_.MaxWait), logs::Duration("MaxTime", cfg_.MaxTime),
          logs::String("tracking", tracking_)};
}

std::string SessionPool::GetSessionListBytes() {
  std::unique_lock g(poolMut_);
  std::string out = "{";
  bool first = true;
  for (const auto& [id, s] : SessionList) {
    if (!first) out += ",";
    first = false;
    out += "\"" + id + "\":" + s->JSON();
  }
  return out + "}";
}

void SessionPool::Shutdown() {
  Log(Empty(), "Shutdown called.", [&] { return logs::Fields{logs::String("tracking", tracking_)}; });
  {
    std::unique_lock l(doneMu_);
    if (shutdownStarted_) {
      doneCv_.wait(l, [&] { return done_; });
      return;
    }
    shutdownStarted_ = true;
  }
  shutdownNow();
}

void SessionPool::spawn(std::function<void()> fn) {
  std::lock_guard g(genMu_);
  for (auto it = generators_.begin(); it != generators_.end();) {
    if (it->second->load()) {
      it->first.join();
      it = generators_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  generators_.emplace_back(std::jthread([fn = std::move(fn), done] {
                             fn();
                             done->store(true);
                           }),
                           done);
}

void SessionPool::joinGenerators() {
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> all;
  {
    std::lock_guard g(genMu_);
    all.swap(generators_);
  }
  for (auto& [t, done] : all) t.join();
}

void SessionPool::evictorLoop() {
  std::vector<std::shared_ptr<poolinternal::Watched>> due;
  std::unique_lock g(evictMu_);
  while (!evictorStop_) {
    const auto now = Clock::now();
    if (idleWatch_.empty() || idleWatch_.begin()->first > now) {
      // With nothing watched it sleeps one Timeout all the same: whatever is
      // put meanwhile is due later, so its put need not wake it.
      if (!idleWatch_.empty()) {
        evictorWakes_ = idleWatch_.begin()->first;
      } else {
        evictorWakes_ = cfg_.Timeout.count() > 0 ? saturatedAdd(now, cfg_.Timeout) : Clock::time_point::max();
      }
      if (evictorWakes_ == Clock::time_point::max()) {
        evictCv_.wait(g);
      } else {
        evictCv_.wait_until(g, evictorWakes_);
      }
      continue;
    }
    evictorWakes_ = Clock::time_point::min();  // awake: the list is read again before sleeping
    while (!idleWatch_.empty() && idleWatch_.begin()->first <= now) {
      auto node = idleWatch_.extract(idleWatch_.begin());
      node.mapped()->watched = false;
      due.push_back(std::move(node.mapped()));
    }
    g.unlock();
    // One bound for the sign-offs of all that fell due together, so that a
    // silent server cannot delay the next ones by one bound each.
    const auto by = Clock::now() + kSignOffTimeout;
    for (auto& w : due) w->expire(*w, by);
    due.clear();
    g.lock();
  }
}

void SessionPool::closerLoop() {
  poolinternal::Retiree r;
  while (closing_.Pop(r) == sync::QueueStatus::Ok) {
    const auto by = std::min(r.by, closeBy_.load());
    for (auto& s : r.sessions)
      if (s) SignOff(*s, by);
    // After shutdown the counts no longer matter.
    if (r.release) r.pair ? PoolOps<Pair>::released(*this, r.credential) : PoolOps<Plain>::released(*this, r.credential);
    r = {};
  }
}

void SessionPool::shutdownNow() {
  const logs::Field trk = logs::String("tracking", tracking_);
  Log(Empty(), "Worker received shutdown.", [&] { return logs::Fields{trk}; });
  {
    // After this no request, return or released place is decided any more.
    std::lock_guard d(decideMu_);
    std::unique_lock g(poolMut_);
    closed_ = true;
  }
  closeBy_ = Clock::now() + kSignOffTimeout;
  plain_.idle.Close();
  pair_.idle.Close();
  PoolOps<Plain>::drain(*this);
  PoolOps<Pair>::drain(*this);
  Log(Empty(), "Successfully shut down.", [&] { return logs::Fields{trk}; });
  Log(Empty(), "Worker exiting!", [&] { return logs::Fields{trk}; });
  // Generators end their back-off and dials at once and close what they
  // opened; then nothing is watched any more and the evictor can stop.
  cancel_();
  joinGenerators();
  PoolOps<Plain>::drain(*this);
  PoolOps<Pair>::drain(*this);
  {
    std::lock_guard g(evictMu_);
    evictorStop_ = true;
  }
  evictCv_.notify_all();
  evictor_.join();
  closing_.Close();
  closer_.join();
  {
    std::lock_guard g(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

}  // namespace jorv::api
