// The fault-site report from synthetic fault contexts: site keys, callers read
// from the frame, the order and limit of the write list, and image sites that
// wait for a window with write faults.
#include <gtest/gtest.h>

#include <ucontext.h>

#include <string>

#include "video_core/page_fault_sites.h"
#include "video_core/page_manager.h"

namespace {

using VideoCore::PageManager;
namespace FaultSites = VideoCore::FaultSites;

constexpr u64 kGuestCode = 0x800000000;

// A fault at rip whose frame pointer leads to the return address caller.
void Fault(u64 rip, u64 caller, u64 address, bool is_write) {
    static u64 frame[2];
    frame[0] = 0;
    frame[1] = caller;
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip);
    context.uc_mcontext.gregs[REG_RBP] = reinterpret_cast<greg_t>(frame);
    context.uc_mcontext.gregs[REG_RSP] = reinterpret_cast<greg_t>(frame);
    FaultSites::Record(&context, address, is_write);
}

std::string Report() {
    testing::internal::CaptureStdout();
    PageManager::ReportFaultSites();
    return testing::internal::GetCapturedStdout();
}

TEST(FaultSitesTest, WriteSitesAreListedByCountAtMostTwelve) {
    for (int i = 0; i < 3; i++) {
        Fault(kGuestCode + 0x1234, kGuestCode + 0x5678, 0x10'0000'0000 + i, true);
    }
    Fault(kGuestCode + 0x40, 0, 0x10'0000'2000, false);
    EXPECT_EQ(Report(), "Write fault sites (guest code, this window): 4 faults: +0x1234 (from "
                        "+0x5678) 3 at 0x1000000002; read:+0x40 (from +0) 1 at 0x1000002000\n");
    EXPECT_EQ(Report(), "");

    for (u64 site = 1; site <= 13; site++) {
        Fault(kGuestCode + site * 0x10, 0, site, true);
    }
    const std::string lines = Report();
    EXPECT_EQ(lines.rfind("Write fault sites (guest code, this window): 13 faults: ", 0), 0u);
    size_t listed = 0;
    for (size_t at = lines.find(" at "); at != std::string::npos; at = lines.find(" at ", at + 1)) {
        listed++;
    }
    EXPECT_EQ(listed, 12u) << lines;
}

TEST(FaultSitesTest, HostSitesAreNamedAndGuestCallersFoundOnTheStack) {
    // Host code: the first guest address among the stack words is the caller.
    static u64 stack[64] = {};
    stack[5] = kGuestCode + 0x777;
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&Report);
    context.uc_mcontext.gregs[REG_RSP] = reinterpret_cast<greg_t>(stack);
    FaultSites::Record(&context, 0x1000, false);
    const std::string lines = Report();
    EXPECT_EQ(lines.rfind("Write fault sites (guest code, this window): 1 faults: read:host:", 0),
              0u)
        << lines;
    EXPECT_NE(lines.find(" (from +0x777) 1 at 0x1000\n"), std::string::npos) << lines;
}

TEST(FaultSitesTest, ImageSitesWaitForAWindowWithWriteFaults) {
    FaultSites::ClearCurrent();
    PageManager::NoteImageFault(0xAB000, 0x4000, 64, 64, 10, 13);
    Fault(kGuestCode + 0x100, kGuestCode + 0x200, 0x3000, true);
    EXPECT_EQ(Report(), "Write fault sites (guest code, this window): 1 faults: +0x100 (from "
                        "+0x200) 1 at 0x3000\n");
    // Still handling that fault, this thread writes an image; the window has
    // no write faults, so nothing is printed and the image site waits.
    PageManager::NoteImageFault(0xCD000, 0x8000, 128, 32, 10, 13);
    EXPECT_EQ(Report(), "");
    Fault(kGuestCode + 0x300, 0, 0x5000, true);
    EXPECT_EQ(Report(),
              "Image write sites (guest code -> texture, this window): +0x100 (from +0x200) 1 "
              "into image 0xcd000 size 32768 128x32 fmt 10 tile 13\n"
              "Write fault sites (guest code, this window): 1 faults: +0x300 (from +0) 1 at "
              "0x5000\n");
}

} // namespace
