/*
 * Checked reads of the game record; the serial's view lasts only while game_serial stays
 * unchanged.
 */
#include "common/elf_info.h"

#include "common/assert.h"

namespace Common {

std::string_view ElfInfo::GameSerial() const {
    ASSERT(initialized);
    return game_serial;
}

PSFAttributes ElfInfo::GetPSFAttributes() const {
    ASSERT(initialized);
    return psf_attributes;
}

} // namespace Common
