/*
 * Fans access-log lines out to the viewers held in a mutex-guarded list. The relay thread pops a
 * line from the log queue and passes it with its account to Broadcast, which pushes it into the
 * queue of each viewer of that account and throws out a viewer whose queue takes no more.
 */
#include "control-agent/api/live_log.h"

#include <pthread.h>

#include <algorithm>

#include "control-agent/pod/core/pod.h"

namespace jorv::controlagent::api {

void ConnectList::Add(std::shared_ptr<Connect> c) {
  std::lock_guard g(mu_);
  list_.push_back(std::move(c));
}

void ConnectList::Remove(const Connect* c) {
  std::lock_guard g(mu_);
  auto it = std::find_if(list_.begin(), list_.end(), [c](const auto& p) { return p.get() == c; });
  if (it == list_.end()) return;
  *it = std::move(list_.back());
  list_.pop_back();
}

size_t ConnectList::Size() const {
  std::lock_guard g(mu_);
  return list_.size();
}

void ConnectList::Broadcast(const std::string& line, const std::string& account) {
  // Dropped viewers are kept alive here and closed after mu_ is released, so that closing a
  // connection holds up no Add, Remove or Size.
  std::vector<std::shared_ptr<Connect>> dropped;
  {
    std::lock_guard g(mu_);
    for (size_t i = 0; i < list_.size();) {
      if (list_[i]->account != account || list_[i]->logChan.TryPush(line)) {
        ++i;
        continue;
      }
      dropped.push_back(std::move(list_[i]));
      // The last entry fills the gap and i stays put, since the entry moved in has not had the
      // line yet.
      list_[i] = std::move(list_.back());
      list_.pop_back();
    }
  }
  for (auto& c : dropped) {
    c->logChan.Close();
    if (c->con) c->con->Close();
  }
}

std::string AccountOf(const pod::Pod& p) { return p.PUser ? p.PUser->Name : std::string(); }

ConnectList& connects() {
  static ConnectList* list = new ConnectList;  // never destroyed: streams may outlive main
  return *list;
}

LiveLogRelay::LiveLogRelay(sync::BoundedQueue<pod::LogLine>& logCh, ConnectList& viewers)
    : logCh_(logCh), viewers_(viewers), stop_(Context::WithCancel(Context::Background())),
      thread_([this] { run(); }) {}

LiveLogRelay::~LiveLogRelay() {
  // Cancel first: it ends a Pop that waits on an empty queue, without which join would not return.
  stop_.second();
  thread_.join();
}

void LiveLogRelay::run() {
  pthread_setname_np(pthread_self(), "live-log-relay");
  pod::LogLine l;
  while (logCh_.Pop(l, &stop_.first) == sync::QueueStatus::Ok) viewers_.Broadcast(l.line, l.account);
}

}  // namespace jorv::controlagent::api
