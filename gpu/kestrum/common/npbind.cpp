/*
 * Walks tag-and-length records after a 128-byte header, collecting the text of one tag; a record
 * running past the end stops the walk but keeps earlier ids.
 */
#include "common/npbind.h"

#include <cstring>

namespace Common {
namespace {

constexpr std::size_t kHeader = 128;
constexpr std::size_t kRecordHeader = 4;
constexpr u16 kNpCommIdTag = 0x0010;

u16 BigEndian16(const u8* bytes) {
    return static_cast<u16>((bytes[0] << 8) | bytes[1]);
}

} // namespace

std::vector<std::string> ParseNpBind(std::span<const u8> file) {
    std::vector<std::string> ids;
    std::size_t at = kHeader;
    // Tested first so that the unsigned subtraction cannot wrap on a file shorter than the header.
    while (at <= file.size() && file.size() - at >= kRecordHeader) {
        const u16 tag = BigEndian16(&file[at]);
        const u16 length = BigEndian16(&file[at + 2]);
        at += kRecordHeader;
        if (length > file.size() - at) {
            break;
        }
        if (tag == kNpCommIdTag && length != 0) {
            const char* data = reinterpret_cast<const char*>(&file[at]);
            // Ends at the first zero byte: 12 characters padded to 16 give a 12-character id.
            ids.emplace_back(data, strnlen(data, length));
        }
        at += length;
    }
    return ids;
}

} // namespace Common
