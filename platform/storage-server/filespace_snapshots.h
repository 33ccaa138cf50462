// The snapshots the stand-in keeps per file space (the server's JORVSNAPSHOTS
// table), planted and removed through the control interface and dropped
// with their file space.
//
// Not thread-safe by itself: reached only through StateStore.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/storage-server/state_component.h"

namespace jorv::platform::storageserver {

struct StoredSnapshot {
  int64_t snapId = 0;
  std::optional<std::string> desc;      // DESC; none reads as null
  std::string size = "0";               // SIZE, as text
  std::string crtDate;                  // CRTDATE, "YYYY-MM-DD hh:mm:ss"
  std::optional<std::string> replDate;  // REPLDATE; none reads as null
  // On a replica: the source server's SNAPID of the snapshot it copies.
  std::optional<int64_t> sourceSnapId;
};

class FilespaceSnapshots final : public StateComponent {
 public:
  std::string Name() const override { return "snapshots"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;

  // File-space id -> snapshot id -> snapshot.
  std::map<uint32_t, std::map<int64_t, StoredSnapshot>> byFilespace;

  // A SNAPID for a snapshot this server makes (by command or replicated):
  // above every id it holds or has handed out, so none is reused.
  int64_t NewSnapshotID();

 private:
  int64_t nextSnapId_ = 1;
};

}  // namespace jorv::platform::storageserver
