// Connection: the open FUSE device of one mount.
//
// It negotiates the protocol (INIT) when made, then hands out one decoded
// request per ReadOp and writes each finished operation's reply in Reply.
// A kernel INTERRUPT cancels the context of the request it names.
//
// Thread safety: ReadOp is called by one task at a time (a task that hands
// the reading on does so through a lock); Reply by any number of tasks at
// once, once per operation. The connection owns the descriptor.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <unordered_map>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "fuse/internal/buffer/in_message.h"
#include "fuse/internal/buffer/out_message.h"
#include "fuse/internal/freelist/freelist.h"
#include "fuse/internal/fusekernel/protocol.h"
#include "fuse/mount_config.h"
#include "fuse/op.h"

namespace jorv::fuse {

// The read-ahead offered in INIT answers: 1 MiB at start, only ever raised.
uint32_t MaxReadahead();
void RaiseMaxReadahead(uint32_t v);

class Connection;

// One request from ReadOp until its Reply: the decoded record and the context
// its operation runs under, cancelled by the kernel's INTERRUPT for it and
// when it is answered. Owned by the connection and reused after Reply; the
// record's views stay valid until then.
class InFlightOp {
 public:
  InFlightOp(const InFlightOp&) = delete;
  InFlightOp& operator=(const InFlightOp&) = delete;

  const Context& ctx() const { return ctx_; }
  Op& op() { return op_; }

 private:
  friend class Connection;
  using CancelMap = std::unordered_map<uint64_t, InFlightOp*>;
  InFlightOp();

  // The request is decoded in place in inMsg_; read-type requests write
  // their answer straight into outMsg_.
  std::unique_ptr<internal::buffer::InMessage> inMsg_;
  std::unique_ptr<internal::buffer::OutMessage> outMsg_;
  Op op_;
  Context ctx_;
  sync::CancelFunc cancel_;
  uint32_t opcode_ = 0;
  uint64_t unique_ = 0;
  // This request's entry in the cancel map, kept between uses so that
  // recording a request allocates nothing.
  CancelMap::node_type node_;
};

class Connection {
 public:
  // Takes ownership of dev and runs Init; on failure closes dev and fails
  // with "Init: ...".
  static Result<std::unique_ptr<Connection>> newConnection(Logger debugLogger, Logger errorLogger,
                                                           std::function<bool()> isDebugLoggerEnabled,
                                                           int dev, MountConfig cfg);
  // Every request ReadOp handed out must have been answered.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next request, valid until its Reply; the end of input comes back as
  // EndOfInput. A request that cannot be decoded is answered EIO, and one
  // naming something that is not valid UTF-8 EINVAL, without reaching the
  // caller.
  Result<InFlightOp*> ReadOp();
  // Whether the next ReadOp has something at hand without waiting (a
  // request on the device, a forget of a batch). Called by the reading task.
  bool InputWaiting();
  // Whether a request waits on the device; any thread may ask.
  bool DeviceReadable() const;
  // Finishes op; opErr empty on success, an errno error, or any other error
  // (answered EIO). op must not be touched afterwards.
  void Reply(InFlightOp* op, const Error& opErr);
  // Closes the device.
  Error close();

  internal::fusekernel::Protocol protocol() const { return protocol_; }

 private:
  Connection(Logger debugLogger, Logger errorLogger, std::function<bool()> enabled, int dev,
             MountConfig cfg);

  Error Init();
  // The next request that is not an INTERRUPT; with strict set (the INIT
  // exchange) a request that cannot be read or decoded fails instead of
  // being answered and skipped.
  Result<InFlightOp*> readRequest(bool strict);
  void beginOp(InFlightOp& op);
  void finishOp(InFlightOp& op);
  void handleInterrupt(uint64_t fuseID);
  Error readMessage(internal::buffer::InMessage& m);
  // Returns once a request is waiting on the device or a short watch ends.
  void watchForRequest();
  Error writeMessage(std::span<const uint8_t> b);
  // Answers a request that cannot be served with errno e (no reply for the
  // kinds that take none).
  void replyBare(const fuse_in_header& h, int e);
  bool debugOn() const;
  void debugLog(uint64_t fuseID, const std::string& msg,
                std::source_location loc = std::source_location::current());
  void logError(const std::string& line);

  InFlightOp* getOp();
  void putOp(InFlightOp* op);

  const MountConfig cfg_;
  const Logger debugLogger_;
  const Logger errorLogger_;
  const std::function<bool()> isDebugLoggerEnabled_;
  int dev_;
  internal::fusekernel::Protocol protocol_;  // set once by Init

  std::mutex mu_;  // guards cancelFuncs_ and freeOps_
  // Requests in flight by id, for interrupts; each entry's cancel callable
  // is its request's cancel_.
  InFlightOp::CancelMap cancelFuncs_;
  // Request slots with both their buffers, so that a request makes none.
  internal::freelist::Freelist<InFlightOp> freeOps_;

  // Forgets of a BATCH_FORGET not yet handed out, with the batch's request
  // id for the debug trace; reading task only.
  std::deque<std::pair<uint64_t, fuseops::ForgetInodeOp>> pendingForgets_;
};

}  // namespace jorv::fuse
