// The CLI11 flags of a command as a FlagValueSet for the configuration store.
//
//   CLI::App app;
//   app.add_option("--targetPoolID", poolID, "...");
//   configstore::Global().BindFlagValues(configstore::commandFlagValueSet(app, {"configfile"}));
//   app.parse(argc, argv);
//
// Type names follow the option's CLI11 type: INT "int", UINT "uint64",
// FLOAT "float64", BOOLEAN and value-less flags "bool", options taking
// several values "stringSlice" (or "intSlice"), anything else "string".
// The app must outlive the store's use of the flags.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "configstore/flags.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace jorv::configstore {

class commandFlagValue final : public FlagValue {
 public:
  // Records the option's current value as its default; call it before the
  // command line is parsed.
  explicit commandFlagValue(CLI::Option* opt);

  bool HasChanged() const override;
  std::string Name() const override;
  std::string ValueString() const override;
  std::string ValueType() const override;

 private:
  bool multi() const;
  CLI::Option* opt_;  // owned by its CLI::App
};

class commandFlagValueSet final : public FlagValueSet {
 public:
  // Every option of app but its help options and those named in exclude
  // (compared without regard to letter case).
  explicit commandFlagValueSet(CLI::App& app, std::set<std::string> exclude = {});

  void VisitAll(const std::function<void(std::shared_ptr<FlagValue>)>& fn) const override;

 private:
  CLI::App& app_;
  std::set<std::string> exclude_;  // lower case
};

}  // namespace jorv::configstore
