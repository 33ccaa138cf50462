// What the stand-in tells clients about itself at identification and sign-on.
// Guarded by StateStore's lock like every component.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage-server/state_component.h"

namespace jorv::platform::storageserver {

// A 16-byte capability map: bit n lies in byte n / 8 under 0x80 >> (n % 8).
using CapabilityMap = std::array<uint8_t, 16>;

inline constexpr int kCapEnhancedSignOn = 8;
inline constexpr int kCapJorvTP1 = 71;  // the agent protocol; required by every client

bool HasCapability(const CapabilityMap& m, int bit);
void SetCapability(CapabilityMap& m, int bit, bool on);
std::vector<int> CapabilityBits(const CapabilityMap& m);

// t as a RESTART_DATE text: "YYYY-MM-DD HH:MM:SS" in UTC.
std::string RestartDateText(std::chrono::system_clock::time_point t);
// Whether s is a RESTART_DATE text (the empty text too: none shown).
bool IsRestartDateText(std::string_view s);

struct ServerSettings final : public StateComponent {
  ServerSettings();

  std::string Name() const override { return "server"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;

  std::string serverName = "KUVO-STANDIN";
  std::string serverType = "Linux/x86_64";
  uint16_t version = 8, release = 1, level = 0, subLevel = 0;
  // STATUS shows SUBLEVEL empty (null) when false, as a server that
  // reports no sub-level.
  bool hasSubLevel = true;
  // STATUS's MACHINE_GUID and RESTART_DATE ("YYYY-MM-DD HH:MM:SS", UTC;
  // the time the state was made, until set or restarted).
  std::string machineGuid = "f3.1c.0e.52.7a.64.11.ef.9d.3b.52.54.00.8e.41.07";
  std::string restartDate;
  // Offered in VB_IdentifyResp: by default every bit the agents set, the
  // enhanced sign-on and jorvTP1.
  CapabilityMap capabilities{};
  uint16_t txnGroupLimit = 4096;
};

}  // namespace jorv::platform::storageserver
