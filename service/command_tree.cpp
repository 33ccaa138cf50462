/*
 * Turns a jorvctl command line into one action call and an exit status. build makes a CLI11 parser
 * from two tables, one of commands and one of options. The parse writes the options given into the
 * pod and the global settings, and applyDefaults fills those left out just before the action runs.
 * Tree keeps the parser together with maps from its objects back to the table rows, which is how
 * the selected command leads to its action. Help words are read before the parse; stray words and
 * unknown flags are judged after it.
 */
#include "service/command_tree.h"

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string_view>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "control-agent/pod/core/pod.h"
#include "control-agent/util/package_values.h"
#include "service/settings.h"

namespace jorv::service {

Settings& GlobalSettings() {
  static Settings s;
  return s;
}

namespace {

constexpr const char* kRootLong =
    "jorvctl represents an orchestration service coordinating Mount Agents and Varnel Storage Strivel server. \n"
    "This application is only for connecting Varnel Storage Strivel and Varnel Storage Strivel Plus.";
constexpr const char* kPrimaryLong =
    "to run in primary mode, an Kuvo server must be configured in ./config_primary.json.\n"
    " Storage Strivel server setting is immutable in primary mode. Always start a new primary service for a new "
    "Storage Strivel server.";
constexpr const char* kProxyLong =
    "to run in proxy mode, Storage Strivel information in ./config_proxy.json will be ignored if any.\n"
    "Proxy pod extracts Storage Strivel server information from its pools to make connection.";
constexpr const char* kTextC =
    "Path to config file for control agent. Must be a fully valid configuration file for the control agent.";
constexpr const char* kTextU = "OS instance user under which Varnel Storage Strivel Jorv is running.";
constexpr const char* kTextM =
    "Optional path to bin directory of the Storage Strivel Jorv MariaDB installation. If not specified, this "
    "directory must be on the environment path.";

struct CmdDef {
  std::string path;    // "" is the root; "service install"
  std::string parent;  // path of the parent
  std::string name;
  bool hidden;
  std::string shortHelp;
  std::string longHelp;
  Action Actions::*action;  // nullptr: shows its help
};

using Field = std::variant<std::string*, bool*>;

// One option of one command. The same field may stand in several rows with different defaults, so
// a row's default counts only when its own command runs.
struct OptDef {
  std::string cmd;  // CmdDef::path
  std::string longName;
  std::string shortName;  // "" when none
  std::string def;        // "" is the empty text or false
  bool required;
  bool hidden;
  std::string help;
  Field field;
};

// Order matters: build looks up each parent as it goes, so a parent's row must come before its
// children's, and the root's before all others.
std::vector<CmdDef> commands() {
  return {
      {"", "", "jorvctl", false, "Jorv Control Agent", kRootLong, nullptr},
      {"primary", "", "primary", false, "run control agent in primary mode", kPrimaryLong, &Actions::StartServer},
      {"proxy", "", "proxy", true, "run control agent in proxy mode", kProxyLong, &Actions::StartProxy},
      {"service", "", "service", false, "Utility commands related to managing Jorv.", "", nullptr},
      {"repair-credentials", "", "repair-credentials", false, "repair credentials", "repair node credentials",
       &Actions::StartServerForRepair},
      {"service cleanup", "service", "cleanup", false, "destruct primary control agent", "",
       &Actions::StartSelfDestruct},
      {"service install", "service", "install", false, "Install the Jorv service.", "",
       &Actions::ControlServiceInstall},
      {"service uninstall", "service", "uninstall", false, "Uninstall the Jorv service.", "",
       &Actions::ControlServiceUninstall},
      {"service sync-admin", "service", "sync-admin", false,
       "Synchronize Jorv admin user with Varnel Storage Strivel server.", "", &Actions::SyncAdmin},
      {"service gen-key", "service", "gen-key", false, "Generate a new registration key.", "",
       &Actions::GenerateRegistrationKey},
      {"service ls-keys", "service", "ls-keys", false, "List existing API and open registration keys.", "",
       &Actions::ListAllKeys},
      {"service rm-key", "service", "rm-key", false, "Revoke an existing API or open registration key.", "",
       &Actions::RevokeKey},
      {"service db-genpw", "service", "db-genpw", false,
       "Generate a new MariaDB password for Jorv, set that password in MariaDB, and store in the secret store.", "",
       &Actions::GenerateDBPassword},
  };
}

// The rows hold raw pointers into common and s, so both must stay in place until applyDefaults has
// written through them. InstanceUser stands in several rows, but only service install gives it the
// default quvinst1.
std::vector<OptDef> options(controlagent::pod::Pod& common, Settings& s) {
  ControlAgentService& c = s.Service;
  return {
      {"primary", "--config-file", "-c", "./config_primary.json", false, false, "configuration file",
       &common.ConfigPath},
      {"primary", "--disablecaching", "", "", false, true, "for testing purpose only", &common.DisableCaching},
      {"primary", "--returnall", "", "", false, false, "for testing purpose only",
       &common.ReturnAllReplicaSnapshots},
      {"proxy", "--config-file", "-c", "./config_proxy.json", false, false, "configuration file",
       &s.Proxy.ConfigPath},
      {"repair-credentials", "--config-file", "-c", "./config_primary.json", false, false, "configuration file",
       &s.Repair.ConfigPath},
      {"service cleanup", "--config-file", "-c", "", true, false, "configuration file", &s.SD.ConfigPath},
      {"service cleanup", "--min-kuvo-version", "-s", "8.1.16", false, false, "minimum kuvo version",
       &s.SD.MinKuvoversion},
      {"service cleanup", "--max-jorv-version", "-o", "8.1.15", false, false, "maximum jorv version",
       &s.SD.MaxJorvVersion},
      {"service install", "--config-file", "-c", "", true, false, "Path to agent's config_primary.json.",
       &c.ConfigPath},
      {"service install", "--instance-user", "-i", "quvinst1", false, false, "Instance user to run Jorv service as.",
       &c.InstanceUser},
      {"service install", "--mariadb-path", "-m", "", false, false, kTextM, &c.MariaDbBinPath},
      {"service install", "--defaults-file", "-d", "", false, false, "Path to defaults file.", &c.MariaDbDefaults},
      {"service install", "--primary", "", "", false, false, "Install in primary mode.", &c.PrimaryCA},
      {"service uninstall", "--primary", "-p", "", false, false, "Uninstall in primary mode.", &c.PrimaryCA},
      {"service sync-admin", "--admin", "-a", "", true, false, "Varnel Storage Strivel admin user.", &c.AdminUser},
      {"service sync-admin", "--config-file", "-c", "", true, false, kTextC, &c.ConfigPath},
      {"service gen-key", "--user", "-u", "", false, false, kTextU, &c.InstanceUser},
      {"service gen-key", "--config-file", "-c", "", true, false, kTextC, &c.ConfigPath},
      {"service gen-key", "--account", "", "", false, false,
       "Identifier of the account the key gives a new API key in place of its present ones.", &c.KeyAccount},
      {"service ls-keys", "--user", "-u", "", true, false, kTextU, &c.InstanceUser},
      {"service ls-keys", "--omit-header", "-N", "", false, false, "Omit table header for key listing.",
       &c.OmitHeader},
      {"service ls-keys", "--delimiter", "-d", "tab", false, false, "Table column separator for key listing.",
       &c.TableSep},
      {"service ls-keys", "--output-file", "-o", "", false, false, "Redirect list keys output to a file.",
       &c.OutputFile},
      {"service ls-keys", "--config-file", "-c", "", true, false, kTextC, &c.ConfigPath},
      {"service rm-key", "--user", "-u", "", true, false, kTextU, &c.InstanceUser},
      {"service rm-key", "--key", "-k", "", true, false, "Key to be revoked", &c.KeyToDelete},
      {"service rm-key", "--config-file", "-c", "", true, false, kTextC, &c.ConfigPath},
      {"service db-genpw", "--config-file", "-c", "", true, false, kTextC, &c.ConfigPath},
      {"service db-genpw", "--mariadb-path", "-m", "", false, false, kTextM, &c.MariaDbBinPath},
  };
}

// Help shows a command's long text when it has one, else its short one;
// listings of subcommands show the short ones.
class Formatter final : public CLI::Formatter {
 public:
  std::map<const CLI::App*, std::string> longHelp;

  // find copes with the help command, which has no entry here. An empty long text, as service
  // install has, also falls back to the short one. The blank line parts the text from the usage.
  std::string make_description(const CLI::App* app) const override {
    auto it = longHelp.find(app);
    std::string text = it != longHelp.end() && !it->second.empty() ? it->second : app->get_description();
    return text.empty() ? std::string() : text + "\n\n";
  }
};

// Levenshtein distance: the fewest insertions, deletions and replacements that turn a into b, with
// only two rows of the table kept. "primery" against "primary" gives 1, for the one letter
// replaced.
int editDistance(const std::string& a, const std::string& b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // The finished row becomes prev, which is why the result is read from there. With a empty the
    // loop never runs, and the first row already gives the length of b.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// root owns the parser's objects; the maps hold bare pointers to them and to rows of cmds and
// opts. Neither vector may grow or be reassigned once build has taken those addresses.
struct Tree {
  std::unique_ptr<CLI::App> root;
  std::shared_ptr<Formatter> formatter = std::make_shared<Formatter>();
  std::map<std::string, CLI::App*> byPath;
  std::map<const CLI::App*, const CmdDef*> defOf;
  std::vector<CmdDef> cmds = commands();
  std::vector<OptDef> opts;
  std::map<const OptDef*, CLI::Option*> optionOf;
};

// opts is assigned before the loops, and both loops go by reference, because defOf and optionOf
// keep the addresses of the rows themselves.
void build(Tree& t, const std::string& banner, std::ostream& out) {
  auto common = controlagent::pod::CommonPod;
  t.opts = options(*common, GlobalSettings());
  for (const CmdDef& d : t.cmds) {
    CLI::App* app;
    if (d.path.empty()) {
      t.root = std::make_unique<CLI::App>(d.shortHelp, d.name);
      app = t.root.get();
    } else {
      app = t.byPath.at(d.parent)->add_subcommand(d.name, d.shortHelp);
      // An empty group keeps the command out of the listings, yet it still parses and runs: the
      // root's help does not list proxy, but "proxy -h" works.
      if (d.hidden) app->group("");
    }
    app->formatter(t.formatter);
    t.formatter->longHelp[app] = d.longHelp;
    app->set_help_flag("-h,--help", "help for " + d.name);
    // Words that name no option are the command's own business (a leaf
    // ignores them; the root and service judge them after parsing).
    app->allow_extras();
    t.byPath[d.path] = app;
    t.defOf[app] = &d;
  }
  for (const OptDef& o : t.opts) {
    CLI::App* app = t.byPath.at(o.cmd);
    std::string names = o.shortName.empty() ? o.longName : o.shortName + "," + o.longName;
    CLI::Option* opt;
    if (auto* s = std::get_if<std::string*>(&o.field)) {
      opt = app->add_option(names, **s, o.help);
      // This text is only shown in the help; the field is not written here. Writing it now would
      // let the last of several rows that share a field win, whatever command is run.
      if (!o.def.empty()) opt->default_str(o.def);
    } else {
      opt = app->add_flag(names, *std::get<bool*>(o.field), o.help);
    }
    if (o.required) opt->required();
    if (o.hidden) opt->group("");
    t.optionOf[&o] = opt;
  }
  // The callback prints and then throws, which ends the parse, so no action runs and the exit
  // status is 0. out is held by reference and must outlive the parse; banner is copied.
  t.root->add_flag_callback(
      "-v,--version",
      [&out, banner] {
        out << banner;
        out.flush();
        throw CLI::Success();
      },
      "version for jorvctl");
  CLI::App* help = t.root->add_subcommand("help", "Help about any command");
  help->formatter(t.formatter);
  help->set_help_flag("-h,--help", "help for help");
}

// The deepest command the parse selected.
CLI::App* selected(CLI::App* app) {
  // Without an argument get_subcommands gives the commands met in the parse, not those registered.
  // "service ls-keys" leads from the root through service to ls-keys; with none met, the root
  // itself is returned.
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// Each absent option of the command takes that command's own default.
void applyDefaults(Tree& t, const std::string& path) {
  for (const OptDef& o : t.opts) {
    // count tells how often the option was on the command line, so a given value is kept even when
    // it equals the default. Rows of other commands are skipped and their fields stay as they
    // were.
    if (o.cmd != path || t.optionOf.at(&o)->count() > 0) continue;
    if (auto* s = std::get_if<std::string*>(&o.field))
      **s = o.def;
    else
      *std::get<bool*>(o.field) = false;
  }
}

std::string unknownCommand(const Tree& t, const std::string& word) {
  std::string msg = fmt::format("unknown command \"{}\" for \"jorvctl\"", word);
  std::vector<std::string> close;
  for (const CmdDef& d : t.cmds) {
    // The root has an empty parent too, hence the test on path. Hidden commands are left out, so
    // "prox" does not suggest proxy.
    if (d.parent != "" || d.path.empty() || d.hidden) continue;
    // Two ways to be near: at most two edits, or a word that starts the name, such as "repair" for
    // repair-credentials, which is twelve edits away.
    if (editDistance(word, d.name) <= 2 || d.name.starts_with(word)) close.push_back(d.name);
  }
  if (!close.empty()) {
    msg += "\n\nDid you mean this?\n";
    for (const std::string& c : close) msg += "\t" + c + "\n";
  }
  return msg;
}

int fail(std::ostream& err, const std::string& text, CLI::App* usageOf) {
  err << "Error: " << text << "\n" << usageOf->help();
  err.flush();
  return kExitError;
}

}  // namespace

int RunCommandLine(int argc, const char* const* argv, const Actions& actions, const std::string& banner,
                   std::ostream& out, std::ostream& err) {
  Tree t;
  build(t, banner, out);
  // "help <command>...": the words name the command whose help is shown;
  // read before parsing, since the parser would take them as commands.
  if (argc > 1 && std::string_view(argv[1]) == "help") {
    CLI::App* topic = t.root.get();
    for (int i = 2; i < argc; ++i) {
      std::string w = argv[i];
      CLI::App* next = nullptr;
      // The empty filter makes get_subcommands list every registered command, hidden ones
      // included. The form without an argument would give nothing here, since no parse has run
      // yet.
      for (CLI::App* s : topic->get_subcommands({}))
        if (s->get_name() == w) next = s;
      if (!next) {
        out << "Unknown help topic [`" << w << "`]\n" << t.root->help();
        return kExitOK;
      }
      topic = next;
    }
    out << topic->help();
    return kExitOK;
  }
  // The order of the handlers counts: in CLI11 both help classes derive from Success, and Success
  // from ParseError, so catching the base first would turn a help request into an error.
  try {
    t.root->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << selected(t.root.get())->help();
    return kExitOK;
  } catch (const CLI::CallForAllHelp&) {
    out << selected(t.root.get())->help();
    return kExitOK;
  } catch (const CLI::Success&) {
    return kExitOK;
  } catch (const CLI::ParseError& e) {
    return fail(err, e.what(), selected(t.root.get()));
  }
  CLI::App* cmd = selected(t.root.get());
  std::vector<std::string> rest = cmd->remaining();
  // allow_extras let these words through the parse. A lone "-" counts as a word, not a flag.
  // Coming before the action test, this makes an unknown flag after service an error, while an
  // unknown word shows its help.
  for (const std::string& w : rest)
    if (w.size() > 1 && w[0] == '-') return fail(err, "unknown flag: " + w, cmd);

  const CmdDef* def = t.defOf.at(cmd);
  // Only the root refuses stray words: "bogus" is an error, "primary extra" runs, and "service
  // db-setpw" gets the help of service below.
  if (cmd == t.root.get() && !rest.empty()) return fail(err, unknownCommand(t, rest.front()), cmd);
  if (!def->action) {
    out << cmd->help();
    return kExitOK;
  }
  // Done this late so that a refused command line or a plain help leaves the fields of absent
  // options untouched.
  applyDefaults(t, def->path);
  const Action& action = actions.*(def->action);
  // Calling an empty std::function would throw, so an action not given becomes an error with the
  // full path, such as "service cleanup is not available yet".
  Error e = action ? action() : errors::New(def->path + " is not available yet");
  if (!e) return kExitOK;
  // Chosen apart from fail, whose return value is dropped below because it is always 1 and would
  // hide the 9 for ErrBadAuth.
  int status = controlagent::util::IsErr(e, controlagent::util::ErrBadAuth) ? kExitBadAuth : kExitError;
  fail(err, e.Message(), cmd);
  return status;
}

}  // namespace jorv::service
