// The handle list of the REST view: every open handle of a handle table
// with its fields (its inode, pages, fingerprint ranges and their
// fingerprinters, recon-order downloads), as JSON keyed by inode id, then
// handle id, both in text order.
//
// It sits above the rooms whose state it shows. The handles are collected
// under the table's shared handleLock and each is encoded after that is
// released, under its own locks (its fingerprint ranges under the handle
// lock of locks). Safe to call from any thread.
#pragma once

#include <string>

namespace jorv::mountagent::jorv {

class HandleTable;
class LockManager;

// The open handles as JSON: inode id -> handle id -> the handle's fields.
// Empty after an encoding failure (logged).
std::string GetHandleListBytes(HandleTable& handles, LockManager& locks);

}  // namespace jorv::mountagent::jorv
