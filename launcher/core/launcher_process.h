#pragma once

// Starting programs: argument vectors through posix_spawn(p), never a shell.
// RunHidden runs a step to its end under a time limit; the start of the main
// and settings programs detaches them.

#include <sys/types.h>

#include "launcher_argv.h"

// Runs argv (argv[0] looked up on PATH when it holds no '/') with standard
// input from /dev/null and standard output and error into log_fd (to
// /dev/null when log_fd is -1), in folder cwd when not empty, in a process
// group of its own. 1 with *exit_code when it ended within limit_ms (a death
// by signal n reads as 128 + n); 0 when it could not start or ran over the
// limit, in which case its whole process group is killed.
int RunHidden(const ZovArgv& argv, const std::string& cwd, int log_fd, int limit_ms,
              int* exit_code);

// Starts program (a path, or a name looked up on PATH) with its arguments in folder cwd, in a session of
// its own so that it outlives the launcher. 0 with *error set to the errno
// when it could not start. The child is remembered for ReapStartedChildren.
int ZovLauncherSpawn(const std::string& program, const ZovArgv& arguments, const std::string& cwd,
                     int* error);

// Collects the programs ZovLauncherSpawn started that have ended. Only those:
// a wait on any child would take RunHidden's from under it.
void ReapStartedChildren();

// "Could not start <name> (error <n>).\n..." for a program that did not start:
// that it is missing from the launcher's folder, or the system's reason.
std::string ZovLauncherStartFailureText(const std::string& name, int error);
