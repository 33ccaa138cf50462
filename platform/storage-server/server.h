// kuvo-standin: our stand-in for the storage server, as a library.
//
// It listens with TLS 1.2 on two ports, the node endpoint (node and agent
// sessions) and the administrator endpoint (administrator and
// server-to-server sessions), or on one for all (ServerOptions::onePort),
// and answers the server side of the verb
// protocol: identification, negotiation, authentication, sign-on (plain and
// enhanced), pings, sign-off and transactions, against the account table of
// its state. Faults can be injected per verb, and every received verb is
// logged with its decoded fields (faults.h, verb_log.h). The control
// interface (control.h) exposes all of that over HTTP on loopback.
//
// Each connection is served on a thread of its own (listener.h); verbs are
// dispatched to the handlers of a HandlerRegistry (handler.h), which read
// and change the StateStore (state.h).
//
// Lifecycle: construct, Start(), use, Stop() (or destroy). Ports and the
// identity are valid after a successful Start().
// Thread safety: every accessor may be used from any thread while running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "platform/storage-server/faults.h"
#include "platform/storage-server/state.h"
#include "platform/storage-server/tls_identity.h"
#include "platform/storage-server/verb_log.h"

namespace jorv::platform::storageserver {

class HandlerRegistry;

struct ServerOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t nodePort = 0;   // 0: chosen by the system
  uint16_t adminPort = 0;
  // Every session type on the node port, as a server whose clients use one
  // address and port; adminPort is then not bound and reads as the node port.
  bool onePort = false;
  CertMode certMode = CertMode::CaSigned;
  // Non-empty: the only host name (or address) of the CaSigned certificate.
  std::string certHost;
  // Empty: state and certificates in memory. Otherwise both are kept there.
  std::string stateDir;
  // Nonzero: the first object id this server hands out (kept from a state
  // directory when that is higher). Stand-ins that replicate to each other
  // get ranges apart, as replicated objects keep their ids.
  uint64_t firstObjectId = 0;
  // How long a client may take to finish the TLS handshake.
  std::chrono::seconds handshakeTimeout{30};
  // Registered after the default handlers, replacing theirs for the same
  // verbs: tests that need a verb answered in a given way.
  std::function<void(HandlerRegistry&)> extraHandlers;
};

struct Counters {
  uint64_t connections = 0;      // accepted since start
  uint64_t liveConnections = 0;  // open now
  uint64_t liveSessions = 0;     // open now and signed on
  uint64_t signOns = 0;          // completed sign-ons since start
  // Most signed-on sessions open at once since start, counted at each
  // sign-on: a session whose client has hung up is no longer counted.
  uint64_t peakLiveSessions = 0;
  uint64_t uploadBytesHeld = 0;  // decoded chunk bytes of container uploads in progress
};

// One open connection as the control interface shows it.
struct SessionSnapshot {
  uint64_t connection = 0;
  std::string endpoint;  // "node" or "admin"
  std::string account;
  std::string signOnID;
  uint8_t sessionType = 0;
  uint32_t authMethod = 0;
  bool signedOn = false;
  bool enhanced = false;
  uint32_t srvSessNum = 0;
  uint32_t parentAffinityID = 0;
  int32_t destPool = 0;
  bool inTransaction = false;
  std::vector<int> clientCapabilities;
};

class StandinServer {
 public:
  explicit StandinServer(ServerOptions opts);
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  // Opens the state, makes or loads the TLS identity, binds both ports and
  // starts serving.
  Error Start();
  // Stops accepting, ends every connection and joins every thread.
  void Stop();

  uint16_t nodePort() const;
  uint16_t adminPort() const;
  const TlsIdentity& identity() const;

  StateStore& state();
  FaultTable& faults();
  VerbLog& verbLog();
  Counters counters() const;
  std::vector<SessionSnapshot> sessions() const;

  // How this server sends whole retrievals: a VB_Confirm after every
  // `confirm` data verbs (0: never) and data pieces of `piece` bytes (0: as
  // large as a verb allows). Tests set it; the default is 0, 0.
  void SetRetrievalShape(size_t confirm, size_t piece);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace jorv::platform::storageserver
