// Test helper: a small in-memory file system over our FUSE layer, and a
// fixture that mounts it under a temporary directory with a watchdog.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fuse/errno.h"
#include "fuse/fuseutil/dirent.h"
#include "fuse/fuseutil/file_system.h"
#include "fuse/mount_table.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define JORV_TESTUTIL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define JORV_TESTUTIL_SANITIZED 1
#endif
#ifdef JORV_TESTUTIL_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace jorv::fuse::fuseutil::testutil {

namespace fo = fuseops;

// MemFS keeps the rules that the kernel leaves to a file system:
// - an inode lives while it has a name or the kernel still knows it (lookups
//   not yet forgotten): an open file that was unlinked or replaced by a
//   rename can still be read, written and changed. An inode it does not have
//   is ENOENT, never an empty node.
// - rename replaces a file or an empty directory (ENOTEMPTY for another,
//   EISDIR and ENOTDIR when the kinds differ, EINVAL into its own subtree);
//   onto another name of the same inode it does nothing.
// - directory offsets are cookies given once per entry, so a listing that
//   entries join or leave while it runs neither repeats nor skips the others.
// - times: a new inode gets now for all four; a directory's mtime and ctime
//   change with its entries, a file's with its data; ctime changes with
//   every change of attributes, link count or name; reads and listings set
//   atime.
// - link counts: a file counts its names, a directory 2 + its
//   subdirectories.
// - extended attributes with the create and replace flags, ENODATA and
//   ERANGE.
// Limits: permissions are the kernel's to check (default_permissions);
// handles are not tracked (open is checked, release does nothing); no locks,
// fallocate, or directory sizes (0); one mutex serialises every operation.
// Files added with AddSlowFile make each read wait unless interrupted.
class MemFS : public NotImplementedFileSystem {
 public:
  explicit MemFS(uint32_t uid = getuid(), uint32_t gid = getgid()) : uid_(uid), gid_(gid) {
    Node root;
    root.attrs.Mode = fo::ModeDir | 0777;
    root.attrs.Nlink = 2;
    root.parent = fo::RootInodeID;
    stamp(root);
    nodes_[fo::RootInodeID] = std::move(root);
  }

  std::atomic<int> destroyed{0};
  std::atomic<int> forgets{0};
  std::atomic<bool> slowReadStarted{false};
  std::atomic<int> slowReadsRunning{0};

  void Destroy() override { ++destroyed; }

  Error LookUpInode(const Context&, fo::LookUpInodeOp& op) override {
    std::lock_guard<std::mutex> g(mu_);
    Node* p = find(op.Parent);
    if (!p) return Errno(ENOENT);
    if (!isDir(*p)) return Errno(ENOTDIR);
    auto c = p->children.find(op.Name);
    if (c == p->children.end()) return Errno(ENOENT);
    fillEntry(c->second.id, op.Entry);
    return {};
  }
  Error ForgetInode(const Context&, fo::ForgetInodeOp& op) override {
    ++forgets;
    std::lock_guard<std::mutex> g(mu_);
    Node* n = find(op.Inode);
    if (!n) return {};
    n->lookups -= std::min(n->lookups, op.N);
    maybeDrop(op.Inode);
    return {};
  }
  Error GetInodeAttributes(const Context&, fo::GetInodeAttributesOp& op) override {
    return withNode(op.Inode, [&](Node& n) -> Error {
      op.Attributes = attrsOf(n);
      return {};
    });
  }
  Error SetInodeAttributes(const Context&, fo::SetInodeAttributesOp& op) override {
    return withNode(op.Inode, [&](Node& n) -> Error {
      const auto now = Now();
      if (op.Size) {
        if (isDir(n)) return Errno(EISDIR);
        n.data.resize(*op.Size);
        n.attrs.Mtime = now;
      }
      constexpr fo::FileMode kChangeable = fo::ModePerm | fo::ModeSetuid | fo::ModeSetgid;
      if (op.Mode) n.attrs.Mode = (n.attrs.Mode & ~kChangeable) | (*op.Mode & kChangeable);
      if (op.Uid) n.attrs.Uid = *op.Uid;
      if (op.Gid) n.attrs.Gid = *op.Gid;
      if (op.Atime) n.attrs.Atime = *op.Atime;
      if (op.Mtime) n.attrs.Mtime = *op.Mtime;
      n.attrs.Ctime = now;
      op.Attributes = attrsOf(n);
      return {};
    });
  }
  Error MkDir(const Context&, fo::MkDirOp& op) override {
    return make(op.Parent, op.Name, fo::ModeDir | (op.Mode & fo::ModePerm), "", &op.Entry);
  }
  Error MkNode(const Context&, fo::MkNodeOp& op) override {
    if (op.Mode & fo::ModeDir) return Errno(EPERM);
    return make(op.Parent, op.Name, op.Mode, "", &op.Entry);
  }
  Error CreateFile(const Context&, fo::CreateFileOp& op) override {
    return make(op.Parent, op.Name, op.Mode & (fo::ModePerm | fo::ModeSetuid | fo::ModeSetgid), "",
                &op.Entry);
  }
  Error CreateSymlink(const Context&, fo::CreateSymlinkOp& op) override {
    return make(op.Parent, op.Name, fo::ModeSymlink | 0777, op.Target, &op.Entry);
  }
  Error CreateLink(const Context&, fo::CreateLinkOp& op) override {
    std::lock_guard<std::mutex> g(mu_);
    Node* t = find(op.Target);
    if (!t) return Errno(ENOENT);
    if (isDir(*t)) return Errno(EPERM);
    if (Error err = addEntry(op.Parent, op.Name, op.Target)) return err;
    ++t->attrs.Nlink;
    t->attrs.Ctime = Now();
    fillEntry(op.Target, op.Entry);
    return {};
  }
  Error ReadSymlink(const Context&, fo::ReadSymlinkOp& op) override {
    return withNode(op.Inode, [&](Node& n) -> Error {
      if (!(n.attrs.Mode & fo::ModeSymlink)) return Errno(EINVAL);
      op.Target = n.data;
      return {};
    });
  }
  Error Unlink(const Context&, fo::UnlinkOp& op) override { return remove(op.Parent, op.Name, false); }
  Error RmDir(const Context&, fo::RmDirOp& op) override { return remove(op.Parent, op.Name, true); }
  Error Rename(const Context&, fo::RenameOp& op) override {
    std::lock_guard<std::mutex> g(mu_);
    Node* from = find(op.OldParent);
    Node* to = find(op.NewParent);
    if (!from || !to) return Errno(ENOENT);
    if (!isDir(*from) || !isDir(*to)) return Errno(ENOTDIR);
    auto it = from->children.find(op.OldName);
    if (it == from->children.end()) return Errno(ENOENT);
    const fo::InodeID id = it->second.id;
    Node& moved = nodes_.at(id);
    if (isDir(moved)) {
      for (fo::InodeID a = op.NewParent;; a = nodes_.at(a).parent) {
        if (a == id) return Errno(EINVAL);  // into its own subtree
        if (a == fo::RootInodeID) break;
      }
    }
    if (auto old = to->children.find(op.NewName); old != to->children.end()) {
      const fo::InodeID oldID = old->second.id;
      if (oldID == id) return {};
      Node& o = nodes_.at(oldID);
      if (isDir(moved) && !isDir(o)) return Errno(ENOTDIR);
      if (!isDir(moved) && isDir(o)) return Errno(EISDIR);
      if (isDir(o) && !o.children.empty()) return Errno(ENOTEMPTY);
      dropEntry(*to, old);
    }
    it = from->children.find(op.OldName);
    from->byCookie.erase(it->second.cookie);
    from->children.erase(it);
    if (isDir(moved) && op.OldParent != op.NewParent) {
      --from->attrs.Nlink;
      ++to->attrs.Nlink;
      moved.parent = op.NewParent;
    }
    link(*to, op.NewName, id);
    const auto now = Now();
    from->attrs.Mtime = from->attrs.Ctime = to->attrs.Mtime = to->attrs.Ctime = moved.attrs.Ctime = now;
    return {};
  }
  Error OpenDir(const Context&, fo::OpenDirOp& op) override {
    return withNode(op.Inode, [&](Node& n) -> Error {
      return isDir(n) ? Error() : Errno(ENOTDIR);
    });
  }
  Error ReleaseDirHandle(const Context&, fo::ReleaseDirHandleOp&) override { return {}; }
  Error ReadDir(const Context&, fo::ReadDirOp& op) override {
    return withNode(op.Inode, [&](Node& n) -> Error {
      if (!isDir(n)) return Errno(ENOTDIR);
      size_t used = 0;
      auto put = [&](const Dirent& d) {
        size_t w = WriteDirent(op.Dst.subspan(used), d);
        used += w;
        return w != 0;
      };
      bool room = true;
      if (op.Offset < kDotCookie) room = put({kDotCookie, op.Inode, ".", DT_Directory});
      if (room && op.Offset < kDotDotCookie) room = put({kDotDotCookie, n.parent, "..", DT_Directory});
      for (auto e = n.byCookie.upper_bound(op.Offset); room && e != n.byCookie.end(); ++e) {
        fo::InodeID id = n.children.at(e->second).id;
        room = put({e->first, id, e->second, direntType(nodes_.at(id))});
      }
      n.attrs.Atime = Now();
      op.BytesRead = static_cast<int>(used);
      return {};
    });
  }
  Error OpenFile(const Context&, fo::OpenFileOp& op) override {
    return withNode(op.Inode, [&](Node& n) -> Error {
      if (isDir(n)) return Errno(EISDIR);
      op.UseDirectIO = n.slow;  // so the read is the caller's own, interruptible request
      return {};
    });
  }
  Error ReadFile(const Context& ctx, fo::ReadFileOp& op) override {
    bool slow;
    std::chrono::seconds delay;
    {
      std::lock_guard<std::mutex> g(mu_);
      Node* n = find(op.Inode);
      if (!n) return Errno(ENOENT);
      if (isDir(*n)) return Errno(EISDIR);
      slow = n->slow;
      delay = n->slowDelay;
    }
    if (slow) {
      ++slowReadsRunning;
      slowReadStarted = true;
      ctx.SleepFor(delay);
      --slowReadsRunning;
      if (ctx.Done()) return Errno(EINTR);
    }
    return withNode(op.Inode, [&](Node& n) -> Error {
      const std::string& d = n.data;
      size_t off = static_cast<size_t>(op.Offset);
      size_t len = off >= d.size() ? 0 : std::min(op.Dst.size(), d.size() - off);
      std::memcpy(op.Dst.data(), d.data() + off, len);
      op.BytesRead = static_cast<int>(len);
      n.attrs.Atime = Now();
      return {};
    });
  }
  Error WriteFile(const Context&, fo::WriteFileOp& op) override {
    return withNode(op.Inode, [&](Node& n) -> Error {
      if (isDir(n)) return Errno(EISDIR);
      if (op.Offset < 0) return Errno(EINVAL);
      std::string& d = n.data;
      size_t end = static_cast<size_t>(op.Offset) + op.Data.size();
      if (d.size() < end) d.resize(end);
      std::memcpy(d.data() + op.Offset, op.Data.data(), op.Data.size());
      n.attrs.Mtime = n.attrs.Ctime = Now();
      return {};
    });
  }
  Error FlushFile(const Context&, fo::FlushFileOp&) override { return {}; }
  Error SyncFile(const Context&, fo::SyncFileOp&) override { return {}; }
  Error ReleaseFileHandle(const Context&, fo::ReleaseFileHandleOp&) override { return {}; }
  Error SetXattr(const Context&, fo::SetXattrOp& op) override {
    return withNode(op.Inode, [&](Node& n) -> Error {
      const bool exists = n.xattrs.count(op.Name) != 0;
      if ((op.Flags & XATTR_CREATE_FLAG) && exists) return Errno(EEXIST);
      if ((op.Flags & XATTR_REPLACE_FLAG) && !exists) return Errno(ENODATA);
      n.xattrs[op.Name].assign(op.Value.begin(), op.Value.end());
      n.attrs.Ctime = Now();
      return {};
    });
  }
  Error GetXattr(const Context&, fo::GetXattrOp& op) override {
    return withNode(op.Inode, [&](Node& n) -> Error {
      auto x = n.xattrs.find(op.Name);
      if (x == n.xattrs.end()) return Errno(ENODATA);
      return fill(op.Dst, x->second, op.BytesRead);
    });
  }
  Error ListXattr(const Context&, fo::ListXattrOp& op) override {
    return withNode(op.Inode, [&](Node& n) -> Error {
      std::string names;
      for (const auto& [name, value] : n.xattrs) names.append(name).push_back('\0');
      return fill(op.Dst, names, op.BytesRead);
    });
  }
  Error RemoveXattr(const Context&, fo::RemoveXattrOp& op) override {
    return withNode(op.Inode, [&](Node& n) -> Error {
      if (n.xattrs.erase(op.Name) == 0) return Errno(ENODATA);
      n.attrs.Ctime = Now();
      return {};
    });
  }
  Error StatFS(const Context&, fo::StatFSOp& op) override {
    op.BlockSize = 4096;
    op.Blocks = 1000;
    op.BlocksFree = 600;
    op.BlocksAvailable = 500;
    op.IoSize = 65536;
    op.Inodes = 100;
    op.InodesFree = 90;
    return {};
  }

  // Makes the file `name` in the root whose reads wait `delay` for an
  // interrupt, then answer.
  void AddSlowFile(const std::string& name, std::chrono::seconds delay = std::chrono::seconds(20)) {
    (void)make(fo::RootInodeID, name, 0644, "0123456789", nullptr);
    std::lock_guard<std::mutex> g(mu_);
    Node& n = nodes_.at(nodes_.at(fo::RootInodeID).children.at(name).id);
    n.slow = true;
    n.slowDelay = delay;
  }
  // Sets a time of `name` in the root directly, as a file system that got it
  // from elsewhere would.
  void SetMtime(const std::string& name, fo::Time t) {
    std::lock_guard<std::mutex> g(mu_);
    nodes_.at(nodes_.at(fo::RootInodeID).children.at(name).id).attrs.Mtime = t;
  }
  // Inodes held now, the root included.
  size_t Inodes() {
    std::lock_guard<std::mutex> g(mu_);
    return nodes_.size();
  }

 private:
  static constexpr uint32_t XATTR_CREATE_FLAG = 1, XATTR_REPLACE_FLAG = 2;
  static constexpr fo::DirOffset kDotCookie = 1, kDotDotCookie = 2;

  struct Child {
    fo::InodeID id;
    fo::DirOffset cookie;
  };
  struct Node {
    fo::InodeAttributes attrs;
    std::string data;  // file contents or symlink target
    std::map<std::string, Child> children;
    std::map<fo::DirOffset, std::string> byCookie;  // listing order
    fo::DirOffset nextCookie = kDotDotCookie + 1;
    fo::InodeID parent = fo::RootInodeID;  // of a directory
    uint64_t lookups = 0;                  // the kernel's, until forgotten
    std::map<std::string, std::string> xattrs;
    bool slow = false;
    std::chrono::seconds slowDelay{0};
  };

  static fo::Time Now() { return std::chrono::system_clock::now(); }
  static bool isDir(const Node& n) { return n.attrs.Mode & fo::ModeDir; }
  static DirentType direntType(const Node& n) {
    const fo::FileMode m = n.attrs.Mode;
    if (m & fo::ModeDir) return DT_Directory;
    if (m & fo::ModeSymlink) return DT_Link;
    if (m & fo::ModeNamedPipe) return DT_FIFO;
    if (m & fo::ModeSocket) return DT_Socket;
    if (m & fo::ModeDevice) return (m & fo::ModeCharDevice) ? DT_Char : DT_Block;
    return DT_File;
  }
  // The answer to a size query, ERANGE for a short area, else the value.
  static Error fill(std::span<uint8_t> dst, const std::string& v, int& bytesRead) {
    if (dst.empty()) {
      bytesRead = static_cast<int>(v.size());
      return {};
    }
    if (dst.size() < v.size()) return Errno(ERANGE);
    std::memcpy(dst.data(), v.data(), v.size());
    bytesRead = static_cast<int>(v.size());
    return {};
  }

  Node* find(fo::InodeID id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  // f(node) under the lock, or ENOENT for an inode we do not have.
  template <class F>
  Error withNode(fo::InodeID id, F f) {
    std::lock_guard<std::mutex> g(mu_);
    Node* n = find(id);
    return n ? f(*n) : Errno(ENOENT);
  }
  void stamp(Node& n) {
    n.attrs.Uid = uid_;
    n.attrs.Gid = gid_;
    n.attrs.Atime = n.attrs.Mtime = n.attrs.Ctime = n.attrs.Crtime = Now();
  }
  fo::InodeAttributes attrsOf(const Node& n) const {
    fo::InodeAttributes a = n.attrs;
    a.Size = isDir(n) ? 0 : n.data.size();
    return a;
  }
  // An entry the kernel will count as one lookup of id.
  void fillEntry(fo::InodeID id, fo::ChildInodeEntry& e) {
    Node& n = nodes_.at(id);
    ++n.lookups;
    e.Child = id;
    e.Attributes = attrsOf(n);
  }
  void link(Node& dir, const std::string& name, fo::InodeID id) {
    fo::DirOffset c = dir.nextCookie++;
    dir.children[name] = {id, c};
    dir.byCookie[c] = name;
  }
  // Checks that name can be added to parent, and adds it.
  Error addEntry(fo::InodeID parent, const std::string& name, fo::InodeID id) {
    Node* p = find(parent);
    if (!p) return Errno(ENOENT);
    if (!isDir(*p)) return Errno(ENOTDIR);
    if (p->children.count(name)) return Errno(EEXIST);
    link(*p, name, id);
    p->attrs.Mtime = p->attrs.Ctime = Now();
    return {};
  }
  Error make(fo::InodeID parent, const std::string& name, fo::FileMode mode, const std::string& data,
             fo::ChildInodeEntry* entry) {
    std::lock_guard<std::mutex> g(mu_);
    const fo::InodeID id = next_;
    if (Error err = addEntry(parent, name, id)) return err;
    ++next_;
    Node n;
    n.attrs.Mode = mode;
    n.attrs.Nlink = (mode & fo::ModeDir) ? 2 : 1;
    n.data = data;
    n.parent = parent;
    stamp(n);
    nodes_[id] = std::move(n);
    if (mode & fo::ModeDir) ++nodes_.at(parent).attrs.Nlink;
    if (entry) fillEntry(id, *entry);
    return {};
  }
  // Removes the entry `it` of dir and one link of its inode.
  void dropEntry(Node& dir, std::map<std::string, Child>::iterator it) {
    const fo::InodeID id = it->second.id;
    Node& n = nodes_.at(id);
    if (isDir(n)) {
      n.attrs.Nlink = 0;
      --dir.attrs.Nlink;
    } else {
      --n.attrs.Nlink;
    }
    const auto now = Now();
    n.attrs.Ctime = dir.attrs.Mtime = dir.attrs.Ctime = now;
    dir.byCookie.erase(it->second.cookie);
    dir.children.erase(it);
    maybeDrop(id);
  }
  Error remove(fo::InodeID parent, const std::string& name, bool dir) {
    std::lock_guard<std::mutex> g(mu_);
    Node* p = find(parent);
    if (!p) return Errno(ENOENT);
    if (!isDir(*p)) return Errno(ENOTDIR);
    auto it = p->children.find(name);
    if (it == p->children.end()) return Errno(ENOENT);
    const Node& n = nodes_.at(it->second.id);
    if (dir && !isDir(n)) return Errno(ENOTDIR);
    if (!dir && isDir(n)) return Errno(EISDIR);
    if (dir && !n.children.empty()) return Errno(ENOTEMPTY);
    dropEntry(*p, it);
    return {};
  }
  // Forgets an inode that has neither a name nor a kernel reference.
  void maybeDrop(fo::InodeID id) {
    if (id == fo::RootInodeID) return;
    const Node& n = nodes_.at(id);
    if (n.attrs.Nlink == 0 && n.lookups == 0) nodes_.erase(id);
  }

  const uint32_t uid_, gid_;
  std::mutex mu_;
  std::map<fo::InodeID, Node> nodes_;
  fo::InodeID next_ = 2;
};

// A temporary directory, made traversable for other users.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/jorv-fuse-XXXXXX";
    path_ = mkdtemp(tmpl);
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The /proc/mounts line of the mount at dir, or "".
inline std::string MountsLine(const std::string& dir, const std::string& table = "/proc/mounts") {
  std::ifstream f(table);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string src, mnt;
    s >> src >> mnt;
    if (mnt == dir) return line;
  }
  return "";
}

// Runs a shell command line built only from our own temp paths; stdout.
inline std::string RunCmd(const std::string& cmd) {
  std::string out;
  FILE* p = popen(("timeout 30 " + cmd).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The FUSE connection number of the mount at dir (its device's minor), or
// -1; read from the mount table, without a request to the file system.
inline int FuseConnectionOf(const std::string& dir) {
  const auto entry = currentMountAt(dir);
  return entry ? entry->deviceMinor() : -1;
}

// Aborts the connection of the mount at dir and detaches the mount.
inline void DetachMount(const std::string& dir) {
  if (const int conn = FuseConnectionOf(dir); conn >= 0) {
    std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(conn) + "/abort");
    abort << "1";
  }
  umount2(dir.c_str(), MNT_DETACH);
}

namespace watchdog_internal {
// The directories watched now, each mounted by this process; beside the
// set, a copy in fixed slots that a fatal-signal handler reads without a
// lock or an allocation.
struct Watched {
  static constexpr size_t kSlots = 64, kDirBytes = 512;
  std::mutex mu;
  std::multiset<std::string> dirs;
  std::atomic<bool> used[kSlots] = {};
  char slot[kSlots][kDirBytes] = {};
};
inline Watched& watched() {
  static Watched* w = new Watched;  // outlives every exit path
  return *w;
}
// Under mu.
inline void watch(const std::string& dir) {
  Watched& w = watched();
  w.dirs.insert(dir);
  if (dir.size() >= Watched::kDirBytes) return;
  for (size_t i = 0; i < Watched::kSlots; ++i)
    if (!w.used[i].load(std::memory_order_relaxed)) {
      std::memcpy(w.slot[i], dir.c_str(), dir.size() + 1);
      w.used[i].store(true, std::memory_order_release);
      return;
    }
}
inline void unwatch(const std::string& dir) {
  Watched& w = watched();
  if (auto it = w.dirs.find(dir); it != w.dirs.end()) w.dirs.erase(it);
  for (size_t i = 0; i < Watched::kSlots; ++i)
    if (w.used[i].load(std::memory_order_relaxed) && dir == w.slot[i]) {
      w.used[i].store(false, std::memory_order_release);
      return;
    }
}

// From a fatal-signal handler: aborts the connection of every watched
// mount (found in /proc/self/mountinfo: field 3 is the device, field 5 the
// mount point) and detaches it. Only system calls and fixed buffers.
inline void abortWatchedFromSignal() {
  Watched& w = watched();
  const int in = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char chunk[4096], line[2048];
  size_t len = 0;
  bool tooLong = false;
  auto onLine = [&] {
    const char* field[5] = {};
    size_t n = 0;
    for (size_t i = 0; i < len; ++i)
      if (line[i] == ' ') line[i] = '\0';
      else if ((i == 0 || line[i - 1] == '\0') && n < 5) field[n++] = line + i;
    if (n < 5) return;
    const char* minor = std::strchr(field[2], ':');
    if (!minor) return;
    for (size_t i = 0; i < Watched::kSlots; ++i) {
      if (!w.used[i].load(std::memory_order_acquire) || std::strcmp(w.slot[i], field[4]) != 0) continue;
      char path[96] = "/sys/fs/fuse/connections/";
      size_t at = std::strlen(path);
      for (const char* d = minor + 1; *d >= '0' && *d <= '9' && at < 80; ++d) path[at++] = *d;
      std::memcpy(path + at, "/abort", 7);
      if (const int out = open(path, O_WRONLY | O_CLOEXEC); out >= 0) {
        [[maybe_unused]] ssize_t r = write(out, "1", 1);
        close(out);
      }
      umount2(w.slot[i], MNT_DETACH);
    }
  };
  for (ssize_t got; (got = read(in, chunk, sizeof chunk)) > 0;)
    for (ssize_t k = 0; k < got; ++k) {
      if (chunk[k] != '\n') {
        if (len + 1 < sizeof line) line[len++] = chunk[k];
        else tooLong = true;
        continue;
      }
      line[len] = '\0';
      if (!tooLong) onLine();
      len = 0;
      tooLong = false;
    }
  close(in);
}

#ifdef JORV_TESTUTIL_SANITIZED
// A sanitizer's report ends the process from the reporting thread. The
// exit closes the descriptors the test holds of its own mounts, each close
// a FLUSH that no thread is left to answer: the process would never end.
inline void detachWatchedOnDeath() {
  Watched& w = watched();
  std::lock_guard<std::mutex> g(w.mu);
  for (const std::string& dir : w.dirs) DetachMount(dir);
}

// Started during a report, the report's symbolizer would be a child that
// closes the descriptors it inherited of the mounts, each a FLUSH the
// reporting process does not answer meanwhile: it starts (or fails for
// good) here, before the first watched mount exists.
inline void prepareForReports() {
  static std::once_flag once;
  std::call_once(once, [] {
    char text[256];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F %L", text, sizeof text);
    __sanitizer_set_death_callback(detachWatchedOnDeath);
  });
}
#else
inline constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
inline struct sigaction previousActions[std::size(kFatalSignals)];

// A crash of the file system a test serves would leave the test's own
// requests to it unanswered: a thread in close() waits for its FLUSH in
// the kernel, and the dying process, its other threads (the watchdog's
// too) already gone, waits for that thread for ever. The connections are
// aborted first; then the signal goes on as it would have.
inline void onFatalSignal(int sig) {
  abortWatchedFromSignal();
  for (size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == sig) sigaction(sig, &previousActions[i], nullptr);
  raise(sig);  // blocked until the handler returns
}

inline void prepareForReports() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction a {};
    a.sa_handler = onFatalSignal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_ONSTACK;
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &a, &previousActions[i]);
  });
}
#endif
}  // namespace watchdog_internal

// Ends a hung test: aborts the mount's connection, detaches the mount and
// kills the process. A thread of the process that waits inside a request
// the process itself serves keeps it from exiting until the abort. A
// crash (a fatal signal; under a sanitizer, its report) aborts and
// detaches the watched mounts first, for the same reason. Made before its
// mount is.
class Watchdog {
 public:
  Watchdog(std::string dir, std::chrono::seconds limit) : dir_(std::move(dir)) {
    watchdog_internal::prepareForReports();
    {
      std::lock_guard<std::mutex> g(watchdog_internal::watched().mu);
      watchdog_internal::watch(dir_);
    }
    t_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> l(mu_);
      if (cv_.wait_for(l, limit, [this] { return stop_; })) return;
      std::fprintf(stderr, "watchdog: test hung; detaching %s\n", dir_.c_str());
      DetachMount(dir_);
      _exit(3);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
    std::lock_guard<std::mutex> g(watchdog_internal::watched().mu);
    watchdog_internal::unwatch(dir_);
  }

 private:
  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread t_;
};

}  // namespace jorv::fuse::fuseutil::testutil
