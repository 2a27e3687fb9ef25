// Apart from the user folder table, so that using it does not pull in the
// table's start-up folder creation.

#include "common/path_util.h"

namespace Common::FS {

std::string PathToUTF8String(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace Common::FS
