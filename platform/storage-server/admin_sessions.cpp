#include "platform/storage-server/admin_sessions.h"

#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

void RegisterSessionTables(AdminEngine& e) {
  e.AddTable("SESSIONS", [](const State& s) {
    AdminTable t;
    t.columns = {"CLIENT_NAME"};
    if (s.liveClients)
      for (auto& name : s.liveClients()) t.rows.push_back({std::move(name)});
    return t;
  });
}

}  // namespace jorv::platform::storageserver
