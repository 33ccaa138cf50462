// Helpers the volume and snapshot files share.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::controlagent::pod {
class Pod;
}

namespace jorv::controlagent::pod::internal {

// A database error with code 3, logged where it is made.
inline Error DBErr(const Error& err) { return errors::WithCode(err, errors::GRC_DB_ERROR, true); }

// "(<pod label>) msg", "(CommonPod) msg" without a pod.
std::string LabelOf(const Pod* pod, std::string_view msg);

}  // namespace jorv::controlagent::pod::internal
