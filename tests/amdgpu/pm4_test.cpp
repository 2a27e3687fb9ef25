/*
 * Checks how PM4 command packets are decoded, named, stepped over and reported when they are
 * malformed. Headers come from the builder helpers or are packed by hand, and the bit-field views
 * must read the same fields back. The stream and report tests capture stderr, since the
 * diagnostics are written there; googletest allows one capture at a time, so each is read back
 * before the next begins.
 */
#include <numeric>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_guest_memory.h"
#include "pm4_builder.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {
namespace {

TEST(Pm4, HeaderViewsAndPacketSize) {
    // PACKET3(PACKET3_SET_CONTEXT_REG, 2) as the public headers build it.
    const PM4Header header{TestSupport::Packet3Header(PM4ItOpcode::SetContextReg, 2)};
    // Type 3 gives 0xC0000000, count 2 gives 0x00020000 and opcode 0x69 gives 0x6900.
    EXPECT_EQ(header.raw, 0xC0026900u);
    EXPECT_EQ(header.type, 3u);
    EXPECT_EQ(header.type3.Opcode(), PM4ItOpcode::SetContextReg);
    // The count field holds payload dwords minus one, so a whole packet is count + 2 dwords with
    // its header: here 2 + 2 = 4.
    EXPECT_EQ(header.type3.NumWords(), 4u);

    EXPECT_EQ(PM4Header{TestSupport::Packet3Header(PM4ItOpcode::Nop, 0)}.type3.NumWords(), 2u);
    // The length wraps within 14 bits: 0x3FFF + 2 = 0x4001, which leaves 1, a header with no
    // payload.
    EXPECT_EQ(PM4Header{TestSupport::Packet3Header(PM4ItOpcode::Nop, 0x3FFF)}.type3.NumWords(), 1u);
    EXPECT_EQ(PM4Header{kExtentHintHeader}.type3.Opcode(), PM4ItOpcode::Nop);
    EXPECT_EQ(PM4Header{kExtentHintHeader}.type3.count, 0u);

    const PM4Header type0{(0u << 30) | (5u << 16) | 0x1234};
    EXPECT_EQ(type0.type0.base, 0x1234u);
    EXPECT_EQ(type0.type0.count, 5u);
}

TEST(Pm4, OpcodeNames) {
    std::set<u32> named;
    // The opcode field is 8 bits wide, so this sweep covers each value a header can hold. NameOf
    // returns an empty string for an unknown opcode.
    for (u32 value = 0; value < 256; ++value) {
        if (!NameOf(static_cast<PM4ItOpcode>(value)).empty()) {
            named.insert(value);
        }
    }
    EXPECT_EQ(named.size(), 64u); // 65 names, two of them on 0x3F
    // Two enumerators share value 0x3F, so NameOf can't tell them apart and returns one name for
    // both.
    EXPECT_EQ(NameOf(PM4ItOpcode::CondIndirectBuffer), "IndirectBuffer");
    EXPECT_EQ(NameOf(PM4ItOpcode::DrawIndexIndirectCountMulti), "DrawIndexIndirectCountMulti");
    EXPECT_EQ(static_cast<u32>(PM4ItOpcode::EventWriteEop), 0x47u);
    EXPECT_EQ(NameOf(static_cast<PM4ItOpcode>(0x14)), "");
    EXPECT_EQ(static_cast<u32>(PM4CmdNop::PayloadType::PatchedFlip), 0x68750776u);
}

TEST(Pm4, NextPacketEndsTheStream) {
    const std::vector<u32> stream(6, 0);
    const std::span<const u32> all{stream};

    testing::internal::CaptureStderr();
    EXPECT_EQ(NextPacket(all, 2).data(), stream.data() + 2);
    // Stepping exactly to the end is the normal way to finish, so it gives an empty span and logs
    // nothing.
    EXPECT_TRUE(NextPacket(all, 6).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    // Two dwords remain after subspan(4), so a 3-dword step overruns; the span is empty again, but
    // this time an error is logged.
    EXPECT_TRUE(NextPacket(all.subspan(4), 3).empty());
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("Lib.GnmDriver"), std::string::npos) << error;
    EXPECT_NE(error.find(": packet length exceeds remaining submission size. Packet dword "
                         "count=3, remaining submission dwords=2"),
              std::string::npos)
        << error;
}

TEST(Pm4, BadPacketReportOfAMappedBuffer) {
    std::vector<u32> buffer(40);
    // Dword i holds 0xA0 + i, so a printed value reveals its index: dword 20 is 0xb4 and lies 20 *
    // 4 = 0x50 bytes in.
    std::iota(buffer.begin(), buffer.end(), 0xA0);
    const auto base = reinterpret_cast<uint64_t>(buffer.data());
    const TestSupport::ScopedFakeMapping mapped{{base, base + 160, 0x13, 3}};

    testing::internal::CaptureStderr();
    ReportBadPacket(buffer.data(), buffer.size(), buffer.data() + 20, 7, 1);
    const std::string report = testing::internal::GetCapturedStderr();

    EXPECT_NE(report.find(fmt::format("Bad PM4 packet at {:#x}: dword 0xb4, 0x50 bytes into a "
                                      "0xa0-byte buffer at {:#x} (IB depth 1, submission 7; "
                                      "memory type 3, prot 0x13)\n",
                                      base + 80, base)),
              std::string::npos)
        << report;
    // 16 dwords either side: lines from dword 4, eight a line, up to dword 36.
    EXPECT_NE(report.find(fmt::format("  {:#x}: 000000a4 000000a5", base + 16)),
              std::string::npos)
        << report;
    // Brackets mark the dword at which the bad packet starts.
    EXPECT_NE(report.find(": [000000b4] 000000b5"), std::string::npos) << report;
    // Dwords 4 to 35 fill four lines of eight, so dword 36 stands alone on a fifth, at byte 144.
    EXPECT_NE(report.find(fmt::format("  {:#x}: 000000c4\n", base + 144)), std::string::npos)
        << report;
    EXPECT_EQ(report.find("000000a3"), std::string::npos) << report;
    EXPECT_EQ(report.find("000000c5"), std::string::npos) << report;
}

TEST(Pm4, BadPacketReportOfAnUnmappedAddressClipsToTheBuffer) {
    const std::vector<u32> buffer = {0x11, 0x22, 0x33};
    testing::internal::CaptureStderr();
    // The packet is the first dword of a 3-dword buffer, so the 16-dword window is cut at both
    // ends. With no mapping registered, the report falls back to type -1 and prot 0.
    ReportBadPacket(buffer.data(), buffer.size(), buffer.data(), ~u64{0}, 0);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("(IB depth 0, submission 18446744073709551615; memory type -1, "
                          "prot 0)"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(": [00000011] 00000022 00000033\n"), std::string::npos) << report;
}

} // namespace
} // namespace AmdGpu
