// The backup copy groups the BU_COPYGROUPS table shows: which storage pool a
// policy domain's copy group writes to. Set through the control interface
// ("/copygroups"); none at start.
//
// Not thread-safe by itself: reached through StateStore's lock.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "platform/storage-server/state_component.h"

namespace jorv::platform::storageserver {

struct CopyGroupRow {
  std::string domain;        // DOMAIN_NAME
  std::string destination;   // DESTINATION: a storage pool
  std::string setName = "ACTIVE";
  std::string className = "STANDARD";
  std::string copyGroupName = "STANDARD";
};

class CopyGroups final : public StateComponent {
 public:
  std::string Name() const override { return "copygroups"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;

  // The control interface's form: {"copygroups": [{"domain", "destination",
  // "setName", "className", "copyGroupName"}]}; Set replaces every row and
  // needs domain and destination in each.
  nlohmann::json JSON() const;
  Error Set(const nlohmann::json& j);

  std::vector<CopyGroupRow> rows;
};

}  // namespace jorv::platform::storageserver
