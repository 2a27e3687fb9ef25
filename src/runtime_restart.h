// Restarting the game through an outside command (the overlay's restart).
#pragma once

// Runs ZOV_RESTART_COMMAND as a new process and ends this one with exit code
// 0; a missing or failed command ends it with exit code 1. The command is
// split into words as a shell would (blanks separate, quotes and backslashes
// group) but runs without a shell: nothing else in it is interpreted.
[[noreturn]] void runtime_restart();
