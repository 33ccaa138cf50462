// JournalAccess: how the rooms above the journal reach the record's journal
// (the journal cannot sit among the record's services below it).
//
// The record answers it once for every room; read at each use (the
// assembly sets the journal after the rooms are made) from any thread.
#pragma once

#include "mount-agent/jorv/base/record_services.h"

namespace jorv::mountagent::jorv {

class Journal;

class JournalAccess : public virtual RecordServices {
 public:
  // None: no store.
  virtual Journal* journal() = 0;

 protected:
  ~JournalAccess() = default;
};

}  // namespace jorv::mountagent::jorv
