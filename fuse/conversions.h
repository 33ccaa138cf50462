// Kernel request to operation record, finished record to kernel reply.
//
// Decoding consumes the request buffer in place: `Data` and `Value` views
// point into it, `Dst` areas into the reply buffer of the same request. Both
// buffers must outlive the record's use. Stateless; callable from any thread.
#pragma once

#include <linux/fuse.h>

#include <chrono>
#include <cstdint>
#include <string_view>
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
// The kernel's seconds are signed; a time beyond what fuseops::Time holds
// (about the years 1677 to 2262) becomes its earliest or latest value.
fuseops::Time convertTime(uint64_t sec, uint32_t nsec);
// Whole seconds since the Unix epoch (rounded down) and the nanoseconds past
// them, as the kernel's attributes carry times.
std::pair<int64_t, uint32_t> unixTime(fuseops::Time t);

// Whether s is well-formed UTF-8: no stray continuation byte, truncated or
// overlong sequence, surrogate, or code point beyond U+10FFFF.
bool validUTF8(std::string_view s);
// Whether every name op carries (entry names, both names of a rename, xattr
// names) is valid UTF-8.
bool namesAreUTF8(const Op& op);

}  // namespace jorv::fuse
