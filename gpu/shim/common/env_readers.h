#pragma once

// Readers of the graphics stack's ZOV_ environment variables, for every layer
// (the settings getters and the libraries below the settings alike).

namespace Common {

// Unset gives fallback; otherwise true exactly when the first character is
// '1', 't' or 'y' (lower case only).
bool EnvFlag(const char* name, bool fallback);

// Unset gives fallback; otherwise a base-10 integer after optional white
// space and sign, saturated to the int range (no digits gives 0).
int EnvNumber(const char* name, long fallback);

} // namespace Common
