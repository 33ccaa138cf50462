#include "platform/storage-server/server_settings.h"

#include <nlohmann/json.hpp>

#include "platform/storage-server/json_text.h"

namespace jorv::platform::storageserver {

bool HasCapability(const CapabilityMap& m, int bit) {
  if (bit < 0 || bit >= 128) return false;
  return (m[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

void SetCapability(CapabilityMap& m, int bit, bool on) {
  if (bit < 0 || bit >= 128) return;
  uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
  if (on) m[bit / 8] |= mask;
  else m[bit / 8] &= static_cast<uint8_t>(~mask);
}

std::vector<int> CapabilityBits(const CapabilityMap& m) {
  std::vector<int> out;
  for (int b = 0; b < 128; ++b)
    if (HasCapability(m, b)) out.push_back(b);
  return out;
}

ServerSettings::ServerSettings() {
  // The agents' own map (DD 77 FA CF FF C0 2C), then enhanced sign-on and jorvTP1.
  const uint8_t agents[] = {0xDD, 0x77, 0xFA, 0xCF, 0xFF, 0xC0, 0x2C};
  for (size_t i = 0; i < sizeof agents; ++i) capabilities[i] = agents[i];
  SetCapability(capabilities, kCapEnhancedSignOn, true);
  SetCapability(capabilities, kCapJorvTP1, true);
}

std::string ServerSettings::Save() const {
  nlohmann::json j = {{"serverName", serverName},
                      {"serverType", serverType},
                      {"version", {version, release, level, subLevel}},
                      {"capabilities", CapabilityBits(capabilities)},
                      {"txnGroupLimit", txnGroupLimit}};
  return StateText(std::move(j));
}

Error ServerSettings::Load(const std::string& text) {
  auto j = ParseStateText(text);
  if (!j.is_object()) return errors::New("server settings: not a JSON object");
  try {
    ServerSettings s;
    s.serverName = j.value("serverName", s.serverName);
    s.serverType = j.value("serverType", s.serverType);
    if (j.contains("version")) {
      auto v = j["version"].get<std::vector<uint16_t>>();
      if (v.size() != 4) return errors::New("server settings: version needs four numbers");
      s.version = v[0], s.release = v[1], s.level = v[2], s.subLevel = v[3];
    }
    if (j.contains("capabilities")) {
      s.capabilities = {};
      for (int b : j["capabilities"].get<std::vector<int>>()) {
        if (b < 0 || b >= 128) return errors::Errorf("server settings: capability {} out of range", b);
        SetCapability(s.capabilities, b, true);
      }
    }
    s.txnGroupLimit = j.value("txnGroupLimit", s.txnGroupLimit);
    *this = s;
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("server settings: {}", JsonErrorText(e));
  }
  return {};
}

}  // namespace jorv::platform::storageserver
