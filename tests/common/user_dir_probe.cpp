// Prints "<type> <path>" for every row of the user folder table.
#include <cstdio>

#include "common/path_util.h"

int main() {
    for (int type = 0; type <= static_cast<int>(Common::FS::PathType::CustomModulesDir); ++type) {
        std::printf("%d %s\n", type,
                    Common::FS::GetUserPathString(static_cast<Common::FS::PathType>(type)).c_str());
    }
    return 0;
}
