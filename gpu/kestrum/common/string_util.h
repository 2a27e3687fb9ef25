#pragma once

#include <string>
#include <string_view>

namespace Common {

// UTF-8 to UTF-16. Malformed sequences become U+FFFD, as the system's
// conversion without flags does.
std::u16string UTF8ToUTF16W(std::string_view text);

} // namespace Common
