// LinkCloneWithSnapshot: at an account pod's start, pairs every clone volume
// with its snapshot (the snapshot's clone set and HasClones), and removes a
// clone whose snapshot the pod no longer has.
//
// A clone is removed only when its snapshot was read and found missing; a
// failed read leaves it (logged) for the next start.
//
// Thread safety: run by the pod's start before it serves.
#pragma once

#include "common/errors/errors.h"

namespace jorv::controlagent::pod {

class Pod;

// A failed row delete ends the walk with code 3; the clones handled before
// stay paired.
Error LinkCloneWithSnapshot(Pod& pod);

}  // namespace jorv::controlagent::pod
