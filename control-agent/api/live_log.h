// The live access log: the viewers of the live-log stream (`connects`) and
// the relay that hands them the lines the common pod's access log writes.
// A viewer watches one account and gets only the lines of requests served
// for it; lines of the common pod and of requests no authenticator took
// carry the account "".
//
// A viewer's stream registers a Connect and takes lines from its logChan.
// The relay never waits on a viewer: a line that finds a viewer's queue
// full drops that viewer (it leaves the list, its logChan is closed, which
// tells its stream to end, and its connection is closed, which ends a write
// the stream is blocked in), so a viewer that falls behind holds up neither
// the relay nor the requests that write the log. A line that arrives while
// no viewer is connected is dropped.
//
// Thread safety: ConnectList may be used from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/response.h"
#include "common/sync/context.h"
#include "common/sync/queue.h"

namespace jorv::controlagent::pod {
class Pod;
struct LogLine;
}

namespace jorv::controlagent::api {

// Lines a viewer may be behind before it is dropped.
inline constexpr size_t kViewerBacklog = 1024;

// One open live-log stream.
struct Connect {
  explicit Connect(std::shared_ptr<http::TakenConnection> c = nullptr, size_t backlog = kViewerBacklog,
                   std::string acct = {})
      : con(std::move(c)), account(std::move(acct)), logChan(backlog) {}
  // The viewer's taken-over connection (none for a viewer without one).
  const std::shared_ptr<http::TakenConnection> con;
  // The account whose lines the viewer gets.
  const std::string account;
  // Lines for the viewer; closed when the relay drops the viewer.
  sync::BoundedQueue<std::string> logChan;
};

class ConnectList {
 public:
  ConnectList() = default;
  ConnectList(const ConnectList&) = delete;
  ConnectList& operator=(const ConnectList&) = delete;

  // A viewer is in the list from Add until Remove (or until it is dropped).
  void Add(std::shared_ptr<Connect> c);
  // Moves the last entry into c's place; nothing when c is not listed.
  void Remove(const Connect* c);
  size_t Size() const;
  // Hands line to each viewer of account in list order, dropping those
  // that are full.
  void Broadcast(const std::string& line, const std::string& account = {});

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Connect>> list_;  // guarded by mu_
};

// The process's viewers.
ConnectList& connects();

// The account that marks the lines of a pod's requests and its viewers:
// the account's identifier, "" for the common pod.
std::string AccountOf(const pod::Pod& p);

// The relay task: takes each line of logCh and broadcasts it to viewers
// until destroyed. logCh and viewers must outlive the relay.
class LiveLogRelay {
 public:
  LiveLogRelay(sync::BoundedQueue<pod::LogLine>& logCh, ConnectList& viewers);
  ~LiveLogRelay();
  LiveLogRelay(const LiveLogRelay&) = delete;
  LiveLogRelay& operator=(const LiveLogRelay&) = delete;

 private:
  void run();

  sync::BoundedQueue<pod::LogLine>& logCh_;
  ConnectList& viewers_;
  std::pair<Context, sync::CancelFunc> stop_;  // ends the relay's wait
  std::jthread thread_;  // last: started once the members it uses exist
};

}  // namespace jorv::controlagent::api
