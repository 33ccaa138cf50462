// The running file system as the REST API sees it: the health routes answer
// from the file system; the other routes are answered by the API's own
// defaults until their handlers are wired.
#pragma once

#include "mount-agent/api/filesystem_api.h"

namespace jorv::mountagent::jorv {
class Filesystem;
}

namespace jorv::mountagent::jorvmnt {

class AgentApiFilesystem final : public api::ApiFilesystem {
 public:
  // fs must outlive the REST server.
  explicit AgentApiFilesystem(jorv::Filesystem& fs) : fs_(fs) {}
  jorv::HBStatus HBStatusGet() const override;
  bool IsHBStatusRecoveryPending() const override;

 private:
  jorv::Filesystem& fs_;
};

}  // namespace jorv::mountagent::jorvmnt
