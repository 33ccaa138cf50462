// The request, its checks, and the two texts of a bundle: config_proxy.json
// and run.sh.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control-agent/pod/bundles/bundle.h"
#include "control-agent/pod/core/config_checks.h"
#include "control-agent/util/json_text.h"

namespace jorv::controlagent::pod::bundles {

namespace {

// Compares plain ASCII ranges instead of calling isalpha, so the locale plays no part and the
// bytes of a non-ASCII character count as neither letter nor digit.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The character set shared by the user, path and file name checks. It has no space, quote, "$" or
// ";", so a value such as "jorv;ls" is refused rather than escaped.
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '-' || c == '.'; }

// The first character must be a letter or "_", which rules out a leading digit, dot or "-"; a name
// starting with "-" could be read as an option. "_svc.1-a" passes, "1jorv" and "-jorv" do not.
bool IsUser(const std::string& v) {
  if (v.empty() || !(IsLetter(v[0]) || v[0] == '_')) return false;
  return std::all_of(v.begin(), v.end(), IsNameChar);
}

// Name characters and "/", no ".." segment, no leading "-": safe as a word
// of run.sh and as an argument of the commands it runs.
bool IsSafePath(const std::string& v) {
  if (v.empty() || v[0] == '-') return false;
  if (!std::all_of(v.begin(), v.end(), [](char c) { return IsNameChar(c) || c == '/'; })) return false;
  // Walks the segments between slashes. Only a whole segment equal to ".." fails: "log/../../x" is
  // refused at its second segment, while "a..b" passes.
  size_t start = 0;
  // The bound includes v.size() so that an empty last segment, as in "a/", is visited too; start
  // then becomes size + 1 and the loop ends.
  while (start <= v.size()) {
    size_t end = v.find('/', start);
    if (end == std::string::npos) end = v.size();
    if (v.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// IsSafePath accepts "." as a path, so it has to be excluded here, since it names a directory and
// not a file.
bool IsFileName(const std::string& v) {
  return IsSafePath(v) && v.find('/') == std::string::npos && v != "." && v != "..";
}

// Keeps empty parts and does not trim: "a," gives "a" and "", and "a, b" gives "a" and " b".
// ValidateBundleReq relies on this to report a stray comma or space. An empty text gives one empty
// part, so callers test for an empty list first.
std::vector<std::string> SplitHosts(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Returns the value with its surrounding quotes, escaped by util::Marshal. If marshalling fails,
// the result is an empty JSON string, so the document around it still parses.
std::string Quoted(const std::string& v) {
  auto s = util::Marshal(nlohmann::ordered_json(v));
  return s.ok() ? *s : "\"\"";
}

}  // namespace

// Reads types only; whether the values are acceptable is left to ValidateBundleReq. Keys that are
// not looked up are ignored, and a null counts as an absent key, leaving the field at its default.
Result<BundleReq> DecodeBundleReq(std::string_view body) {
  BundleReq req;
  // An empty or blank body means a request with every default. It has to be caught before the
  // parser, which treats empty input as an error.
  if (std::all_of(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }))
    return req;
  nlohmann::json j;
  try {
    // parse throws on malformed text; the catch turns that into an error result, so the exception
    // does not reach the caller.
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return errors::New(e.what());
  }
  if (!j.is_object()) return errors::New("json: cannot decode a non-object into a bundle request");
  // Pairs each JSON key with the address of the field it fills, so a new text field needs just one
  // more entry here.
  const std::pair<const char*, std::string*> texts[] = {
      {"user", &req.User},           {"log_path", &req.LogPath},
      {"mount_point_path", &req.MountPointPath}, {"db_package", &req.DBPkg},
      {"central_ca_dns_name", &req.CentralCADNSName}, {"custom_hosts", &req.CustomHosts}};
  for (auto [key, field] : texts) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return errors::Errorf("json: \"{}\" must be a string", key);
    *field = it->get<std::string>();
  }
  if (auto it = j.find("pkg_type"); it != j.end() && !it->is_null()) {
    // A number with a fraction, such as 1.5, and a quoted number, such as "1", are both errors;
    // nothing is rounded or converted.
    if (!it->is_number_integer()) return errors::New("json: \"pkg_type\" must be an integer");
    req.PkgType = it->get<int64_t>();
  }
  return req;
}

// Returns nullopt when the request is acceptable, otherwise every complaint joined by ";". Empty
// fields are skipped because ProxyConfigDefaults and CertificateHosts supply values for them.
std::optional<std::string> ValidateBundleReq(const BundleReq& req) {
  std::vector<std::string> bad;
  if (!req.User.empty() && !IsUser(req.User))
    bad.push_back(fmt::format("user: {} does not validate as a user name", req.User));
  if (!req.LogPath.empty() && !IsSafePath(req.LogPath))
    bad.push_back(fmt::format("log_path: {} does not validate as a path", req.LogPath));
  if (!req.MountPointPath.empty() && !IsSafePath(req.MountPointPath))
    bad.push_back(fmt::format("mount_point_path: {} does not validate as a path", req.MountPointPath));
  if (!req.DBPkg.empty() && !IsFileName(req.DBPkg))
    bad.push_back(fmt::format("db_package: {} does not validate as a file name", req.DBPkg));
  if (!req.CentralCADNSName.empty() && !IsValidHost(req.CentralCADNSName))
    bad.push_back(fmt::format("central_ca_dns_name: {} does not validate as host", req.CentralCADNSName));
  // Each host is checked on its own, so one list can add several complaints.
  if (!req.CustomHosts.empty())
    for (const auto& h : SplitHosts(req.CustomHosts))
      if (!IsValidHost(h)) bad.push_back(fmt::format("custom_hosts: {} does not validate as host", h));
  if (bad.empty()) return std::nullopt;
  // Sorting makes the message independent of the order of the checks: a bad user and a bad log
  // path are reported with log_path first, although user is checked first.
  std::sort(bad.begin(), bad.end());
  std::string out;
  for (const auto& b : bad) out += (out.empty() ? "" : ";") + b;
  return out;
}

std::vector<std::string> CertificateHosts(const BundleReq& r, const std::string& agentAddr) {
  // An empty list must not go through SplitHosts, which would return one empty host name.
  std::vector<std::string> hosts = r.CustomHosts.empty() ? std::vector<std::string>{agentAddr} : SplitHosts(r.CustomHosts);
  // The primary checks the proxy's certificate against the agent's address.
  if (std::find(hosts.begin(), hosts.end(), agentAddr) == hosts.end()) hosts.push_back(agentAddr);
  if (std::find(hosts.begin(), hosts.end(), "localhost") == hosts.end()) hosts.push_back("localhost");
  return hosts;
}

// Also writes the default package name back into r, so a caller passes r.DBPkg to RunScript after
// this call, not before. AgentPath and AgentName are not set here and keep the defaults of
// ProxyConfig.
ProxyConfig ProxyConfigDefaults(const std::string& secretsPath, BundleReq& r, int64_t port, int64_t kuvoport,
                                const std::string& kuvoAddr) {
  if (r.DBPkg.empty()) r.DBPkg = kDefaultDBPackage;
  ProxyConfig c;
  // The request's name replaces the pod's own address, but the port stays the one passed in.
  c.KuvoAddr = r.CentralCADNSName.empty() ? kuvoAddr : r.CentralCADNSName;
  c.KuvoPort = kuvoport;
  c.SecretPath = secretsPath;
  c.LogPath = r.LogPath.empty() ? "log" : r.LogPath;
  c.PodUser = r.User.empty() ? "jorv" : r.User;
  c.APIPort = std::to_string(port);
  c.MountPoint = r.MountPointPath.empty() ? "mount" : r.MountPointPath;
  return c;
}

// Written by hand to fix the key order, the tabs and the final newline. Text values go through
// Quoted; kuvo_port is a bare number while api_port is a string, and readers of the file see that
// difference.
std::string ProxyConfigJSON(const ProxyConfig& c) {
  std::string o = "{\n\t\"pod\": {\n";
  o += "\t\t\"kuvo_addr\": " + Quoted(c.KuvoAddr) + ",\n";
  o += "\t\t\"kuvo_port\": " + std::to_string(c.KuvoPort) + ",\n";
  o += "\t\t\"secret_path\": " + Quoted(c.SecretPath) + ",\n";
  o += "\t\t\"log_path\": " + Quoted(c.LogPath) + ",\n";
  o += "\t\t\"pod_user\": " + Quoted(c.PodUser) + ",\n";
  o += "\t\t\"api_port\": " + Quoted(c.APIPort) + "\n\t},\n";
  o += "\t\"mount_agent\": {\n";
  o += "\t\t\"agent_path\": " + Quoted(c.AgentPath) + ",\n";
  o += "\t\t\"agent_name\": " + Quoted(c.AgentName) + ",\n";
  o += "\t\t\"mount_point\": " + Quoted(c.MountPoint) + "\n\t}\n}\n";
  return o;
}

// Inside single quotes the shell expands nothing, but a single quote cannot be escaped there. So
// each one closes the word, adds an escaped quote and opens the word again: it's becomes
// 'it'\''s'.
std::string ShellWord(std::string_view v) {
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The decisions are made when the script runs: without a working firewall-cmd the whole block is
// skipped, and a port already listed is left alone.
std::string GenerateOpenFirewallPortsScript(const std::vector<int64_t>& ports) {
  if (ports.empty()) return {};
  std::string s =
      "firewallup=0\nreload=0\nif sudo firewall-cmd --version > /dev/null 2>&1; then firewallup=1; fi\n"
      "if [ $firewallup -eq 1 ]; then\n";
  // The ports are added with --permanent, which does not touch the running firewall, so reload=1
  // records that a reload is due. One reload after the last port covers them all.
  for (int64_t p : ports)
    s += fmt::format(
        "  if !(sudo firewall-cmd --list-ports | grep -q {0}/tcp); then\n"
        "    echo \"Opening port {0}/tcp\"\n"
        "    sudo firewall-cmd --zone=public --permanent --add-port={0}/tcp > /dev/null\n"
        "    reload=1\n"
        "  fi\n",
        p);
  // No newline at the end: RunScript stores the block as one entry and adds the newline when it
  // joins them.
  s += "  if [ $reload -eq 1 ]; then sudo firewall-cmd --reload > /dev/null; fi\nfi";
  return s;
}

// Builds run.sh as a list of entries, each of which gets its newline at the end. The script uses
// ./wexil, ./jorvctl and $(pwd), so it must be started from the bundle's directory.
std::string RunScript(const ProxyConfig& c, const std::string& boundPath, const std::string& dbPkg, int64_t agentPort,
                      bool full) {
  // Quoted once here, so that the lines below can insert these values as they are. A quoted word
  // may sit against plain text: 'jorv':root reaches chown as one argument.
  const std::string user = ShellWord(c.PodUser), mount = ShellWord(c.MountPoint), bound = ShellWord(boundPath),
                    pkg = ShellWord(dbPkg);
  // With "sh -e" a failing command ends the script, so steps that may fail carry "|| :". The
  // checks of hostname and SELinux come before anything is changed. The grep for the fuse option
  // also matches a commented line, which is therefore not appended again; the sed after it removes
  // the comment mark.
  std::vector<std::string> l = {
      "#!/bin/sh -e",
      "if [ ! -s /etc/hostname ]; then exit 2; fi",
      "if [ \"$(getenforce 2>/dev/null)\" = \"Enforcing\" ]; then",
      "  echo \"SELinux is enabled. Switch to permissive mode or disable it, then rerun this script.\"",
      "  exit 2",
      "fi",
      "if [ -f \".kuvo_jorv.defaults.json\" ]; then",
      "  if [ -f \".kuvo_jorv.json\" ]; then",
      "    sudo rm -f .kuvo_jorv.json",
      "  fi",
      "  mv .kuvo_jorv.defaults.json .kuvo_jorv.json",
      "fi",
      "sudo systemctl stop jorv || :",
      "sudo systemctl stop jorv-db || :",
      "FUSEFILE=/etc/fuse.conf",
      "FUSEOPTION=user_allow_other",
      "if [ ! -f $FUSEFILE ]; then",
      "  echo \"$FUSEFILE doesn't exist.\"",
      "  exit 1",
      "fi",
      "if ! grep -q \"$FUSEOPTION\" $FUSEFILE; then",
      "  echo \"$FUSEOPTION\" | sudo tee -a $FUSEFILE > /dev/null",
      "fi",
      "sudo sed -i \"s/^#[[:space:]]*$FUSEOPTION/$FUSEOPTION/\" $FUSEFILE",
      "sudo chown root:root $FUSEFILE && sudo chmod 644 $FUSEFILE",
      "if yum list installed | grep -q nfs-utils; then",
      "  sudo systemctl enable --now nfs-server rpcbind",
      "fi",
      GenerateOpenFirewallPortsScript({111, 2049, agentPort, 20048}),
      "mkdir -p " + mount,
      "sudo mkdir -p " + bound,
      "sudo chown " + user + ":root " + bound,
      "sudo chmod 700 " + bound,
  };
  // The package is deployed with -undo first and then without it. Under -e, a failing undo stops
  // the script before the second deployment.
  if (full) {
    l.push_back("./wexil db-deploy -db-pkg " + pkg + " -undo -instance-user " + user);
    l.push_back("./wexil db-deploy -db-pkg " + pkg + " -instance-user " + user);
  }
  // The grep stands in an if condition, so finding no jorv service does not end the script under
  // -e.
  for (const char* s : {"if sudo systemctl --all --type service | grep jorv; then", "  sudo ./jorvctl service uninstall || :",
                        "fi"})
    l.push_back(s);
  // $(pwd) is quoted, so a bundle directory with a space in its name still gives one argument.
  l.push_back("sudo ./jorvctl service install -c \"$(pwd)\"/config_proxy.json -d \"$(pwd)\"/.my.cnf -i " + user +
              " -m \"$(pwd)\"/mariadb/bin");
  // A failed start is let through because the ping loop decides: up to 20 pings with a one-second
  // sleep after each failure, then exit 1 if none succeeded.
  for (const char* s : {"sudo systemctl daemon-reload",
                        "sudo systemctl start jorv-db || :",
                        "count=0",
                        "started=0",
                        "while [ $count -lt 20 ]",
                        "do",
                        "  if sudo \"$(pwd)\"/mariadb/bin/mysqladmin ping > /dev/null 2>&1",
                        "  then",
                        "    started=1",
                        "    break",
                        "  fi",
                        "  count=$((count + 1))",
                        "  sleep 1s",
                        "done",
                        "if [ $started -eq 0 ]",
                        "then",
                        "  echo \"Error: MariaDB failed to start\"",
                        "  exit 1",
                        "fi"})
    l.push_back(s);
  // Placed after the ping loop, when the database is known to answer. The env prefix extends PATH
  // for this one command only.
  if (full) l.push_back("env \"PATH=$PATH:$(pwd)/mariadb/bin\" ./jorvctl service db-genpw -c config_proxy.json");
  l.push_back("sudo systemctl start jorv || :");
  std::string out;
  for (const auto& s : l) out += s + "\n";
  return out;
}

// One object for the whole process, built on the first call. The reference is mutable, and
// BaseDirify reads programDir on every call, so a change affects later lookups.
BundleSourceDirs& BundleSources() {
  static BundleSourceDirs d;
  return d;
}

// Absolute paths pass unchanged. Others are resolved against programDir or, if that is empty, the
// directory of the running executable, not the working directory.
std::string BaseDirify(const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  std::string dir = BundleSources().programDir;
  if (dir.empty()) {
    std::error_code ec;
    // The error_code overload does not throw. If the link cannot be read, dir stays empty and the
    // result is the relative path as given.
    dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  }
  return (std::filesystem::path(dir) / file).string();
}

}  // namespace jorv::controlagent::pod::bundles
