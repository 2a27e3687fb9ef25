/*
 * Checks the GnmDriver stub functions against a table built from gnm_stubs.inc: their results,
 * their declared return types and the lines they log. Results are read in process, through the
 * guest entry for the rows called with zeros. Log lines are read from a child: StderrLines starts
 * this same executable with a filter that selects only the disabled probe test, which calls each
 * row once. The log tests then match standard error to the table by position, so they depend on
 * the probe walking the rows in table order.
 */
#include <array>
#include <map>
#include <string>
#include <vector>

#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/libs.h"
#include "run_program.h"

namespace {

using namespace Libraries::GnmDriver;

// One stub of the list; the two string pointers refer to literals made by the # operator, so rows
// can be copied freely.
struct StubRow {
    const char* name;
    u32 group;
    const char* type;
    u64 (*call)(); // through the guest entry; void entries answer 0
};

// The pointer parameter is unnamed because only its type matters: it lets the compiler deduce R
// and Args, and Args{} then gives a zero or null for each parameter.
template <auto F, typename R, typename... Args>
u64 CallWithZeros(R (*)(Args...)) {
    if constexpr (std::is_void_v<R>) {
        Core::Loader::GuestEntry<F, decltype(F)>::Call(Args{}...);
        return 0;
    } else {
        // The cast keeps the result to 32 bits. Without it an s32 such as 0x80D13FFF would be
        // sign-extended to 0xFFFFFFFF80D13FFF and miss the value in the group table.
        return static_cast<u32>(Core::Loader::GuestEntry<F, decltype(F)>::Call(Args{}...));
    }
}

template <auto F>
u64 CallEntry() {
    return CallWithZeros<F>(F);
}

// The handle starts at 7 to show whether the stub writes to it. If it does, 0 is returned in place
// of the stub's own result.
u64 CallRegisterOwner() {
    int handle = 7;
    const u64 result = static_cast<u32>(sceGnmRegisterOwner(&handle, "owner"));
    return handle == 7 ? result : 0;
}

u64 CallRegisterResource() {
    int handle = 7;
    const u64 result = static_cast<u32>(
        sceGnmRegisterResource(&handle, nullptr, nullptr, 16, "resource", 1, 0));
    return handle == 7 ? result : 0;
}

// The mask 0x3FF is also what the log test looks for, as the decimal 1023 in the group 12 line.
u64 CallCuMask() {
    return static_cast<u32>(sceGnmLogicalCuMaskToPhysicalCuMask(0, 0x3FF));
}

// Built once, by including the list with two macros that turn each entry into a row. A plain entry
// gets a zero-argument call of its own function; a computed one gets CallCuMask whatever its name,
// so a second computed entry would need a caller of its own.
const std::vector<StubRow>& StubRows() {
    static const std::vector<StubRow> rows = {
#define ZOV_GNM_STUB(group, type, name, nid, params) {#name, group, #type, &CallEntry<&name>},
#define ZOV_GNM_STUB_COMPUTED(group, type, name, nid, params) {#name, group, #type, &CallCuMask},
#include "core/libraries/gnmdriver/gnm_stubs.inc"
#undef ZOV_GNM_STUB_COMPUTED
#undef ZOV_GNM_STUB
    };
    return rows;
}

// Two stubs are picked out by name to be called with real arguments, since a row's own call would
// pass them null pointers. The std::string makes this a comparison of text, not of addresses.
u64 Call(const StubRow& row) {
    if (std::string(row.name) == "sceGnmRegisterOwner") {
        return CallRegisterOwner();
    }
    if (std::string(row.name) == "sceGnmRegisterResource") {
        return CallRegisterResource();
    }
    return row.call();
}

// Each row must give its group's result, and the group sizes must add up to the whole list: 60 +
// 78 + 19 + 3 + 1 + 9 + 7 + 4 + 1 + 1 + 1 + 1 = 185. A new stub needs both its group's count and
// the total raised.
TEST(GnmStubs, EveryEntryAnswersItsGroupsResult) {
    struct Group {
        u32 entries;
        u64 result;
    };
    // Entries per group and the result the game sees (32 bits).
    const std::map<u32, Group> groups = {
        {1, {60, 0}},           {2, {78, 0x8EEE00FF}}, {3, {19, 0}},          {4, {3, 0}},
        {5, {1, 0}},            {6, {9, 0x80D13FFF}},  {7, {7, 0x80000000}},  {8, {4, 0x80D1500F}},
        {9, {1, 0x80D15001}},   {10, {1, 0xFFFFFFFF}}, {11, {1, 800'000'000}}, {12, {1, 0x3FF}},
    };
    std::map<u32, u32> seen;
    for (const StubRow& row : StubRows()) {
        ++seen[row.group];
        // A group number absent from the map makes at() throw, which fails the test.
        EXPECT_EQ(Call(row), groups.at(row.group).result) << row.name;
    }
    EXPECT_EQ(StubRows().size(), 185u);
    for (const auto& [group, expected] : groups) {
        EXPECT_EQ(seen[group], expected.entries) << "group " << group;
    }
}

TEST(GnmStubs, ResultTypes) {
    const std::map<std::string, std::string> special = {
        {"sceGnmDriverCaptureInProgress", "bool"},
        {"sceGnmDriverTraceInProgress", "bool"},
        {"sceGnmIsUserPaEnabled", "bool"},
        {"sceGnmValidateOnSubmitEnabled", "bool"},
        {"sceRazorIsLoaded", "bool"},
        {"sceGnmGetGpuCoreClockFrequency", "u32"},
        {"sceGnmGetProtectionFaultTimeStamp", "u32"},
        {"sceGnmFlushGarlic", "void"},
        {"sceGnmGpuPaDebugEnter", "void"},
        {"sceGnmGpuPaDebugLeave", "void"},
        {"sceGnmRegisterGnmLiveCallbackConfig", "void"},
    };
    for (const StubRow& row : StubRows()) {
        const auto found = special.find(row.name);
        // The named exceptions win over the group rule, so a function in the map keeps its listed
        // type even in group 7.
        const std::string expected = found != special.end() ? found->second
                                     : row.group == 7       ? "u32"
                                                            : "s32";
        EXPECT_EQ(row.type, expected) << row.name;
    }
}

// Run only as a child of the log tests, under the threshold they choose.
TEST(GnmStubsProbe, DISABLED_CallEveryEntry) {
    for (const StubRow& row : StubRows()) {
        Call(row);
    }
}

std::vector<std::string> StderrLines(const char* threshold) {
    char self[PATH_MAX] = {};
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    EXPECT_GT(length, 0);
    std::vector<std::string> env = TestSupport::EnvironmentWithoutZov();
    // With a null threshold the variable is not set, which leaves the child on its default.
    if (threshold != nullptr) {
        env.push_back(std::string("ZOV_GPU_LOG=") + threshold);
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/gnm_stubs_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const TestSupport::ProgramOutcome outcome = TestSupport::RunProgram(
        dir, self,
        {"gnmdriver_tests", "--gtest_filter=GnmStubsProbe.*", "--gtest_also_run_disabled_tests"},
        env);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline counts as a line; a tail without one is dropped.
    for (std::size_t end; (end = outcome.err.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(outcome.err.substr(start, end - start));
    }
    return lines;
}

// The function name of a log line: the word before the last ": ".
bool LineOf(const std::string& line, const char* function, const char* level, const char* text) {
    // The size check makes the text end the line. The 3 stands for the space before the name and
    // the colon and space after it: " f: called" has 1 + 3 + 6 = 10 characters. So "called" does
    // not match a line that goes on with a mask.
    return line.rfind("GPU [Lib.GnmDriver] <", 0) == 0 &&
           line.find(std::string("<") + level + ">") != std::string::npos &&
           line.find(std::string(" ") + function + ": " + text) != std::string::npos &&
           line.size() == line.find(std::string(" ") + function + ": " + text) +
                              std::string(function).size() + 3 + std::string(text).size();
}

TEST(GnmStubs, DefaultThresholdPrintsOnlyTheStubbedErrors) {
    const std::vector<std::string> lines = StderrLines(nullptr);
    std::vector<std::string> expected;
    for (const StubRow& row : StubRows()) {
        if (row.group == 1) {
            expected.push_back(row.name);
        }
    }
    // This must stop the test on a mismatch, because the loop uses the index of one list in the
    // other.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(LineOf(lines[i], expected[i].c_str(), "Error", "(STUBBED) called")) << lines[i];
    }
}

TEST(GnmStubs, TraceThresholdPrintsEveryCalledLine) {
    const std::vector<std::string> lines = StderrLines("trace");
    // One line per row in table order is what lets line i be compared with row i below.
    ASSERT_EQ(lines.size(), StubRows().size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const StubRow& row = StubRows()[i];
        if (row.group == 1) {
            EXPECT_TRUE(LineOf(lines[i], row.name, "Error", "(STUBBED) called")) << lines[i];
        } else if (row.group == 5) {
            // Group 5 has the same text as group 1 but logs it at trace level, so it is missing
            // from the default output.
            EXPECT_TRUE(LineOf(lines[i], row.name, "Trace", "(STUBBED) called")) << lines[i];
        } else if (row.group == 12) {
            EXPECT_TRUE(LineOf(lines[i], row.name, "Info", "called, logical_cu_mask: 1023"))
                << lines[i];
        } else {
            EXPECT_TRUE(LineOf(lines[i], row.name, "Trace", "called")) << lines[i];
        }
    }
}

} // namespace
