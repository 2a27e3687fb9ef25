/*
 * Converts UTF-8 to UTF-16 one character at a time: the decoder returns a code point and moves the
 * position on, and the loop writes it as one unit or a surrogate pair. Each call advances by at
 * least one byte, so malformed input cannot stall the loop.
 */
#include "common/string_util.h"

namespace Common {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at text[pos], advancing pos; a malformed sequence
// consumes its first byte only.
char32_t DecodeOne(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    // A sequence cut off by the end of the text is caught here, before its missing bytes are read.
    if (pos + length > text.size()) {
        ++pos;
        return kReplacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            // Skipping only the lead lets decoding resume at the next byte: E2 82 41 gives two
            // replacements and then "A".
            ++pos;
            return kReplacement;
        }
        code = (code << 6) | (byte(pos + i) & 0x3F);
    }
    // Rejects overlong forms such as C0 80, values beyond Unicode, and surrogates, which would
    // otherwise pass into the output as unpaired units.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += length;
    return code;
}

} // namespace

std::u16string UTF8ToUTF16W(std::string_view text) {
    std::u16string result;
    // Enough for the whole result, since no character yields more units than it has bytes.
    result.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t code = DecodeOne(text, pos);
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction, giving D83D and then DE00.
            result.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(code));
        }
    }
    return result;
}

} // namespace Common
