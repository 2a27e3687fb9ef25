// Every lock call that reads the game's handle word, in both families, handed
// a handle pointer the host may not read (no access, straddling into no
// access, the kernel half, non-canonical) answers the bad-address error with
// one line naming it; null keeps the invalid-argument answer; a statically
// initialised word on a read-only page is refused where the call would write
// its new object into it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest_pages.h"
#include "lock_entries.h"
#include "runtime_kernel_codes.h"

namespace LockHandles {

using Word = uint64_t;
using P = void*;

struct Time {
    int64_t seconds;
    int64_t nanoseconds;
};

using Handle = int32_t(void*);
using Wait = int32_t(void*, void*);

// A row's call places the pointer under test in one argument and fills the others with usable
// values, so a refusal can come only from that pointer. The posix flag makes Refusals translate
// the expected code with posix_code before comparing. The entry is the name looked for in the log,
// so a POSIX row can carry an scePthread name.
struct Row {
    const char* entry;
    bool posix;
    std::function<int32_t(void*)> call;
    // The answer for a word of 0 on a read-only page.
    int32_t read_only = KERNEL_EFAULT;
};

inline std::vector<Row> Rows() {
    // Static storage lets the lambdas below use these words after Rows returns, since [=] does not
    // copy statics. Separate calls of Rows share them.
    static Word cond = 0;
    static Word mutex = 0;
    // 2^40 seconds is more than 30,000 years ahead, so no timed row can answer with a time-out in
    // place of the refusal.
    static const Time later{int64_t{1} << 40, 0};
    // The init-capture copies the GuestCall into the returned lambda, which therefore depends on
    // nothing local to this function.
    const auto handle = [](const char* name) {
        return [call = mutex_entry<Handle>(name)](P p) { return call(p); };
    };
    const auto rw = [](const char* name) {
        return [call = rwlock_entry<Handle>(name)](P p) { return call(p); };
    };
    const auto timed_lock = mutex_entry<int32_t(void*, uint32_t)>("IafI2PxcPnQ#3#D");
    const auto wait = mutex_entry<Wait>("WKAXJ4XBPQ4#3#D");
    const auto timed_wait = mutex_entry<int32_t(void*, void*, uint32_t)>("BmMjYxmew1w#3#D");
    const auto posix_wait = mutex_entry<Wait>("Op8TBGY5KHg#I#J");
    const auto posix_timed_wait =
        mutex_entry<int32_t(void*, void*, const Time*)>("27bAgiJmOh0#I#J");
    const auto rw_timed_read = rwlock_entry<int32_t(void*, const Time*)>("iPtZRWICjrM#3#D");
    const auto rw_timed_write = rwlock_entry<int32_t(void*, const Time*)>("adh--6nIqTk#3#D");
    // The fourth value replaces the default EFAULT for rows that meet a zero word without writing
    // to it. The unlock entries create no object, so a mutex answers EPERM and a rwlock EINVAL,
    // and a condition wait given a never-used mutex answers EINVAL.
    return {
        {"scePthreadMutexLock", false, handle("9UK1vLZQft4#3#D")},
        {"scePthreadMutexTrylock", false, handle("upoVrzMHFeE#3#D")},
        {"scePthreadMutexTimedlock", false, [=](P p) { return timed_lock(p, 1000); }},
        {"scePthreadMutexUnlock", false, handle("tn3VlD0hG60#3#D"), KERNEL_EPERM},
        {"scePthreadMutexDestroy", false, handle("2Of0f+3mhhE#3#D")},
        {"scePthreadCondWait", false, [=](P p) { return wait(p, &mutex); }},
        {"scePthreadCondWait", false, [=](P p) { return wait(&cond, p); }, KERNEL_EINVAL},
        {"scePthreadCondTimedwait", false, [=](P p) { return timed_wait(p, &mutex, 1000); }},
        {"scePthreadCondSignal", false, handle("kDh-NfxgMtE#3#D")},
        {"scePthreadCondBroadcast", false, handle("JGgj7Uvrl+A#3#D")},
        {"scePthreadCondDestroy", false, handle("g+PZd2hiacg#3#D")},
        {"scePthreadRwlockRdlock", false, rw("Ox9i0c7L5w0#3#D")},
        {"scePthreadRwlockWrlock", false, rw("mqdNorrB+gI#3#D")},
        {"scePthreadRwlockTryrdlock", false, rw("XD3mDeybCnk#3#D")},
        {"scePthreadRwlockTrywrlock", false, rw("bIHoZCTomsI#3#D")},
        {"scePthreadRwlockTimedrdlock", false, [=](P p) { return rw_timed_read(p, &later); }},
        {"scePthreadRwlockTimedwrlock", false, [=](P p) { return rw_timed_write(p, &later); }},
        {"scePthreadRwlockUnlock", false, rw("+L98PIbGttk#3#D"), KERNEL_EINVAL},
        {"scePthreadMutexLock", true, handle("7H0iTOciTLo#I#J")},
        {"scePthreadMutexTrylock", true, handle("K-jXhbt2gn4#I#J")},
        {"scePthreadMutexUnlock", true, handle("2Z+PpY6CaJg#I#J"), KERNEL_EPERM},
        {"scePthreadMutexDestroy", true, handle("ltCfaGr2JGE#I#J")},
        {"scePthreadCondWait", true, [=](P p) { return posix_wait(p, &mutex); }},
        {"pthread_cond_timedwait", true, [=](P p) { return posix_timed_wait(p, &mutex, &later); }},
        {"pthread_cond_timedwait", true, [=](P p) { return posix_timed_wait(&cond, p, &later); },
         KERNEL_EINVAL},
        {"scePthreadCondSignal", true, handle("2MOy+rUfuhQ#I#J")},
        {"scePthreadCondBroadcast", true, handle("mkx2fVhNMsg#I#J")},
        {"scePthreadCondDestroy", true, handle("RXXqi4CtF8w#I#J")},
    };
}

// What went wrong, one line each; empty when every call answered as it should.
inline std::string Refusals() {
    // Filling the pages with 0 makes a handle word on the read-only page look statically
    // initialised, so a locking call gets past the read and reaches the write that must be
    // refused.
    const TestSupport::GuestPages pages{0};
    struct Pointer {
        const char* kind;
        void* at;
        bool null;
    };
    // A word is 8 bytes, so starting 4 bytes before the closed page leaves its first half readable
    // and its second half not. Bit 47 set with clear bits above it is no valid 48-bit address,
    // while the kernel-half value is well formed but closed to user code.
    const Pointer bad[] = {
        {"no access", pages.NoAccess(), false},
        {"straddling", pages.NoAccess() - 4, false},
        {"kernel half", reinterpret_cast<P>(0xFFFF'8000'0000'1000), false},
        {"non-canonical", reinterpret_cast<P>(uint64_t{1} << 47), false},
        {"null", nullptr, true},
    };
    std::string wrong;
    // Mismatches are gathered as text instead of asserted, so that a caller running in a child
    // process can print them all for its parent.
    const auto check = [&](const Row& row, const char* kind, int32_t result, int32_t code) {
        const int32_t expected = row.posix ? posix_code(code) : code;
        if (result != expected) {
            wrong += std::string(row.entry) + (row.posix ? " (POSIX) " : " ") + kind + ": " +
                     std::to_string(result) + "\n";
        }
    };
    // The capture spans all calls and must end before the return, or it would swallow what the
    // caller prints to stderr next.
    testing::internal::CaptureStderr();
    for (const Row& row : Rows()) {
        for (const Pointer& pointer : bad) {
            const int32_t code = pointer.null ? KERNEL_EINVAL : KERNEL_EFAULT;
            check(row, pointer.kind, row.call(pointer.at), code);
        }
        check(row, "read-only", row.call(pages.ReadOnly()), row.read_only);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The table is built again just for its names; no call runs here. Rows with the same entry,
    // such as both forms of scePthreadMutexLock, are satisfied by the same log line.
    for (const Row& row : Rows()) {
        if (err.find(std::string(row.entry) + ": bad guest pointer") == std::string::npos) {
            wrong += std::string(row.entry) + " logged nothing\n";
        }
    }
    return wrong;
}

} // namespace LockHandles
