// One persistent part of the stand-in's state (accounts, server settings,
// and later file spaces, objects, chunks, containers, ...).
#pragma once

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
};

}  // namespace jorv::platform::storageserver
