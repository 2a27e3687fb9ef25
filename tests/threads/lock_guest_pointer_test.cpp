// The lock calls write new handles, time-outs and counts through the game's
// pointers and read its attribute handles and deadlines. A pointer the host
// may not touch is the bad-address error (EFAULT) with one log line,
// never a host crash.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guest_pages.h"
#include "lock_entries.h"
#include "lock_handle_rows.h"
#include "runtime_kernel_codes.h"

namespace {

using TestSupport::GuestPages;
using Word = uint64_t;

struct Deadline {
    int64_t seconds;
    int64_t nanoseconds;
};

constexpr auto mutex_init = mutex_entry<int32_t(void*, void*, const char*)>("cmo1RIYva9o#3#D");
constexpr auto mutexattr_init = mutex_entry<int32_t(void*)>("F8bUHwAG284#3#D");
constexpr auto mutexattr_type = mutex_entry<int32_t(void*, int32_t)>("iMp8QpE+XO4#p#J");
constexpr auto mutexattr_destroy = mutex_entry<int32_t(void*)>("smWEktiyyG0#p#J");
constexpr auto condattr_init = mutex_entry<int32_t(void*)>("m5-2bsNfv7s#3#D");
constexpr auto cond_init = mutex_entry<int32_t(void*, void*, const char*)>("2Tb92quprl0#3#D");
constexpr auto posix_timedwait = mutex_entry<int32_t(Word*, Word*, const void*)>("27bAgiJmOh0#I#J");
constexpr auto rw_init = rwlock_entry<int32_t(void*, const void**, const char*)>("6ULAa0fq4jA#3#D");
constexpr auto rw_destroy = rwlock_entry<int32_t(void*)>("BB+kb08Tl9A#p#J");
constexpr auto rw_attr_init = rwlock_entry<int32_t(void*)>("yOfGg-I1ZII#3#D");
constexpr auto rw_rdlock = rwlock_entry<int32_t(Word*)>("Ox9i0c7L5w0#3#D");
constexpr auto rw_unlock = rwlock_entry<int32_t(Word*)>("+L98PIbGttk#3#D");
constexpr auto rw_timedwrlock = rwlock_entry<int32_t(Word*, const void*)>("adh--6nIqTk#p#J");
constexpr auto create_sema = sema_entry<int32_t(void*, const char*, uint32_t, int32_t, int32_t,
                                               const void*)>("188x57JYp0g#p#J");
constexpr auto wait_sema = sema_entry<int32_t(uint32_t, int32_t, void*)>("Zxa0VhQVTsk#p#J");
constexpr auto cancel_sema = sema_entry<int32_t(uint32_t, int32_t, void*)>("4DM06U2BNEY#p#J");

struct Row {
    const char* entry;
    int32_t refused;
    std::function<int32_t(void*)> call;
};

// Written through: refused without access, read-only, and straddling into
// the read-only page (that order: a read-only time-out of 0x41414141 would
// otherwise be waited out).
std::vector<Row> WriteRows(uint32_t sema) {
    using P = void*;
    return {
        {"scePthreadMutexInit", KERNEL_EFAULT, [](P p) { return mutex_init(p, nullptr, nullptr); }},
        {"scePthreadMutexattrInit", KERNEL_EFAULT, [](P p) { return mutexattr_init(p); }},
        {"scePthreadMutexattrDestroy", KERNEL_EFAULT, [](P p) { return mutexattr_destroy(p); }},
        {"scePthreadCondattrInit", KERNEL_EFAULT, [](P p) { return condattr_init(p); }},
        {"scePthreadCondInit", KERNEL_EFAULT, [](P p) { return cond_init(p, nullptr, nullptr); }},
        {"scePthreadRwlockInit", KERNEL_EFAULT, [](P p) { return rw_init(p, nullptr, nullptr); }},
        {"scePthreadRwlockDestroy", KERNEL_EFAULT, [](P p) { return rw_destroy(p); }},
        {"scePthreadRwlockattrInit", KERNEL_EFAULT, [](P p) { return rw_attr_init(p); }},
        {"sceKernelCreateSema", KERNEL_EFAULT,
         [](P p) { return create_sema(p, "sema", 0, 0, 1, nullptr); }},
        {"sceKernelWaitSema", KERNEL_EFAULT, [sema](P p) { return wait_sema(sema, 1, p); }},
        {"sceKernelCancelSema", KERNEL_EFAULT, [sema](P p) { return cancel_sema(sema, -1, p); }},
    };
}

// Read through: refused without access and straddling off the readable page.
std::vector<Row> ReadRows(Word* read_locked) {
    using P = void*;
    return {
        {"scePthreadMutexInit", KERNEL_EFAULT,
         [](P p) {
             Word mutex = 0;
             return mutex_init(&mutex, p, nullptr);
         }},
        {"scePthreadMutexattrSettype", KERNEL_EFAULT, [](P p) { return mutexattr_type(p, 1); }},
        {"pthread_cond_timedwait", posix_code(KERNEL_EFAULT),
         [](P p) {
             Word cond = 0;
             Word mutex = 0;
             return posix_timedwait(&cond, &mutex, p);
         }},
        // Held for reading here, so the writer's quick try fails and the
        // deadline is read.
        {"scePthreadRwlockTimedlock", KERNEL_EFAULT,
         [read_locked](P p) {
             int32_t result = 0;
             std::thread([&] { result = rw_timedwrlock(read_locked, p); }).join();
             return result;
         }},
    };
}

TEST(LockGuestPointers, BadPointersAreFaults) {
    const GuestPages pages{0x41};
    uint32_t sema = 0;
    ASSERT_EQ(create_sema(&sema, "sema", 0, 0, 1, nullptr), 0);
    Word rwlock = 0;
    ASSERT_EQ(rw_init(&rwlock, nullptr, nullptr), 0);
    ASSERT_EQ(rw_rdlock(&rwlock), 0);
    std::string wrong;
    const auto check = [&](const Row& row, void* p, const char* kind) {
        if (const int32_t result = row.call(p); result != row.refused) {
            wrong += std::string(row.entry) + " " + kind + ": " + std::to_string(result) + "\n";
        }
    };
    testing::internal::CaptureStderr();
    for (const Row& row : WriteRows(sema)) {
        check(row, pages.NoAccess(), "no access");
        check(row, pages.ReadOnly(), "read-only");
        check(row, pages.ReadOnly() - 2, "straddling");
    }
    for (const Row& row : ReadRows(&rwlock)) {
        check(row, pages.NoAccess(), "no access");
        check(row, pages.NoAccess() - 2, "straddling");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    for (const auto& rows : {WriteRows(sema), ReadRows(&rwlock)}) {
        for (const Row& row : rows) {
            if (err.find(std::string(row.entry) + ": bad guest pointer") == std::string::npos) {
                wrong += std::string(row.entry) + " logged nothing\n";
            }
        }
    }
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(rw_unlock(&rwlock), 0);
    EXPECT_EQ(rw_destroy(&rwlock), 0);
    // The refused calls left nobody waiting on the semaphore.
    int32_t waiters = -1;
    EXPECT_EQ(cancel_sema(sema, -1, &waiters), 0);
    EXPECT_EQ(waiters, 0);
}

// Without the fault dispatcher the handle words go through the full check.
TEST(LockGuestPointers, BadHandlesAreFaults) {
    EXPECT_EQ(LockHandles::Refusals(), "");
}

}  // namespace
