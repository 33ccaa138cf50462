// Connection: the open FUSE device of one mount.
//
// It negotiates the protocol (INIT) when made, then hands out one decoded
// request per ReadOp and writes each finished operation's reply in Reply.
// A kernel INTERRUPT cancels the context of the request it names.
//
// Thread safety: ReadOp is called by one task only; Reply by any number of
// tasks at once, once per operation. The connection owns the descriptor.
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

class Connection {
 public:
  // Takes ownership of dev and runs Init; on failure closes dev and fails
  // with "Init: ...".
  static Result<std::unique_ptr<Connection>> newConnection(Logger debugLogger, Logger errorLogger,
                                                           std::function<bool()> isDebugLoggerEnabled,
                                                           int dev, MountConfig cfg);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct ReadOpResult {
    Context ctx;  // pass back to Reply; carries the request's state
    Op* op;       // valid until Reply
  };
  // The next request; the end of input comes back as EndOfInput.
  Result<ReadOpResult> ReadOp();
  // Finishes the operation whose context ReadOp returned; opErr empty on
  // success, an errno error, or any other error (answered EIO).
  void Reply(const Context& ctx, const Error& opErr);
  // Closes the device.
  Error close();

  internal::fusekernel::Protocol protocol() const { return protocol_; }

 private:
  struct opState;
  Connection(Logger debugLogger, Logger errorLogger, std::function<bool()> enabled, int dev,
             MountConfig cfg);

  Error Init();
  Context beginOp(uint32_t opcode, uint64_t fuseID);
  void finishOp(uint32_t opcode, uint64_t fuseID);
  void handleInterrupt(uint64_t fuseID);
  Error readMessage(internal::buffer::InMessage& m);
  Error writeMessage(std::span<const uint8_t> b);
  // Answers a request that cannot be served with errno e (no reply for the
  // kinds that take none).
  void replyBare(const fuse_in_header& h, int e);
  bool debugOn() const;
  void debugLog(uint64_t fuseID, const std::string& msg,
                std::source_location loc = std::source_location::current());
  void logError(const std::string& line);

  std::unique_ptr<internal::buffer::InMessage> getInMessage();
  void putInMessage(std::unique_ptr<internal::buffer::InMessage> m);
  std::unique_ptr<internal::buffer::OutMessage> getOutMessage();
  void putOutMessage(std::unique_ptr<internal::buffer::OutMessage> m);

  const MountConfig cfg_;
  const Logger debugLogger_;
  const Logger errorLogger_;
  const std::function<bool()> isDebugLoggerEnabled_;
  int dev_;
  internal::fusekernel::Protocol protocol_;  // set once by Init

  std::mutex mu_;  // guards cancelFuncs_ and both free lists
  std::unordered_map<uint64_t, sync::CancelFunc> cancelFuncs_;
  internal::freelist::Freelist<internal::buffer::InMessage> inMessages_;
  internal::freelist::Freelist<internal::buffer::OutMessage> outMessages_;

  // Forgets of a BATCH_FORGET not yet handed out, with the batch's request
  // id for the debug trace; reading task only.
  std::deque<std::pair<uint64_t, fuseops::ForgetInodeOp>> pendingForgets_;
};

}  // namespace jorv::fuse
