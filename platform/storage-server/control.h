// The stand-in's control interface: HTTP with JSON bodies, on loopback only
// (it changes passwords and injects faults, so nothing off the host may
// reach it). Meant to be scripted with curl:
//
//   GET    /status                      counters: connections, live sessions, sign-ons, bytes
//                                       held by uploads in progress; ports
//   GET    /sessions                    the open connections and their sessions
//   GET    /accounts                    accounts (never their passwords)
//   GET    /accounts/{kind}/{name}      one account
//   PUT    /accounts/{kind}/{name}      add or change: {"password", "locked", "passwordExpired",
//                                       and for nodes "domain", "replMode" (NODES)}; kind is node,
//                                       admin or server; a new account needs a password
//   GET    /server                      identification and sign-on settings
//   PUT    /server                      change them: {"serverName", "txnGroupLimit",
//                                       "capabilities": [bits], "setCapabilities": [bits],
//                                       "clearCapabilities": [bits], "version": [v, r, l, s or null],
//                                       "machineGuid", "restartDate" ("YYYY-MM-DD HH:MM:SS" UTC,
//                                       or "")}: STATUS shows them
//   POST   /server/restart              the restart date becomes now
//   GET    /copygroups                  the BU_COPYGROUPS rows
//   PUT    /copygroups                  replace them: {"copygroups": [{"domain", "destination",
//                                       "setName", "className", "copyGroupName"}]}
//   /poolmodel/...                      nodes, domains and storage pools (admin_pools.h)
//   /servers/...                        the SERVERS table (servers.h)
//   /replication/..., /jobs/...         this server's replication runs (replication_control.h)
//   /replica/...                        what another stand-in replicates here (replication_target.h)
//   GET    /faults                      the armed faults
//   POST   /faults                      arm one: {"verb": name or number, "account", "result",
//                                       "abortReason", "delayMs", "drop", "garbage" (hex) or
//                                       "garbageLength", "shortBody", "oversizeLength", "count",
//                                       "container" (VB_PaUploadContainerIdent only: that container),
//                                       "command" (VB_AdmCmd only: commands with these leading words)}
//   DELETE /faults/{id}, DELETE /faults  disarm one, or all
//   GET    /verbs?since=N               received verbs after sequence number N, with decoded fields
//   DELETE /verbs                       forget the log
//   GET    /commands                    the administrator commands answered, oldest first
//                                       (a password's word redacted)
//   GET    /uploads                     every container upload received, oldest first: container,
//                                       announced dataSize, pieces (data bytes of each VB_ExtData),
//                                       result, why, sha256 of the data, paddingZero
//   GET    /chunks                      the chunks held, each distinct one once: "chunks", "rawBytes"
//                                       (their sizes), "storedBytes" (their images' data as uploaded)
//
// Errors are {"error": text} with status 400, 404 or 405, or 500 when a
// request failed inside the stand-in (which serves on). Replies are JSON
// with two-space indentation; bytes of names that are not UTF-8 show as
// U+FFFD.
//
// Thread safety: Start/Stop by the owner; requests are served on threads of
// their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors/errors.h"

namespace jorv::platform::storageserver {

class StandinServer;

class ControlServer {
 public:
  // `server` must outlive this ControlServer.
  explicit ControlServer(StandinServer& server);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:port (0: chosen by the system) and starts serving.
  Error Start(uint16_t port);
  void Stop();
  uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace jorv::platform::storageserver
