/*
 * Tests the startup CPU check by feeding it made-up CPUID values and comparing the features it
 * reports as missing. with() alters a copy of the complete haswell record, and missing() runs the
 * check and cuts the feature list out of the printed message. The last test reads the real
 * processor instead, so it compares against the compiler's builtins rather than fixed text.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime_startup.h"
#include "test_files.h"

namespace {

// A processor with every feature the game's code uses, and the OS saving YMM state.
constexpr CpuIdentity haswell = {
    .max_leaf = 0xd,
    .leaf1_ecx = 1u << 20 | 1u << 22 | 1u << 23 | 1u << 27 | 1u << 28,
    .leaf7_ebx = 1u << 3,
    .max_extended_leaf = 0x80000008,
    .extended1_ecx = 1u << 5,
    .xcr0 = 0x7,
};

// Takes a plain function pointer, so the lambdas passed here cannot capture anything. The change
// is made on a copy, which leaves haswell intact for the other rows.
CpuIdentity with(void (*change)(CpuIdentity&)) {
    CpuIdentity cpu = haswell;
    change(cpu);
    return cpu;
}

std::string missing(const CpuIdentity& cpu, const char* skip = nullptr) {
    int result = 0;
    const std::string printed =
        printed_by([&](FILE* err) { result = runtime_startup_check_cpu(cpu, skip, err); });
    // The return value and the output must agree: 0 with nothing printed, -1 with a message.
    EXPECT_EQ(result, printed.empty() ? 0 : -1);
    const std::string head = "ERROR: this CPU lacks ";
    // Text without the expected start is returned whole, so an unexpected message appears in the
    // failed comparison. Silence comes back as an empty string.
    if (printed.rfind(head, 0) != 0) {
        return printed;
    }
    // The search is for ". The game" and not a lone dot, because "SSE4.2" contains one. "ERROR:
    // this CPU lacks BMI1. The game's code..." becomes "BMI1".
    return printed.substr(head.size(), printed.find(". The game") - head.size());
}

TEST(StartupCpuTest, NamesEachMissingFeatureInOrder) {
    // AVX depends on three things: its own bit 28, bit 27 for OSXSAVE, and both bits 1 and 2 of
    // xcr0. 0x3 lacks bit 2 and 0x5 lacks bit 1, so each loses AVX. With max_leaf 0, only LZCNT
    // survives, since it comes from the extended leaf.
    const struct {
        CpuIdentity cpu;
        const char* missing;
    } rows[] = {
        {haswell, ""},
        {CpuIdentity{}, "AVX, BMI1, MOVBE, LZCNT, POPCNT, SSE4.2"},
        {with([](CpuIdentity& c) { c.leaf1_ecx &= ~(1u << 28); }), "AVX"},
        // AVX without the OS enabling XSAVE, or without YMM state in XCR0.
        {with([](CpuIdentity& c) { c.leaf1_ecx &= ~(1u << 27); }), "AVX"},
        {with([](CpuIdentity& c) { c.xcr0 = 0x3; }), "AVX"},
        {with([](CpuIdentity& c) { c.xcr0 = 0x5; }), "AVX"},
        {with([](CpuIdentity& c) { c.leaf7_ebx = 0; }), "BMI1"},
        {with([](CpuIdentity& c) { c.leaf1_ecx &= ~(1u << 22 | 1u << 20); }), "MOVBE, SSE4.2"},
        {with([](CpuIdentity& c) { c.extended1_ecx = 0; }), "LZCNT"},
        {with([](CpuIdentity& c) { c.leaf1_ecx &= ~(1u << 23); }), "POPCNT"},
        // A leaf the processor does not report counts as missing its features.
        {with([](CpuIdentity& c) { c.max_leaf = 6; }), "BMI1"},
        {with([](CpuIdentity& c) { c.max_extended_leaf = 0x80000000; }), "LZCNT"},
        {with([](CpuIdentity& c) { c.max_leaf = 0; }), "AVX, BMI1, MOVBE, POPCNT, SSE4.2"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(missing(rows[i].cpu), rows[i].missing) << "row " << i;
    }
}

TEST(StartupCpuTest, PrintsTheWholeMessage) {
    const std::string printed = printed_by(
        [](FILE* err) { runtime_startup_check_cpu(with([](CpuIdentity& c) { c.leaf7_ebx = 0; }),
                                                  nullptr, err); });
    EXPECT_EQ(printed,
              "ERROR: this CPU lacks BMI1. The game's code was compiled for the PS4's CPU and uses "
              "these instructions directly: it needs an Intel Haswell (4th generation Core, 2013) "
              "or newer, or an AMD Ryzen. ZOV_SKIP_CPU_CHECK=1 starts anyway.\n");
}

TEST(StartupCpuTest, OnlyExactlyOneSkipsTheCheck) {
    EXPECT_EQ(missing(CpuIdentity{}, "1"), "");
    for (const char* skip : {"10", "0", "", "yes", " 1"}) {
        EXPECT_EQ(missing(CpuIdentity{}, skip), "AVX, BMI1, MOVBE, LZCNT, POPCNT, SSE4.2")
            << '"' << skip << '"';
    }
}

// The compiler runtime's own feature detection is the reference for this processor.
TEST(StartupCpuTest, ReadsThisProcessorLikeTheCompilerRuntime) {
    const std::string list = missing(runtime_startup_identify_cpu());
    // Adding separators at both ends makes a name match only as a whole list entry, wherever it
    // stands. The list "AVX, BMI1" is searched as ", AVX, BMI1,".
    const auto named = [&](const std::string& name) {
        return (", " + list + ",").find(", " + name + ",") != std::string::npos;
    };
    EXPECT_EQ(named("AVX"), !__builtin_cpu_supports("avx")) << list;
    EXPECT_EQ(named("BMI1"), !__builtin_cpu_supports("bmi")) << list;
    EXPECT_EQ(named("POPCNT"), !__builtin_cpu_supports("popcnt")) << list;
    EXPECT_EQ(named("SSE4.2"), !__builtin_cpu_supports("sse4.2")) << list;
}

}  // namespace
