#include "common/sync/context.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

namespace jorv::sync {

struct Context::State : Notifier {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // earliest of own and ancestors'
  bool hasValue = false;
  bool neverCancelled = false;  // the root: children need not register with it
  std::string key;
  std::any value;

  mutable std::mutex mu;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;

  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> g(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    NotifyWaiters();
    for (auto& w : kids)
      if (auto k = w.lock()) k->Cancel();
  }
  bool IsCancelled() const {
    std::lock_guard<std::mutex> g(mu);
    return cancelled;
  }
};

namespace {
std::shared_ptr<Context::State> Derive(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  if (parent && parent->neverCancelled) {
    s->deadline = parent->deadline;
  } else if (parent) {
    s->deadline = parent->deadline;
    std::lock_guard<std::mutex> g(parent->mu);
    if (parent->cancelled) {
      s->cancelled = true;
    } else {
      // Children that are gone are dropped here, so a long-lived parent that
      // spawns many short-lived contexts does not grow without bound.
      auto& kids = parent->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }),
                 kids.end());
      parent->children.push_back(s);
    }
  }
  return s;
}
}  // namespace

Context Context::Background() {
  static std::shared_ptr<State> root = [] {
    auto r = std::make_shared<State>();
    r->neverCancelled = true;
    return r;
  }();
  return Context(root);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = Derive(parent.s_);
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto p = w.lock()) p->Cancel();
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point d) {
  auto [c, cancel] = WithCancel(parent);
  if (!c.s_->deadline || d < *c.s_->deadline) c.s_->deadline = d;
  return {c, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration t) {
  return WithDeadline(parent, Clock::now() + t);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto s = Derive(parent.s_);
  s->neverCancelled = parent.s_->neverCancelled;  // a value adds no way to cancel
  s->hasValue = true;
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(s);
}

bool Context::Done() const { return static_cast<bool>(Err()); }

errors::Error Context::Err() const {
  if (s_->IsCancelled()) return errors::Error::Make<CanceledError>();
  if (s_->deadline && Clock::now() >= *s_->deadline) return errors::Error::Make<DeadlineExceededError>();
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::any Context::Value(const std::string& key) const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->hasValue && s->key == key) return s->value;
  return {};
}

Notifier& Context::notifier() const { return *s_; }

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  Waiter w;
  s_->Subscribe(&w);
  bool done = false;
  for (;;) {
    if (Done()) { done = true; break; }
    auto now = Clock::now();
    if (now >= until) break;
    auto wake = until;
    if (s_->deadline && *s_->deadline < wake) wake = *s_->deadline;
    w.WaitUntil(wake);
  }
  s_->Unsubscribe(&w);
  return done;
}

}  // namespace jorv::sync
