// The guest-memory facade over the real runtime: the hooks' calls into the
// rasterizer, range clamps, sparse copies and backing writes.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "core/signals.h"
#include "recording_rasterizer.h"
#include "runtime_memory.h"
#include "win32_crash.h"
#include "zov_stats.h"
#include "zovgpu.h"

namespace {

using TestSupport::ChildExit;
using TestSupport::RunToExit;

constexpr uint64_t kPage = 0x4000;
// Makes the mapping land at the requested address. The tests depend on this, since they go on
// using their own constant instead of the address returned.
constexpr int kFixed = 0x10;
constexpr int kGpuReadWrite = 0x33;

Core::MemoryManager& Memory() {
    return *Common::Singleton<Core::MemoryManager>::Instance();
}

// Maps a range and fills it with one byte value. It returns void because ASSERT_EQ can only be
// used in such a function.
void MapAt(uint64_t address, uint64_t size, uint8_t fill) {
    uint64_t at = address;
    ASSERT_EQ(map_flexible(&at, size, kGpuReadWrite, kFixed), 0);
    std::memset(reinterpret_cast<void*>(address), fill, size);
}

// Prints the calls recorded since the last step on one line. Taking them empties the record, so
// each step shows its own calls alone.
void PrintCalls(RecordingRasterizer& rasterizer, const char* step) {
    std::fprintf(stderr, "%s:", step);
    for (const std::string& call : rasterizer.TakeCalls()) {
        std::fprintf(stderr, " %s;", call.c_str());
    }
    std::fprintf(stderr, "\n");
}

// Walks one rasterizer through its life: before installation, at installation, then map, protect,
// write notes and unmap. The order inside a line is part of the check, for example the drain
// before any invalidation.
TEST(MemoryFacadeTest, HooksCallTheRasterizerInOrder) {
    constexpr uint64_t a = 0x10'3000'0000;
    // Four pages above a, at 0x1030010000, so the two mappings never touch and the log tells them
    // apart.
    constexpr uint64_t b = a + 4 * kPage;
    const ChildExit child = RunToExit([&] {
        RecordingRasterizer rasterizer;
        // The rasterizer answers IsMapped with yes for the page at a alone. Steps on b therefore
        // stop after that question.
        rasterizer.mapped = {{a, a + kPage}};
        uint64_t at = a;
        map_flexible(&at, kPage, kGpuReadWrite, kFixed);
        // Without a rasterizer this call must do nothing, and the first line of the log stays
        // empty.
        Memory().InvalidateMemory(a, kPage);
        PrintCalls(rasterizer, "no rasterizer");
        // Installing reports the mappings that already exist, so the page mapped above arrives now
        // as OnGpuMap and MapMemory.
        Memory().SetRasterizer(&rasterizer);
        PrintCalls(rasterizer, "install");
        at = b;
        map_flexible(&at, kPage, kGpuReadWrite, kFixed);
        PrintCalls(rasterizer, "map");
        // The protection does not change, yet the call still invalidates the buffers and textures
        // of the range.
        kernel_mprotect(a, kPage, kGpuReadWrite);
        PrintCalls(rasterizer, "invalidate");
        kernel_mprotect(b, kPage, kGpuReadWrite);
        PrintCalls(rasterizer, "invalidate unmapped");
        // The exact bytes are passed on, not whole pages, and this hook does not ask IsMapped
        // first.
        runtime_memory_note_write(a + 0x10, 0x20);
        PrintCalls(rasterizer, "note write");
        // The counters are totals for the process, so the values before the two CPU writes are
        // kept for the difference.
        const u64 notes = ZovStats::cpu_write_notes.load();
        const u64 bytes = ZovStats::cpu_write_note_bytes.load();
        // Five pages from a reach to the end of the page at b, so both writes below fall into the
        // watched range.
        runtime_memory_set_write_watch(a, 5 * kPage, 1);
        runtime_memory_note_cpu_write(a + 8, 8);
        PrintCalls(rasterizer, "cpu write");
        // Counted although the rasterizer does not know the page: two notes of 8 and 4 bytes make
        // the 12 bytes expected below.
        runtime_memory_note_cpu_write(b, 4);
        PrintCalls(rasterizer, "cpu write unmapped");
        std::fprintf(stderr, "counted %llu notes %llu bytes\n",
                     static_cast<unsigned long long>(ZovStats::cpu_write_notes.load() - notes),
                     static_cast<unsigned long long>(ZovStats::cpu_write_note_bytes.load() - bytes));
        release_flexible(b, kPage);
        PrintCalls(rasterizer, "unmap");
        // The facade's own invalidation must produce the same calls as the one that came through
        // kernel_mprotect.
        Memory().InvalidateMemory(a, kPage);
        PrintCalls(rasterizer, "facade invalidate");
    });
    EXPECT_EQ(child.code, 0);
    EXPECT_EQ(child.err,
              "no rasterizer:\n"
              "install: OnGpuMap 0x1030000000+0x4000; MapMemory 0x1030000000+0x4000;\n"
              "map: OnGpuMap 0x1030010000+0x4000; MapMemory 0x1030010000+0x4000;\n"
              "invalidate: DrainDrawPipe 261 3917 InvalidateMemory; IsMapped 0x1030000000+0x4000; "
              "InvalidateBufferMemory 0x1030000000+0x4000; "
              "InvalidateTextureMemory 0x1030000000+0x4000;\n"
              "invalidate unmapped: DrainDrawPipe 261 3917 InvalidateMemory; "
              "IsMapped 0x1030010000+0x4000;\n"
              "note write: NoteAssetWrite 0x1030000010+0x20; InvalidateAfterWrite 0x1030000010+0x20;\n"
              "cpu write: IsMapped 0x1030000008+0x8; InvalidateAfterWrite 0x1030000008+0x8; "
              "NoteCpuWriteRange 0x1030000008+0x8;\n"
              "cpu write unmapped: IsMapped 0x1030010000+0x4;\n"
              "counted 2 notes 12 bytes\n"
              "unmap: UnmapMemory 0x1030010000+0x4000;\n"
              "facade invalidate: DrainDrawPipe 261 3917 InvalidateMemory; "
              "IsMapped 0x1030000000+0x4000; InvalidateBufferMemory 0x1030000000+0x4000; "
              "InvalidateTextureMemory 0x1030000000+0x4000;\n");
}

// Without the write-watch bitmap only the CPU-write notices are missing.
TEST(MemoryFacadeTest, HooksWorkWhenTheWriteWatchBitmapCannotBeMade) {
    constexpr uint64_t a = 0x10'3100'0000;
    const ChildExit child = RunToExit([&] {
        RecordingRasterizer rasterizer;
        rasterizer.mapped = {{a, a + kPage}};
        uint64_t at = a;
        map_flexible(&at, kPage, kGpuReadWrite, kFixed);
        // No room left for 32 MiB more of address space.
        std::ifstream statm{"/proc/self/statm"};
        unsigned long long pages = 0;
        statm >> pages;
        // The first field of statm is the total address space in pages. With 8 MiB on top, small
        // allocations still succeed, but the bitmap of 32 MiB does not fit.
        const rlimit limit{pages * 4096 + (8 << 20), RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &limit);
        Memory().SetRasterizer(&rasterizer);
        // Drops the calls made by the installation, so the log below starts with the hooks under
        // test.
        rasterizer.TakeCalls();
        kernel_mprotect(a, kPage, kGpuReadWrite);
        runtime_memory_set_write_watch(a, kPage, 1);
        // Leaves no trace in the expected log, not even an IsMapped, because the watch has no
        // bitmap. The plain write note after it is still delivered.
        runtime_memory_note_cpu_write(a, 4);
        runtime_memory_note_write(a, 4);
        PrintCalls(rasterizer, "after");
    });
    EXPECT_EQ(child.code, 0);
    EXPECT_EQ(child.err,
              "zov: write watch bitmap: Cannot allocate memory\n"
              "after: DrainDrawPipe 261 3917 InvalidateMemory; IsMapped 0x1031000000+0x4000; "
              "InvalidateBufferMemory 0x1031000000+0x4000; "
              "InvalidateTextureMemory 0x1031000000+0x4000; NoteAssetWrite 0x1031000000+0x4; "
              "InvalidateAfterWrite 0x1031000000+0x4;\n");
}

TEST(MemoryFacadeTest, ClampAndSparseCopiesReadHolesAsZeros) {
    // [a, a+2p) holds 0xA1, a one-page hole, [a+3p, a+5p) holds 0xB2.
    constexpr uint64_t a = 0x10'3200'0000;
    MapAt(a, 2 * kPage, 0xA1);
    MapAt(a + 3 * kPage, 2 * kPage, 0xB2);
    // A range is cut at the first hole: four pages from a keep two. One that ends exactly at the
    // hole keeps its full size, and one that starts in the hole gives 0.
    const struct {
        uint64_t address;
        uint64_t size;
        uint64_t clamped;
    } clamps[] = {
        {a, kPage, kPage},
        {a + kPage, kPage, kPage},
        {a, 4 * kPage, 2 * kPage},
        {a + 2 * kPage, kPage, 0},
        {a, 0, 0},
    };
    for (const auto& row : clamps) {
        EXPECT_EQ(Memory().ClampRangeSize(row.address, row.size), row.clamped)
            << std::hex << row.address << "+" << row.size;
    }
    // Pages without a mapping must come out as zeros, wherever the hole lies: in the middle, at
    // the start, past the last mapping or over the whole range.
    const struct {
        const char* name;
        uint64_t address;
        uint64_t size;
        std::string expected; // one letter per page: a, b, 0
    } copies[] = {
        {"inside one region", a, 2 * kPage, "aa"},
        {"over the hole", a + kPage, 3 * kPage, "a0b"},
        {"from the hole", a + 2 * kPage, 2 * kPage, "0b"},
        {"past every mapping", a + 4 * kPage, 3 * kPage, "b00"},
        {"far above", 0x7F00'0000'0000, 2 * kPage, "00"},
        {"nothing", a, 0, ""},
    };
    // The copies run in a child: the readback mode is read once per process,
    // and another test needs it fresh.
    const ChildExit child = RunToExit([&] {
        for (const auto& row : copies) {
            // One byte more than the copy, as a guard. 0xEE occurs in no source, so a page that
            // the copy skipped shows as '?' and a byte written too far as an overrun. It also
            // keeps the buffer non-empty for the copy of size 0.
            std::vector<u8> out(row.size + 1, 0xEE);
            Memory().CopySparseMemory(row.address, out.data(), row.size);
            std::string pages;
            for (uint64_t at = 0; at < row.size; at += kPage) {
                const u8 first = out[at];
                // A page counts as copied only if its bytes are all equal, so a copy that stops
                // partway through a page is noticed.
                const bool uniform = std::all_of(out.begin() + at, out.begin() + at + kPage,
                                                 [&](u8 byte) { return byte == first; });
                pages += !uniform        ? '?'
                         : first == 0xA1 ? 'a'
                         : first == 0xB2 ? 'b'
                         : first == 0    ? '0'
                                         : '?';
            }
            std::fprintf(stderr, "%s%s|", pages.c_str(), out[row.size] == 0xEE ? "" : " overrun");
        }
    });
    // Built in the order of the rows with the same separator as in the child, so one comparison
    // covers them all.
    std::string expected;
    for (const auto& row : copies) {
        expected += row.expected + "|";
    }
    EXPECT_EQ(child.err, expected);
}

// Copies of 256 KiB and more take the streaming path; its 16-byte blocks must
// neither drop nor add a byte at either end, also beside a hole.
TEST(MemoryFacadeTest, LargeSparseCopiesKeepEveryByte) {
    // [a, a+24p) holds a byte pattern, a one-page hole, then one page of 0xB2.
    constexpr uint64_t a = 0x10'3800'0000;
    // 24 pages are 0x60000 bytes, well above the streaming minimum of 0x40000.
    constexpr uint64_t pattern_size = 24 * kPage;
    MapAt(a, pattern_size, 0);
    MapAt(a + pattern_size + kPage, kPage, 0xB2);
    // The factor is odd, so 256 neighbouring offsets give 256 different bytes: 7, 138, 13 and so
    // on. A block shifted by 16 bytes would differ everywhere, since 16 * 131 is 48 modulo 256.
    const auto pattern = [](uint64_t offset) { return static_cast<u8>(offset * 131 + 7); };
    for (uint64_t offset = 0; offset < pattern_size; offset++) {
        reinterpret_cast<u8*>(a)[offset] = pattern(offset);
    }
    // The first row has odd offsets at both source and destination and ends 17 bytes before the
    // hole. The last starts at byte 1 and runs through the hole to the final byte of the 0xB2
    // page: 1 + 425983 = 26 pages.
    const struct {
        const char* name;
        uint64_t offset;      // into the guest range
        uint64_t size;
        uint64_t destination; // misalignment of the host buffer
    } copies[] = {
        {"inside one region", 3, pattern_size - 3 - 17, 5},
        {"exactly the streaming minimum", 0, 0x40000, 0},
        {"across the hole", 1, pattern_size - 1 + 2 * kPage, 9},
    };
    const ChildExit child = RunToExit([&] {
        for (const auto& row : copies) {
            // Holds the misaligned lead, the copy and one guard byte at the end.
            std::vector<u8> buffer(row.destination + row.size + 1, 0xEE);
            u8* out = buffer.data() + row.destination;
            Memory().CopySparseMemory(a + row.offset, out, row.size);
            uint64_t wrong = 0;
            for (uint64_t i = 0; i < row.size; i++) {
                const uint64_t at = row.offset + i;
                // The expected byte follows from the offset in the source: pattern below 0x60000,
                // zero up to 0x64000, then 0xB2.
                const u8 expected = at < pattern_size           ? pattern(at)
                                    : at < pattern_size + kPage ? 0
                                                                : 0xB2;
                wrong += out[i] != expected;
            }
            // Checks the bytes before and after the copy. With destination 0 the front part is
            // empty and passes by itself.
            const bool guards = std::all_of(buffer.begin(), buffer.begin() + row.destination,
                                            [](u8 byte) { return byte == 0xEE; }) &&
                                buffer.back() == 0xEE;
            std::fprintf(stderr, "%s: %llu wrong%s|", row.name,
                         static_cast<unsigned long long>(wrong), guards ? "" : ", overrun");
        }
    });
    std::string expected;
    for (const auto& row : copies) {
        expected += std::string(row.name) + ": 0 wrong|";
    }
    EXPECT_EQ(child.err, expected);
}

TEST(MemoryFacadeTest, BackingWritesIgnoreProtectionButStayInsideMappings) {
    constexpr uint64_t a = 0x10'3300'0000;
    MapAt(a, kPage, 0);
    // A direct store to the page would now fault, so a successful write must have gone past the
    // protection.
    Memory().GetAddressSpace().Protect(a, kPage, Core::MemoryPermission::Read);
    const u32 value = 0x12345678;
    EXPECT_TRUE(Memory().TryWriteBacking(reinterpret_cast<void*>(a + 0x100), &value, 4));
    // Read at the guest address, which shows that the backing and the mapping are the same memory.
    EXPECT_EQ(*reinterpret_cast<const u32*>(a + 0x100), value);
    const std::vector<u8> across(8, 0x55);
    // Starts four bytes before the end of the mapping, so half of the eight bytes would lie
    // outside it. Such a write is refused.
    EXPECT_FALSE(Memory().TryWriteBacking(reinterpret_cast<void*>(a + kPage - 4), across.data(), 8));
    // This test runs in the test process itself, so the page gets its normal access back.
    Memory().GetAddressSpace().Protect(a, kPage, Core::MemoryPermission::ReadWrite);
}

TEST(MemoryFacadeTest, ProtectCountsCallsAndPages) {
    constexpr uint64_t a = 0x10'3400'0000;
    MapAt(a, kPage, 0);
    // Totals for the process, kept here so that the checks below look at the two calls in between.
    const u64 calls = ZovStats::protect_calls, pages = ZovStats::protect_pages;
    const u64 revokes = ZovStats::protect_revoke_calls, revoked = ZovStats::protect_revoke_pages;
    // 4097 bytes touch two pages of 4 KiB. The next call covers 16 KiB, which is four, hence 2 +
    // 4. Only this call takes access away, so the revoke counters grow by one call and two pages.
    Memory().GetAddressSpace().Protect(a, 4097, Core::MemoryPermission::Read);
    Memory().GetAddressSpace().Protect(a, kPage, Core::MemoryPermission::ReadWrite);
    EXPECT_EQ(ZovStats::protect_calls - calls, 2u);
    EXPECT_EQ(ZovStats::protect_pages - pages, 2u + 4u);
    EXPECT_EQ(ZovStats::protect_revoke_calls - revokes, 1u);
    EXPECT_EQ(ZovStats::protect_revoke_pages - revoked, 2u);
}

// With readback mode 2 the copy reads through the backing view: a page the
// GPU tracking made unreadable copies without a fault.
TEST(MemoryFacadeTest, ReadbackModeTwoReadsTheBackingView) {
    constexpr uint64_t a = 0x10'3500'0000;
    const ChildExit child = RunToExit([&] {
        // Must come before the first copy in this process, which fixes the mode for good.
        setenv("ZOV_READBACKS", "2", 1);
        uint64_t at = a;
        map_flexible(&at, kPage, kGpuReadWrite, kFixed);
        std::memset(reinterpret_cast<void*>(a), 0xC3, kPage);
        // No handler is installed to open the page, so a read through the guest address would kill
        // the child and change its exit code.
        Memory().GetAddressSpace().Protect(a, kPage, Core::MemoryPermission::None);
        // Twice the mapped size: the second page has no mapping and must come out as zeros in this
        // mode too.
        std::vector<u8> out(2 * kPage, 0xEE);
        Memory().CopySparseMemory(a, out.data(), out.size());
        // The first and last byte of each page show that it was filled from end to end.
        std::fprintf(stderr, "%02x %02x %02x %02x", out[0], out[kPage - 1], out[kPage],
                     out[2 * kPage - 1]);
    });
    EXPECT_EQ(child.code, 0);
    EXPECT_EQ(child.err, "c3 c3 00 00");
}

// Which thread first read each 4 KiB page of a source that GPU tracking made
// unreadable; the priority-0 handler opens the page and records the reader.
constexpr uint64_t kSource = 0x10'3600'0000;
// 2 MiB, which is 512 tracked pages or four chunks of 128 pages.
constexpr uint64_t kSourceSize = 0x200000;
constexpr uint64_t kTracked = 4096;
// Thread id of the reader of each page, 0 until it has been read. Atomic, because several copying
// threads can fault at the same time.
std::atomic<pid_t> page_reader[kSourceSize / kTracked];
// The threads that have faulted, filled from the front. A value in slot 1 therefore means that at
// least two have come.
std::atomic<pid_t> threads_seen[8];
// Off for the serial copy, where no second thread would come and the caller would wait for
// nothing.
std::atomic<bool> wait_for_company{false};

bool RecordReader(void*, void* address) {
    const uint64_t at = reinterpret_cast<uint64_t>(address);
    // Unsigned, so addresses below the source wrap around and are refused as well.
    if (at - kSource >= kSourceSize) {
        return false;
    }
    const pid_t self = gettid();
    bool first = false;
    // Claims the first free slot. When the exchange fails, expected holds the slot's owner: if
    // that is this thread, it is already listed and stops; otherwise it tries the next slot.
    for (auto& seen : threads_seen) {
        pid_t expected = 0;
        if (seen.compare_exchange_strong(expected, self)) {
            first = true;
            break;
        }
        if (expected == self) {
            break;
        }
    }
    // A thread's first fault waits (up to 2 s) for a second thread to fault,
    // so that a parallel copy really spreads before anyone finishes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (first && wait_for_company && threads_seen[1] == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Stored before the page is opened, because afterwards reads no longer fault and nobody would
    // record them.
    page_reader[(at - kSource) / kTracked] = self;
    // Opens just the 4 KiB page that faulted, for example offset 0x1000 for a fault at 0x1234. Its
    // neighbours stay closed and still report their own reader.
    mprotect(reinterpret_cast<void*>(at & ~(kTracked - 1)), kTracked, PROT_READ | PROT_WRITE);
    return true;
}

TEST(MemoryFacadeTest, LargeCopiesRunInHalfMebibyteChunksAcrossThePool) {
    const ChildExit child = RunToExit([&] {
        uint64_t at = kSource;
        map_flexible(&at, kSourceSize, kGpuReadWrite, kFixed);
        // Registered before the source is made unreadable, since the copy depends on this handler
        // to get through.
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
            RecordReader, 0);
        crash_win_install();
        crash_win_set_fault_dispatch(zovgpu_handle_fault);
        std::vector<u8> out(kSourceSize);
        // One byte below 2 MiB stays on the calling thread, while exactly 2 MiB is spread over the
        // pool. The shorter copy still touches the last page, so all 512 pages get a reader in
        // both rounds.
        for (const uint64_t size : {kSourceSize - 1, kSourceSize}) {
            // The records of the previous round must go, or its readers would be mistaken for
            // those of this one.
            for (auto& reader : page_reader) {
                reader = 0;
            }
            for (auto& seen : threads_seen) {
                seen = 0;
            }
            wait_for_company = size == kSourceSize;
            // Needed in each round, because the handler has opened the pages during the copy
            // before.
            Memory().GetAddressSpace().Protect(kSource, kSourceSize, Core::MemoryPermission::None);
            Memory().CopySparseMemory(kSource, out.data(), size);
            // Per 512 KiB chunk: "c" all pages read by the caller, "w" all by
            // one other thread, "m" mixed.
            std::string chunks;
            for (uint64_t chunk = 0; chunk < 4; chunk++) {
                std::set<pid_t> readers;
                for (uint64_t page = chunk * 128; page < (chunk + 1) * 128; page++) {
                    readers.insert(page_reader[page]);
                }
                // One distinct reader means that the chunk was not split between threads. This
                // code runs on the thread that called the copy, so gettid() names the caller.
                chunks += readers.size() != 1 ? 'm' : *readers.begin() == gettid() ? 'c' : 'w';
            }
            std::fprintf(stderr, "%#llx: %s; ", static_cast<unsigned long long>(size),
                         chunks.c_str());
        }
    });
    EXPECT_EQ(child.code, 0) << child.err;
    // Serial: the caller reads everything. Parallel: whole chunks, at least
    // one of them on a worker.
    ASSERT_EQ(child.err.rfind("0x1fffff: cccc; 0x200000: ", 0), 0u) << child.err;
    // The assertion above has established the prefix, so what remains describes the parallel
    // round.
    const std::string parallel = child.err.substr(std::strlen("0x1fffff: cccc; 0x200000: "));
    // A mixed chunk would mean that work is handed out in pieces smaller than 512 KiB.
    EXPECT_EQ(parallel.find('m'), std::string::npos) << child.err;
    // The caller may take chunks as well, so 'c' is allowed; one chunk on another thread is enough
    // to show that the pool took part.
    EXPECT_NE(parallel.find('w'), std::string::npos) << child.err;
}

} // namespace
