/*
 * Calls the runtime's C library services the way a guest would: each function is looked up by its
 * import name, cast to its type and called directly. The fixture starts the runtime with host
 * services before each test. Handlers and hooks are plain function pointers, so they report
 * through global vectors that the tests clear before use. Calls that end the process run inside
 * EXPECT_EXIT, in a child process, and are judged by exit code and stderr text.
 */
#include "runtime.h"
#include "runtime_memory.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <thread>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// F is a function type, not a pointer, so host<int(int)> gives an int(*)(int). The lookup asks for
// functions only. A name that isn't found is recorded as a failure but null is still returned, so
// a call through it would crash the test.
template <typename F>
F* host(const char* import_name) {
    void* address = runtime_resolve(import_name, false);
    EXPECT_NE(address, nullptr) << import_name;
    return reinterpret_cast<F*>(address);
}

class GuestLibc : public testing::Test {
protected:
    void SetUp() override { runtime_start(RUNTIME_HOST_SERVICES); }
};

TEST_F(GuestLibc, ResolvesByNameKindAndCapabilities) {
    // A lookup must match the whole name and also the kind: a function asked for as data gives
    // null, and so does data asked for as a function.
    const struct {
        const char* name;
        bool is_data;
        bool resolved;
    } cases[] = {
        {"8zTFvBIAIN8#q#q", false, true},   // memset
        {"8zTFvBIAIN8#q#q", true, false},   // memset asked for as data
        {"f7uOxY9mM1U#p#J", true, true},    // __stack_chk_guard
        {"f7uOxY9mM1U#p#J", false, false},  // ... as a function
        {"djxxOmW6-aw#p#J", true, true},    // __progname
        {"8zTFvBIAIN8#q#r", false, false},  // another module
        {"Up36PTk687E#C#D", false, false},  // video out: not the runtime's
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_resolve(c.name, c.is_data) != nullptr, c.resolved) << c.name;
    }
    const auto* guard = static_cast<const uint64_t*>(runtime_resolve("f7uOxY9mM1U#p#J", true));
    EXPECT_EQ(*guard, runtime_stack_guard());
    // On x86-64 the low byte comes first in memory, so a string read that runs into the guard ends
    // there.
    EXPECT_EQ(*guard & 0xFF, 0u);
    // Restarting without capabilities takes away names that resolved a moment ago. The next test
    // gets them back from SetUp.
    runtime_start(0);
    EXPECT_EQ(runtime_resolve("8zTFvBIAIN8#q#q", false), nullptr);
    EXPECT_EQ(runtime_prefix_probe("j4ViWNHEgww#z#z", false), nullptr);
}

// The probe ignores library and module but compares the whole NID before the first "#" and the
// kind. The third name repeats the 11 characters of strlen's NID and adds one, so a comparison of
// only the first 11 would wrongly match.
TEST_F(GuestLibc, PrefixProbeFindsTheNidUnderAnotherLibrary) {
    EXPECT_STREQ(runtime_prefix_probe("j4ViWNHEgww#z#z", false), "j4ViWNHEgww#q#q");
    EXPECT_EQ(runtime_prefix_probe("j4ViWNHEgww#z#z", true), nullptr);
    EXPECT_EQ(runtime_prefix_probe("j4ViWNHEgwwA#q#q", false), nullptr);  // 12-character NID
    EXPECT_EQ(runtime_prefix_probe("Up36PTk687E#z#z", false), nullptr);
}

std::vector<int> order;
// Only the address matters: it is the key under which handlers are registered and later finalised.
void* owner_a = &order;
void first() { order.push_back(1); }
void second() { order.push_back(2); }
void fourth() { order.push_back(4); }
void third() {
    order.push_back(3);
    // Registers a handler while the handlers are already running, to test that the list may grow
    // during finalisation.
    host<int(void (*)())>("8G2LB+A3rzg#q#q")(fourth);
}
// The registered argument carries a small number inside the pointer, which tells the two owned
// handlers apart.
void owned(void* value) { order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(value))); }

TEST_F(GuestLibc, ExitHandlersRunNewestFirstAndByOwner) {
    auto atexit = host<int(void (*)())>("8G2LB+A3rzg#q#q");
    auto cxa_atexit = host<int(void (*)(void*), void*, void*)>("tsvEmnenz48#q#q");
    auto finalize = host<void(void*)>("H2e8t5ScQGc#q#q");
    EXPECT_EQ(atexit(nullptr), -1);
    EXPECT_EQ(cxa_atexit(nullptr, nullptr, nullptr), -1);
    order.clear();
    EXPECT_EQ(atexit(first), 0);
    EXPECT_EQ(cxa_atexit(owned, reinterpret_cast<void*>(10), owner_a), 0);
    EXPECT_EQ(atexit(second), 0);
    EXPECT_EQ(cxa_atexit(owned, reinterpret_cast<void*>(11), owner_a), 0);
    EXPECT_EQ(atexit(third), 0);
    // Runs just the handlers registered for this owner, newest first: 11 then 10. The three atexit
    // handlers around them stay registered.
    finalize(owner_a);
    EXPECT_EQ(order, (std::vector<int>{11, 10}));
    order.clear();
    runtime_finalize();
    // The handler registered by the third runs next.
    EXPECT_EQ(order, (std::vector<int>{3, 4, 2, 1}));
    order.clear();
    // Handlers are dropped once run, so a second finalisation has nothing left to call.
    runtime_finalize();
    EXPECT_TRUE(order.empty());
}

TEST_F(GuestLibc, StaticGuards) {
    auto acquire = host<int(uint64_t*)>("3GPpjQdAMTw#q#q");
    auto release = host<void(uint64_t*)>("9rAeANT2tyE#q#q");
    auto abort = host<void(uint64_t*)>("2emaaluWzUw#q#q");
    // Bit 0 marks the initialisation as done. Acquire then returns 0 and must leave the upper half
    // as it is.
    uint64_t done = 1 | 0xABCD00000000ull;
    EXPECT_EQ(acquire(&done), 0);
    EXPECT_EQ(done, 1 | 0xABCD00000000ull);  // untouched
    uint64_t guard = 0;
    EXPECT_EQ(acquire(&guard), 1);
    // While initialisation is under way, the upper half of the guard is nonzero. Abort clears the
    // whole word so that a later acquire can try again; release leaves just the done bit.
    EXPECT_NE(guard >> 32, 0u);
    abort(&guard);
    EXPECT_EQ(guard, 0u);
    EXPECT_EQ(acquire(&guard), 1);
    release(&guard);
    EXPECT_EQ(guard, 1u);
    EXPECT_EQ(acquire(&guard), 0);
    // Acquiring twice with no release would wait for itself forever, so the runtime stops with
    // code 21 instead.
    uint64_t recursive = 0;
    EXPECT_EXIT(
        {
            acquire(&recursive);
            acquire(&recursive);
        },
        testing::ExitedWithCode(21),
        "STOP: recursive/concurrent static initialization is not supported yet");
}

TEST_F(GuestLibc, ModuleTlsBlocksPerThread) {
    const uint8_t tls_template[4] = {1, 2, 3, 4};
    runtime_set_module_tls(2, reinterpret_cast<uint64_t>(tls_template), 4, 16);
    auto tls_get_addr = host<uint8_t*(const uint64_t*)>("vNe1w4diLCs#p#J");
    // Each pair is a module id and an offset. With a block of 16 bytes, offset 15 is the last one
    // accepted and 16 is refused.
    const uint64_t start[2] = {2, 0}, last[2] = {2, 15}, end[2] = {2, 16}, other[2] = {3, 0};
    uint8_t* block = tls_get_addr(start);
    // The 4 template bytes come first and the other 12 must be zero.
    EXPECT_EQ(std::memcmp(block, "\1\2\3\4\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(tls_get_addr(last), block + 15);
    EXPECT_EXIT(tls_get_addr(end), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module/offset");
    EXPECT_EXIT(tls_get_addr(other), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module/offset");
    EXPECT_EXIT(runtime_set_module_tls(8, 1, 0, 8), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module id");

    // A second thread gets its own block from the template, and its block
    // is freed when it ends: blocks this large come straight from mmap, so
    // the mapped total returns to where it was.
    constexpr uint64_t kLarge = 1 << 20;
    runtime_set_module_tls(2, reinterpret_cast<uint64_t>(tls_template), 4, kLarge);
    // Changes the main thread's block, so a new thread that copied it instead of the template
    // would read 9 and fail.
    block[0] = 9;
    const size_t mapped_before = mallinfo2().hblkhd;
    for (int i = 0; i < 4; i++) {
        std::thread([&] {
            uint8_t* own = tls_get_addr(start);
            EXPECT_NE(own, block);
            EXPECT_EQ(std::memcmp(own, "\1\2\3\4\0", 5), 0);
            EXPECT_EQ(own[kLarge - 1], 0);
        }).join();
    }
    // The four threads run one after another; a single block of 1 MiB left mapped would already
    // reach this limit.
    EXPECT_LT(mallinfo2().hblkhd, mapped_before + kLarge);
}

std::vector<std::pair<uint64_t, uint64_t>> notices;
void record_notice(uint64_t address, uint64_t size) { notices.emplace_back(address, size); }

TEST_F(GuestLibc, CopiesIntoAWatchedPageRaiseOneNoticeForTheWholeDestination) {
    auto memset = host<void*(void*, int, size_t)>("8zTFvBIAIN8#q#q");
    auto memcpy = host<void*(void*, const void*, size_t)>("Q3VBxCXhUHs#q#q");
    auto memmove = host<void*(void*, const void*, size_t)>("+P6FRGH4LfA#q#q");
    auto memcmp = host<int(const void*, const void*, size_t)>("DfivPArhucg#q#q");
    auto strlen = host<size_t(const char*)>("j4ViWNHEgww#q#q");
    // Two 4 KiB pages below 1 TiB; only the second is watched.
    auto* memory = static_cast<char*>(runtime_low_map(0x2000, 3));
    ASSERT_NE(memory, nullptr);
    const uint64_t base = reinterpret_cast<uint64_t>(memory);
    runtime_memory_set_cpu_write_hook(record_notice);
    runtime_memory_set_write_watch(base + 0x1000, 0x1000, 1);
    notices.clear();
    std::strcpy(memory, "abcdef");
    // Writes 0xFF0 up to 0x1010, so only the last 16 bytes touch the watched page, yet the one
    // notice expected covers all 0x20 bytes from the start.
    EXPECT_EQ(memcpy(memory + 0xFF0, memory, 0x20), memory + 0xFF0);  // spans both pages
    EXPECT_EQ(memmove(memory + 1, memory, 6), memory + 1);              // unwatched page
    EXPECT_EQ(memset(memory + 0x1800, 'x', 16), memory + 0x1800);
    EXPECT_EQ(memcmp(memory + 0xFF0, memory + 0xFF0, 7), 0);
    // The overlapping move turned "abcdef" into "aabcdef". It overwrote the old terminator at
    // index 6, so the length of 7 relies on the next byte of the new mapping being zero.
    EXPECT_EQ(strlen(memory), 7u);
    runtime_memory_set_write_watch(base + 0x1000, 0x1000, 0);
    EXPECT_STREQ(memory, "aabcdef");
    // The move within the unwatched page and the two calls that only read add no notice.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{base + 0xFF0, 0x20},
                                                                 {base + 0x1800, 16}};
    EXPECT_EQ(notices, expected);
}

TEST_F(GuestLibc, HeapTraceInfoAndStackProtector) {
    auto trace_info = host<int(uint8_t*)>("NWtTN10cJzE#libSceLibcInternalExt");
    EXPECT_EQ(trace_info(nullptr), 22);
    uint8_t info[32];
    // Filled with ones so that the zero read at offset 12 must have been written by the call.
    std::memset(info, 0xFF, sizeof info);
    EXPECT_EQ(trace_info(info), 0);
    uint32_t zero;
    uint64_t words[2];
    std::memcpy(&zero, info + 12, 4);
    std::memcpy(words, info + 16, 16);
    EXPECT_EQ(zero, 0u);
    // Offsets 16 and 24 hold two addresses, which must differ and each point to a zero word.
    EXPECT_NE(words[0], words[1]);
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(words[0]), 0u);
    EXPECT_EQ(*reinterpret_cast<uint64_t*>(words[1]), 0u);
    EXPECT_EXIT(host<void()>("Ou3iL1abvng#p#J")(), testing::ExitedWithCode(22),
                "STOP: guest stack protector detected corruption");
}

TEST_F(GuestLibc, ExitRunsTheHandlersWithTheGamesCode) {
    auto atexit = host<int(void (*)())>("8G2LB+A3rzg#q#q");
    auto exit = host<void(int)>("uMei1W9uyNo#q#q");
    // The handler is registered in the child process, so it never joins the parent's list. It
    // prints to stderr because that is the stream EXPECT_EXIT matches.
    EXPECT_EXIT(
        {
            atexit([] { std::fputs("handler ran\n", stderr); });
            exit(7);
        },
        testing::ExitedWithCode(7), "handler ran");
}

}  // namespace
