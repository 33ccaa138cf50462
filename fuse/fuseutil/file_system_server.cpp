#include "fuse/fuseutil/file_system_server.h"
#include "fuse/fuseutil/file_system_server_internal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <semaphore>
#include <type_traits>

#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "fuse/fuseutil/dispatcher_internal.h"
#include "fuse/fuseutil/reading_watch_internal.h"

namespace jorv::fuse::fuseutil {

namespace {

// Workers beyond which requests wait for the next free one: far above the
// requests a kernel has in flight for one mount in practice (its background
// limit plus one per blocked caller).
constexpr size_t kMaxWorkers = 512;

class fileSystemServer final : public Server {
 public:
  fileSystemServer(FileSystem& fs, bool inlineOps, std::chrono::microseconds quick = kQuick)
      : fs_(fs), inline_(inlineOps), quick_(quick) {}

  void ServeOps(Connection& c) override {
    Error fatal;
    if (inline_) {
      for (;;) {
        auto r = c.ReadOp();
        if (!r.ok()) {
          if (!IsEndOfInput(r.error())) fatal = r.error();
          break;
        }
        handleOp(c, **r);
      }
    } else {
      reading rd;
      {
        // Destroyed before Destroy: runs every request handed to it first.
        // A null job is the reading task: reading moves from worker to worker.
        std::optional<Dispatcher<InFlightOp*>> workers;
        workers.emplace(
            [this, &c, &workers, &rd](InFlightOp* op) {
              if (op) serve(c, *op);
              else readAndServe(c, *workers, rd);
            },
            kMaxWorkers);
        // Gone before the workers: it may hand them the reading.
        std::optional<ReadingWatch> watch;
        watch.emplace([&c] { return c.DeviceReadable(); }, [&workers] { workers->Submit(nullptr); });
        rd.watch = &*watch;
        workers->Submit(nullptr);
        rd.ended.acquire();
        watch.reset();
      }
      fatal = rd.fatal;
    }
    fs_.Destroy();
    if (fatal) logs::LogFatal(fatal.Message());
  }

 private:
  struct reading {
    Error fatal;
    std::binary_semaphore ended{0};  // the input has ended; fatal is set
    ReadingWatch* watch = nullptr;
  };

  // Look-ups and attribute reads answered from what the file system holds
  // take microseconds: those the reading task serves itself, keeping the
  // reading (under the watch), while the last one of the kind was quick.
  static constexpr std::chrono::microseconds kQuick{100};
  enum quickKind { kLookUp, kGetAttr, kNotQuick };
  static quickKind kindOf(const Op& op) {
    if (std::holds_alternative<fo::LookUpInodeOp>(op)) return kLookUp;
    if (std::holds_alternative<fo::GetInodeAttributesOp>(op)) return kGetAttr;
    return kNotQuick;
  }
  std::atomic<bool> lastWasQuick_[kNotQuick] = {true, true};

  // The file system's answer, timed for the next of its kind.
  Error answerTimed(InFlightOp& op, quickKind kind) {
    const auto start = std::chrono::steady_clock::now();
    Error err = answer(op);
    lastWasQuick_[kind].store(std::chrono::steady_clock::now() - start < quick_, std::memory_order_relaxed);
    return err;
  }
  void serve(Connection& c, InFlightOp& op) {
    quickKind kind = kindOf(op.op());
    if (kind == kNotQuick) return handleOp(c, op);
    Error err = answerTimed(op, kind);
    c.Reply(&op, err);
  }

  // The reading task: reads requests in order and runs forgets itself. A
  // quick look-up or attribute read with nothing behind it on the device it
  // answers itself and reads on (the watch passes the reading on should it
  // block). Any other request with nothing behind it it serves on its own
  // thread once another worker has taken the reading over: the reply so
  // comes from the thread the request woke, with no hand-off on the way (a
  // caller that waits for each answer). With more waiting it hands the
  // request to a worker and reads on, so that a burst spreads over the
  // cores at once; so too with every worker busy, so that interrupts and
  // forgets are still read.
  void readAndServe(Connection& c, Dispatcher<InFlightOp*>& workers, reading& rd) {
    for (;;) {
      auto r = c.ReadOp();
      if (!r.ok()) {
        if (!IsEndOfInput(r.error())) rd.fatal = r.error();
        rd.ended.release();  // last touch: the dispatcher may go from here
        return;
      }
      InFlightOp* op = *r;
      if (std::holds_alternative<fo::ForgetInodeOp>(op->op())) {
        handleOp(c, *op);
        continue;
      }
      const quickKind kind = kindOf(op->op());
      const bool waiting = c.InputWaiting();
      if (!waiting && kind != kNotQuick && lastWasQuick_[kind].load(std::memory_order_relaxed)) {
        // Done with before the reply: once answered, the caller's next
        // request may wait on the device without this one being slow.
        const uint64_t token = rd.watch->Begin();
        Error err = answerTimed(*op, kind);
        const bool reading = rd.watch->End(token);
        c.Reply(op, err);
        if (!reading) return;  // the watch passed the reading on
      } else if (!waiting && workers.TrySubmit(nullptr)) {
        serve(c, *op);
        return;
      } else {
        workers.Submit(op);
      }
    }
  }

 private:
  void handleOp(Connection& c, InFlightOp& inFlight) { c.Reply(&inFlight, answer(inFlight)); }

  Error answer(InFlightOp& inFlight) {
    const Context& ctx = inFlight.ctx();
    return std::visit(
        [&](auto& o) -> Error {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, fo::CreateFileOp>) return fs_.CreateFile(ctx, o);
          else if constexpr (std::is_same_v<T, fo::CreateLinkOp>) return fs_.CreateLink(ctx, o);
          else if constexpr (std::is_same_v<T, fo::CreateSymlinkOp>) return fs_.CreateSymlink(ctx, o);
          else if constexpr (std::is_same_v<T, fo::FallocateOp>) return fs_.Fallocate(ctx, o);
          else if constexpr (std::is_same_v<T, fo::FlushFileOp>) return fs_.FlushFile(ctx, o);
          else if constexpr (std::is_same_v<T, fo::ForgetInodeOp>) return fs_.ForgetInode(ctx, o);
          else if constexpr (std::is_same_v<T, fo::GetInodeAttributesOp>)
            return fs_.GetInodeAttributes(ctx, o);
          else if constexpr (std::is_same_v<T, fo::GetXattrOp>) return fs_.GetXattr(ctx, o);
          else if constexpr (std::is_same_v<T, fo::ListXattrOp>) return fs_.ListXattr(ctx, o);
          else if constexpr (std::is_same_v<T, fo::LookUpInodeOp>) return fs_.LookUpInode(ctx, o);
          else if constexpr (std::is_same_v<T, fo::MkDirOp>) return fs_.MkDir(ctx, o);
          else if constexpr (std::is_same_v<T, fo::MkNodeOp>) return fs_.MkNode(ctx, o);
          else if constexpr (std::is_same_v<T, fo::OpenDirOp>) return fs_.OpenDir(ctx, o);
          else if constexpr (std::is_same_v<T, fo::OpenFileOp>) return fs_.OpenFile(ctx, o);
          else if constexpr (std::is_same_v<T, fo::ReadDirOp>) return fs_.ReadDir(ctx, o);
          else if constexpr (std::is_same_v<T, fo::ReadFileOp>) return fs_.ReadFile(ctx, o);
          else if constexpr (std::is_same_v<T, fo::ReadSymlinkOp>) return fs_.ReadSymlink(ctx, o);
          else if constexpr (std::is_same_v<T, fo::ReleaseDirHandleOp>)
            return fs_.ReleaseDirHandle(ctx, o);
          else if constexpr (std::is_same_v<T, fo::ReleaseFileHandleOp>)
            return fs_.ReleaseFileHandle(ctx, o);
          else if constexpr (std::is_same_v<T, fo::RemoveXattrOp>) return fs_.RemoveXattr(ctx, o);
          else if constexpr (std::is_same_v<T, fo::RenameOp>) return fs_.Rename(ctx, o);
          else if constexpr (std::is_same_v<T, fo::RmDirOp>) return fs_.RmDir(ctx, o);
          else if constexpr (std::is_same_v<T, fo::SetInodeAttributesOp>)
            return fs_.SetInodeAttributes(ctx, o);
          else if constexpr (std::is_same_v<T, fo::SetXattrOp>) return fs_.SetXattr(ctx, o);
          else if constexpr (std::is_same_v<T, fo::StatFSOp>) return fs_.StatFS(ctx, o);
          else if constexpr (std::is_same_v<T, fo::SyncFileOp>) return fs_.SyncFile(ctx, o);
          else if constexpr (std::is_same_v<T, fo::UnlinkOp>) return fs_.Unlink(ctx, o);
          else if constexpr (std::is_same_v<T, fo::WriteFileOp>) return fs_.WriteFile(ctx, o);
          else return Errno(ENOSYS);  // unrecognised opcode: no call into the file system
        },
        inFlight.op());
  }

  FileSystem& fs_;
  const bool inline_;
  const std::chrono::microseconds quick_;
};

}  // namespace

std::unique_ptr<Server> NewFileSystemServer(FileSystem& fs) {
  return std::make_unique<fileSystemServer>(fs, false);
}

std::unique_ptr<Server> NewInlineFileSystemServer(FileSystem& fs) {
  return std::make_unique<fileSystemServer>(fs, true);
}

std::unique_ptr<Server> NewFileSystemServerQuickBelow(FileSystem& fs, std::chrono::microseconds quick) {
  return std::make_unique<fileSystemServer>(fs, false, quick);
}

}  // namespace jorv::fuse::fuseutil
