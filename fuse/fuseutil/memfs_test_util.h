// Test helper: a small in-memory file system over our FUSE layer, and a
// fixture that mounts it under a temporary directory with a watchdog.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "fuse/errno.h"
#include "fuse/fuseutil/dirent.h"
#include "fuse/fuseutil/file_system.h"

namespace jorv::fuse::fuseutil::testutil {

namespace fo = fuseops;

class MemFS : public NotImplementedFileSystem {
 public:
  explicit MemFS(uint32_t uid = getuid(), uint32_t gid = getgid()) : uid_(uid), gid_(gid) {
    Node root;
    root.attrs.Mode = fo::ModeDir | 0777;
    root.attrs.Nlink = 2;
    stamp(root);
    nodes_[fo::RootInodeID] = root;
  }

  std::atomic<int> destroyed{0};
  std::atomic<int> forgets{0};
  std::atomic<bool> slowReadStarted{false};

  void Destroy() override { ++destroyed; }

  Error LookUpInode(const Context&, fo::LookUpInodeOp& op) override {
    std::lock_guard<std::mutex> g(mu_);
    auto p = nodes_.find(op.Parent);
    if (p == nodes_.end()) return Errno(ENOENT);
    auto c = p->second.children.find(op.Name);
    if (c == p->second.children.end()) return Errno(ENOENT);
    fillEntry(c->second, op.Entry);
    return {};
  }
  Error ForgetInode(const Context&, fo::ForgetInodeOp&) override {
    ++forgets;
    return {};
  }
  Error GetInodeAttributes(const Context&, fo::GetInodeAttributesOp& op) override {
    std::lock_guard<std::mutex> g(mu_);
    auto n = nodes_.find(op.Inode);
    if (n == nodes_.end()) return Errno(ENOENT);
    op.Attributes = attrsOf(n->second);
    return {};
  }
  Error SetInodeAttributes(const Context&, fo::SetInodeAttributesOp& op) override {
    std::lock_guard<std::mutex> g(mu_);
    auto n = nodes_.find(op.Inode);
    if (n == nodes_.end()) return Errno(ENOENT);
    Node& node = n->second;
    if (op.Size) node.data.resize(*op.Size);
    if (op.Mode) node.attrs.Mode = (node.attrs.Mode & ~fo::ModePerm) | (*op.Mode & fo::ModePerm);
    if (op.Atime) node.attrs.Atime = *op.Atime;
    if (op.Mtime) node.attrs.Mtime = *op.Mtime;
    op.Attributes = attrsOf(node);
    return {};
  }
  Error MkDir(const Context&, fo::MkDirOp& op) override {
    return make(op.Parent, op.Name, fo::ModeDir | (op.Mode & fo::ModePerm), "", op.Entry);
  }
  Error CreateFile(const Context&, fo::CreateFileOp& op) override {
    return make(op.Parent, op.Name, op.Mode & fo::ModePerm, "", op.Entry);
  }
  Error CreateSymlink(const Context&, fo::CreateSymlinkOp& op) override {
    return make(op.Parent, op.Name, fo::ModeSymlink | 0777, op.Target, op.Entry);
  }
  Error ReadSymlink(const Context&, fo::ReadSymlinkOp& op) override {
    std::lock_guard<std::mutex> g(mu_);
    auto n = nodes_.find(op.Inode);
    if (n == nodes_.end()) return Errno(ENOENT);
    op.Target = n->second.data;
    return {};
  }
  Error Unlink(const Context&, fo::UnlinkOp& op) override { return remove(op.Parent, op.Name, false); }
  Error RmDir(const Context&, fo::RmDirOp& op) override { return remove(op.Parent, op.Name, true); }
  Error Rename(const Context&, fo::RenameOp& op) override {
    std::lock_guard<std::mutex> g(mu_);
    auto& from = nodes_[op.OldParent].children;
    auto it = from.find(op.OldName);
    if (it == from.end()) return Errno(ENOENT);
    fo::InodeID id = it->second;
    from.erase(it);
    auto& to = nodes_[op.NewParent].children;
    if (auto old = to.find(op.NewName); old != to.end()) nodes_.erase(old->second);
    to[op.NewName] = id;
    return {};
  }
  Error OpenDir(const Context&, fo::OpenDirOp&) override { return {}; }
  Error ReleaseDirHandle(const Context&, fo::ReleaseDirHandleOp&) override { return {}; }
  Error ReadDir(const Context&, fo::ReadDirOp& op) override {
    std::lock_guard<std::mutex> g(mu_);
    auto n = nodes_.find(op.Inode);
    if (n == nodes_.end()) return Errno(ENOENT);
    std::vector<Dirent> all{{1, op.Inode, ".", DT_Directory}, {2, n->second.parent, "..", DT_Directory}};
    for (const auto& [name, id] : n->second.children) {
      const Node& c = nodes_[id];
      DirentType t = (c.attrs.Mode & fo::ModeDir) ? DT_Directory
                     : (c.attrs.Mode & fo::ModeSymlink) ? DT_Link
                                                         : DT_File;
      all.push_back({all.size() + 1, id, name, t});
    }
    size_t used = 0;
    for (size_t i = op.Offset; i < all.size(); ++i) {
      size_t w = WriteDirent(op.Dst.subspan(used), all[i]);
      if (w == 0) break;
      used += w;
    }
    op.BytesRead = static_cast<int>(used);
    return {};
  }
  Error OpenFile(const Context&, fo::OpenFileOp& op) override {
    std::lock_guard<std::mutex> g(mu_);
    auto n = nodes_.find(op.Inode);
    if (n == nodes_.end()) return Errno(ENOENT);
    op.UseDirectIO = n->second.slow;  // so the read is the caller's own, interruptible request
    return {};
  }
  Error ReadFile(const Context& ctx, fo::ReadFileOp& op) override {
    bool slow;
    {
      std::lock_guard<std::mutex> g(mu_);
      slow = nodes_[op.Inode].slow;
    }
    if (slow) {
      slowReadStarted = true;
      ctx.SleepFor(std::chrono::seconds(20));
      if (ctx.Done()) return Errno(EINTR);
    }
    std::lock_guard<std::mutex> g(mu_);
    const std::string& d = nodes_[op.Inode].data;
    size_t off = static_cast<size_t>(op.Offset);
    size_t n = off >= d.size() ? 0 : std::min(op.Dst.size(), d.size() - off);
    std::memcpy(op.Dst.data(), d.data() + off, n);
    op.BytesRead = static_cast<int>(n);
    return {};
  }
  Error WriteFile(const Context&, fo::WriteFileOp& op) override {
    std::lock_guard<std::mutex> g(mu_);
    std::string& d = nodes_[op.Inode].data;
    size_t end = static_cast<size_t>(op.Offset) + op.Data.size();
    if (d.size() < end) d.resize(end);
    std::memcpy(d.data() + op.Offset, op.Data.data(), op.Data.size());
    return {};
  }
  Error FlushFile(const Context&, fo::FlushFileOp&) override { return {}; }
  Error SyncFile(const Context&, fo::SyncFileOp&) override { return {}; }
  Error ReleaseFileHandle(const Context&, fo::ReleaseFileHandleOp&) override { return {}; }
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

  // Makes the file `name` in the root whose reads wait for an interrupt.
  void AddSlowFile(const std::string& name) {
    fo::ChildInodeEntry e;
    make(fo::RootInodeID, name, 0644, "0123456789", e);
    std::lock_guard<std::mutex> g(mu_);
    nodes_[e.Child].slow = true;
  }

 private:
  struct Node {
    fo::InodeAttributes attrs;
    std::string data;  // file contents or symlink target
    std::map<std::string, fo::InodeID> children;
    fo::InodeID parent = fo::RootInodeID;
    bool slow = false;
  };

  void stamp(Node& n) {
    n.attrs.Uid = uid_;
    n.attrs.Gid = gid_;
    n.attrs.Atime = n.attrs.Mtime = n.attrs.Ctime = n.attrs.Crtime = std::chrono::system_clock::now();
  }
  fo::InodeAttributes attrsOf(const Node& n) const {
    fo::InodeAttributes a = n.attrs;
    a.Size = n.data.size();
    if (a.Mode & fo::ModeDir) a.Size = 0;
    return a;
  }
  void fillEntry(fo::InodeID id, fo::ChildInodeEntry& e) {
    e.Child = id;
    e.Attributes = attrsOf(nodes_[id]);
  }
  Error make(fo::InodeID parent, const std::string& name, fo::FileMode mode, const std::string& data,
             fo::ChildInodeEntry& entry) {
    std::lock_guard<std::mutex> g(mu_);
    auto p = nodes_.find(parent);
    if (p == nodes_.end()) return Errno(ENOENT);
    if (p->second.children.count(name)) return Errno(EEXIST);
    Node n;
    n.attrs.Mode = mode;
    n.attrs.Nlink = (mode & fo::ModeDir) ? 2 : 1;
    n.data = data;
    n.parent = parent;
    stamp(n);
    fo::InodeID id = next_++;
    nodes_[id] = n;
    nodes_[parent].children[name] = id;
    fillEntry(id, entry);
    return {};
  }
  Error remove(fo::InodeID parent, const std::string& name, bool dir) {
    std::lock_guard<std::mutex> g(mu_);
    auto& ch = nodes_[parent].children;
    auto it = ch.find(name);
    if (it == ch.end()) return Errno(ENOENT);
    Node& n = nodes_[it->second];
    if (dir && !n.children.empty()) return Errno(ENOTEMPTY);
    nodes_.erase(it->second);
    ch.erase(it);
    return {};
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

// Ends a hung test: detaches the mount and kills the process, which closes
// the device so the kernel aborts the connection.
class Watchdog {
 public:
  Watchdog(std::string dir, std::chrono::seconds limit)
      : dir_(std::move(dir)), t_([this, limit] {
          std::unique_lock<std::mutex> l(mu_);
          if (cv_.wait_for(l, limit, [this] { return stop_; })) return;
          std::fprintf(stderr, "watchdog: test hung; detaching %s\n", dir_.c_str());
          umount2(dir_.c_str(), MNT_DETACH);
          _exit(3);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread t_;
};

}  // namespace jorv::fuse::fuseutil::testutil
