// Whether one trace class of the logging package is on right now.
#pragma once

#include "common/logs/trace.h"

namespace jorv::mountagent::jorv {

// True while tracing runs and `flag` is a registered class that is on. With
// tracing off it answers false without taking TraceStatusMutex; otherwise it
// reads the class under the mutex's read side. Safe from any thread.
bool LogIsFlagEnabled(logs::TraceFlag flag);

}  // namespace jorv::mountagent::jorv
