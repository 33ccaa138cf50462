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
};

class FilespaceSnapshots final : public StateComponent {
 public:
  std::string Name() const override { return "snapshots"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;

  // File-space id -> snapshot id -> snapshot.
  std::map<uint32_t, std::map<int64_t, StoredSnapshot>> byFilespace;
  // The id the next CREATE SNAPSHOT gives; never below one above the
  // largest id held, so that ids are not reused while one is known.
  int64_t nextSnapId = 1;
  int64_t NextSnapId();
};

}  // namespace jorv::platform::storageserver
