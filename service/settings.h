// The settings the command line fills besides the common pod's own fields.
// One record of each lives for the whole process; one command runs per
// process, and its action reads the record once the command line is parsed.
#pragma once

#include <string>

namespace jorv::service {

// The proxy pod's configuration file ("jorvctl proxy").
struct ProxyInfo {
  std::string ConfigPath;
};

// The repair command's configuration file.
struct RepairInfo {
  std::string ConfigPath;
};

// The primary cleanup: its configuration file and the version bounds it
// checks before anything is removed.
struct SDInfo {
  std::string ConfigPath;
  std::string MinKuvoversion = "8.1.16";
  std::string MaxJorvVersion = "8.1.15";
};

// What the service utilities read: installation, administrator sync, keys
// and the database password. Several commands fill the same field.
struct ControlAgentService {
  std::string ConfigPath;
  std::string InstanceUser;
  std::string MariaDbBinPath;
  std::string MariaDbDefaults;
  bool PrimaryCA = false;
  std::string AdminUser;
  bool OmitHeader = false;
  std::string TableSep;
  std::string OutputFile;
  std::string KeyToDelete;
  std::string KeyAccount;  // gen-key: the account the key is made for
};

struct Settings {
  ProxyInfo Proxy;
  RepairInfo Repair;
  SDInfo SD;
  ControlAgentService Service;
};

// The process's settings record.
Settings& GlobalSettings();

}  // namespace jorv::service
