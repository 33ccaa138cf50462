// The value checks of the pod's configuration, and the host facts its
// defaults come from.
//
// Pure functions, except where noted; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace jorv::controlagent::pod {

// An IPv4 or IPv6 address, or a DNS name: dot-separated labels of 1 to 63
// letters, digits and hyphens, none beginning or ending with a hyphen, 253
// characters at most.
bool IsValidHost(std::string_view host);

// An absolute path: begins with "/" and holds no NUL character.
bool IsValidAbsPath(std::string_view path);

// 1 to 128 ASCII letters and digits.
bool IsValidPodName(std::string_view name);

// path made absolute against the working directory and cleaned ("..", "."
// and repeated or trailing slashes resolved); "" is the working directory.
Result<std::string> CleanAbs(const std::string& path);

// The user's home directory: $HOME, else the password entry of the
// effective user.
Result<std::string> HomeDir();

// The process's command-line words (reads /proc/self/cmdline).
Result<std::vector<std::string>> ProgramArgs();

// The absolute directory of the program file named by the first
// command-line word; a bare name (found along PATH) is the running
// executable's.
Result<std::string> ProgramDir(const std::string& argv0);

}  // namespace jorv::controlagent::pod
