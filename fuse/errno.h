// Errno values as errors: what a FileSystem operation returns to give the
// kernel that errno (any other error reaches it as EIO).
#pragma once

#include "fuse/internal/fusekernel/protocol.h"

namespace jorv::fuse {

using internal::fusekernel::EndOfInput;
using internal::fusekernel::Errno;
using internal::fusekernel::ErrnoError;
using internal::fusekernel::ErrnoOf;
using internal::fusekernel::IsEndOfInput;

}  // namespace jorv::fuse
