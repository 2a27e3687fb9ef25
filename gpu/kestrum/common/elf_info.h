#pragma once

// The running game as the graphics stack knows it; filled once by the
// graphics start-up.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Common {

// The attribute word of the game's param.sfo.
union PSFAttributes {
    u32 raw = 0;
    struct {
        u32 : 29;
        u32 support_hdr : 1;
        u32 : 2;
    };
};
static_assert(sizeof(PSFAttributes) == 4);

class ElfInfo {
public:
    // Fatal assertions until the record is filled.
    std::string_view GameSerial() const;
    PSFAttributes GetPSFAttributes() const;

    bool initialized = false;
    std::string game_serial;
    std::string title;
    std::string app_ver;
    u32 firmware_ver = 0;
    u32 raw_firmware_ver = 0;
    u32 sdk_ver = 0;
    PSFAttributes psf_attributes{};
    std::vector<u8> splash_data;
    std::filesystem::path game_folder;
    std::vector<std::string> npCommIds;
    std::map<int, std::string> trophy_index_map;
};

} // namespace Common
