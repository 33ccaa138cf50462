#include "platform/storage-server/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/logs/logs.h"
#include "platform/storage-server/file_util.h"

namespace jorv::platform::storageserver {

StateStore::StateStore(std::string dir) : dir_(std::move(dir)) {}

Error StateStore::Open() {
  std::unique_lock l(mu_);
  if (dir_.empty()) return state_.chunks.Files() ? Error() : state_.chunks.UseTemporaryDirectory();
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return errors::Errorf("creating state directory {}: {}", dir_, std::strerror(errno));
  if (auto e = state_.chunks.UseDirectory(dir_ + "/chunks")) return e;
  for (StateComponent* c : state_.Components()) {
    std::string path = dir_ + "/" + c->Name() + ".json";
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;  // a component not saved yet starts empty
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    if (auto e = c->Load(text)) return errors::WithMessagef(e, "loading {}", path);
    // As the file is: a component that loads into another form (chunk bytes
    // moved out of its JSON) is written anew at the next save.
    saved_[c->Name()] = text;
  }
  return {};
}

void StateStore::saveLocked() {
  if (dir_.empty()) return;
  for (const StateComponent* c : static_cast<const State&>(state_).Components()) {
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
