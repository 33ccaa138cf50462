/*
 * Presents CLI11 options through the store's flag interface. The set walks the app's options and
 * hands the callback a fresh wrapper for each one not skipped. A wrapper keeps only the option
 * pointer, so one made before parsing reports the parsed values afterwards.
 */
#include "configstore/cli_flags.h"

#include <CLI/CLI.hpp>

#include "configstore/value.h"

namespace jorv::configstore {

commandFlagValue::commandFlagValue(CLI::Option* opt) : opt_(opt) {
  // Fills in only an empty default text, so one set earlier stays.
  if (opt_->get_default_str().empty()) opt_->capture_default_str();
}

bool commandFlagValue::HasChanged() const { return opt_->count() > 0; }

std::string commandFlagValue::Name() const { return opt_->get_single_name(); }

bool commandFlagValue::multi() const { return opt_->get_items_expected_max() > 1; }

std::string commandFlagValue::ValueType() const {
  const std::string t = opt_->get_type_name();
  // Tested first, since a list of integers also has the type name INT.
  if (multi()) return t == "INT" ? "intSlice" : "stringSlice";
  if (t == "INT") return "int";
  if (t == "UINT") return "uint64";
  if (t == "FLOAT") return "float64";
  if (t == "BOOLEAN" || opt_->get_expected_max() == 0) return "bool";
  return "string";
}

std::string commandFlagValue::ValueString() const {
  if (!HasChanged()) {
    std::string d = opt_->get_default_str();
    // Without a default text, a flag that was not given reads as false.
    if (d.empty() && ValueType() == "bool") return "false";
    return d;
  }
  auto res = opt_->reduced_results();
  if (!multi()) return res.empty() ? std::string() : res.back();
  std::string s = "[";
  // Values a and b give "[a,b]".
  for (size_t i = 0; i < res.size(); ++i) {
    if (i) s += ',';
    s += res[i];
  }
  return s + "]";
}

commandFlagValueSet::commandFlagValueSet(CLI::App& app, std::set<std::string> exclude) : app_(app) {
  for (const auto& e : exclude) exclude_.insert(ToLower(e));
}

void commandFlagValueSet::VisitAll(const std::function<void(std::shared_ptr<FlagValue>)>& fn) const {
  for (CLI::Option* o : app_.get_options()) {
    if (o == app_.get_help_ptr() || o == app_.get_help_all_ptr()) continue;
    if (exclude_.count(ToLower(o->get_single_name()))) continue;
    fn(std::make_shared<commandFlagValue>(o));
  }
}

}  // namespace jorv::configstore
