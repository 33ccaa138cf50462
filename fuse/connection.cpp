#include "fuse/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include <fmt/format.h>

#include "common/logs/logs.h"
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

constexpr const char* kContextKey = "jorv.fuse.connection.opState";
constexpr uint32_t kMaxWrite = 1 << 20;
constexpr uint16_t kMaxPages = 256;

// Text in double quotes with escapes, for names in debug lines.
std::string Quote(const std::string& s) {
  std::string out = "\"";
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
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:09}", ns / 1000000000, ns % 1000000000);
}

// "LookUpInode (inode 1, name "a", PID 7)".
std::string describeRequest(const Op& op) {
  return std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        std::string name = T::kName;
        if (name.size() > 2 && name.ends_with("Op")) name.resize(name.size() - 2);
        std::vector<std::string> add;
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
  auto e = ErrnoOf(err);
  if (!e) return false;
  if (std::holds_alternative<unknownOp>(op)) return *e == ENOSYS;
  if (std::holds_alternative<fo::LookUpInodeOp>(op)) return *e == ENOENT;
  if (std::holds_alternative<fo::GetXattrOp>(op) || std::holds_alternative<fo::ListXattrOp>(op))
    return *e == ENODATA || *e == ERANGE;
  return false;
}

bool takesNoReply(uint32_t opcode) {
  return opcode == FUSE_FORGET || opcode == FUSE_BATCH_FORGET || opcode == FUSE_INTERRUPT;
}

}  // namespace

uint32_t MaxReadahead() { return gMaxReadahead.load(); }
void RaiseMaxReadahead(uint32_t v) {
  uint32_t cur = gMaxReadahead.load();
  while (v > cur && !gMaxReadahead.compare_exchange_weak(cur, v)) {
  }
}

// One request in flight: its buffers (absent for forgets split out of a
// batch) and its record.
struct Connection::opState {
  std::unique_ptr<InMessage> inMsg;
  std::unique_ptr<OutMessage> outMsg;
  Op op;
  uint32_t opcode = 0;
  uint64_t unique = 0;
};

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
  if (!cfg.OpContext) cfg.OpContext = Context::Background();
  std::unique_ptr<Connection> c(new Connection(std::move(debugLogger), std::move(errorLogger),
                                               std::move(enabled), dev, std::move(cfg)));
  if (Error err = c->Init()) {
    c->close();
    return errors::Errorf("Init: {}", err);
  }
  return c;
}

Error Connection::close() {
  if (dev_ < 0) return {};
  int fd = dev_;
  dev_ = -1;
  if (::close(fd) != 0) return Errno(errno);
  return {};
}

Error Connection::Init() {
  auto r = ReadOp();
  if (!r.ok()) return errors::Errorf("Reading init op: {}", r.error());
  auto [ctx, op] = *r;
  auto* init = std::get_if<initOp>(op);
  if (!init) {
    std::string got = OpName(*op);
    Reply(ctx, Errno(EPROTO));
    return errors::Errorf("Expected *initOp, got {}", got);
  }
  if (init->Kernel.LT(fk::kProtoVersionMinSupported)) {
    std::string v = init->Kernel.String();
    Reply(ctx, Errno(EPROTO));
    return errors::Errorf("Version too old: {}", v);
  }
  protocol_ = fk::kProtoVersionMaxSupported;
  if (init->Kernel.LT(protocol_)) protocol_ = init->Kernel;

  fk::InitFlags offered = init->Flags;
  init->Library = protocol_;
  init->MaxReadahead = MaxReadahead();
  init->MaxWrite = kMaxWrite;
  init->MaxPages = kMaxPages;
  fk::InitFlags f = fk::InitBigWrites;
  if (cfg_.EnableAsyncReads) f |= fk::InitAsyncRead;
  f |= fk::InitMaxPages;
  if (!cfg_.DisableWritebackCaching) f |= fk::InitWritebackCache;
  if (cfg_.EnableSymlinkCaching && (offered & fk::InitCacheSymlinks)) f |= fk::InitCacheSymlinks;
  if (cfg_.EnableNoOpenSupport && (offered & fk::InitNoOpenSupport)) f |= fk::InitNoOpenSupport;
  if (cfg_.EnableNoOpendirSupport && (offered & fk::InitNoOpendirSupport))
    f |= fk::InitNoOpendirSupport;
  init->Flags = f;
  Reply(ctx, {});
  return {};
}

bool Connection::debugOn() const {
  return debugLogger_ && isDebugLoggerEnabled_ && isDebugLoggerEnabled_();
}

void Connection::debugLog(uint64_t fuseID, const std::string& msg, std::source_location loc) {
  if (!debugLogger_) return;
  std::string pos = loc.file_name() && *loc.file_name()
                        ? fmt::format("{}:{}", std::filesystem::path(loc.file_name()).filename().string(),
                                      loc.line())
                        : "???";
  debugLogger_(fmt::format("Op 0x{:08x} {:>24}] {}", fuseID, pos, msg));
}

void Connection::logError(const std::string& line) {
  if (errorLogger_) errorLogger_(line);
}

std::unique_ptr<InMessage> Connection::getInMessage() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto m = inMessages_.Get()) return m;
  }
  return std::make_unique<InMessage>();
}
void Connection::putInMessage(std::unique_ptr<InMessage> m) {
  if (!m) return;
  std::lock_guard<std::mutex> g(mu_);
  inMessages_.Put(std::move(m));
}
std::unique_ptr<OutMessage> Connection::getOutMessage() {
  std::unique_ptr<OutMessage> m;
  {
    std::lock_guard<std::mutex> g(mu_);
    m = outMessages_.Get();
  }
  if (!m) m = std::make_unique<OutMessage>();
  m->Reset();
  return m;
}
void Connection::putOutMessage(std::unique_ptr<OutMessage> m) {
  if (!m) return;
  std::lock_guard<std::mutex> g(mu_);
  outMessages_.Put(std::move(m));
}

Error Connection::readMessage(InMessage& m) {
  for (;;) {
    Error err = m.Init(dev_);
    if (auto e = ErrnoOf(err)) {
      if (*e == EINTR) continue;
      if (*e == ENODEV) return EndOfInput();
    }
    return err;
  }
}

Error Connection::writeMessage(std::span<const uint8_t> b) {
  ssize_t n = ::write(dev_, b.data(), b.size());
  if (n < 0) return Errno(errno);
  if (static_cast<size_t>(n) != b.size()) return errors::Errorf("Wrote {} bytes; expected {}", n, b.size());
  return {};
}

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

Context Connection::beginOp(uint32_t opcode, uint64_t fuseID) {
  if (opcode == FUSE_FORGET) return *cfg_.OpContext;
  auto [ctx, cancel] = Context::WithCancel(*cfg_.OpContext);
  std::lock_guard<std::mutex> g(mu_);
  if (!cancelFuncs_.emplace(fuseID, std::move(cancel)).second)
    logs::LogFatal(fmt::format("Already have cancel func for request {}", fuseID));
  return ctx;
}

void Connection::finishOp(uint32_t opcode, uint64_t fuseID) {
  if (opcode == FUSE_FORGET) return;
  std::lock_guard<std::mutex> g(mu_);
  auto it = cancelFuncs_.find(fuseID);
  if (it == cancelFuncs_.end()) logs::LogFatal(fmt::format("Unknown request ID in finishOp: {}", fuseID));
  it->second();
  cancelFuncs_.erase(it);
}

void Connection::handleInterrupt(uint64_t fuseID) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = cancelFuncs_.find(fuseID);
  if (it != cancelFuncs_.end()) it->second();
}

Result<Connection::ReadOpResult> Connection::ReadOp() {
  for (;;) {
    if (!pendingForgets_.empty()) {
      auto st = std::make_shared<opState>();
      st->unique = pendingForgets_.front().first;
      st->op = std::move(pendingForgets_.front().second);
      pendingForgets_.pop_front();
      st->opcode = FUSE_FORGET;
      if (debugOn()) debugLog(st->unique, "<- " + describeRequest(st->op));
      Op* op = &st->op;
      return ReadOpResult{Context::WithValue(beginOp(FUSE_FORGET, st->unique), kContextKey, st), op};
    }

    auto in = getInMessage();
    if (Error err = readMessage(*in)) {
      if (IsEndOfInput(err) || ErrnoOf(err)) {
        putInMessage(std::move(in));
        return err;
      }
      // A message whose length is wrong: answer it when it names a request.
      logError(fmt::format("readMessage: {}", err));
      if (in->HasHeader()) replyBare(in->Header(), EIO);
      putInMessage(std::move(in));
      continue;
    }

    auto out = getOutMessage();
    auto decoded = convertInMessage(*in, *out, protocol_);
    if (!decoded.ok()) {
      // One bad request must not take the mount down: answer it EIO.
      const fuse_in_header h = in->Header();
      putInMessage(std::move(in));
      putOutMessage(std::move(out));
      logError(fmt::format("convertInMessage: {} (opcode {}, unique {})", decoded.error(), h.opcode,
                           h.unique));
      replyBare(h, EIO);
      continue;
    }
    const fuse_in_header h = in->Header();
    if (debugOn()) debugLog(h.unique, "<- " + describeRequest(*decoded));

    if (auto* intr = std::get_if<interruptOp>(&*decoded)) {
      handleInterrupt(intr->FuseID);
      putInMessage(std::move(in));
      putOutMessage(std::move(out));
      continue;
    }
    if (auto* batch = std::get_if<batchForgetOp>(&*decoded)) {
      for (auto& f : batch->Entries) pendingForgets_.emplace_back(h.unique, std::move(f));
      putInMessage(std::move(in));
      putOutMessage(std::move(out));
      continue;
    }

    auto st = std::make_shared<opState>();
    st->inMsg = std::move(in);
    st->outMsg = std::move(out);
    st->op = std::move(*decoded);
    st->opcode = h.opcode;
    st->unique = h.unique;
    Context ctx = beginOp(h.opcode, h.unique);
    Op* op = &st->op;
    return ReadOpResult{Context::WithValue(ctx, kContextKey, std::move(st)), op};
  }
}

void Connection::Reply(const Context& ctx, const Error& opErr) {
  auto stOpt = ctx.ValueAs<std::shared_ptr<opState>>(kContextKey);
  if (!stOpt || !*stOpt) logs::LogFatal("Reply called with invalid context: no operation state");
  std::shared_ptr<opState> st = std::move(*stOpt);
  struct GiveBack {
    Connection* c;
    opState* s;
    ~GiveBack() {
      c->putInMessage(std::move(s->inMsg));
      c->putOutMessage(std::move(s->outMsg));
    }
  } giveBack{this, st.get()};

  finishOp(st->opcode, st->unique);

  if (debugOn()) {
    if (opErr) debugLog(st->unique, "-> Error: " + Quote(opErr.Message()));
    else debugLog(st->unique, fmt::format("-> OK ({})", describeResponse(st->op)));
  }
  if (opErr && errorLogger_ && !isOrdinaryAnswer(st->op, opErr))
    errorLogger_(fmt::format("{} error: {}", OpName(st->op), opErr));

  if (!st->outMsg) return;  // a forget split out of a batch: never answered
  if (kernelResponse(*st->outMsg, st->unique, st->op, opErr)) return;
  if (Error err = writeMessage(st->outMsg->Bytes()); err && ErrnoOf(err) != ENOENT) {
    // Never the bytes: a reply carries file contents.
    logError(fmt::format("writeMessage: {} (opcode {}, unique {}, {} bytes)", err, st->opcode,
                         st->unique, st->outMsg->Len()));
  }
}

}  // namespace jorv::fuse
