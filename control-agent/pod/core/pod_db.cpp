#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/pod_timings.h"

namespace jorv::controlagent::pod {

// One way to the pod's database for the common pod's start, an account
// pod's start and the central writer's restart, so a restart reopens what
// the start opened.
Error Pod::NewDBHanlde() {
  db::DBHandleReq req = db::DBHandleReq::From(S.DBSettings(), IsAccount ? S.DBSchema : std::string());
  req.Start = FixedTimes().DBStart;
  auto h = db::NewDBHanlde(req);
  if (!h.ok()) {
    DbHandle = nullptr;
    return h.error();
  }
  DbHandle = *h;
  return {};
}

}  // namespace jorv::controlagent::pod
