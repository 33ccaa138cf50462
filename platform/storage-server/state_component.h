// One persistent part of the stand-in's state (accounts, server settings,
// and later file spaces, objects, chunks, containers, ...).
#pragma once

#include <optional>
#include <string>

#include "common/errors/errors.h"

namespace jorv::platform::storageserver {

class StateComponent {
 public:
  virtual ~StateComponent() = default;
  // File stem under the state directory: "<dir>/<Name()>.json".
  virtual std::string Name() const = 0;
  // The component as JSON text.
  virtual std::string Save() const = 0;
  // Replaces the component's content with the JSON text of Save().
  virtual Error Load(const std::string& json) = 0;

  // A component that grows with the store logs each write's changes as one
  // line ("<dir>/<Name()>.journal") instead of being saved whole; the log is
  // folded into the saved JSON when the store opens and when it closes.
  virtual bool Journaled() const { return false; }
  // Turned on by a store that keeps a journal: until then nothing is kept
  // for TakeChanges.
  virtual void KeepChanges(bool) {}
  // The changes since the last call, as one line of text; none when nothing
  // changed.
  virtual std::optional<std::string> TakeChanges() { return std::nullopt; }
  // Replays one line of TakeChanges() over the loaded content.
  virtual Error ApplyChanges(const std::string&) { return {}; }
};

}  // namespace jorv::platform::storageserver
