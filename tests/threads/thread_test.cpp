/*
 * Checks guest threads from creation to join, along with their attributes, names and thread-local
 * block. Tests create threads through the resolved entries or let a plain host thread be adopted
 * on its first request for its own handle. What happens inside a thread comes back through its
 * exit value, through captured variables or through expectations run there. Several entries are
 * tried in both their native and their POSIX form, which report the same refusal with different
 * codes. The main image's thread-local template is process-wide state, so the tests that set it
 * clear it again.
 */
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guest_entry.h"
#include "runtime_errno.h"
#include "runtime_kernel_codes.h"
#include "runtime_thread.h"
#include "win32_compat.h"

namespace {

using Entry = void* (*)(void*);

template <typename F>
constexpr GuestCall<F> thread_entry(const char* name) {
    return {runtime_thread_resolve, name};
}

constexpr auto sce_self = thread_entry<GuestThread*()>("aI+OeCz8xrQ#p#J");
constexpr auto posix_self = thread_entry<GuestThread*()>("EotR8a3ASf4#I#J");
constexpr auto error_address = thread_entry<int*()>("9BcDykPmo1I#p#J");
constexpr auto attr_init = thread_entry<int32_t(ThreadAttr**)>("nsYoNRywwNg#p#J");
constexpr auto attr_destroy = thread_entry<int32_t(ThreadAttr**)>("62KCwEMmzcM#p#J");
constexpr auto attr_get = thread_entry<int32_t(GuestThread*, ThreadAttr**)>("x1X76arYMxU#p#J");
constexpr auto attr_set_stack = thread_entry<int32_t(ThreadAttr**, uint64_t)>("UTXzJbWhhTE#p#J");
constexpr auto attr_get_stack = thread_entry<int32_t(ThreadAttr**, uint64_t*)>("-fA+7ZlGDQs#p#J");
constexpr auto attr_set_detach = thread_entry<int32_t(ThreadAttr**, int32_t)>("-Wreprtu0Qs#p#J");
constexpr auto attr_get_detach = thread_entry<int32_t(ThreadAttr**, int32_t*)>("JaRMy+QcpeU#p#J");
constexpr auto sce_create =
    thread_entry<int32_t(GuestThread**, ThreadAttr**, Entry, void*, const char*)>("6UgtwV+0zb4#p#J");
constexpr auto posix_create =
    thread_entry<int32_t(GuestThread**, ThreadAttr**, Entry, void*)>("OxhIB8LB-PQ#I#J");
constexpr auto sce_join = thread_entry<int32_t(GuestThread*, void**)>("onNY9Byn-W8#p#J");
constexpr auto posix_join = thread_entry<int32_t(GuestThread*, void**)>("h9CcP3J0oVM#I#J");
constexpr auto sce_detach = thread_entry<int32_t(GuestThread*)>("4qGrR6eoP9Y#p#J");
constexpr auto sce_exit = thread_entry<void(void*)>("3kg7rT0NQIs#p#J");
constexpr auto sce_rename = thread_entry<int32_t(GuestThread*, const char*)>("GBUY7ywdULE#p#J");
constexpr auto get_prio = thread_entry<int32_t(GuestThread*, int32_t*)>("1tKyG7RlMJo#p#J");

// Runs `body` on a fresh host thread, as a host thread the game never created.
template <typename Body>
void on_host_thread(Body body) {
    // The join comes before the return, so bodies may capture the caller's locals by reference and
    // their results can be read straight afterwards.
    std::thread(body).join();
}

// Returns what was printed while the create call ran. The thread is still to be joined by the
// caller, through the handle stored in out.
std::string captured_create(ThreadAttr** attr, Entry entry, void* argument, GuestThread** out) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(sce_create(out, attr, entry, argument, nullptr), 0);
    return testing::internal::GetCapturedStdout();
}

TEST(ThreadTest, TlsBlockHoldsTemplateBelowThreadPointer) {
    // Sixteen nonzero bytes, so copied template data cannot be mistaken for the zero fill that
    // follows it.
    static const unsigned char image[0x10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(runtime_set_main_tls(reinterpret_cast<uint64_t>(image), sizeof image, 0x30, 0), 16u);
    on_host_thread([] {
        GuestThread* self = runtime_thread_current();
        // The block is 0x30 bytes long and the thread pointer sits directly at its end: template
        // in 0x00 to 0x0F, zeros in 0x10 to 0x2F, then the control words.
        ASSERT_EQ(reinterpret_cast<unsigned char*>(self->tcb) - self->tls_block, 0x30);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(self->tls_block) % 64, 0u);
        // 0x30 bytes of data and 32 control words of 8 bytes make 0x130, which rounds up to 0x140
        // at a 64-byte alignment.
        EXPECT_GE(malloc_usable_size(self->tls_block), 0x140u);
        // The first word points to itself, so code that loads the word at the thread pointer gets
        // the thread pointer back.
        EXPECT_EQ(self->tcb[0], reinterpret_cast<uint64_t>(self->tcb));
        EXPECT_NE(self->tcb[1], 0u);
        EXPECT_EQ(self->tcb[2], reinterpret_cast<uint64_t>(self));
        EXPECT_EQ(std::memcmp(self->tls_block, image, sizeof image), 0);
        for (size_t i = sizeof image; i < 0x30; i++) {
            EXPECT_EQ(self->tls_block[i], 0) << i;
        }
        for (size_t i = 3; i < 32; i++) {
            EXPECT_EQ(self->tcb[i], 0u) << i;
        }
        // The game's rewritten thread-pointer read.
        uint64_t offset = GS_TLS_SLOTS + 8 * runtime_win_tls_slot();
        uint64_t pointer;
        // Reads through the gs segment of the running thread, so it must execute on the thread
        // being checked. The slot has to hold the same value as the first control word.
        asm volatile("mov %%gs:(%1), %0" : "=r"(pointer) : "r"(offset));
        EXPECT_EQ(pointer, self->tcb[0]);
        stack_t signal_stack;
        // With no new stack given, the call only reports the current one. A clear disable flag
        // means this thread has an alternate signal stack.
        ASSERT_EQ(sigaltstack(nullptr, &signal_stack), 0);
        EXPECT_FALSE(signal_stack.ss_flags & SS_DISABLE);
    });
    // Clears the template so that threads started by later tests do not get this one.
    runtime_set_main_tls(0, 0, 0, 0);
}

TEST(ThreadTest, ThreadPointerMeetsTheImageAlignment) {
    static const unsigned char image[8] = {};
    // The size 0x30 is no multiple of 64, so aligning the start of the data alone would leave the
    // thread pointer 48 bytes past a 64-byte boundary. The thread pointer itself is what must be
    // aligned.
    for (uint64_t align : {16, 64, 256, 4096}) {
        runtime_set_main_tls(reinterpret_cast<uint64_t>(image), sizeof image, 0x30, align);
        on_host_thread([align] {
            GuestThread* self = runtime_thread_current();
            EXPECT_EQ(reinterpret_cast<uintptr_t>(self->tcb) % align, 0u) << align;
        });
    }
    runtime_set_main_tls(0, 0, 0, 0);
}

TEST(ThreadTest, AdoptedHostThreadIsNamedHostAndListedActive) {
    GuestThread* adopted = nullptr;
    on_host_thread([&] {
        EXPECT_STREQ(runtime_thread_get_name(), "main");  // asking never adopts
        // Asking for its own handle is what adopts the thread. The native form on the next line
        // must then find the same object and not make a second one.
        adopted = posix_self();
        EXPECT_EQ(sce_self(), adopted);
        EXPECT_EQ(runtime_errno(), error_address());
        // The thread is already adopted, so this only gives the existing object its name.
        runtime_thread_attach_host("zov:hle");
        EXPECT_STREQ(runtime_thread_get_name(), "zov:hle");
    });
    // The host thread has ended by now, but its object is still readable and still listed as
    // active in the report below.
    ASSERT_NE(adopted, nullptr);
    EXPECT_TRUE(adopted->host_owned);
    // A thread the host owns cannot be joined by the guest, even with a valid handle to it.
    EXPECT_EQ(sce_join(adopted, nullptr), KERNEL_ESRCH);
    testing::internal::CaptureStdout();
    runtime_thread_report();
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_THAT(report, testing::StartsWith("Runtime: guest threads created="));
    EXPECT_THAT(report, testing::HasSubstr("  Active thread 'zov:hle': detached=0, joined=0\n"));
}

TEST(ThreadTest, AttributeSettersKeepTheObjectOnRejectedValues) {
    ThreadAttr* attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0);
    struct Case {
        GuestCall<int32_t(ThreadAttr**, int32_t)> set;
        int32_t value;
        int32_t expected;
    };
    constexpr auto set_policy = thread_entry<int32_t(ThreadAttr**, int32_t)>("4+h9EzwKF4I#p#J");
    constexpr auto set_inherit = thread_entry<int32_t(ThreadAttr**, int32_t)>("eXbUSpEaTsA#p#J");
    constexpr auto posix_set_detach = thread_entry<int32_t(ThreadAttr**, int32_t)>("E+tyo3lp5Lw#I#J");
    // Policies 1 and 3 pass while their neighbours 0 and 4 do not, and inheritance takes 0 and 4
    // but not 1. The value 2 is refused by both detach setters, once with the native code and once
    // with the plain errno 22.
    const Case cases[] = {
        {set_policy, 0, KERNEL_EINVAL}, {set_policy, 1, 0},   {set_policy, 3, 0},
        {set_policy, 4, KERNEL_EINVAL}, {set_inherit, 0, 0},  {set_inherit, 4, 0},
        {set_inherit, 1, KERNEL_EINVAL}, {attr_set_detach, 2, KERNEL_EINVAL},
        {posix_set_detach, 2, 22},      {posix_set_detach, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.set(&attr, c.value), c.expected) << c.value;
    }
    int32_t detached = -1;
    EXPECT_EQ(attr_get_detach(&attr, &detached), 0);
    // The 1 comes from the last row, the only detach state that was accepted.
    EXPECT_EQ(detached, 1);

    struct StackCase {
        uint64_t size;
        int32_t expected;
        uint64_t kept;
    };
    constexpr auto posix_set_stack = thread_entry<int32_t(ThreadAttr**, uint64_t)>("2Q0z6rnBrTE#I#J");
    // 0x4000 is the smallest size accepted. One byte less is refused, and the object keeps its
    // initial 0x100000.
    const StackCase stacks[] = {{0x3FFF, KERNEL_EINVAL, 0x100000}, {0x4000, 0, 0x4000}};
    for (const StackCase& c : stacks) {
        ThreadAttr* fresh = nullptr;
        ASSERT_EQ(attr_init(&fresh), 0);
        EXPECT_EQ(attr_set_stack(&fresh, c.size), c.expected);
        // Sets the same size again through the POSIX entry, whose expected code is derived from
        // the native one.
        EXPECT_EQ(posix_set_stack(&fresh, c.size), posix_code(c.expected));
        uint64_t size = 0;
        EXPECT_EQ(attr_get_stack(&fresh, &size), 0);
        EXPECT_EQ(size, c.kept);
        EXPECT_EQ(attr_get_stack(&fresh, nullptr), KERNEL_EINVAL);
        EXPECT_EQ(attr_destroy(&fresh), 0);
    }

    // Destroying clears the caller's handle, so the old value is copied first. The copy is not
    // null but names an object that is gone, and every call below must refuse it.
    ThreadAttr* stale = attr;
    ASSERT_EQ(attr_destroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    constexpr auto posix_destroy = thread_entry<int32_t(ThreadAttr**)>("zHchY8ft5pk#I#J");
    GuestThread* never = nullptr;
    EXPECT_EQ(attr_set_stack(&stale, 0x8000), KERNEL_EINVAL);
    EXPECT_EQ(posix_destroy(&stale), 22);
    EXPECT_EQ(sce_create(&never, &stale, [](void*) -> void* { return nullptr; }, nullptr, "x"),
              KERNEL_EINVAL);
    // A refused create leaves the output handle as it was.
    EXPECT_EQ(never, nullptr);
}

void* exit_from_nested_frame(void* value) {
    // Exits from inside a lambda, so the call has to leave more than the entry function's own
    // frame. Reaching the line after it is a failure.
    [value] { sce_exit(value); }();
    ADD_FAILURE() << "scePthreadExit returned";
    return nullptr;
}

TEST(ThreadTest, ExitValuesReachTheJoinerOnce) {
    struct Case {
        Entry entry;
        void* value;
    };
    // Two ways to end with a value: returning it from the entry function, and passing it to the
    // exit call from a deeper frame.
    const Case cases[] = {
        {[](void* v) -> void* { return v; }, reinterpret_cast<void*>(0x1234)},
        {exit_from_nested_frame, reinterpret_cast<void*>(0xBEEF)},
    };
    for (const Case& c : cases) {
        GuestThread* thread = nullptr;
        // Capturing from before the create until after the join makes sure the finishing line
        // falls inside it.
        testing::internal::CaptureStdout();
        ASSERT_EQ(sce_create(&thread, nullptr, c.entry, c.value, "exiting"), 0);
        void* result = nullptr;
        EXPECT_EQ(sce_join(thread, &result), 0);
        std::string lines = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.value);
        char finished[96];
        std::snprintf(finished, sizeof finished, "Runtime: guest thread 'exiting' finished (result=%p)\n",
                      c.value);
        // The second search starts one character past the first hit, so it finds only a repeated
        // line. Both ways of ending must print it exactly once.
        size_t first = lines.find(finished);
        EXPECT_NE(first, std::string::npos) << lines;
        EXPECT_EQ(lines.find(finished, first + 1), std::string::npos) << lines;
        // The object stays readable after the join. That lets the second join and the detach below
        // be answered with an error code.
        EXPECT_TRUE(thread->finished);
        EXPECT_EQ(sce_join(thread, nullptr), KERNEL_EINVAL);
        EXPECT_EQ(posix_join(thread, nullptr), 22);
        // Its handle is gone with the join: detaching must not release it again.
        EXPECT_EQ(sce_detach(thread), KERNEL_EINVAL);
    }
}

TEST(ThreadTest, JoinRefusesSelfDetachedAndUnknownThreads) {
    GuestThread* thread = nullptr;
    ASSERT_EQ(sce_create(&thread, nullptr,
                         [](void*) -> void* {
                             // The thread tries to join itself and returns the error code as its
                             // exit value. The cast through intptr_t widens the 32-bit code to
                             // pointer size, and the check after the join narrows it back.
                             return reinterpret_cast<void*>(
                                 static_cast<intptr_t>(sce_join(sce_self(), nullptr)));
                         },
                         nullptr, nullptr),
              0);
    // No name was given, so the native create supplies this one. The POSIX create, which takes no
    // name at all, supplies another further down.
    EXPECT_STREQ(thread->name, "guest");
    void* result = nullptr;
    ASSERT_EQ(sce_join(thread, &result), 0);
    EXPECT_EQ(static_cast<int32_t>(reinterpret_cast<intptr_t>(result)), KERNEL_EDEADLK);

    ThreadAttr* attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0);
    ASSERT_EQ(attr_set_detach(&attr, 1), 0);
    GuestThread* detached = nullptr;
    ASSERT_EQ(posix_create(&detached, &attr, [](void*) -> void* { return nullptr; }, nullptr), 0);
    EXPECT_STREQ(detached->name, "posix");
    // A thread created detached can be neither joined nor detached again, whether or not it has
    // finished by now.
    EXPECT_EQ(sce_join(detached, nullptr), KERNEL_EINVAL);
    EXPECT_EQ(sce_detach(detached), KERNEL_EINVAL);
    ThreadAttr* copy = nullptr;
    // The copy must be an initialised attribute object before the thread's attributes are read
    // into it.
    ASSERT_EQ(attr_init(&copy), 0);
    ASSERT_EQ(attr_get(detached, &copy), 0);
    int32_t state = 0;
    EXPECT_EQ(attr_get_detach(&copy, &state), 0);
    EXPECT_EQ(state, 1);

    // A zeroed object that no create call returned. It counts as an unknown thread, while a null
    // handle is an invalid argument.
    GuestThread unknown{};
    EXPECT_EQ(sce_join(&unknown, nullptr), KERNEL_ESRCH);
    EXPECT_EQ(posix_join(&unknown, nullptr), 3);
    EXPECT_EQ(sce_detach(&unknown), KERNEL_ESRCH);
    EXPECT_EQ(attr_get(&unknown, &copy), KERNEL_ESRCH);
    EXPECT_EQ(attr_get(nullptr, &copy), KERNEL_EINVAL);
    int32_t prio = 0;
    EXPECT_EQ(get_prio(&unknown, &prio), KERNEL_ESRCH);
    EXPECT_EQ(get_prio(thread, nullptr), KERNEL_EINVAL);
    // The thread has been joined, yet its priority can still be read. It was created without
    // attributes, so 700 is the default.
    EXPECT_EQ(get_prio(thread, &prio), 0);
    EXPECT_EQ(prio, 700);
}

TEST(ThreadTest, StackSizeGetsAFloorAndRoomForHostCode) {
    struct Case {
        uint64_t attr_stack;
        const char* printed;
        uint64_t host_stack;
    };
    // 0x4000 is 16384 bytes and is raised to 65536, while 0x200000 is used as given. The host
    // stack has 0x40000 bytes more than the printed size, so the first row needs at least 0x50000.
    const Case cases[] = {
        {0x4000, "stack=65536, prio=700", 0x10000 + 0x40000},
        {0x200000, "stack=2097152, prio=700", 0x200000 + 0x40000},
    };
    for (const Case& c : cases) {
        ThreadAttr* attr = nullptr;
        ASSERT_EQ(attr_init(&attr), 0);
        ASSERT_EQ(attr_set_stack(&attr, c.attr_stack), 0);
        GuestThread* thread = nullptr;
        std::string line = captured_create(
            &attr,
            [](void*) -> void* {
                // Measures the stack from inside the thread and hands the size back as the exit
                // value.
                pthread_attr_t attr;
                size_t size = 0;
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
                return reinterpret_cast<void*>(size);
            },
            nullptr, &thread);
        EXPECT_THAT(line, testing::HasSubstr(c.printed));
        void* size = nullptr;
        ASSERT_EQ(sce_join(thread, &size), 0);
        // A lower bound, since the host may give the thread more than was asked for.
        EXPECT_GE(reinterpret_cast<uint64_t>(size), c.host_stack);
        attr_destroy(&attr);
    }
}

TEST(ThreadTest, RenamingTheCallerAlsoRenamesTheHostThread) {
    GuestThread* other = nullptr;
    on_host_thread([&] { other = sce_self(); });
    // That host thread has already ended, so only the name in its object changes.
    EXPECT_EQ(sce_rename(other, "renamed elsewhere"), 0);
    EXPECT_STREQ(other->name, "renamed elsewhere");
    EXPECT_EQ(sce_rename(other, nullptr), KERNEL_EINVAL);
    on_host_thread([] {
        char before[16];
        pthread_getname_np(pthread_self(), before, sizeof before);
        GuestThread* self = sce_self();
        // The object keeps the first 31 characters. The host thread gets only 15, the limit Linux
        // sets for thread names, so the two end at different points.
        EXPECT_EQ(sce_rename(self, "a name well over thirty-one bytes long"), 0);
        EXPECT_STREQ(self->name, "a name well over thirty-one byt");
        char host[16];
        pthread_getname_np(pthread_self(), host, sizeof host);
        EXPECT_STREQ(host, "a name well ove");
    });
}

}  // namespace
