#include "platform/storage-server/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/logs/logs.h"
#include "platform/storage-server/file_util.h"

namespace jorv::platform::storageserver {

StateStore::StateStore(std::string dir) : dir_(std::move(dir)) {}

StateStore::~StateStore() {
  std::unique_lock l(mu_);
  if (!dir_.empty() && opened_) compactLocked();
}

namespace {

// Each line one write's changes; a last line cut short by a crash is the
// write that never returned.
Error ReplayJournal(StateComponent& c, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (Error e = c.ApplyChanges(line)) {
      if (in.peek() == std::char_traits<char>::eof()) {
        logs::LogWarning("a stand-in journal ends in a cut line: it is dropped", {logs::String("path", path)});
        break;
      }
      return errors::WithMessagef(e, "replaying {}", path);
    }
  }
  return {};
}

}  // namespace

Error StateStore::Open() {
  std::unique_lock l(mu_);
  if (dir_.empty()) return state_.chunks.Files() ? Error() : state_.chunks.UseTemporaryDirectory();
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return errors::Errorf("creating state directory {}: {}", dir_, std::strerror(errno));
  if (auto e = state_.chunks.UseDirectory(dir_ + "/chunks")) return e;
  for (StateComponent* c : state_.Components()) {
    std::string path = dir_ + "/" + c->Name() + ".json";
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      const std::string text = s.str();
      if (auto e = c->Load(text)) return errors::WithMessagef(e, "loading {}", path);
      // As the file is: a component that loads into another form (chunk bytes
      // moved out of its JSON) is written anew at the next save.
      saved_[c->Name()] = text;
    }  // else a component not saved yet starts empty
    if (c->Journaled()) {
      if (auto e = ReplayJournal(*c, dir_ + "/" + c->Name() + ".journal")) return e;
      c->KeepChanges(true);
    }
  }
  opened_ = true;
  compactLocked();
  return {};
}

void StateStore::compactLocked() {
  for (StateComponent* c : state_.Components()) {
    if (!c->Journaled()) continue;
    c->TakeChanges();  // what the whole text below holds
    const std::string path = dir_ + "/" + c->Name() + ".json";
    const std::string journal = dir_ + "/" + c->Name() + ".journal";
    std::string text = c->Save();
    if (saved_[c->Name()] != text) {
      if (auto e = WriteFileAtomic(path, text, true)) {
        logs::LogErrorWithMsg("saving stand-in state failed", {logs::Err(e)});
        continue;  // the journal still holds what the file lacks
      }
      saved_[c->Name()] = std::move(text);
    }
    // Replaying it over the new file would change nothing: removing it is
    // safe at any point after the write.
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT)
      logs::LogErrorWithMsg("removing a stand-in journal failed",
                            {logs::String("path", journal), logs::String("error", std::strerror(errno))});
  }
}

void StateStore::saveLocked() {
  if (dir_.empty()) return;
  for (StateComponent* c : state_.Components()) {
    if (c->Journaled()) {
      std::optional<std::string> line = c->TakeChanges();
      if (!line) continue;
      line->push_back('\n');
      if (auto e = AppendFile(dir_ + "/" + c->Name() + ".journal", *line))
        logs::LogErrorWithMsg("saving stand-in state failed", {logs::Err(e)});
      continue;
    }
    std::string text = c->Save();
    auto it = saved_.find(c->Name());
    if (it != saved_.end() && it->second == text) continue;
    // Accounts carry passwords: every state file is private to the owner.
    if (auto e = WriteFileAtomic(dir_ + "/" + c->Name() + ".json", text, true)) {
      logs::LogErrorWithMsg("saving stand-in state failed", {logs::Err(e)});
      continue;
    }
    saved_[c->Name()] = std::move(text);
  }
}

}  // namespace jorv::platform::storageserver
