// The command-line flags as the configuration store sees them.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace jorv::configstore {

// One flag. The store keeps the flag itself, not a copy of its value, so a
// lookup sees what the command-line parse set.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The flag was given on the command line.
  virtual bool HasChanged() const = 0;
  virtual std::string Name() const = 0;
  // The given value as text, else the default.
  virtual std::string ValueString() const = 0;
  // "int", "bool", "string", "stringSlice", "uint64", "float64", ...
  virtual std::string ValueType() const = 0;
};

class FlagValueSet {
 public:
  virtual ~FlagValueSet() = default;
  virtual void VisitAll(const std::function<void(std::shared_ptr<FlagValue>)>& fn) const = 0;
};

}  // namespace jorv::configstore
