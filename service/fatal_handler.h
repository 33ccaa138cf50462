// What an unrecovered fatal error does to the process: an exception that
// leaves a thread, or a fault signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL),
// writes the stacks of all threads to standard error and aborts, so that
// the system can keep a core dump.
//
// Install once, on the main thread, before any other thread starts.
#pragma once

#include <string>

namespace jorv::service {

void InstallFatalHandler();

// The stack of every thread of the process, one block per thread headed by
// "thread <tid> [<name>]:". A thread that does not
// answer within a second is listed without its stack.
std::string AllThreadStacks();

}  // namespace jorv::service
