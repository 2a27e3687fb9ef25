/*
 * Turns DLSS preset numbers into names and user text back into numbers, falling back to Auto (0)
 * in both directions. Parsing compares against the name function, so the two cannot drift apart.
 */
#include "dlss_model.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace ZovSettings {

std::string_view DlssPresetName(int preset) {
    // Indexed by preset number; 7 to 9 are "Auto" only to keep 10 at "J".
    static constexpr std::array<std::string_view, 14> kNames{
        "Auto", "A", "B", "C", "D", "E", "F", "Auto", "Auto", "Auto", "J", "K", "L", "M"};
    if (preset < 0 || preset >= static_cast<int>(kNames.size())) {
        return "Auto";
    }
    return kNames[preset];
}

int ParseDlssPreset(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return 0;
    }
    text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "0" || upper == "DEFAULT" || upper == "AUTO") {
        return 0;
    }
    for (const int preset : DlssPresets) {
        // "k" was upper-cased above, so it gives 11, as "11" does; "7" is not offered and ends as
        // 0.
        if (upper == DlssPresetName(preset) || upper == std::to_string(preset)) {
            return preset;
        }
    }
    return 0;
}

} // namespace ZovSettings
