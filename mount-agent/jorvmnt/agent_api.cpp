// The file system's headers name ::jorv::api as api: before the REST API's.
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorvmnt/agent_api.h"

namespace jorv::mountagent::jorvmnt {

jorv::HBStatus AgentApiFilesystem::HBStatusGet() const { return fs_.HBStatusGet(); }
bool AgentApiFilesystem::IsHBStatusRecoveryPending() const { return fs_.IsHBStatusRecoveryPending(); }

}  // namespace jorv::mountagent::jorvmnt
