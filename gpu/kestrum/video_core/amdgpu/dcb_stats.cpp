/*
 * Walks each command buffer packet by packet and adds its counts to one of two classes in
 * g_dcb_stats, submitted or indirect. Counts are gathered in locals first, because the state ahead
 * of the first draw matters only if a draw follows. Once the window is long enough, a buffer of
 * depth 0 prints both classes and starts a new window.
 */
#include "video_core/amdgpu/dcb_stats.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

DcbStats g_dcb_stats;

namespace {

// Counts the bounds that are not above draws, which gives an index from 0 to 5: 0 draws give 0, 9
// give 1, 10 give 2 and 2000 gives 5. A new bound needs another hist slot and another label in
// DcbStatsLine.
u32 HistogramBucket(u64 draws) {
    constexpr u64 kBounds[] = {1, 10, 100, 500, 2000};
    return static_cast<u32>(std::upper_bound(std::begin(kBounds), std::end(kBounds), draws) -
                            std::begin(kBounds));
}

} // namespace

std::string DcbStatsLine(const DcbStats& stats, u32 k, double seconds) {
    // The per-buffer averages divide by the buffers that had draws; the minimum of 1 keeps a
    // window without draws from dividing by zero, and its sums are 0 anyway.
    const double w = static_cast<double>(std::max<u64>(stats.with_draws[k], 1));
    const auto& hist = stats.hist[k];
    return fmt::format(
        "DCB stats {}: {:.0f} buffers/s ({:.0f} with draws), {:.0f} draws/s, {:.0f} "
        "dispatches/s, max {} draws in one buffer, {:.0f} IBs/s, {:.0f} kdw/s; draw buffers: "
        "{:.0f}% start with ClearState, {:.0f} ctx + {:.0f} sh reg writes before first draw; "
        "draws/buffer hist 0:{} 1-9:{} 10-99:{} 100-499:{} 500-1999:{} 2000+:{}\n",
        k == 0 ? "submitted" : "indirect", stats.buffers[k] / seconds,
        stats.with_draws[k] / seconds, stats.draws[k] / seconds, stats.dispatches[k] / seconds,
        stats.max_draws[k], stats.ibs[k] / seconds, stats.dwords[k] / seconds / 1000,
        stats.clear_first[k] * 100 / w, stats.ctx_before[k] / w, stats.sh_before[k] / w, hist[0],
        hist[1], hist[2], hist[3], hist[4], hist[5]);
}

void AccountDcb(std::span<const u32> dcb, s32 depth) {
    DcbStats& stats = g_dcb_stats;
    const u32 k = depth > 0 ? 1 : 0;
    // Counts the whole buffer, even if the walk below stops early.
    stats.dwords[k] += dcb.size();

    u64 draws = 0;
    u64 dispatches = 0;
    u64 ibs = 0;
    u64 clear = 0;
    u64 ctx = 0;
    u64 sh = 0;
    for (size_t at = 0; at < dcb.size();) {
        const PM4Header header{dcb[at]};
        // A type 2 packet is a single filler dword without a body.
        if (header.type == 2) {
            ++at;
            continue;
        }
        // Type 0 and 1 packets end the walk; what was counted up to here is still accounted.
        if (header.type != 3) {
            break;
        }
        switch (header.type3.Opcode()) {
        case PM4ItOpcode::DrawIndirect:
        case PM4ItOpcode::DrawIndexIndirect:
        case PM4ItOpcode::DrawIndex2:
        case PM4ItOpcode::DrawIndirectMulti:
        case PM4ItOpcode::DrawIndexAuto:
        case PM4ItOpcode::DrawIndexOffset2:
        case PM4ItOpcode::DrawIndexIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectCountMulti:
            ++draws;
            break;
        case PM4ItOpcode::DispatchDirect:
        case PM4ItOpcode::DispatchIndirect:
            ++dispatches;
            break;
        case PM4ItOpcode::IndirectBuffer:
            ++ibs;
            break;
        case PM4ItOpcode::ClearState:
            // Becomes 1 if a ClearState comes anywhere before the first draw and stays 1 after
            // that, so it adds at most one per buffer.
            clear |= draws == 0;
            break;
        case PM4ItOpcode::SetContextReg:
            // The count field is the body length minus 1, and the body is one offset dword plus
            // the values, so it equals the number of registers: a count of 3 means three
            // registers.
            ctx += draws == 0 ? header.type3.count : 0;
            break;
        case PM4ItOpcode::SetShReg:
            sh += draws == 0 ? header.type3.count : 0;
            break;
        default:
            break;
        }
        at += header.type3.NumWords();
    }

    ++stats.buffers[k];
    stats.draws[k] += draws;
    stats.dispatches[k] += dispatches;
    stats.ibs[k] += ibs;
    stats.max_draws[k] = std::max(stats.max_draws[k], draws);
    // Buffers without draws stay out of these sums, which are later divided by with_draws.
    if (draws > 0) {
        ++stats.with_draws[k];
        stats.clear_first[k] += clear;
        stats.ctx_before[k] += ctx;
        stats.sh_before[k] += sh;
    }
    ++stats.hist[k][HistogramBucket(draws)];

    if (depth != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - stats.window).count();
    if (seconds < 5.0) {
        return;
    }
    std::fputs(DcbStatsLine(stats, 0, seconds).c_str(), stdout);
    std::fputs(DcbStatsLine(stats, 1, seconds).c_str(), stdout);
    stats = {};
    // Replaces the time the fresh object took for itself, so that the time spent printing belongs
    // to the next window.
    stats.window = now;
}

} // namespace AmdGpu
