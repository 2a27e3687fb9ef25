#pragma once

// The preparation worker: finds a Python 3 interpreter, runs the three
// scripts with their output in prepare.log, and stamps the data folder when
// all three succeeded. It touches no window: progress and the end reach the
// window thread through the callbacks.

#include <functional>
#include <string>

#include "launcher_files.h"

inline constexpr int kZovStepLimitMs = 2'700'000;  // 45 minutes per script

// The interpreter: <launcher>/python/bin/python3 when it ships with the
// launcher, else the first of "python", "python3", "py" on PATH whose probe
// says Python 3. 0 when there is none.
int ZovLauncherInterpreter(const std::string& launcher, std::string* interpreter);

struct ZovPrepareOutcome {
    int ok;             // 1 when the game is prepared
    std::string error;  // the message of a failure; may be empty
};

// Runs the preparation for game; on_step is called with each new step 0..2.
ZovPrepareOutcome ZovLauncherPrepare(const ZovLauncherFolders& folders, const std::string& game,
                                     const std::function<void(int step)>& on_step,
                                     int step_limit_ms = kZovStepLimitMs);
