// The bridge's symbol table, its description of the game, the window size
// table and the kernel service thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <string>

#include "child_process.h"
#include "common/elf_info.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "kernel_service.h"
#include "runtime.h"
#include "runtime_errno.h"
#include "zovgpu.h"

namespace {

using TestSupport::RunInChild;

// Registers two records under one NID and one under another, then looks them up through the bridge
// and last through the runtime. A lookup cuts the name at its first '#' and compares the part
// before it in full.
TEST(BridgeTest, ResolveTakesTheFirstRecordOfTheNid) {
    Core::Loader::SymbolsResolver resolver;
    // The count covers the whole process and may not start at zero, so the test checks the
    // difference.
    const u32 before = zovgpu_symbol_count();
    resolver.AddSymbol("Tst0Dup0000", "libA", "modA", Core::Loader::SymbolType::Function, 0x1000);
    resolver.AddSymbol("Tst0Dup0000", "libB", "modB", Core::Loader::SymbolType::Function, 0x2000);
    resolver.AddSymbol("Tst0Whole00", "libA", "modA", Core::Loader::SymbolType::Object, 0x3000);
    EXPECT_EQ(zovgpu_symbol_count(), before + 3);
    // Expected lookups; address 0 stands for a null result. For example, "Tst0Dup0000#libB#modB"
    // is cut to "Tst0Dup0000" and gives 0x1000, although the record for libB holds 0x2000.
    const struct {
        const char* name;
        uintptr_t address;
    } rows[] = {
        {"Tst0Dup0000#A#A", 0x1000},
        {"Tst0Dup0000#libB#modB", 0x1000}, // whatever the library, the first wins
        {"Tst0Whole00", 0x3000},           // no '#': the whole name is the NID
        {"Tst0Whole00#", 0x3000},
        {"Tst0Whole0#A#A", 0},             // a prefix of a NID is no match
        {"Tst0Whole000#A#A", 0},
        {"#Tst0Whole00", 0},
        {"", 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(zovgpu_resolve(row.name)), row.address) << row.name;
    }
    // The runtime asks the bridge last.
    runtime_start(RUNTIME_HOST_SERVICES);
    // The suffix names no registered library or module, so this path too goes by the NID alone.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(runtime_resolve("Tst0Whole00#A#B", false)), 0x3000u);
}

// DescribeGame fills a process-wide ElfInfo, so each row runs in its own child and cannot see ids
// left by an earlier row.
TEST(BridgeTest, GameDescriptionAndNpBindFiles) {
    // Makes the child's body. The serial is captured by value because the inner lambda is called
    // after the outer one has returned.
    const auto describe = [](const char* serial) {
        return [serial] {
            const ZovGpuConfig config{"Title", serial, nullptr, 0x4508101, 0x2, 1920, 1080};
            ZovGpu::DescribeGame(config);
            const Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
            // Joins the fields with '|' so that an empty one still shows as a gap. Numbers print
            // in decimal: 0x4508101 becomes 72384769.
            std::string text = info.game_serial + "|" + info.title + "|" + info.app_ver + "|" +
                               info.game_folder.string() + "|" + std::to_string(info.sdk_ver) +
                               "|" + std::to_string(info.psf_attributes.raw) + "|";
            for (const std::string& id : info.npCommIds) {
                text += id + ",";
            }
            return text;
        };
    };
    const std::string fixtures = NPBIND_DIR;
    // Without a game directory, version and folder stay empty. With one, both are filled even when
    // the row's fixture yields no ids.
    const struct {
        const char* game;
        const char* serial;
        std::string expected_tail; // after the serial and title
    } rows[] = {
        {nullptr, "CUSA58213", "||72384769|2|"},
        {"", nullptr, "||72384769|2|"},
        {"short", "CUSA58213", "01.09|" + fixtures + "/short|72384769|2|"},
        {"header_only", "CUSA58213", "01.09|" + fixtures + "/header_only|72384769|2|"},
        {"records", "CUSA58213",
         "01.09|" + fixtures + "/records|72384769|2|NPWR12345_00,NPWR99999_01,"},
        {"largest", "CUSA58213", "01.09|" + fixtures + "/largest|72384769|2|NPWR00000_00,"},
        {"too_large", "CUSA58213", "01.09|" + fixtures + "/too_large|72384769|2|"},
        {"missing", "CUSA58213", "01.09|" + fixtures + "/missing|72384769|2|"},
    };
    for (const auto& row : rows) {
        std::string game;
        if (row.game != nullptr) {
            // An empty name stays an empty string and is not joined to the fixtures path, so the
            // set-but-empty variable is tested apart from the unset one.
            game = row.game[0] ? fixtures + "/" + row.game : "";
        }
        const std::string text = RunInChild(
            {{"ZOV_GAME_DIR", row.game ? game.c_str() : nullptr}}, describe(row.serial));
        // A null serial is described as UNKNOWN.
        EXPECT_EQ(text, std::string(row.serial ? row.serial : "UNKNOWN") + "|Title|" +
                            row.expected_tail)
            << (row.game ? row.game : "unset");
    }
}

TEST(BridgeTest, WindowSizeFromTheOutputSetting) {
    // The position in this table is the value of the setting: 0 gives 1280x720 and 4 gives
    // 2560x1080.
    const std::pair<int, int> table[] = {
        {1280, 720},  {1920, 1080}, {2560, 1440}, {3840, 2160}, {2560, 1080},
        {3440, 1440}, {3840, 1600}, {3840, 1080}, {5120, 1440}, {5120, 2160},
        {640, 480},   {800, 600},   {1024, 768},  {1366, 768},  {1600, 900},
    };
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(ZovGpu::WindowSize(i, 1920, 1080), table[i]) << i;
    }
    // 15 is the first index past the table and -1 covers the negative side. No table entry is
    // 1000x500, so that answer can only be the fallback passed in.
    for (int outside : {15, 99, -1}) {
        EXPECT_EQ(ZovGpu::WindowSize(outside, 1000, 500), std::make_pair(1000, 500)) << outside;
    }
}

TEST(BridgeTest, TimersFireOnTheKernelServiceThread) {
    zovgpu_register_kernel();
    // The registrations of libraries not built yet append nothing.
    for (int round = 0; round < 2; round++) {
        // Two rounds, because an io_context that has run out of work stops running its handlers;
        // the second timer shows that the service thread takes up new work after an idle spell.
        std::promise<std::string> fired;
        boost::asio::steady_timer timer{Libraries::Kernel::io_context};
        timer.expires_after(std::chrono::milliseconds(5));
        timer.async_wait([&](const boost::system::error_code&) {
            // The handler looks up the name of the thread it runs on, so the answer tells who ran
            // it.
            fired.set_value(Common::GetThreadFullName(static_cast<u32>(gettid())));
        });
        // Sent after async_wait, so the timer is already pending when the request arrives.
        Libraries::Kernel::KernelSignalRequest();
        auto answer = fired.get_future();
        // The limit turns a timer that never fires into a failed test instead of a hang.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << round;
        EXPECT_EQ(answer.get(), "zov:kernel_service");
    }
}

TEST(BridgeTest, GuestErrnoIsTheRuntimes) {
    // Both must give the same pointer, so that an error stored through one is read through the
    // other.
    EXPECT_EQ(Libraries::Kernel::__Error(), runtime_errno());
    EXPECT_EQ(zovgpu_overlay_captures_input(), 0);
}

} // namespace
