// Keyless, reversible scrambling of secrets held in memory: the sec names of
// common/util/scramble.h (see there for the contract).
#pragma once

#include "common/util/scramble.h"

namespace jorv::sec {

using util::hashLength;
using util::PaddingForObfuscation;
using util::Scrambled;
using util::SecObfuscateKey;
using util::SecUnObfuscateKey;
using util::Wipe;

}  // namespace jorv::sec
