#include "platform/storage-server/server_settings.h"

#include <cctype>
#include <ctime>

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

std::string RestartDateText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool IsRestartDateText(std::string_view s) {
  if (s.empty()) return true;
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
  }
  return true;
}

ServerSettings::ServerSettings() : restartDate(RestartDateText(std::chrono::system_clock::now())) {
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
                      {"txnGroupLimit", txnGroupLimit},
                      {"hasSubLevel", hasSubLevel},
                      {"machineGuid", machineGuid},
                      {"restartDate", restartDate}};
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
    s.hasSubLevel = j.value("hasSubLevel", s.hasSubLevel);
    s.machineGuid = j.value("machineGuid", s.machineGuid);
    s.restartDate = j.value("restartDate", s.restartDate);
    if (!IsRestartDateText(s.restartDate)) return errors::New("server settings: restartDate is not YYYY-MM-DD HH:MM:SS");
    *this = s;
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("server settings: {}", JsonErrorText(e));
  }
  return {};
}

}  // namespace jorv::platform::storageserver
