/*
 * Keeps the process's two MariaDB connection configurations and opens connections from them.
 * BuildDSNConfig fills both and publishes them under one mutex; the getters hand out copies, so a
 * caller can alter its copy or connect with it without holding the lock. Connect turns a
 * configuration into a live session: it checks the settings, composes one SET statement and has
 * the client library run it as part of connecting. The getters return an error until
 * BuildDSNConfig has run.
 */
#include "common/db/dsn.h"

#include <mutex>
#include <optional>

#include "common/db/handle.h"
#include "common/logs/logs.h"

namespace jorv::db {

namespace {

std::mutex gMu;
std::optional<MysqlDSNConfig> globalSNCfg, globalDSNCfg;
util::Scrambled gDefaultPassword = util::Scrambled::Of("vqkx");

// Server variable names come from our own settings; keep them to plain
// identifiers anyway, since they are spliced into the SET statement.
bool PlainIdentifier(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Values are either numbers or one single-quoted literal without quotes inside.
bool PlainValue(const std::string& v) {
  // Quoted values go into the SET text as they stand, so a quote or backslash inside would end or
  // alter the literal. 'READ-COMMITTED' passes here with its quotes; 1 passes below as an
  // identifier; an unquoted READ-COMMITTED fails on the hyphen.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
    return v.substr(1, v.size() - 2).find_first_of("'\\") == std::string::npos;
  return PlainIdentifier(v);
}

std::once_flag gLibraryInit;

}  // namespace

std::string MysqlDSNConfig::FormatDSN() const {
  const auto& c = Config;
  std::string s = c.user + "@" + c.network + "(" + c.address + ")/" + c.database;
  s += "?allowNativePasswords=" + std::string(c.allowNativePasswords ? "true" : "false");
  s += "&checkConnLiveness=" + std::string(c.checkConnLiveness ? "true" : "false");
  s += "&collation=" + c.collation;
  s += "&loc=UTC";
  s += "&maxAllowedPacket=" + std::to_string(c.maxAllowedPacket);
  if (c.parseTime) s += "&parseTime=true";
  for (const auto& [k, v] : c.params) s += "&" + k + "=" + v;
  return s;
}

Result<MysqlConn> MysqlDSNConfig::Connect() const {
  // Library initialisation is not thread-safe, and mysql_init would otherwise trigger it from
  // whichever threads connect first.
  std::call_once(gLibraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
  const auto& c = Config;
  if (c.network != "tcp") return errors::Errorf("unsupported network {}", c.network);
  // Searching from the right keeps IPv6 hosts whole: [::1]:3306 splits into [::1] and 3306, and
  // the brackets are then stripped to give ::1.
  size_t colon = c.address.rfind(':');
  if (colon == std::string::npos) return errors::Errorf("invalid database address {}", c.address);
  std::string host = c.address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  try {
    port = static_cast<unsigned>(std::stoul(c.address.substr(colon + 1)));
  } catch (...) {
    return errors::Errorf("invalid database address {}", c.address);
  }

  std::string init = "SET NAMES utf8mb4 COLLATE " + c.collation + ", time_zone = '" + c.timeZone + "'";
  // These checks come before init reaches the client library, because names and values are spliced
  // into it unescaped.
  if (!PlainIdentifier(c.collation) || c.timeZone.find_first_of("'\\") != std::string::npos)
    return errors::New("invalid connection settings");
  for (const auto& [k, v] : c.params) {
    if (!PlainIdentifier(k) || !PlainValue(v))
      return errors::Errorf("invalid server variable {}", k);
    // With the parameters from BuildDSNConfig this appends ", autocommit = 1, tx_isolation =
    // 'READ-COMMITTED'".
    init += ", " + k + " = " + v;
  }

  MysqlConn m(mysql_init(nullptr));
  if (!m) return errors::New("mysql_init failed");
  unsigned proto = MYSQL_PROTOCOL_TCP;
  my_bool off = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &c.maxAllowedPacket);
  // With reconnecting off, mysql_ping reports a dropped connection instead of quietly replacing
  // it, which MysqlHandle relies on to connect anew.
  mysql_optionsv(m.get(), MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m.get(), MYSQL_INIT_COMMAND, init.c_str());

  std::string pwd = pwd_.Reveal();
  MYSQL* ok = mysql_real_connect(m.get(), host.c_str(), c.user.c_str(), pwd.c_str(),
                                 c.database.empty() ? nullptr : c.database.c_str(), port, nullptr,
                                 CLIENT_MULTI_RESULTS);
  // Wiped before the result is examined, so the plain copy is cleared on success and failure
  // alike.
  util::Wipe(pwd);
  // Typed, so that callers can tell the server's refusals (an unknown
  // database) from an unreachable server.
  if (!ok) return Error::Make<MysqlError>(mysql_errno(m.get()), mysql_sqlstate(m.get()), mysql_error(m.get()));
  return m;
}

void BuildDSNConfig(const std::string& host, int port, const std::string& user,
                    const std::string& password) {
  MysqlDSNConfig sn;
  sn.Config.address = host + ":" + std::to_string(port);
  sn.Config.user = user;
  // Copied before the database is set, so the two sets share address and user.
  MysqlDSNConfig dsn = sn;
  dsn.Config.database = kDatabaseName;
  dsn.Config.parseTime = true;
  // Both sets carry the session variables.
  for (auto* c : {&sn, &dsn})
    c->Config.params = {{"autocommit", "1"}, {"tx_isolation", "'READ-COMMITTED'"}};
  sn.SetPasswd(password);
  dsn.SetPasswd(password);
  {
    // The passwords are already set by now; the lock covers just the swap of both sets.
    std::lock_guard g(gMu);
    globalSNCfg = std::move(sn);
    globalDSNCfg = std::move(dsn);
  }
  logs::LogDebug(logs::TrFsJournal, "Prepared mariadb connection config",
                 {logs::String("host", host), logs::Int("port", port)});
}

Result<MysqlDSNConfig> GlobalDSNConfig() {
  std::lock_guard g(gMu);
  if (!globalDSNCfg) return errors::New("uninitialized DSN configuration");
  return *globalDSNCfg;
}

Result<MysqlDSNConfig> GlobalSNConfig() {
  std::lock_guard g(gMu);
  if (!globalSNCfg) return errors::New("uninitialized DSN configuration");
  return *globalSNCfg;
}

std::string DefaultDBPassword() {
  std::lock_guard g(gMu);
  return gDefaultPassword.Reveal();
}

void SetDefaultDBPassword(std::string pwd) {
  std::lock_guard g(gMu);
  // The parameter is taken by value, so Wipe clears this function's own string, not one the caller
  // still holds.
  gDefaultPassword = util::Scrambled::Of(pwd);
  util::Wipe(pwd);
}

}  // namespace jorv::db
