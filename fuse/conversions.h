// Kernel request to operation record, finished record to kernel reply.
//
// Decoding consumes the request buffer in place: `Data` and `Value` views
// point into it, `Dst` areas into the reply buffer of the same request. Both
// buffers must outlive the record's use. Stateless; callable from any thread.
#pragma once

#include <linux/fuse.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "common/errors/errors.h"
#include "fuse/internal/buffer/in_message.h"
#include "fuse/internal/buffer/out_message.h"
#include "fuse/op.h"

namespace jorv::fuse {

// Decodes one request; fails with the opcode's "Corrupt Op..." text (or
// "Can't grow for %d-byte read") on a malformed body.
Result<Op> convertInMessage(internal::buffer::InMessage& in, internal::buffer::OutMessage& out,
                            internal::fusekernel::Protocol protocol);

// Fills `out` for a finished operation; true when no reply is due at all
// (forgets, interrupts).
bool kernelResponse(internal::buffer::OutMessage& out, uint64_t fuseID, Op& op, const Error& opErr);
// The body of a successful reply.
void kernelResponseForOp(internal::buffer::OutMessage& out, Op& op);

void convertAttributes(fuseops::InodeID inode, const fuseops::InodeAttributes& in, fuse_attr* out);
// Time left until t against `now`, as (seconds, nanoseconds); 0,0 once past.
std::pair<uint64_t, uint32_t> convertExpirationTime(
    fuseops::Time t, fuseops::Time now = std::chrono::system_clock::now());
void convertChildInodeEntry(const fuseops::ChildInodeEntry& in, fuse_entry_out* out);
fuseops::FileMode convertFileMode(uint32_t unixMode);
fuseops::Time convertTime(uint64_t sec, uint32_t nsec);

}  // namespace jorv::fuse
