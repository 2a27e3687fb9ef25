// The query, debug and unsupported entries: one line at the group's level,
// then the group's fixed result.

#include <array>

#include "core/libraries/gnmdriver/gnm_packets.h"
#include "core/libraries/gnmdriver/gnmdriver.h"

namespace Libraries::GnmDriver {

namespace {

// Turns a list of driver entries into functions that do no work. Each entry stamped out from the
// included list calls StubCall with its group number; that picks the group's row, logs the row's
// message under the entry's own name and hands back the row's result in the entry's return type.
// Nothing is stored between calls.
struct StubGroup {
    spdlog::level::level_enum level;
    const char* message;
    u32 result;
};

// Indexed by group number; group 12 computes its result.
constexpr std::array<StubGroup, 12> kStubGroups = {{
    {spdlog::level::err, "(STUBBED) called", 0},
    {spdlog::level::trace, "called", 0x8EEE00FF},
    {spdlog::level::trace, "called", 0},
    {spdlog::level::trace, "called", 0},
    {spdlog::level::trace, "(STUBBED) called", 0},
    {spdlog::level::trace, "called", 0x80D13FFF},
    {spdlog::level::trace, "called", 0x80000000},
    {spdlog::level::trace, "called", 0x80D1500F},
    {spdlog::level::trace, "called", 0x80D15001},
    {spdlog::level::trace, "called", 0xFFFFFFFF},
    {spdlog::level::trace, "called", 800'000'000},
    {spdlog::level::info, "", 0},
}};

template <typename R>
R StubCall(u32 group, const char* function) {
    // Group numbers start at 1 and rows at 0, so group 5 reads row 4; a group of 0 would wrap and
    // read outside the table.
    const StubGroup& stub = kStubGroups[group - 1];
    if (Common::Log::ShouldLog(stub.level)) {
        Common::Log::Write(kLogClass, stub.level, __FILE__, __LINE__, function, stub.message);
    }
    // A bool entry is true for a nonzero result, and a void entry takes neither branch.
    if constexpr (std::is_same_v<R, bool>) {
        return stub.result != 0;
    } else if constexpr (!std::is_void_v<R>) {
        return static_cast<R>(stub.result);
    }
}

} // namespace

#define ZOV_GNM_STUB(group, type, name, nid, params)                                               \
    type name params {                                                                             \
        return StubCall<type>(group, __func__);                                                    \
    }
// Expands to nothing, so an entry listed as computed needs a handwritten definition like the one
// below.
#define ZOV_GNM_STUB_COMPUTED(group, type, name, nid, params)
#include "core/libraries/gnmdriver/gnm_stubs.inc"
#undef ZOV_GNM_STUB_COMPUTED
#undef ZOV_GNM_STUB

// Logical and physical compute-unit masks are the same here.
s32 sceGnmLogicalCuMaskToPhysicalCuMask(s64, s32 logical_cu_mask) {
    LOG_INFO(kLogClass, "called, logical_cu_mask: {}", logical_cu_mask);
    return logical_cu_mask;
}

} // namespace Libraries::GnmDriver
