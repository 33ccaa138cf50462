// What every connection of the stand-in shares. Private to the stand-in's
// sources (it pulls in Asio's TLS).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "platform/storage-server/faults.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/server.h"
#include "platform/storage-server/state.h"
#include "platform/storage-server/verb_log.h"

namespace jorv::platform::storageserver {

struct ServerCore {
  explicit ServerCore(ServerOptions o) : opts(std::move(o)), store(opts.stateDir) {}

  const ServerOptions opts;
  StateStore store;
  FaultTable faults;
  VerbLog log;
  HandlerRegistry handlers;
  TlsIdentity identity;
  std::unique_ptr<boost::asio::ssl::context> tls;

  std::atomic<uint64_t> nextConnection{1};
  std::atomic<uint32_t> nextSessNum{1};
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> signOns{0};
  std::atomic<uint64_t> uploadBytesHeld{0};  // ContainerUpload's tally

  void SetRetrievalShape(RetrievalShape s);
  RetrievalShape retrievalShape() const;

  // Open connections, as the control interface shows them. `fd` is the
  // connection's socket, open until DropSession.
  void PutSession(const SessionSnapshot& s, int fd);
  void DropSession(uint64_t connection);
  std::vector<SessionSnapshot> Sessions() const;
  Counters CountersNow() const;

  // Sleeps up to d; false when the server began to stop meanwhile.
  bool SleepFor(std::chrono::milliseconds d);
  void BeginStop();
  bool stopping() const { return stopping_.load(); }

 private:
  mutable std::mutex mu_;
  struct Open {
    SessionSnapshot snapshot;
    int fd = -1;
  };
  std::map<uint64_t, Open> sessions_;             // guarded by mu_
  uint64_t peakLiveSessions_ = 0;                 // guarded by mu_
  RetrievalShape retrievalShape_;                 // guarded by mu_
  std::condition_variable stopCv_;
  std::atomic<bool> stopping_{false};
};

// Serves one accepted connection until it ends (connection.cpp).
void ServeConnection(ServerCore& core, Endpoint endpoint, boost::asio::ip::tcp::socket& sock);

}  // namespace jorv::platform::storageserver
