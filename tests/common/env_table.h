#pragma once

#include <string>

// The README's generated block of environment variables and switch names,
// built from the code's own tables.
std::string EnvTableMarkdown();
