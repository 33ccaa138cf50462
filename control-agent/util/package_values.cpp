/*
 * Defines the two shared error values once, since callers compare them by pointer, not by text.
 */
#include "control-agent/util/package_values.h"

namespace jorv::controlagent::util {

const Error ErrCredentialNotProtected = errors::New("credential not in secret store");
const Error ErrBadAuth = errors::New("authentication failed");

}  // namespace jorv::controlagent::util
