/*
 * Builds the command-line parser over one jorvFlags struct and turns the outcome of a parse into a
 * status. The options are registered with references to the struct's members, so parsing writes
 * straight into them and their initial values serve as the defaults. Halfway through registration
 * the options so far are bound to the configuration store, which is what separates configuration
 * keys from flags that exist on the command line alone. Parse then runs the parser and maps its
 * exceptions to exit statuses.
 */
#include "mount-agent/jorvmnt/command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <type_traits>

#include "configstore/cli_flags.h"
#include "mount-agent/jorvmnt/banner.h"

namespace jorv::mountagent::jorvmnt {

namespace {

constexpr const char* kDescription = "The command to run JORV mount agent.";

// A switch as the flag sets of the agent's peers give it: "--name" alone or
// "--name=true|false". The default is spelled out so the store reads it.
CLI::Option* addSwitch(CLI::App& app, const std::string& name, bool& value, const std::string& help) {
  // The text is taken from the member as it stands now, so the member must already hold its
  // default when the switch is registered.
  return app.add_flag("--" + name, value, help)
      ->default_str(value ? "true" : "false")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

template <class T>
CLI::Option* addValue(CLI::App& app, const std::string& name, T& value, const std::string& help) {
  // capture_default_str records the member's present value as the default shown in the usage, so
  // the initialisers in jorvFlags are the one place where a default is set. The option keeps a
  // reference to value, which must therefore stay where it is as long as the parser is used.
  CLI::Option* o = app.add_option("--" + name, value, help)->capture_default_str();
  // A flag given twice takes its last value; a list collects them all.
  if constexpr (!std::is_same_v<T, std::vector<std::string>>) {
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  // The parser would wrap "-1" around for an unsigned flag.
  if constexpr (std::is_unsigned_v<T>) o->check(CLI::NonNegativeNumber);
  return o;
}

}  // namespace

JorvCommand::JorvCommand() : app_(std::make_unique<CLI::App>(kDescription, "jorvmnt")) {}

// Defined here and not in the header, because the unique_ptr needs the full CLI::App type to
// delete it and the header only declares that class.
JorvCommand::~JorvCommand() = default;

std::unique_ptr<JorvCommand> NewJorvCommand(configstore::Setlore& store) {
  // The constructor is private and this function is its friend; make_unique is not, so plain new
  // is needed. The object stays at one heap address when the returned pointer is moved, which
  // keeps the references that the options hold into flags_ valid.
  std::unique_ptr<JorvCommand> cmd(new JorvCommand());
  CLI::App& app = *cmd->app_;
  jorvFlags& f = cmd->flags_;

  // The order of these calls is the order of the usage text, and the test's flag table expects the
  // same one. The key in the store is the name given here, so renaming a flag also renames its key
  // for code that reads it.
  addValue(app, "localmount", f.localmount, "Local directory to mount FUSE filesystem");
  addValue(app, "kuvohost", f.kuvohost, "TCP address (host) for Kuvo server");
  addValue(app, "kuvoport", f.kuvoport, "TCP port for Kuvo server");
  addValue(app, "agentport", f.agentport, "TCP port for mount agent");
  addValue(app, "kuvouserid", f.kuvouserid,
           "User id (registered node) to use for connecting to Kuvo server");
  addValue(app, "logdir", f.logdir, "Directory to use for log and diagnostic data");
  addValue(app, "instrpath", f.instrpath, "Local directory to output instrumentation files");
  addSwitch(app, "logjorvdebug", f.logjorvdebug, "Set to true to log Jorv debug messages");
  addValue(app, "logmaxsize", f.logmaxsize, "Max size, in MB, of each log file");
  addValue(app, "logmaxage", f.logmaxage, "Maximum number of days to retain a log file");
  addValue(app, "logmaxbackups", f.logmaxbackups, "Maximum number of log files to create");
  addValue(app, "traceflags", f.traceflags, "Trace flag for jorv agent");
  addValue(app, "cachesize", f.cachesize,
           "Maximum amount of memory to consume for read and write caches");
  addValue(app, "readcachepct", f.readcachepct, "Percentage of cache space to use for read cache");
  addValue(app, "readcacheminpct", f.readcacheminpct,
           "The minimum percentage of cache space to be used for read cache, after dynamic "
           "reallocations (must be lower than readcachepct)");
  addValue(app, "readahead", f.readahead, "Max filesystem read-ahead in KB");
  addValue(app, "pprofport", f.pprofport, "port of live pprof");
  addValue(app, "targetPoolID", f.targetPoolID, "Container storage pool ID for chunk writing");
  addValue(app, "maxSessionRequests", f.maxSessionRequests,
           "Maximum number of times a session can be recyled");
  addValue(app, "maxSessions", f.maxSessions, "Maximum session pool size to Storage Strivel server");
  addSwitch(app, "enableXattr", f.enableXattr, "Enable extended attributes filesystem support");
  addSwitch(app, "enableJournalInodeCache", f.enableJournalInodeCache,
            "Enable secondary journal inode caching support");
  addSwitch(app, "disableWritebackCaching", f.disableWritebackCaching,
            "Disable kernel writeback caching support");
  addValue(app, "secrets", f.secrets, "Local directory to store secrets");
  // The one list among the flags. The delimiter splits a single argument, so "--agenthost=a,b"
  // gives two entries that replace the default "localhost". traceflags has no delimiter, so
  // "api,lock" stays one string there.
  addValue(app, "agenthost", f.agenthost,
           "Hostname or IP address for presenting this agent on the network")
      ->delimiter(',');
  addSwitch(app, "autorecovery", f.autorecovery,
            "whether or not ma will try to recovery from server crash");
  addValue(app, "dbhost", f.dbhost, "Hostname of the mariadb instance to use");
  addValue(app, "dbport", f.dbport, "Port of the mariadb instance to use");
  addValue(app, "cntrpoolpath", f.cntrpoolpath, "Base path for container pool caches");
  addValue(app, "cntrpoolpct", f.cntrpoolpct,
           "Maximum amount of disk space to consume for upload container pool caches");
  addValue(app, "tableRebuildDataFreeThreshold", f.tableRebuildDataFreeThreshold,
           "Minimum space in bytes that must be freeable to rebuild a table");
  addValue(app, "tableRebuildDataFreeRatio", f.tableRebuildDataFreeRatio,
           "Minimum ratio of free space to size to rebuild a table");
  addValue(app, "tableRebuildInterval", f.tableRebuildInterval,
           "Interval in minutes at which we'll check table stats and rebuild them if necessary");
  addSwitch(app, "tableRebuildEnable", f.tableRebuildEnable, "Enable automatic table rebuild");
  addValue(app, "gchelperinterval", f.gchelperinterval, "gc helper run interval");
  addValue(app, "mountAgentReadAhead", f.mountAgentReadAhead,
           "Number of bytes the MA should read ahead from the server");
  addSwitch(app, "enableEventLogging", f.enableEventLogging, "Enable event logging");
  addSwitch(app, "validateChunkDigest", f.validateChunkDigest, "Validate chunk digest");
  addValue(app, "minDedupTier", f.minDedupTier,
           "Minimum deduplication tier for determining chunk sizes");
  addValue(app, "readAheadCacheSize", f.readAheadCacheSize,
           "Maximum amount of memory to consume for the read-ahead cache");
  addValue(app, "readAheadFreePageFactor", f.readAheadFreePageFactor,
           "Portion of read ahead cache allocation to be left for free pages for in-progress "
           "read-aheads");

  // Must stay between the two groups of flags: those defined above become store keys, while those
  // below are read through Flags(). A new flag that belongs in the configuration has to be added
  // before this call.
  store.BindFlagValues(configstore::commandFlagValueSet(app));

  addSwitch(app, "resetcache", f.resetcache, "Reset mount agent caches");
  addValue(app, "configfile", f.configfile, "Configuration file for mount agent");
  // The parser throws CallForVersion with this text when the flag is given, and Parse prints it.
  app.set_version_flag("--version", getBannerText());
  return cmd;
}

int JorvCommand::Parse(int argc, const char* const* argv) {
  try {
    // CallForVersion derives from ParseError, so its handler has to come first; otherwise the
    // general handler would take it and print through exit().
    app_->parse(argc, argv);
    return -1;
  } catch (const CLI::CallForVersion& e) {
    // The banner already ends in a newline; the parser would add another.
    std::fputs(e.what(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    // exit() prints the usage or the error and gives 0 for --help. Its other codes differ by kind
    // of error and are folded into one status: "--kuvoport=notanumber" and an unknown flag both
    // end as 2.
    int rc = app_->exit(e);
    return rc == 0 ? 0 : kExitBadCommandLine;
  }
}

}  // namespace jorv::mountagent::jorvmnt
