// Building a 2 MiB draw command buffer through the driver's guest entries
// (default state, then vertex shader + pixel shader + auto-indexed draw per
// group) against memcpy of the same 76-dword group into the same buffer
// (goal: at least 0.7 of memcpy's rate).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/libs.h"
#include "win32_crash.h"

namespace {

using namespace Libraries::GnmDriver;
using Core::Loader::GuestEntry;

constexpr u32 kBufferDwords = (2u << 20) / 4;
constexpr u32 kGroupDwords = 29 + 40 + 7;
constexpr u32 kGroups = (kBufferDwords - 256) / kGroupDwords;
constexpr int kRounds = 40;

const u32 vs_regs[] = {0x1000, 0, 0x002C0000, 0x14, 0, 4, 0};
const u32 ps_regs[] = {0x2000, 0, 0x002C0000, 0x4, 0, 4, 2, 2, 0, 0, 0x10, 0xF};

void BuildWithEntries(u32* buffer) {
    u32* at = buffer;
    at += GuestEntry<&sceGnmDrawInitDefaultHardwareState350,
                     decltype(&sceGnmDrawInitDefaultHardwareState350)>::Call(at, 256);
    for (u32 group = 0; group < kGroups; ++group) {
        GuestEntry<&sceGnmSetVsShader, decltype(&sceGnmSetVsShader)>::Call(at, 29, vs_regs, 0);
        GuestEntry<&sceGnmSetPsShader, decltype(&sceGnmSetPsShader)>::Call(at + 29, 40, ps_regs);
        GuestEntry<&sceGnmDrawIndexAuto, decltype(&sceGnmDrawIndexAuto)>::Call(at + 69, 7, 3, 0);
        at += kGroupDwords;
    }
}

void BuildWithMemcpy(u32* buffer, const u32* state, const u32* group_template) {
    std::memcpy(buffer, state, 256 * 4);
    u32* at = buffer + 256;
    for (u32 group = 0; group < kGroups; ++group) {
        std::memcpy(at, group_template, kGroupDwords * 4);
        at += kGroupDwords;
    }
}

template <typename F>
double BestSeconds(F&& build) {
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        build();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace

int main() {
    // As the program does at start: with the fault dispatcher in place the
    // guest-pointer checks touch pages under recovery instead of asking the
    // kernel about each page.
    crash_win_install();
    std::vector<u32> buffer(kBufferDwords, 0);
    BuildWithEntries(buffer.data());
    const std::vector<u32> state(buffer.begin(), buffer.begin() + 256);
    const std::vector<u32> group_template(buffer.begin() + 256,
                                          buffer.begin() + 256 + kGroupDwords);

    // Alternate the two so both see the same machine load.
    double entries = 1e9, copies = 1e9;
    for (int pass = 0; pass < 3; ++pass) {
        entries = std::min(entries, BestSeconds([&] { BuildWithEntries(buffer.data()); }));
        copies = std::min(copies, BestSeconds([&] {
                              BuildWithMemcpy(buffer.data(), state.data(), group_template.data());
                          }));
    }
    const double dwords = 256.0 + double{kGroups} * kGroupDwords;
    std::printf("driver entries: %.0f dwords/s; memcpy: %.0f dwords/s (checksum %u)\n",
                dwords / entries, dwords / copies, buffer[256 + kGroupDwords * 7 + 70]);
    std::printf("command buffer building against memcpy ratio %.3f (goal at least 0.7)\n",
                copies / entries);
    return 0;
}
