/*
 * Lends connections and takes them back. Get reuses an idle connection or opens one; the lent
 * object returns it through Put, which keeps or closes it, and a background thread closes those
 * idle too long. mu_ guards the list and the counters, and is released while a connection is being
 * opened. The open count covers idle and lent connections and those still being opened.
 */
#include "common/db/pool.h"

#include <algorithm>

namespace jorv::db {

using Clock = std::chrono::steady_clock;

// The connection held so far goes back to its pool before the new one is taken over; the self test
// keeps an object from giving away its own.
PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

// Does nothing the second time or after a move, because conn_ is then null, even where the
// defaulted move constructor left pool_ set.
void PooledConn::Release() {
  if (conn_ && pool_) pool_->Put(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

ConnPool::ConnPool(Opener open, int maxOpen, int maxIdle, Clock::duration idleTimeout)
    : open_(std::move(open)), maxOpen_(maxOpen), maxIdle_(maxIdle), idleTimeout_(idleTimeout) {
  cleaner_ = std::jthread([this](std::stop_token st) { Clean(st); });
}

// The cleaner is joined before the idle list is cleared, so it cannot be working on the list.
ConnPool::~ConnPool() {
  cleaner_.request_stop();
  cleanerWake_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
  std::lock_guard<std::mutex> l(mu_);
  idle_.clear();
}

Result<PooledConn> ConnPool::Get(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  bool waited = false;
  Clock::time_point waitStart{};
  for (;;) {
    if (Error e = ctx.Err()) return e;
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->LooksAlive()) {
        ++in_use_;
        if (waited) waitDuration_ += Clock::now() - waitStart;
        return PooledConn(this, std::move(c));
      }
      // A dead connection gives up its place in the count. The lock is dropped while it closes, so
      // the loop must look at idle_ afresh.
      --open_count_;
      l.unlock();
      c.reset();
      l.lock();
    }
    if (open_count_ < maxOpen_) {
      // The place is reserved before unlocking. With a limit of 4 and 3 open, one caller raises
      // the count to 4 and a second one waits, even though the first is still connecting.
      ++open_count_;
      ++in_use_;
      if (waited) waitDuration_ += Clock::now() - waitStart;
      l.unlock();
      Result<MYSQL*> my = open_();
      if (!my.ok()) {
        l.lock();
        // A failed open returns its place and wakes a waiter that can try in turn.
        --open_count_;
        --in_use_;
        freed_.notify_one();
        return my.error();
      }
      return PooledConn(this, std::make_unique<Conn>(my.value()));
    }
    // Counts one wait per call, however many slices it takes.
    if (!waited) {
      waited = true;
      ++waitCount_;
      waitStart = Clock::now();
    }
    // Short slices so that a cancelled context ends the wait promptly.
    freed_.wait_for(l, std::chrono::milliseconds(50));
  }
}

void ConnPool::Put(std::unique_ptr<Conn> c) {
  std::unique_lock<std::mutex> l(mu_);
  --in_use_;
  // Broken connections are closed too, but only those beyond the idle limit count as
  // MaxIdleClosed.
  if (c->broken() || static_cast<int>(idle_.size()) >= maxIdle_) {
    if (!c->broken()) ++maxIdleClosed_;
    --open_count_;
    l.unlock();
    c.reset();
    freed_.notify_one();
    return;
  }
  c->idleSince = Clock::now();
  idle_.push_back(std::move(c));
  l.unlock();
  freed_.notify_one();
}

Error ConnPool::Ping(const Context& ctx) {
  Result<PooledConn> c = Get(ctx);
  if (!c.ok()) return c.error();
  if (mysql_ping(c.value()->raw())) {
    Error e = ConnError(c.value()->raw());
    // Must come before c is destroyed, since Put then asks whether the connection is broken.
    c.value()->NoteError(e);
    return e;
  }
  return Error();
}

DbStats ConnPool::Stats() {
  std::lock_guard<std::mutex> l(mu_);
  DbStats s;
  s.MaxOpenConnections = maxOpen_;
  s.OpenConnections = open_count_;
  s.InUse = in_use_;
  s.Idle = static_cast<int64_t>(idle_.size());
  s.WaitCount = waitCount_;
  s.WaitDuration = waitDuration_.count();
  s.MaxIdleClosed = maxIdleClosed_;
  s.MaxIdleTimeClosed = maxIdleTimeClosed_;
  return s;
}

void ConnPool::Clean(std::stop_token st) {
  // Half the timeout, within bounds: 200 ms gives 100 ms, and 60 s gives 1 s.
  auto interval = std::clamp<Clock::duration>(idleTimeout_ / 2, std::chrono::milliseconds(50), std::chrono::seconds(1));
  std::mutex waitMu;
  while (!st.stop_requested()) {
    {
      std::unique_lock<std::mutex> wl(waitMu);
      cleanerWake_.wait_for(wl, st, interval, [] { return false; });
    }
    if (st.stop_requested()) return;
    std::vector<std::unique_ptr<Conn>> expired;
    {
      std::lock_guard<std::mutex> l(mu_);
      Clock::time_point cutoff = Clock::now() - idleTimeout_;
      // Expired connections move to the front and keep marks the first that stays. The stable
      // order leaves the most recently used at the back, where Get takes it.
      auto keep = std::stable_partition(idle_.begin(), idle_.end(),
                                        [&](const std::unique_ptr<Conn>& c) { return c->idleSince <= cutoff; });
      for (auto it = idle_.begin(); it != keep; ++it) expired.push_back(std::move(*it));
      idle_.erase(idle_.begin(), keep);
      open_count_ -= static_cast<int>(expired.size());
      maxIdleTimeClosed_ += static_cast<int64_t>(expired.size());
    }
    if (!expired.empty()) {
      expired.clear();  // closes them outside the lock
      freed_.notify_all();
    }
  }
}

ConnPool::Opener OpenerFor(const MysqlDSNConfig& cfg) {
  return [cfg]() -> Result<MYSQL*> {
    Result<MysqlConn> c = cfg.Connect();
    if (!c.ok()) return c.error();
    // Gives up ownership so that c does not close the handle on return; Get wraps it in a Conn.
    return c.value().release();
  };
}

}  // namespace jorv::db
