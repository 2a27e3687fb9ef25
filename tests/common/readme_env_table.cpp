// Prints the README's generated table of environment variables.
#include <cstdio>

#include "env_table.h"

int main() {
    std::fputs(EnvTableMarkdown().c_str(), stdout);
    return 0;
}
