// The other storage servers this server knows, as its SERVERS table shows
// them: the partner sites that replicate to or from it.
//
//   SERVERS   SERVER_NAME, HL_ADDRESS, LL_ADDRESS
//
// Set through the control interface, one server at a time:
//   GET    /servers                 every server
//   PUT    /servers/{name}          {"hlAddress", "llAddress", "controlUrl"}: add or replace
//   DELETE /servers/{name}          404 when unknown
// Names are upper-cased, as the server keeps them; none at start.
//
// Not thread-safe by itself: reached through StateStore's lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "platform/storage-server/state_component.h"

namespace jorv::platform::storageserver {

class AdminEngine;
class StateStore;

struct ServerRow {
  std::string hlAddress;  // HL_ADDRESS: the server's host
  std::string llAddress;  // LL_ADDRESS: its port, as text
  // Not a column: where this stand-in reaches the other one's control
  // interface ("http://127.0.0.1:<port>") to replicate to it.
  std::string controlUrl;
};

class Servers final : public StateComponent {
 public:
  std::string Name() const override { return "servers"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;

  // {"servers": {name: {"hlAddress", "llAddress"}}}
  nlohmann::json JSON() const;

  std::map<std::string, ServerRow> rows;  // by upper-cased name
};

// Called by the engine's constructor.
void RegisterServerTables(AdminEngine& e);

// The control routes above; false when the path is not one of them.
bool ServeServerControl(StateStore& store, const std::string& method, const std::vector<std::string>& path,
                        const nlohmann::json& body, unsigned& status, nlohmann::json& reply);

}  // namespace jorv::platform::storageserver
