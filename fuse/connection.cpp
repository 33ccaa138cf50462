/*
 * Turns the byte stream of a FUSE device into operations and their results back into replies. A
 * request is read and decoded into a recycled slot, registered by its id so that an interrupt can
 * cancel it, and handed to the caller as a raw pointer. Reply unregisters it, writes the answer
 * and recycles the slot, so the pointer is dead from then on. The INIT exchange runs through the
 * same steps before a connection is returned. The cancel map and the slot list share one mutex;
 * device reads and writes happen outside it.
 */
#include "fuse/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "common/sync/atomic_bounds.h"
#include "common/sync/spin_pause.h"
#include "fuse/conversions.h"
#include "fuse/errno.h"

namespace jorv::fuse {

using internal::buffer::InMessage;
using internal::buffer::OutMessage;
using internal::fusekernel::Protocol;
namespace fk = internal::fusekernel;
namespace fo = fuseops;

namespace {

std::atomic<uint32_t> gMaxReadahead{1 << 20};

constexpr uint32_t kMaxWrite = 1 << 20;
// With 4 KiB pages, 256 pages hold exactly the 1 MiB of kMaxWrite.
constexpr uint16_t kMaxPages = 256;

// Text in double quotes with escapes, for names in debug lines.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned, so that bytes of 0x80 and above are not taken for negative control
  // characters; UTF-8 sequences pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string TimeText(fo::Time t) {
  auto [s, ns] = unixTime(t);
  // Nanoseconds are padded to nine digits, or the fraction would read wrong: 5 s and 7000 ns print
  // as 5.000007000.
  return fmt::format("{}.{:09}", s, ns);
}

// "LookUpInode (inode 1, name "a", PID 7)".
std::string describeRequest(const Op& op) {
  return std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        std::string name = T::kName;
        if (name.size() > 2 && name.ends_with("Op")) name.resize(name.size() - 2);
        std::vector<std::string> add;
        // These fields are chosen at compile time by whether the record has such a member, so a
        // new operation with an Inode, Parent, Name or OpContext is described without a branch of
        // its own.
        if constexpr (requires { o.Inode; }) add.push_back(fmt::format("inode {}", o.Inode));
        if constexpr (requires { o.Parent; }) add.push_back(fmt::format("parent {}", o.Parent));
        if constexpr (requires { o.Name; }) add.push_back(fmt::format("name {}", Quote(o.Name)));
        if constexpr (requires { o.OpContext; })
          add.push_back(fmt::format("PID {}", o.OpContext.Pid));
        if constexpr (std::is_same_v<T, unknownOp>) {
          add.push_back(fmt::format("opcode {}", o.OpCode));
        } else if constexpr (std::is_same_v<T, fo::SetXattrOp> || std::is_same_v<T, fo::GetXattrOp> ||
                             std::is_same_v<T, fo::RemoveXattrOp>) {
          add.push_back(fmt::format("name {}", o.Name));
        } else if constexpr (std::is_same_v<T, fo::RenameOp>) {
          add.push_back(fmt::format("old_parent {}", o.OldParent));
          add.push_back(fmt::format("old_name {}", Quote(o.OldName)));
          add.push_back(fmt::format("new_parent {}", o.NewParent));
          add.push_back(fmt::format("new_name {}", Quote(o.NewName)));
        } else if constexpr (std::is_same_v<T, fo::FallocateOp>) {
          add.push_back(fmt::format("offset {}", o.Offset));
          add.push_back(fmt::format("length {}", o.Length));
          add.push_back(fmt::format("mode {}", o.Mode));
        } else if constexpr (std::is_same_v<T, fo::WriteFileOp>) {
          add.push_back(fmt::format("handle {}", o.Handle));
          add.push_back(fmt::format("offset {}", o.Offset));
          add.push_back(fmt::format("{} bytes", o.Data.size()));
        } else if constexpr (std::is_same_v<T, fo::ReadFileOp>) {
          add.push_back(fmt::format("handle {}", o.Handle));
          add.push_back(fmt::format("offset {}", o.Offset));
          add.push_back(fmt::format("{} bytes", o.Dst.size()));
        } else if constexpr (std::is_same_v<T, interruptOp>) {
          add.push_back(fmt::format("fuseid 0x{:08x}", o.FuseID));
        } else if constexpr (std::is_same_v<T, batchForgetOp>) {
          add.push_back(fmt::format("{} forgets", o.Entries.size()));
        } else if constexpr (std::is_same_v<T, fo::SetInodeAttributesOp>) {
          // Attributes the request leaves unset are omitted, so the line shows just what is being
          // changed.
          if (o.Size) add.push_back(fmt::format("size {}", *o.Size));
          if (o.Mode) add.push_back(fmt::format("mode {}", fo::FileModeString(*o.Mode)));
          if (o.Atime) add.push_back(fmt::format("atime {}", TimeText(*o.Atime)));
          if (o.Mtime) add.push_back(fmt::format("mtime {}", TimeText(*o.Mtime)));
        }
        if (add.empty()) return name;
        return fmt::format("{} ({})", name, fmt::join(add, ", "));
      },
      op);
}

std::string describeResponse(const Op& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        if constexpr (requires { o.Entry.Child; }) return fmt::format("inode {}", o.Entry.Child);
        return "";
      },
      op);
}

// Errors that are ordinary answers, not failures worth a log line.
bool isOrdinaryAnswer(const Op& op, const Error& err) {
  // An error that carries no errno is never ordinary and goes to the error log.
  auto e = ErrnoOf(err);
  if (!e) return false;
  switch (*e) {
    // What the request asked for cannot be done as the file system stands:
    // the caller's own outcome, which the debug line reports.
    case ENOENT: case EEXIST: case ENOTEMPTY: case ENOTDIR: case EISDIR: case ENAMETOOLONG: case EXDEV:
    case EPERM: case EROFS: case ENOSYS: case EOPNOTSUPP:
      return true;
    default:
      break;
  }
  // Callers commonly probe for an attribute that is not there, or with a buffer that is too small,
  // so these two codes are ordinary for the xattr reads but not for other operations.
  if (std::holds_alternative<fo::GetXattrOp>(op) || std::holds_alternative<fo::ListXattrOp>(op))
    return *e == ENODATA || *e == ERANGE;
  return false;
}

// The FUSE protocol expects no answer to these kinds, so replyBare must stay silent for them even
// when the request was malformed.
bool takesNoReply(uint32_t opcode) {
  return opcode == FUSE_FORGET || opcode == FUSE_BATCH_FORGET || opcode == FUSE_INTERRUPT;
}

}  // namespace

uint32_t MaxReadahead() { return gMaxReadahead.load(); }
void RaiseMaxReadahead(uint32_t v) { sync::RaiseTo(gMaxReadahead, v); }

InFlightOp::InFlightOp()
    : inMsg_(std::make_unique<InMessage>()),
      outMsg_(std::make_unique<OutMessage>()),
      ctx_(Context::Background()) {}

Connection::Connection(Logger debugLogger, Logger errorLogger, std::function<bool()> enabled,
                       int dev, MountConfig cfg)
    : cfg_(std::move(cfg)),
      debugLogger_(std::move(debugLogger)),
      errorLogger_(std::move(errorLogger)),
      isDebugLoggerEnabled_(std::move(enabled)),
      dev_(dev) {}

Connection::~Connection() { close(); }

Result<std::unique_ptr<Connection>> Connection::newConnection(Logger debugLogger, Logger errorLogger,
                                                              std::function<bool()> enabled, int dev,
                                                              MountConfig cfg) {
  // beginOp and putOp dereference OpContext without a check, and cfg_ is const once constructed,
  // so the default has to be filled in here.
  if (!cfg.OpContext) cfg.OpContext = Context::Background();
  std::unique_ptr<Connection> c(new Connection(std::move(debugLogger), std::move(errorLogger),
                                               std::move(enabled), dev, std::move(cfg)));
  if (Error err = c->Init()) {
    c->close();
    return errors::Errorf("Init: {}", err);
  }
  return c;
}

// dev_ is cleared before the system call, so a second call, such as the destructor's after a
// failed Init, does nothing and cannot close a descriptor number that has since been reused. A
// failed close is reported but not tried again.
Error Connection::close() {
  if (dev_ < 0) return {};
  int fd = dev_;
  dev_ = -1;
  if (::close(fd) != 0) return Errno(errno);
  return {};
}

Error Connection::Init() {
  // Strict: the kernel sends nothing more until INIT is answered, so a bad
  // first request must end the exchange rather than wait for another.
  auto r = readRequest(true);
  if (!r.ok()) return errors::Errorf("Reading init op: {}", r.error());
  InFlightOp* st = *r;
  beginOp(*st);
  auto* init = std::get_if<initOp>(&st->op_);
  if (!init) {
    // The name is copied before Reply, which recycles the slot and resets op_; neither st nor init
    // may be read after it. The version text below is taken early for the same reason.
    std::string got = OpName(st->op_);
    Reply(st, Errno(EPROTO));
    return errors::Errorf("Expected *initOp, got {}", got);
  }
  if (init->Kernel.LT(fk::kProtoVersionMinSupported)) {
    std::string v = init->Kernel.String();
    Reply(st, Errno(EPROTO));
    return errors::Errorf("Version too old: {}", v);
  }
  // Settles on the lower of the two versions: a newer kernel gets our maximum, an older one its
  // own. convertInMessage decodes later requests by this value.
  protocol_ = fk::kProtoVersionMaxSupported;
  if (init->Kernel.LT(protocol_)) protocol_ = init->Kernel;

  fk::InitFlags offered = init->Flags;
  init->Library = protocol_;
  init->MaxReadahead = MaxReadahead();
  init->MaxWrite = kMaxWrite;
  init->MaxPages = kMaxPages;
  // Big writes, async reads, page limits and writeback caching are requested without looking at
  // the kernel's offer. Symlink caching and the two no-open modes need both the mount option and
  // the kernel's offer.
  fk::InitFlags f = fk::InitBigWrites;
  if (cfg_.EnableAsyncReads) f |= fk::InitAsyncRead;
  f |= fk::InitMaxPages;
  if (!cfg_.DisableWritebackCaching) f |= fk::InitWritebackCache;
  if (cfg_.EnableSymlinkCaching && (offered & fk::InitCacheSymlinks)) f |= fk::InitCacheSymlinks;
  if (cfg_.EnableNoOpenSupport && (offered & fk::InitNoOpenSupport)) f |= fk::InitNoOpenSupport;
  if (cfg_.EnableNoOpendirSupport && (offered & fk::InitNoOpendirSupport))
    f |= fk::InitNoOpendirSupport;
  init->Flags = f;
  Reply(st, {});
  return {};
}

// Callers test this before building a debug line, which spares the formatting when debugging is
// off. The switch is checked for being set first, because calling an empty std::function throws.
bool Connection::debugOn() const {
  return debugLogger_ && isDebugLoggerEnabled_ && isDebugLoggerEnabled_();
}

void Connection::debugLog(uint64_t fuseID, const std::string& msg, std::source_location loc) {
  if (!debugLogger_) return;
  std::string pos = loc.file_name() && *loc.file_name()
                        ? fmt::format("{}:{}", std::filesystem::path(loc.file_name()).filename().string(),
                                      loc.line())
                        : "???";
  // The location is that of debugLog's caller, through the default argument. Id 42 prints as
  // 0x0000002a, and a position shorter than 24 characters is padded on the left to keep the
  // messages aligned.
  debugLogger_(fmt::format("Op 0x{:08x} {:>24}] {}", fuseID, pos, msg));
}

void Connection::logError(const std::string& line) {
  if (errorLogger_) errorLogger_(line);
}

// Takes a recycled slot or makes a new one; the lock covers just the list, not the allocation or
// the reset. The raw pointer returned owns the slot until putOp takes it back, so each path that
// gets one must end there.
InFlightOp* Connection::getOp() {
  std::unique_ptr<InFlightOp> op;
  {
    std::lock_guard<std::mutex> g(mu_);
    op = freeOps_.Get();
  }
  if (!op) op.reset(new InFlightOp);
  op->outMsg_->Reset();
  return op.release();
}
// The slot is emptied before it goes on the list, because another task's getOp may hand it out as
// soon as the lock is released. A slot that went through beginOp must pass finishOp first, or the
// cancel map would keep pointing at it. Its map node stays with it for the next use.
void Connection::putOp(InFlightOp* op) {
  // Drop what the request held: its context and names.
  op->ctx_ = *cfg_.OpContext;
  op->cancel_ = nullptr;
  op->op_ = unknownOp{};
  std::lock_guard<std::mutex> g(mu_);
  freeOps_.Put(std::unique_ptr<InFlightOp>(op));
}

// A caller that waits for each answer sends its next request a kernel round
// trip after the reply; watching the device that long spares the reader
// sleeping and being woken once per request.
constexpr std::chrono::microseconds kReadWatch{50};

void Connection::watchForRequest() {
  const auto until = std::chrono::steady_clock::now() + kReadWatch;
  pollfd p{dev_, POLLIN, 0};
  for (unsigned i = 1;; ++i) {
    if (::poll(&p, 1, 0) != 0) return;  // readable, an error or the end: the read tells
    // The clock is read on every sixteenth poll only, so the watch can run slightly past 50
    // microseconds. Returning without a request is fine: the read that follows does the waiting.
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) return;
    sync::SpinPause();
  }
}

bool Connection::InputWaiting() { return !pendingForgets_.empty() || DeviceReadable(); }

bool Connection::DeviceReadable() const {
  pollfd p{dev_, POLLIN, 0};
  // An error or hang-up on the device also counts as readable, so that the reader goes on to the
  // read and learns of it there. A failing poll counts as nothing waiting.
  return ::poll(&p, 1, 0) > 0;
}

Error Connection::readMessage(InMessage& m) {
  for (;;) {
    watchForRequest();
    Error err = m.Init(dev_);
    if (auto e = ErrnoOf(err)) {
      // A signal broke off the read and no request was taken, so it starts over.
      if (*e == EINTR) continue;
      // The device answers ENODEV once the file system is unmounted, which is the normal end and
      // not a failure.
      if (*e == ENODEV) return EndOfInput();
    }
    return err;
  }
}

Error Connection::writeMessage(std::span<const uint8_t> b) {
  ssize_t n = ::write(dev_, b.data(), b.size());
  if (n < 0) return Errno(errno);
  // The device takes a reply as one whole write, so a short count is an error and the rest is not
  // sent on.
  if (static_cast<size_t>(n) != b.size()) return errors::Errorf("Wrote {} bytes; expected {}", n, b.size());
  return {};
}

// Sends a header with no body, the errno negated as the protocol wants it: EIO goes out as -EIO.
// ENOENT from the write is ignored, since it means the kernel no longer waits for this request.
void Connection::replyBare(const fuse_in_header& h, int e) {
  if (takesNoReply(h.opcode)) return;
  fuse_out_header out{};
  out.len = sizeof out;
  out.error = -e;
  out.unique = h.unique;
  if (Error err = writeMessage({reinterpret_cast<const uint8_t*>(&out), sizeof out});
      err && ErrnoOf(err) != ENOENT)
    logError(fmt::format("writeMessage: {} (opcode {}, unique {}, {} bytes)", err, h.opcode, h.unique,
                         sizeof out));
}

void Connection::beginOp(InFlightOp& op) {
  // Forgets run under the shared context and stay out of the cancel map. Those split from one
  // batch all carry the batch's id, so registering them would trip the duplicate check below.
  // finishOp has to skip them by the same test.
  if (op.opcode_ == FUSE_FORGET) {
    op.ctx_ = *cfg_.OpContext;
    return;
  }
  std::tie(op.ctx_, op.cancel_) = Context::WithCancel(*cfg_.OpContext);
  std::lock_guard<std::mutex> g(mu_);
  bool inserted;
  // A slot used before brings the map node that finishOp extracted; rewriting its key and pointer
  // records the request without an allocation. Only a slot's first registration goes through
  // emplace.
  if (op.node_) {
    op.node_.key() = op.unique_;
    op.node_.mapped() = &op;
    inserted = cancelFuncs_.insert(std::move(op.node_)).inserted;
  } else {
    inserted = cancelFuncs_.emplace(op.unique_, &op).second;
  }
  if (!inserted) logs::LogFatal(fmt::format("Already have cancel func for request {}", op.unique_));
}

// Cancelling and unregistering happen under one hold of the lock, so once this returns no
// interrupt can reach the slot. Reply relies on that when it recycles the slot.
void Connection::finishOp(InFlightOp& op) {
  if (op.opcode_ == FUSE_FORGET) return;
  std::lock_guard<std::mutex> g(mu_);
  auto it = cancelFuncs_.find(op.unique_);
  if (it == cancelFuncs_.end() || it->second != &op)
    logs::LogFatal(fmt::format("Unknown request ID in finishOp: {}", op.unique_));
  op.cancel_();
  op.node_ = cancelFuncs_.extract(it);
}

void Connection::handleInterrupt(uint64_t fuseID) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = cancelFuncs_.find(fuseID);
  // An id that is not in the map, such as that of a request already answered, is ignored. Holding
  // the lock during the cancel keeps the slot from being finished and reused meanwhile.
  if (it != cancelFuncs_.end()) it->second->cancel_();
}

Result<InFlightOp*> Connection::readRequest(bool strict) {
  for (;;) {
    InFlightOp* st = getOp();
    if (Error err = readMessage(*st->inMsg_)) {
      const bool named = st->inMsg_->HasHeader();
      // The header is copied out because the slot goes back to the list before the error is
      // answered.
      const fuse_in_header h = named ? st->inMsg_->Header() : fuse_in_header{};
      putOp(st);
      // End of input and errno failures concern the device itself and go to the caller. What
      // remains is a message that was read but is malformed, which costs just that one request
      // unless strict is set.
      if (IsEndOfInput(err) || ErrnoOf(err)) return err;
      if (strict) {
        if (named) replyBare(h, EPROTO);
        return errors::Errorf("readMessage: {}", err);
      }
      // A message whose length is wrong: answer it when it names a request.
      logError(fmt::format("readMessage: {}", err));
      if (named) replyBare(h, EIO);
      continue;
    }

    const fuse_in_header h = st->inMsg_->Header();
    // The output buffer is passed along because read-type requests get their destination inside
    // it. Both buffers therefore have to stay with the slot until the reply is written.
    auto decoded = convertInMessage(*st->inMsg_, *st->outMsg_, protocol_);
    if (!decoded.ok()) {
      putOp(st);
      if (strict) {
        replyBare(h, EPROTO);
        return errors::Errorf("convertInMessage: {}", decoded.error());
      }
      // One bad request must not take the mount down: answer it EIO.
      logError(fmt::format("convertInMessage: {} (opcode {}, unique {})", decoded.error(), h.opcode,
                           h.unique));
      replyBare(h, EIO);
      continue;
    }
    st->op_ = std::move(*decoded);
    st->opcode_ = h.opcode;
    st->unique_ = h.unique;
    if (debugOn()) debugLog(h.unique, "<- " + describeRequest(st->op_));

    // Interrupts are used up here without a reply and never reach ReadOp's caller. They do not
    // pass beginOp either, so the slot can go straight back.
    if (auto* intr = std::get_if<interruptOp>(&st->op_)) {
      handleInterrupt(intr->FuseID);
      putOp(st);
      continue;
    }
    return st;
  }
}

Result<InFlightOp*> Connection::ReadOp() {
  for (;;) {
    // Forgets left from a batch are handed out before the device is read again, each in a slot of
    // its own. A batch with id 9 and three entries yields three operations, all with id 9.
    if (!pendingForgets_.empty()) {
      InFlightOp* st = getOp();
      st->unique_ = pendingForgets_.front().first;
      st->op_ = std::move(pendingForgets_.front().second);
      pendingForgets_.pop_front();
      st->opcode_ = FUSE_FORGET;
      if (debugOn()) debugLog(st->unique_, "<- " + describeRequest(st->op_));
      beginOp(*st);
      return st;
    }

    auto r = readRequest(false);
    if (!r.ok()) return r;
    InFlightOp* st = *r;
    if (auto* batch = std::get_if<batchForgetOp>(&st->op_)) {
      // The entries are moved out before putOp resets the record that holds them. An empty batch
      // queues nothing, and the loop reads the next request.
      for (auto& f : batch->Entries) pendingForgets_.emplace_back(st->unique_, std::move(f));
      putOp(st);
      continue;
    }
    // Names end up in the file system's records and in utf8mb4 columns:
    // refuse what no such column can hold before any operation sees it.
    if (!namesAreUTF8(st->op_)) {
      if (debugOn()) debugLog(st->unique_, "-> Error: \"name is not valid UTF-8\"");
      // The header still lies in the slot's input buffer, so the answer must go out before putOp.
      // As beginOp has not run yet, there is nothing to unregister.
      replyBare(st->inMsg_->Header(), EINVAL);
      putOp(st);
      continue;
    }
    beginOp(*st);
    return st;
  }
}

void Connection::Reply(InFlightOp* st, const Error& opErr) {
  if (!st) logs::LogFatal("Reply called with invalid context: no operation state");
  // Recycles the slot on each way out of this function, and only after the write, because the
  // reply bytes live in the slot's own buffer.
  struct GiveBack {
    Connection* c;
    InFlightOp* s;
    ~GiveBack() { c->putOp(s); }
  } giveBack{this, st};

  // Comes before the reply is written, so the operation's context is already cancelled when the
  // kernel sees the answer; work that must outlive the reply cannot run under it.
  finishOp(*st);

  if (debugOn()) {
    if (opErr) debugLog(st->unique_, "-> Error: " + Quote(opErr.Message()));
    else debugLog(st->unique_, fmt::format("-> OK ({})", describeResponse(st->op_)));
  }
  if (opErr && errorLogger_ && !isOrdinaryAnswer(st->op_, opErr))
    errorLogger_(fmt::format("{} error: {}", OpName(st->op_), opErr));

  // A true result means there is nothing to write for this operation.
  if (kernelResponse(*st->outMsg_, st->unique_, st->op_, opErr)) return;
  // ENOENT means the kernel has dropped the request, for instance after an interrupt, so the lost
  // reply is not logged.
  if (Error err = writeMessage(st->outMsg_->Bytes()); err && ErrnoOf(err) != ENOENT) {
    // Never the bytes: a reply carries file contents.
    logError(fmt::format("writeMessage: {} (opcode {}, unique {}, {} bytes)", err, st->opcode_,
                         st->unique_, st->outMsg_->Len()));
  }
}

}  // namespace jorv::fuse
