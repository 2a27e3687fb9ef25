#pragma once

// DLSS model presets: the numbers the DLSS runtime knows, their letter names,
// and the list offered to the user.

#include <array>
#include <string_view>

namespace ZovSettings {

// Offered in this order: Auto, A to F, J, K, M, L.
inline constexpr std::array<int, 11> DlssPresets{0, 1, 2, 3, 4, 5, 6, 10, 11, 13, 12};

// "A".."F", "J".."M" for 1..6 and 10..13; "Auto" for every other number.
std::string_view DlssPresetName(int preset);

// A name or number (any case, white space around ignored) to its preset
// number; anything not offered is 0 (Auto).
int ParseDlssPreset(std::string_view text);

} // namespace ZovSettings
