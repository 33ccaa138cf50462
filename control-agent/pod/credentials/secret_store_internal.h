// Internals of secret_store.cpp shared with its tests.
#pragma once

#include <string_view>

#include "common/errors/errors.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod::internal {

// SetSecretStoreVersion with the version line given.
Error SetSecretStoreVersionFrom(sec::AgentCommonConfig& store, std::string_view versionLine);

}  // namespace jorv::controlagent::pod::internal
