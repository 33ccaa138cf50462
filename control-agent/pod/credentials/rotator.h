// credentialRotator: the account pod's node password rotation thread. It
// sleeps "pwd_rotation_delay" seconds, runs one rotation cycle, and then
// runs one every "pwd_rotation_interval" seconds counted from the end of the
// previous cycle.
//
// The cycle itself (rotateCredentials: selection, votes, pause, change,
// push) belongs to the pools and proxies; they install it as
// NodeRotationCycle() at program start. Until then a cycle only logs.
//
// Thread body: returns once `stop` is requested (a running cycle is not
// interrupted). The pod must outlive it.
#pragma once

#include <functional>
#include <stop_token>

namespace jorv::controlagent::pod {

class Pod;

using RotationCycle = std::function<void(Pod&)>;
// The process's node rotation cycle; set before any pod starts.
RotationCycle& NodeRotationCycle();

void credentialRotator(Pod& pod, std::stop_token stop);

}  // namespace jorv::controlagent::pod
