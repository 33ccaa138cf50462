/*
 * Records which account a partner's certificate belongs to, one small file per certificate, and
 * answers whether a presented certificate matches an account. Pairing and unpairing change those
 * files; the check reads them afresh on each call and keeps nothing in memory, so a change counts
 * from the next call on.
 */
#include "control-agent/api/auth_partner.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "security/sec/pem.h"

namespace jorv::controlagent::api {

namespace fs = std::filesystem;

namespace {

// The name becomes a path component, so "..", "a/b" and names with a NUL, which would cut the C
// string, are refused.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<std::string> ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Error PairPartnerCertificate(const std::string& secretsDir, const std::string& name,
                             const std::string& identifier) {
  if (!PlainName(name)) return errors::Errorf("invalid certificate name {}", name);
  fs::path dir = fs::path(secretsDir) / kPartnerAccountsDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::Errorf("cannot make {}: {}", dir.string(), ec.message());
  // In the same directory, so that rename replaces the target in one step; the leading dot makes
  // the check below skip a leftover.
  fs::path tmp = dir / ("." + name + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Errorf("cannot write {}", tmp.string());
  // Synced before the rename, so the final name does not appear ahead of its data.
  bool ok = ::write(fd, identifier.data(), identifier.size()) == static_cast<ssize_t>(identifier.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), (dir / name).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return errors::Errorf("cannot write the pairing of {}", name);
  }
  return {};
}

Error UnpairPartnerCertificate(const std::string& secretsDir, const std::string& name) {
  if (!PlainName(name)) return errors::Errorf("invalid certificate name {}", name);
  std::error_code ec;
  // Removing a pairing that does not exist sets no error, so unpairing twice succeeds.
  fs::remove(fs::path(secretsDir) / kPartnerAccountsDir / name, ec);
  if (ec) return errors::Errorf("cannot remove the pairing of {}: {}", name, ec.message());
  return {};
}

bool PartnerCertificateAccepted(const std::string& secretsDir, const std::string& identifier,
                                const std::string& der) {
  if (identifier.empty() || der.empty()) return false;
  std::error_code ec;
  fs::directory_iterator it(fs::path(secretsDir) / kPartnerAccountsDir, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    auto owner = ReadWhole(entry.path());
    if (!owner || *owner != identifier) continue;
    auto pem = ReadWhole(fs::path(secretsDir) / "CAs" / name);
    if (!pem) continue;
    auto block = sec::PEMDecode(*pem);
    // The whole DER is compared byte for byte; issuer and dates play no part.
    if (block && block->block.bytes == der) return true;
  }
  return false;
}

}  // namespace jorv::controlagent::api
