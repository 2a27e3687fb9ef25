/*
 * Drives the mutex and condition variable entries and checks their result codes, their ownership
 * rules and their behaviour under contention. A handle is a 64-bit word: 0 or 1 is a static mutex
 * that the first lock turns into an object, and destroying that object leaves 2. Kernel entries
 * answer KERNEL_ codes and POSIX entries answer small error numbers, so the tests compare the two
 * separately. Tests that count locks or creations compare the runtime's printed totals before and
 * after, because earlier tests have already raised them. In the threaded tests plain variables are
 * guarded by the guest mutex itself, and atomics serve where a thread looks without holding it.
 */
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lock_entries.h"
#include "runtime_kernel_codes.h"

namespace {

using Word = uint64_t;
using WordCall = GuestCall<int32_t(Word*)>;

// The deadline as the POSIX timed wait reads it. It is a point in time and not a duration, so {0,
// 0} has already passed.
struct Timespec {
    int64_t sec;
    int64_t nsec;
};

constexpr auto attr_init = mutex_entry<int32_t(Word*)>("F8bUHwAG284#3#D");
constexpr auto attr_type = mutex_entry<int32_t(Word*, int32_t)>("iMp8QpE+XO4#p#J");
constexpr auto mutex_init = mutex_entry<int32_t(Word*, Word*, const char*)>("cmo1RIYva9o#3#D");
constexpr WordCall lock = mutex_entry<int32_t(Word*)>("9UK1vLZQft4#3#D");
constexpr WordCall trylock = mutex_entry<int32_t(Word*)>("upoVrzMHFeE#p#J");
constexpr auto timedlock = mutex_entry<int32_t(Word*, uint32_t)>("IafI2PxcPnQ#3#D");
constexpr WordCall unlock = mutex_entry<int32_t(Word*)>("tn3VlD0hG60#3#D");
constexpr WordCall destroy = mutex_entry<int32_t(Word*)>("2Of0f+3mhhE#p#J");
constexpr WordCall posix_lock = mutex_entry<int32_t(Word*)>("7H0iTOciTLo#I#J");
constexpr WordCall posix_trylock = mutex_entry<int32_t(Word*)>("K-jXhbt2gn4#I#J");
constexpr WordCall posix_unlock = mutex_entry<int32_t(Word*)>("2Z+PpY6CaJg#I#J");
constexpr WordCall posix_destroy = mutex_entry<int32_t(Word*)>("ltCfaGr2JGE#I#J");
constexpr auto cond_wait = mutex_entry<int32_t(Word*, Word*)>("WKAXJ4XBPQ4#3#D");
constexpr auto cond_timedwait = mutex_entry<int32_t(Word*, Word*, uint32_t)>("BmMjYxmew1w#p#J");
constexpr auto posix_cond_wait = mutex_entry<int32_t(Word*, Word*)>("Op8TBGY5KHg#I#J");
constexpr auto posix_timedwait =
    mutex_entry<int32_t(Word*, Word*, const Timespec*)>("27bAgiJmOh0#I#J");
constexpr WordCall cond_signal = mutex_entry<int32_t(Word*)>("kDh-NfxgMtE#3#D");
constexpr WordCall cond_broadcast = mutex_entry<int32_t(Word*)>("JGgj7Uvrl+A#p#J");
constexpr WordCall cond_destroy = mutex_entry<int32_t(Word*)>("g+PZd2hiacg#3#D");
constexpr WordCall posix_cond_destroy = mutex_entry<int32_t(Word*)>("RXXqi4CtF8w#I#J");

struct Counters {
    size_t created, locks, unlocks, conds, waits, wakeups;
};

// Captures what runtime_mutex_report prints and parses the six totals back out, so the format
// below has to change together with the report. A text that does not match fails the expectation
// and leaves the unread fields at 0. GoogleTest allows one stdout capture at a time, so call this
// from one thread and outside any other capture.
Counters counters() {
    testing::internal::CaptureStdout();
    runtime_mutex_report();
    std::string text = testing::internal::GetCapturedStdout();
    Counters c{};
    EXPECT_EQ(std::sscanf(text.c_str(),
                          "Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n"
                          "Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu",
                          &c.created, &c.locks, &c.unlocks, &c.conds, &c.waits, &c.wakeups),
              6)
        << text;
    return c;
}

// A guest word in static storage, as a game's own objects would be: what
// the tests leave behind stays reachable.
Word& fresh(Word value = 0) {
    // Slots are handed out in order and not returned, so one process can make at most 256 calls.
    // The atomic index gives concurrent callers different slots.
    static Word words[256];
    static std::atomic<size_t> used{0};
    Word& word = words[used++];
    word = value;
    return word;
}

// The attribute is destroyed as soon as the mutex exists, so the tests that use the result also
// show that the mutex keeps its type without it. The type must be one the entry accepts; 0 and 5
// are refused.
Word& typed_mutex(int32_t type) {
    Word attr = 0;
    Word& mutex = fresh();
    EXPECT_EQ(attr_init(&attr), 0);
    EXPECT_EQ(attr_type(&attr, type), 0);
    EXPECT_EQ(mutex_init(&mutex, &attr, "typed"), 0);
    constexpr auto attr_destroy = mutex_entry<int32_t(Word*)>("smWEktiyyG0#p#J");
    EXPECT_EQ(attr_destroy(&attr), 0);
    return mutex;
}

TEST(MutexTest, ResultCodesOfBothForms) {
    // The run functions are plain pointers, so the lambdas capture nothing and take their objects
    // from fresh(). The setup is the same for both forms, and posix selects just the last call,
    // the one whose answer is compared.
    struct Case {
        const char* what;
        int32_t (*run)(bool posix);
        int32_t kernel;
        // These are the guest's numbers, written out because the host's errno values can differ:
        // deadlock is 11 here but 35 on Linux.
        int32_t posix;
    };
    const Case cases[] = {
        {"relock of a held error-check mutex",
         [](bool posix) {
             // The first lock turns the zero word into an error-check mutex, so a second lock by
             // the same thread is refused instead of hanging the test.
             Word& m = fresh();
             lock(&m);
             return posix ? posix_lock(&m) : lock(&m);
         },
         KERNEL_EDEADLK, 11},
        {"trylock of a held error-check mutex",
         [](bool posix) {
             // A try on a mutex the caller already holds reports busy, where the blocking lock
             // above reports a deadlock.
             Word& m = typed_mutex(4);
             lock(&m);
             return posix ? posix_trylock(&m) : trylock(&m);
         },
         KERNEL_EBUSY, 16},
        {"unlock of a never-used mutex",
         [](bool posix) {
             // The word is still 0 and unlock does not create an object for it, so the caller is
             // told it is not the holder.
             Word& m = fresh();
             return posix ? posix_unlock(&m) : unlock(&m);
         },
         KERNEL_EPERM, 1},
        {"unlock of a destroyed mutex",
         [](bool posix) {
             Word& m = fresh();
             lock(&m);
             unlock(&m);
             EXPECT_EQ(destroy(&m), 0);
             // The value 2 marks a destroyed mutex. It differs from both static values, 0 and 1,
             // so a later call can refuse the word instead of creating a new object.
             EXPECT_EQ(m, 2u);
             return posix ? posix_unlock(&m) : unlock(&m);
         },
         KERNEL_EINVAL, 22},
        {"lock through a null handle",
         [](bool posix) { return posix ? posix_lock(nullptr) : lock(nullptr); }, KERNEL_EINVAL,
         22},
        {"destroy of a held mutex",
         [](bool posix) {
             Word& m = fresh();
             lock(&m);
             return posix ? posix_destroy(&m) : destroy(&m);
         },
         KERNEL_EBUSY, 16},
        {"condition wait without holding the mutex",
         [](bool posix) {
             // Locking and unlocking first creates the mutex, so the wait finds a real object that
             // nobody holds and answers EPERM. The next case skips this step, and its zero word
             // gives EINVAL.
             Word &c = fresh(), &m = fresh();
             lock(&m);
             unlock(&m);
             return posix ? posix_cond_wait(&c, &m) : cond_wait(&c, &m);
         },
         KERNEL_EPERM, 1},
        {"condition wait on a never-used mutex",
         [](bool posix) {
             Word &c = fresh(), &m = fresh();
             return posix ? posix_cond_wait(&c, &m) : cond_wait(&c, &m);
         },
         KERNEL_EINVAL, 22},
        {"mutex attribute type 0",
         [](bool posix) {
             Word& a = fresh();
             attr_init(&a);
             constexpr auto posix_type = mutex_entry<int32_t(Word*, int32_t)>("mDmgMOGVUqg#I#J");
             return posix ? posix_type(&a, 0) : attr_type(&a, 0);
         },
         KERNEL_EINVAL, 22},
        {"mutex attribute type 5",
         [](bool posix) {
             Word& a = fresh();
             attr_init(&a);
             constexpr auto posix_type = mutex_entry<int32_t(Word*, int32_t)>("mDmgMOGVUqg#I#J");
             return posix ? posix_type(&a, 5) : attr_type(&a, 5);
         },
         KERNEL_EINVAL, 22},
        {"mutex attribute init on null",
         [](bool posix) {
             constexpr auto posix_init = mutex_entry<int32_t(Word*)>("dQHWEsJtoE4#I#J");
             return posix ? posix_init(nullptr) : attr_init(nullptr);
         },
         KERNEL_EINVAL, 22},
        {"condition attribute init on null",
         [](bool) {
             // Both runs call this same entry, which accepts null and answers 0, unlike the mutex
             // attribute init above.
             constexpr auto condattr_init = mutex_entry<int32_t(Word*)>("m5-2bsNfv7s#3#D");
             return condattr_init(nullptr);
         },
         0, 0},
        {"condition destroy through a null handle",
         [](bool posix) { return posix ? posix_cond_destroy(nullptr) : cond_destroy(nullptr); },
         KERNEL_EINVAL, 22},
    };
    // Each case runs once per form and builds new objects each time, so locks left held by one run
    // cannot affect the next.
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(false), c.kernel) << c.what;
        EXPECT_EQ(c.run(true), c.posix) << c.what;
    }
}

TEST(MutexTest, DestroyLeavesStaticWordsAndRefusesDestroyedOnes) {
    // Destroying a word that was never locked succeeds and leaves it 0, not the destroyed mark, so
    // it can still be locked later.
    Word never_used = 0;
    EXPECT_EQ(destroy(&never_used), 0);
    EXPECT_EQ(never_used, 0u);

    Word m = 0;
    ASSERT_EQ(lock(&m), 0);
    EXPECT_EQ(destroy(&m), KERNEL_EBUSY);
    EXPECT_EQ(unlock(&m), 0);  // still usable after the refusal
    ASSERT_EQ(destroy(&m), 0);
    // No form of lock brings a destroyed word back to life, and a second destroy is refused too.
    // The mutex_init below replaces the mark with a new object.
    EXPECT_EQ(lock(&m), KERNEL_EINVAL);
    EXPECT_EQ(trylock(&m), KERNEL_EINVAL);
    EXPECT_EQ(timedlock(&m, 10), KERNEL_EINVAL);
    EXPECT_EQ(destroy(&m), KERNEL_EINVAL);
    ASSERT_EQ(mutex_init(&m, nullptr, nullptr), 0);
    EXPECT_EQ(lock(&m), 0);
    EXPECT_EQ(unlock(&m), 0);
    EXPECT_EQ(destroy(&m), 0);
}

TEST(MutexTest, HolderRulesPerType) {
    Word& recursive = typed_mutex(2);
    for (int i = 0; i < 3; i++) {
        // Holds are taken with lock, then trylock, then timedlock, so the three share one depth.
        // Three unlocks bring it back to 0 and a fourth finds no holder.
        ASSERT_EQ(i == 1 ? trylock(&recursive) : i == 2 ? timedlock(&recursive, 0) : lock(&recursive), 0);
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(unlock(&recursive), 0) << i;
    }
    EXPECT_EQ(unlock(&recursive), KERNEL_EPERM);

    Word& errorcheck = fresh();
    ASSERT_EQ(lock(&errorcheck), 0);
    // The error-check mutex spots its own holder before the time-out matters. The normal mutex
    // below does not, so relocking it simply runs out of time.
    EXPECT_EQ(timedlock(&errorcheck, 0), KERNEL_EDEADLK);
    Word& normal = typed_mutex(3);
    ASSERT_EQ(lock(&normal), 0);
    EXPECT_EQ(timedlock(&normal, 0), KERNEL_ETIMEDOUT);
    EXPECT_EQ(trylock(&normal), KERNEL_EBUSY);

    // The thread below makes two timed attempts that fail, and neither may count as a lock. Both
    // totals are read while no other thread is running.
    size_t locks_before = counters().locks;
    std::thread([&] {
        EXPECT_EQ(unlock(&errorcheck), KERNEL_EPERM);
        EXPECT_EQ(timedlock(&errorcheck, 0), KERNEL_ETIMEDOUT);
        EXPECT_EQ(timedlock(&errorcheck, 2000), KERNEL_ETIMEDOUT);
        EXPECT_EQ(unlock(&normal), 0);  // any thread may release a normal mutex
    }).join();
    EXPECT_EQ(counters().locks, locks_before);
    // Succeeds only because the other thread's unlock really released this thread's hold.
    EXPECT_EQ(trylock(&normal), 0);
    EXPECT_EQ(unlock(&normal), 0);
    EXPECT_EQ(unlock(&errorcheck), 0);
}

TEST(MutexTest, RecursiveDepthSurvivesAConditionWait) {
    Word& mutex = typed_mutex(2);
    Word& cond = fresh();
    std::atomic<bool> ready{false};
    // Needs no atomic, since both threads touch it with the mutex held. The ready flag is polled
    // without the mutex and does need one.
    bool signalled = false;
    std::thread waiter([&] {
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(lock(&mutex), 0);
        }
        // Set while all three holds are still in place, so the main thread's lock has to wait
        // until cond_wait lets go. If the wait gave up just one hold, that lock would hang.
        ready = true;
        while (!signalled) {
            ASSERT_EQ(cond_wait(&cond, &mutex), 0);
        }
        // Three successful unlocks show that the wait restored the full depth, and the refused
        // fourth shows that it added nothing.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(unlock(&mutex), 0) << i;
        }
        EXPECT_EQ(unlock(&mutex), KERNEL_EPERM);
    });
    while (!ready) {
        std::this_thread::yield();
    }
    // The wait released all three holds, so another thread gets the mutex.
    ASSERT_EQ(lock(&mutex), 0);
    signalled = true;
    EXPECT_EQ(cond_signal(&cond), 0);
    EXPECT_EQ(unlock(&mutex), 0);
    waiter.join();
}

TEST(MutexTest, TimedWaits) {
    Word &mutex = fresh(), &cond = fresh();
    ASSERT_EQ(lock(&mutex), 0);
    const Timespec past{0, 0};
    // 60 is the guest's time-out number; Linux uses 110.
    EXPECT_EQ(posix_timedwait(&cond, &mutex, &past), 60);
    EXPECT_EQ(unlock(&mutex), 0);  // the expired wait never released it
    ASSERT_EQ(lock(&mutex), 0);
    // Nanoseconds must lie between 0 and 999,999,999 and seconds must not be negative. A refused
    // wait keeps the mutex held, which the later waits in this test rely on.
    const Timespec bad[] = {{0, 1'000'000'000}, {0, -1}, {-1, 0}};
    for (const Timespec& t : bad) {
        EXPECT_EQ(posix_timedwait(&cond, &mutex, &t), 22) << t.sec << " " << t.nsec;
    }
    EXPECT_EQ(posix_timedwait(&cond, &mutex, nullptr), 22);
    EXPECT_EQ(cond_timedwait(&cond, &mutex, 2000), KERNEL_ETIMEDOUT);

    // 2^62 seconds in nanoseconds wraps 64 bits to 0; the wait must still
    // last until the signal.
    const Timespec far{int64_t(1) << 62, 0};
    bool signalled = false;
    // Started while this thread holds the mutex, so the signal cannot be sent before the wait
    // below has released it. A deadline that wrapped would make that wait answer 60 instead of 0.
    std::thread signaller([&] {
        ASSERT_EQ(lock(&mutex), 0);
        signalled = true;
        EXPECT_EQ(cond_signal(&cond), 0);
        EXPECT_EQ(unlock(&mutex), 0);
    });
    while (!signalled) {
        ASSERT_EQ(posix_timedwait(&cond, &mutex, &far), 0);
    }
    signaller.join();
    EXPECT_EQ(unlock(&mutex), 0);
}

TEST(MutexTest, StaticWordRaceCreatesOneErrorCheckMutex) {
    for (int round = 0; round < 20; round++) {
        // Even rounds start from 0 and odd rounds from 1.
        Word mutex = round % 2;  // both static values
        size_t created_before = counters().created;
        std::atomic<int> arrived{0};
        std::vector<std::thread> racers;
        for (int i = 0; i < 4; i++) {
            racers.emplace_back([&] {
                arrived++;
                // Spinning without a yield releases the four threads almost together, so that
                // their first locks meet on the untouched word.
                while (arrived < 4) {
                }
                EXPECT_EQ(lock(&mutex), 0);
                // The refusal shows that the object the racers agreed on is of the error-check
                // type.
                EXPECT_EQ(lock(&mutex), KERNEL_EDEADLK);
                EXPECT_EQ(unlock(&mutex), 0);
            });
        }
        for (std::thread& t : racers) {
            t.join();
        }
        // One more creation, not four: racers that lose must adopt the winner's object. The total
        // is read after the joins, when it can no longer move.
        EXPECT_EQ(counters().created, created_before + 1);
        EXPECT_EQ(destroy(&mutex), 0);
    }
}

TEST(MutexTest, DestroyRefusesObjectsThatAThreadWaitsOn) {
    Word mutex = 0, cond = 0;
    std::atomic<bool> waiting{false};
    bool go = false;
    std::thread waiter([&] {
        ASSERT_EQ(lock(&mutex), 0);
        // Set while the mutex is held and go is still false. From here the mutex comes free only
        // inside cond_wait, so a successful trylock below proves that the waiter is registered.
        waiting = true;
        while (!go) {
            ASSERT_EQ(cond_wait(&cond, &mutex), 0);
        }
        EXPECT_EQ(unlock(&mutex), 0);
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    // Once the waiter sleeps the mutex is free, yet it will take it again.
    while (trylock(&mutex) != 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(unlock(&mutex), 0);
    // Nobody holds the mutex now, but the sleeper must retake it on waking, so destroying it has
    // to be refused.
    EXPECT_EQ(destroy(&mutex), KERNEL_EBUSY);
    EXPECT_EQ(cond_destroy(&cond), KERNEL_EBUSY);
    EXPECT_EQ(posix_cond_destroy(&cond), 16);
    ASSERT_EQ(lock(&mutex), 0);
    // Changed under the mutex before the broadcast, so the waiter either sees it in its loop check
    // or is already asleep and gets woken.
    go = true;
    EXPECT_EQ(cond_broadcast(&cond), 0);
    EXPECT_EQ(unlock(&mutex), 0);
    waiter.join();
    EXPECT_EQ(destroy(&mutex), 0);
    EXPECT_EQ(cond_destroy(&cond), 0);
    // A destroyed condition variable goes back to 0, unlike a mutex, so its word works again as a
    // static one without an init.
    EXPECT_EQ(cond, 0u);
}

TEST(MutexTest, DestroyRacingLocksAndWaitsStaysSound) {
    // Threads that read the handle just before a destroy must never touch
    // freed memory (the sanitizer builds catch that) and get only the
    // documented answers; a lock they took stays theirs to release.
    Word &mutex = fresh(), &cond = fresh();
    ASSERT_EQ(mutex_init(&mutex, nullptr, nullptr), 0);
    constexpr int kUsers = 4;
    constexpr int kRounds = 4000;
    // Keeps the destroying thread busy until the last user has finished its rounds.
    std::atomic<int> users_left{kUsers};
    std::vector<std::thread> threads;
    for (int id = 0; id < kUsers; id++) {
        threads.emplace_back([&, id] {
            for (int r = 0; r < kRounds; r++) {
                // Odd ids try and even ids block, so both paths race with the destroy. EINVAL
                // means the word was caught between destroy and init, and EBUSY comes from a try
                // on a held mutex.
                const int32_t taken = id % 2 ? trylock(&mutex) : lock(&mutex);
                if (taken != 0) {
                    EXPECT_TRUE(taken == KERNEL_EINVAL || taken == KERNEL_EBUSY) << taken;
                    continue;
                }
                // Timed, since a signal may come before the wait or go to another thread. Whatever
                // the answer, the mutex is held again afterwards, so the unlock must succeed.
                const int32_t waited = cond_timedwait(&cond, &mutex, 20);
                EXPECT_TRUE(waited == 0 || waited == KERNEL_ETIMEDOUT) << waited;
                EXPECT_EQ(cond_signal(&cond), 0);
                EXPECT_EQ(unlock(&mutex), 0);
            }
            users_left--;
        });
    }
    threads.emplace_back([&] {
        while (users_left > 0) {
            const int32_t destroyed = destroy(&mutex);
            EXPECT_TRUE(destroyed == 0 || destroyed == KERNEL_EBUSY) << destroyed;
            if (destroyed == 0) {
                // Created again at once, so the users meet a destroyed word just in the short gap
                // after the destroy.
                EXPECT_EQ(mutex_init(&mutex, nullptr, nullptr), 0);
            }
            // Needs no init afterwards: the next wait or signal accepts the zero word that destroy
            // leaves.
            const int32_t cond_destroyed = cond_destroy(&cond);
            EXPECT_TRUE(cond_destroyed == 0 || cond_destroyed == KERNEL_EBUSY) << cond_destroyed;
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(destroy(&mutex), 0);
    EXPECT_EQ(cond_destroy(&cond), 0);
}

TEST(MutexTest, ContendedCountingIsExact) {
    Word &mutex = fresh(), &cond = fresh();
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    int turn = 0;
    long sum = 0;
    std::vector<std::thread> workers;
    for (int id = 0; id < kThreads; id++) {
        workers.emplace_back([&, id] {
            for (int r = 0; r < kRounds; r++) {
                ASSERT_EQ(lock(&mutex), 0);
                // The threads take strict turns by id: turn 6 belongs to id 2, because 6 % 4 is 2.
                while (turn % kThreads != id) {
                    ASSERT_EQ(cond_wait(&cond, &mutex), 0);
                }
                sum += id + 1;
                turn++;
                // All threads sleep on the same condition and just one of them is next. A single
                // signal could wake a wrong one, which would go back to sleep and leave everybody
                // waiting.
                ASSERT_EQ(cond_broadcast(&cond), 0);
                ASSERT_EQ(unlock(&mutex), 0);
            }
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    // Each round adds 1 + 2 + 3 + 4 = 10, so 500 rounds give 5000. A lost update would make the
    // sum smaller.
    EXPECT_EQ(sum, long(kRounds) * (1 + 2 + 3 + 4));
}

}  // namespace
