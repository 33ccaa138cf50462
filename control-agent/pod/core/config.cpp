/*
 * Loads a pod's settings from its JSON configuration file into the fields of Pod and stops at the
 * first value that breaks a rule. ReadConfigSetlore makes the path absolute, checks the file's
 * name, parses the file and takes the "pod" stanza in a fixed order, mostly through a
 * StanzaReader, which leaves a field alone when its key is absent. Settings are written straight
 * into the pod, so after a refusal it holds those read so far beside untouched defaults. Only a
 * stanza that passes throughout reaches the password rules and then FilloutDefaults, whose result
 * ends the read.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "common/util/file.h"
#include "configstore/setlore.h"
#include "control-agent/pod/core/config_checks.h"
#include "control-agent/pod/core/defaults.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/util/password_rules.h"

namespace jorv::controlagent::pod {
namespace {

constexpr int64_t kMaxPort = 65535;
// 90 * 24 * 3600 = 7776000. It bounds both the rotation interval and the initial delay.
constexpr int64_t kMaxRotationSeconds = 7776000;  // 90 days

// Gives each refusal made here the code that ReadConfigSetlore also puts on a failed file read, so
// the two differ in message, not in code.
Error refuse(std::string message) {
  return errors::WithCode(errors::New(std::move(message)), errors::GRC_INTERNAL_ERROR, false);
}

// Reads the settings of one stanza. Each present setting is stored in its
// field before it is checked, so a refused value has already replaced the
// default when the error comes back.
class StanzaReader {
 public:
  explicit StanzaReader(const configstore::Setlore& cfg) : cfg_(cfg) {}

  // A key holding an empty string is present too: a pod_name of "" is refused, not replaced by the
  // default.
  bool present(std::string_view key) const { return cfg_.IsSet(key); }

  // An integer in [lo, hi]; msg formats the refused value.
  template <class I>
  Error integer(std::string_view key, I& field, int64_t lo, int64_t hi, fmt::format_string<int64_t> msg) {
    // An absent key skips the range check as well, so a default is not measured against [lo, hi].
    if (!present(key)) return {};
    int64_t v = cfg_.GetInt64(key);
    field = static_cast<I>(v);
    // Checked on the value as given: one past the field's width must not
    // wrap into the range.
    if (v < lo || v > hi) return refuse(fmt::format(msg, int64_t{v}));
    return {};
  }
  // An integer stored as it is.
  void integer(std::string_view key, int64_t& field) {
    // The range is left to the caller, as with api_port.
    if (present(key)) field = cfg_.GetInt64(key);
  }
  void boolean(std::string_view key, bool& field) {
    if (present(key)) field = cfg_.GetBool(key);
  }
  void text(std::string_view key, std::string& field) {
    if (present(key)) field = cfg_.GetString(key);
  }
  // An absolute path.
  Error path(std::string_view key, std::string& field, fmt::format_string<std::string&> msg) {
    if (!present(key)) return {};
    field = cfg_.GetString(key);
    // An empty string fails this check, so writing "" for a path does not select its default.
    if (!IsValidAbsPath(field)) return refuse(fmt::format(msg, field));
    return {};
  }
  // A list of texts; an empty list counts as absent.
  bool list(std::string_view key, std::vector<std::string>& out) const {
    if (!present(key)) return false;
    // An empty list in the file empties out and still returns false. Callers therefore pass a
    // local vector and touch the pod's own list only on true.
    out = cfg_.GetStringSlice(key);
    return !out.empty();
  }
  const configstore::Setlore& cfg() const { return cfg_; }

 private:
  // Not owned: the store must outlive the reader.
  const configstore::Setlore& cfg_;
};

// Step 1: "<name>.json", one dot.
Error checkFileName(const std::string& path) {
  // Only the last path component is judged, so dots in directory names do no harm.
  std::string base = std::filesystem::path(path).filename().string();
  size_t dot = base.find('.');
  // "config" falls to the first test for want of a dot, "config.primary.json" to the second for
  // its dots at 6 and 14, and "config.JSON" to the third, which minds letter case.
  if (dot == std::string::npos || base.find('.', dot + 1) != std::string::npos || base.substr(dot + 1) != "json")
    return refuse(fmt::format("invalid configuration file name: {}, the right syntax should be xx.json", base));
  return {};
}

}  // namespace

// The order of the checks shows in the result: with both db_port and kuvo_port at 0, the message
// names db_port, which is read first. Moving a block changes which error is reported.
Error Pod::ReadConfigSetlore() {
  // If no absolute form can be had, the path stays as given and is tried that way.
  if (Result<std::string> abs = jorv::util::Abs(ConfigPath); abs.ok()) ConfigPath = *abs;
  if (Error err = checkFileName(ConfigPath)) return err;

  configstore::Setlore cfg;
  cfg.SetConfigFile(ConfigPath);
  if (Error err = cfg.ReadInConfig()) return errors::WithCode(err, errors::GRC_INTERNAL_ERROR, false);
  // Without this, a file holding only other stanzas would be read as a pod with each setting
  // absent.
  if (!cfg.IsSet("pod")) return refuse("invalid configuration file, no pod stanza");

  StanzaReader r(cfg);
  Error err;
  // Parks the error in err and says whether to go on. In the || chains below a refusal ends the
  // chain, so no later reader runs and err still holds that refusal when it is returned.
  auto ok = [&](Error e) {
    err = std::move(e);
    return !err;
  };

  if (!ok(r.integer("pod.max_connections", S.MaxConnections, 10, 200,
                    "invalid value for maxconnections, {}(valid range 10,200)")) ||
      !ok(r.integer("pod.repl_refresh_interval", ReplRefreshInterval, 1, 600,
                    "invalid value for repl_refresh_interval, {}(valid range 1,600)")) ||
      !ok(r.integer("pod.max_replsession_days", MaxReplSessionDays, 1, 180,
                    "invalid value for max_replsession_days, {}(valid range 1,180)")) ||
      !ok(r.integer("pod.max_replsession_records", MaxReplSessionRecords, 1, 1000,
                    "invalid value for max_replsession_record, {}(valid range 1,1000)")))
    return err;
  r.boolean("pod.allow_cross_repl", AllowCrossRepl);
  if (!ok(r.integer("pod.id_increase_step", S.IDIncStep, 1, 1024,
                    "invalid value for id_increase_step, {}, max value 1024")) ||
      !ok(r.integer("pod.hm2_expiration_interval", S.HM2ExpInterval, 5, 59,
                    "invalid value for hm2_expiration_interval, {}, range(5, 59)")) ||
      !ok(r.integer("pod.hm2_cache_size", S.HM2CacheSize, 100, 10000,
                    "invalid value for hm2_cache_size, {}, range(100, 10000)")))
    return err;

  r.text("pod.pod_name", S.PodName);
  // Only a name given in the file is checked; the default passes unseen.
  if (r.present("pod.pod_name") && !IsValidPodName(S.PodName))
    return refuse(fmt::format("invalid value for podname, {}", S.PodName));
  // The port is checked even when the default stands.
  r.integer("pod.api_port", S.ApiPort);
  if (S.ApiPort < 1 || S.ApiPort > kMaxPort) return refuse(fmt::format("invalid value for api port {}", S.ApiPort));
  if (!ok(r.path("pod.secret_path", Secret, "invalid value for secret, {}"))) return err;

  if (std::vector<std::string> given; r.list("pod.traces", given)) {
    // The given classes replace the default ones, in the order given. If none is known the list
    // stays empty here, and FilloutDefaults puts the default back.
    Traces.clear();
    const std::vector<std::string>& known = AllTraces();
    for (const std::string& t : given) {
      if (std::find(known.begin(), known.end(), t) == known.end()) {
        logs::LogWarning("invalid trace class", {logs::String("trace", t)});
        continue;
      }
      Traces.push_back(t);
    }
  }
  if (std::vector<std::string> hosts; r.list("pod.agent_host", hosts)) {
    AgentHost = hosts;
    // Searched from the back, so the last bad host is the one named: for "good", "bad_one",
    // "-bad", "fine" the message says "-bad".
    auto invalid = std::find_if(hosts.rbegin(), hosts.rend(), [](const std::string& h) { return !IsValidHost(h); });
    if (invalid != hosts.rend()) return refuse(fmt::format("invalid value for agent host, {}", *invalid));
  }
  if (!ok(r.path("pod.log_path", ParentLogPath, "invalid value for log path, {}"))) return err;

  // Only MariaDB gives a working database: another driver would fail at the
  // first open, long after the start.
  r.text("pod.db_driver", S.DBDriver);
  // An empty driver passes and has become the default driver by the end of the read.
  if (!S.DBDriver.empty() && S.DBDriver != db::kMysqlDriver)
    return refuse(fmt::format("invalid value for db driver, {}, only {} is supported", S.DBDriver, db::kMysqlDriver));
  r.text("pod.db_alias", S.DBAlias);
  r.text("pod.db_schema", S.DBSchema);
  r.text("pod.db_schema_kuvo", S.DBSchemaKuvo);
  r.text("pod.db_instance", S.DBInstance);

  // With INT64_MAX as the upper bound only the lower one can refuse a value.
  if (!ok(r.integer("pod.log_max_size", S.LogMaxSize, 1, INT64_MAX, "invalid value for log_max_size, {}, min value 1")) ||
      !ok(r.integer("pod.log_max_age", S.LogMaxAge, 1, INT64_MAX, "invalid value for log_max_age, {}, min value 1")) ||
      !ok(r.integer("pod.log_max_backups", S.LogMaxBackups, 0, INT64_MAX,
                    "invalid value for log_max_backups, {}, min value 0")))
    return err;
  // A given path is taken as it is. Otherwise the default file name already in the field is put
  // under the home directory, in place, so the field must still hold the bare name. With no home
  // found it stays bare.
  if (r.present("pod.ssys_log_path")) {
    r.text("pod.ssys_log_path", S.SsysLogPath);
  } else if (Result<std::string> home = HomeDir(); home.ok()) {
    S.SsysLogPath = *home + "/" + S.SsysLogPath;
  }
  r.integer("pod.ssys_log_maxsize_mb", S.SsysLogMaxSize);
  r.integer("pod.ssys_log_interval", S.SsysLogInterval);

  if (!ok(r.path("pod.db_binpath", S.DBBinPath, "invalid value for db binary path, {}"))) return err;
  r.text("pod.db_host", S.DBHost);
  if (r.present("pod.db_host") && !IsValidHost(S.DBHost))
    return refuse(fmt::format("invalid value for db host {}", S.DBHost));
  if (!ok(r.integer("pod.db_port", S.DBPort, 1, kMaxPort, "invalid value for db port {}")) ||
      !ok(r.path("pod.db_datadir", S.DBDataDir, "invalid value for db data directory path, {}")) ||
      !ok(r.path("pod.bound_path", BoundPath, "invalid value for bind path, {}")))
    return err;

  if (r.present("pod.iteration_timeout_hm2")) {
    // A negative value reads as 0 and is refused with the rest.
    IterationTimeoutHM2 = cfg.GetUint64("pod.iteration_timeout_hm2");
    if (IterationTimeoutHM2 < 5 || IterationTimeoutHM2 > 120)
      return refuse(fmt::format("invalid value for iteration timeout, {}", IterationTimeoutHM2));
  }
  if (!ok(r.integer("pod.pwd_rotation_interval", S.PWDRotationInterval, 10, kMaxRotationSeconds,
                    "invalid value for password rotation interval {}")) ||
      !ok(r.integer("pod.pwd_rotation_delay", S.PWDRotationInitialDelay, 10, kMaxRotationSeconds,
                    "invalid value for password rotation delay {}")))
    return err;
  // Assigned without a presence test: an absent key makes it false.
  ReconcileInBulk = cfg.GetBool("pod.reconcile_in_bulk");

  // The server has no default. An absent address reads as "" and an absent port as 0, and both are
  // refused below, so the two keys are required.
  KuvoS.ServerAddr = cfg.GetString("pod.kuvo_addr");
  if (!IsValidHost(KuvoS.ServerAddr))
    return refuse(fmt::format("Invalid value for Storage Strivel address, {}", KuvoS.ServerAddr));
  KuvoS.ServerPort = cfg.GetInt64("pod.kuvo_port");
  if (KuvoS.ServerPort < 1 || KuvoS.ServerPort > kMaxPort)
    return refuse(fmt::format("Invalid value for Storage Strivel port, {}", KuvoS.ServerPort));

  // The rules are the process's: an account pod, which may start while
  // other threads generate passwords, checks them without replacing them.
  util::KuvoAdmPWD rules;
  // Loaded for account pods too, so bad rules fail their read as well, although only a pod without
  // a named user installs them.
  if (Error e = rules.LoadFromSetlore(cfg)) return e;
  if (!PUser || PUser->Name.empty()) util::KUVO_ADM_COMPLEXITY = rules;

  // Must come last: it builds on the values read above, deriving LogPath from ParentLogPath and
  // making the log and secret directories, so a refused stanza gets no directories from it.
  return FilloutDefaults();
}

}  // namespace jorv::controlagent::pod
