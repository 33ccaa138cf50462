#include "control-agent/pod/pod.h"

namespace jorv::controlagent::pod {

// An account pod's database is named after its schema; the common pod's is
// the process's own.
Error Pod::NewDBHanlde() {
  const std::string accountSchema = PUser && !PUser->Name.empty() ? S.DBSchema : std::string();
  auto h = db::NewDBHanlde(db::DBHandleReq::From(S.DBSettings(), accountSchema));
  if (!h.ok()) {
    DbHandle = nullptr;
    return h.error();
  }
  DbHandle = *h;
  return {};
}

}  // namespace jorv::controlagent::pod
