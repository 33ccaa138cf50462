/*
 * Loads the password rules from the configuration and generates passwords by them. Loading
 * overwrites only the keys that are set, checks the two length limits, then tries one generation
 * to prove that the rules can be met together.
 */
#include "control-agent/util/password_rules.h"

#include <fmt/format.h>

#include "configstore/setlore.h"
#include "security/sec/password.h"

namespace jorv::controlagent::util {

KuvoAdmPWD KUVO_ADM_COMPLEXITY;

Error KuvoAdmPWD::LoadFromSetlore(const configstore::Setlore& cfg) {
  auto read = [&](const char* key, int& out) {
    std::string k = fmt::format("pod.kuvo_admin_pwd.{}", key);
    if (cfg.IsSet(k)) out = static_cast<int>(cfg.GetInt(k));
  };
  read("min_lower", MinLower);
  read("min_upper", MinUpper);
  read("min_alpha", MinAlpha);
  read("min_num", MinNum);
  read("min_spec", MinSpec);
  read("min_length", MinLength);
  // Checked before max_length is read, so a refusal here leaves MaxLength at its earlier value.
  if (MinLength < 8) {
    return errors::WithCode(errors::Errorf("Invalid value: minimum password length, {}", MinLength),
                            errors::GRC_INTERNAL_ERROR, false);
  }
  read("max_length", MaxLength);
  if (MaxLength > 64) {
    return errors::WithCode(errors::Errorf("Invalid value: maximum password length, {}", MaxLength),
                            errors::GRC_INTERNAL_ERROR, false);
  }
  // Catches rules that clash although each limit passes, such as a maximum of 32 with the default
  // minimum of 64.
  if (!GenerateCustomizedQuvPassword().ok()) {
    return errors::WithCode(
        errors::Errorf("Invalid value: Storage strivel server administrator password complexity, {}", String()),
        errors::GRC_INTERNAL_ERROR, false);
  }
  return {};
}

Result<std::string> KuvoAdmPWD::GenerateCustomizedQuvPassword() const {
  // The letter count goes last here but third in String(); all are int, so the compiler would not
  // notice a swap.
  return sec::GenerateCustomizedQuvPassword(MinLength, MaxLength, MinLower, MinUpper, MinNum, MinSpec, MinAlpha);
}

std::string KuvoAdmPWD::String() const {
  return fmt::format("&{{{} {} {} {} {} {} {}}}", MinLower, MinUpper, MinAlpha, MinNum, MinSpec, MinLength,
                     MaxLength);
}

}  // namespace jorv::controlagent::util
