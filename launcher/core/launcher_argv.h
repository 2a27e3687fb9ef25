#pragma once

// The argument vectors of the programs the launcher runs. Each item reaches
// the program unchanged, whatever it holds (quotes, spaces, backslashes):
// nothing is ever parsed by a shell or split again.

#include <string>
#include <vector>

using ZovArgv = std::vector<std::string>;

inline constexpr int kZovPrepareSteps = 3;

// The progress name of step 0..2; empty above.
const char* ZovLauncherStepName(int step);

// The script and its arguments of a preparation step (the interpreter comes
// before them). 0 and an empty vector when a folder is empty, the step is
// above 2 or the items with their terminators exceed 4096 bytes.
int ZovLauncherStepArgv(int step, ZovArgv* argv, const std::string& tools,
                        const std::string& data, const std::string& game);

// The main program's arguments (without the program): the boot file, --app0
// and the game folder, then --import-aliases and --content-profile for the
// files that exist. 0 and an empty vector when the game folder is empty, the
// boot file is missing or the items exceed 4096 bytes.
int ZovLauncherPlayArgv(ZovArgv* argv, const std::string& data, const std::string& game);
