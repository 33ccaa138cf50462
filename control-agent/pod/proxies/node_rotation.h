// One node password rotation cycle of an account pod (rotateCredentials),
// with the proxies that serve the nodes: every pool node whose password is
// older than "pwd_rotation_interval" and that its proxies vote for is
// rotated; the proxies serving it are paused first and given the password
// the store holds afterwards (PATCH pool).
//
// The new password goes through ChangeNodePassword (pending_credential.h):
// in progress in the store before the server gets it.
//
// Vote override (a proxy that did not answer): its no counts as a yes once
// the password is overdue by more than 60 minutes past the interval, so an
// unreachable proxy delays a rotation by at most that much; it gets the new
// password at its next sync-up.
//
// Locks: the pause and the push hold each agent's lock while it is called;
// a node's change holds the pool's chain lock for that node (pool read,
// node write) with its node client's new sign-ons held back.
//
// Thread safety: the pod's rotation thread; install before any pod starts.
#pragma once

#include <string>

namespace jorv::controlagent::pod {

class Pod;

// The cycle, as NodeRotationCycle() runs it.
void rotateCredentials(Pod& pod);
// Whether the proxies serving the node (exact name) let its password change.
bool collectProxyCredUpdateVotesForNode(Pod& pod, const std::string& nodeName);

// Makes rotateCredentials the process's node rotation cycle.
void InstallNodeRotation();

}  // namespace jorv::controlagent::pod
