// KuvoAdmPWD: the rules for the administrator passwords the agent generates
// for the storage server.
//
// KUVO_ADM_COMPLEXITY is the process's rules, read at start from the
// configuration; it is changed only by the start-up thread (or a service
// command) before other threads read it.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace jorv::configstore {
class Setlore;
}

namespace jorv::controlagent::util {

struct KuvoAdmPWD {
  int MinLower = 0;
  int MinUpper = 0;
  int MinAlpha = 0;  // letters of either case
  int MinNum = 0;
  int MinSpec = 0;
  int MinLength = 64;
  int MaxLength = 64;

  // Reads the keys "pod.kuvo_admin_pwd.<min_lower|min_upper|min_alpha|
  // min_num|min_spec|min_length|max_length>" that are set, in that order,
  // then generates one password as a trial. A minimum length below 8, a
  // maximum above 64 or rules no password meets give an error coded 5; the
  // values read stay in the record.
  Error LoadFromSetlore(const configstore::Setlore& cfg);

  // A password that meets the rules.
  Result<std::string> GenerateCustomizedQuvPassword() const;

  // "&{MinLower MinUpper MinAlpha MinNum MinSpec MinLength MaxLength}".
  std::string String() const;
};

extern KuvoAdmPWD KUVO_ADM_COMPLEXITY;

}  // namespace jorv::controlagent::util
