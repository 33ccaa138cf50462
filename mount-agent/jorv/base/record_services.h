// RecordServices: what every room asks of the file-system record it serves,
// the services the record holds once for all of them (its long-lived
// context, sessions, options, server client, lock manager, the pool written
// to, the container pool, the journal's store, the megablock size).
//
// Each room's owner interface extends it virtually, so the record answers
// each once. Each is read at every use (the assembly and tests set the
// record's fields after the rooms are made) from any thread; each must be
// safe so. A null pointer: not set (yet).
#pragma once

#include <cstdint>

#include "common/sync/context.h"

namespace jorv::api {
class SessionPool;
class StrivelClient;
}  // namespace jorv::api

namespace jorv::mountagent::db {
class DbHandle;
}  // namespace jorv::mountagent::db

namespace jorv::mountagent::jorv {

class ContainerPool;
class LockManager;
struct JorvOptions;

class RecordServices {
 public:
  // The long-lived context of server calls, inode loads and store
  // transactions.
  virtual const Context& recordContext() = 0;
  virtual api::SessionPool* recordSessions() = 0;
  // The options as they are now.
  virtual JorvOptions* recordOptions() = 0;
  // The server client whose node name and credential calls carry.
  virtual api::StrivelClient* recordClient() = 0;
  virtual LockManager* recordLocks() = 0;
  // The storage pool written to.
  virtual int32_t recordPoolId() = 0;
  // The local containers (chunk images, clone pages).
  virtual ContainerPool* recordContainers() = 0;
  // The journal's store (chunk cache, upload cache, inode rows); none
  // without a store.
  virtual db::DbHandle* recordStore() = 0;
  // The megablock's size in bytes.
  virtual uint64_t megablockBytes() = 0;

 protected:
  ~RecordServices() = default;
};

}  // namespace jorv::mountagent::jorv
