/*
 * Keeps the injected faults in a vector, oldest first, and picks the one that fires for a received
 * verb. Take scans from the front, so the oldest match wins. One mutex guards the list and the id
 * counter; List and Take hand out copies, which callers use without the lock.
 */
#include "platform/storage-server/faults.h"

#include <algorithm>
#include <cctype>

namespace jorv::platform::storageserver {

uint64_t FaultTable::Add(Fault f) {
  std::lock_guard g(mu_);
  f.id = nextId_++;
  f.fired = 0;
  faults_.push_back(std::move(f));
  return faults_.back().id;
}

bool FaultTable::Remove(uint64_t id) {
  std::lock_guard g(mu_);
  auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) { return f.id == id; });
  if (it == faults_.end()) return false;
  faults_.erase(it);
  return true;
}

void FaultTable::Clear() {
  std::lock_guard g(mu_);
  faults_.clear();
}

std::vector<Fault> FaultTable::List() const {
  std::lock_guard g(mu_);
  return faults_;
}

namespace {

// The words of s, upper-cased.
std::vector<std::string> UpperWords(std::string_view s) {
  std::vector<std::string> out;
  std::string w;
  for (char ch : s) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!w.empty()) out.push_back(std::move(w)), w.clear();
    } else {
      w += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
  }
  if (!w.empty()) out.push_back(std::move(w));
  return out;
}

bool LeadingWords(std::string_view lead, std::string_view command) {
  const auto want = UpperWords(lead), have = UpperWords(command);
  // The size check comes first because std::equal reads as many words from have as want holds.
  return want.size() <= have.size() && std::equal(want.begin(), want.end(), have.begin());
}

}  // namespace

std::optional<Fault> FaultTable::Take(uint32_t verb, const std::string& account,
                                      std::optional<uint32_t> container, std::string_view command) {
  std::lock_guard g(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->verb != verb) continue;
    if (!it->account.empty() && it->account != account) continue;
    // A fault bound to a container does not match a verb without one, since an empty optional
    // differs from a set one.
    if (it->container && it->container != container) continue;
    if (!it->command.empty() && !LeadingWords(it->command, command)) continue;
    ++it->fired;
    // Copied before the erase invalidates the iterator. With count 2, the first match leaves fired
    // at 1 and the second returns the fault and removes it.
    Fault f = *it;
    if (it->count != 0 && it->fired >= it->count) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace jorv::platform::storageserver
