// The jorvmnt command: its flags, each bound to the configuration key of
// the same name, plus the two command-line-only flags.
//
//   configstore::Setlore& cfg = configstore::Global();
//   auto cmd = NewJorvCommand(cfg);
//   if (int rc = cmd->Parse(argc, argv); rc >= 0) return rc;
//
// The command must outlive every read of the store: the store keeps the
// flags, not copies of their values. Not thread-safe; built and parsed by the
// start-up thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configstore/setlore.h"

namespace CLI {
class App;
}

namespace jorv::mountagent::jorvmnt {

// The value members the parser fills. Only resetcache and configfile are
// read from here; the bound flags are read through the store.
struct jorvFlags {
  std::string localmount;
  std::string kuvohost;
  int64_t kuvoport = 0;
  int64_t agentport = 0;
  std::string kuvouserid;
  std::string logdir;
  std::string instrpath;
  bool logjorvdebug = false;
  int64_t logmaxsize = 100;
  int64_t logmaxage = 365;
  int64_t logmaxbackups = 10;
  std::string traceflags;
  int64_t cachesize = 0;
  int64_t readcachepct = 25;
  int64_t readcacheminpct = 10;
  int64_t readahead = 1024;
  int64_t pprofport = 0;
  int64_t targetPoolID = 0;
  int64_t maxSessionRequests = 9223372035854775000;
  int64_t maxSessions = 100;
  bool enableXattr = false;
  bool enableJournalInodeCache = true;
  bool disableWritebackCaching = true;
  std::string secrets = ".";
  std::vector<std::string> agenthost{"localhost"};
  bool autorecovery = true;
  std::string dbhost = "localhost";
  int64_t dbport = 3306;
  std::string cntrpoolpath;
  int64_t cntrpoolpct = 70;
  uint64_t tableRebuildDataFreeThreshold = 1073741824;
  double tableRebuildDataFreeRatio = 0.75;
  int64_t tableRebuildInterval = 30;
  bool tableRebuildEnable = true;
  int64_t gchelperinterval = 60;
  uint64_t mountAgentReadAhead = 4194304;
  bool enableEventLogging = true;
  bool validateChunkDigest = false;
  int64_t minDedupTier = 0;
  int64_t readAheadCacheSize = 1073741824;
  double readAheadFreePageFactor = 0.15;

  bool resetcache = true;
  std::string configfile;
};

// Exit status for a command line the parser refused.
inline constexpr int kExitBadCommandLine = 2;

class JorvCommand {
 public:
  JorvCommand(const JorvCommand&) = delete;
  JorvCommand& operator=(const JorvCommand&) = delete;
  ~JorvCommand();

  // Parses argv. Returns -1 when the agent should start; otherwise the exit
  // status after the parser has printed what was asked: 0 for --help (usage
  // to standard output) and --version (the banner and nothing else), 2 for a
  // rejected command line (error and usage to standard error).
  int Parse(int argc, const char* const* argv);

  CLI::App& App() { return *app_; }
  const jorvFlags& Flags() const { return flags_; }

 private:
  friend std::unique_ptr<JorvCommand> NewJorvCommand(configstore::Setlore& store);
  JorvCommand();

  std::unique_ptr<CLI::App> app_;
  jorvFlags flags_;
};

// Defines the flags in the order of the flag table, binds them to store, then
// defines resetcache and configfile (not bound, never written back).
std::unique_ptr<JorvCommand> NewJorvCommand(configstore::Setlore& store);

}  // namespace jorv::mountagent::jorvmnt
