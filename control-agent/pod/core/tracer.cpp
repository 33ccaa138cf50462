/*
 * Holds the process's one federating tracer, built on the first call.
 */
#include "control-agent/pod/core/tracer.h"

#include "common/logs/tracer.h"

namespace jorv::controlagent::pod {

logs::FederalTracer& FTracer() {
  static logs::FederalTracer tracer;
  return tracer;
}

}  // namespace jorv::controlagent::pod
