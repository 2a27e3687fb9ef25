/*
 * Builds Markdown text with one row for the log variable, its values taken from the logger's name
 * table, followed by a row for each entry of the included toggle list.
 */
#include "env_table.h"

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/types.h"

std::string EnvTableMarkdown() {
    std::string values;
    for (const auto& entry : Common::Log::kThresholdNames) {
        values += fmt::format("{}`{}`", values.empty() ? "" : ", ", entry.name);
    }
    std::string text = "| Name | Values | Effect |\n|---|---|---|\n";
    text += fmt::format("| `ZOV_GPU_LOG` | {} (exact, lower case); default `warning` | "
                        "lowest level of graphics log line printed on standard error |\n",
                        values);
// Every entry of the list expands to a statement that appends to text; bit 3 would show mask 0x8.
#define ZOV_TOGGLE(bit, name)                                                                      \
    text += fmt::format("| `{}` | bit {} ({:#x}) of the `ZOV_TOGGLE_FILE` mask | set: this cache " \
                        "or fast path is off |\n",                                                 \
                        #name, bit, u64{1} << (bit));
#include "zov_toggles.inc"
#undef ZOV_TOGGLE
    return text;
}
