// The process's tracer federation, which every room's trace switches reach.
#pragma once

namespace jorv::logs {
class FederalTracer;
}

namespace jorv::controlagent::pod {

// The process's federating tracer over the logs tracer, the protocol
// client's trace manager and the control agent's special tracer, in this
// order; InitializeCommonPod registers them.
logs::FederalTracer& FTracer();

}  // namespace jorv::controlagent::pod
