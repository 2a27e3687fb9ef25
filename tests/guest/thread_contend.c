// Four guest threads contend on one mutex and one condition variable, both
// statically initialised, through the thread and lock imports. Each takes
// its turn in order, adds the running turn number to a shared sum and wakes
// the others, then adds to a shared counter without turns; the main thread
// joins them, checks their exit values and prints "sum=<n> counter=<n>".

typedef unsigned long size_t;
typedef void* (*thread_entry)(void*);

int scePthreadCreate(void** thread, const void* attr, thread_entry entry, void* argument,
                     const char* name);
int scePthreadJoin(void* thread, void** value);
int scePthreadMutexLock(void** mutex);
int scePthreadMutexUnlock(void** mutex);
int scePthreadCondWait(void** cond, void** mutex);
int scePthreadCondBroadcast(void** cond);
void exit(int code);

struct entry_args {
    unsigned long argc;
    const char* argv[];
};

#define THREADS 4
#define TURNS 250
#define FREE_ROUNDS 5000

static void* mutex;
static void* cond;
// Guarded by mutex, as is sum. It ends at 4 * 250 = 1000, so sum ends at 0 + 1 + ... + 999 =
// 499500.
static unsigned long turn;
static unsigned long sum;
// Not atomic: only the mutex keeps increments from being lost, so a broken lock shows as a total
// below 4 * 5000 = 20000.
static volatile unsigned long counter;
static int failures;

static void write_out(const char* text, size_t size) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(1L), "D"(1L), "S"(text), "d"(size)
                     : "rcx", "r11", "memory");
    (void)result;
}

static void check(int result) {
    // Atomic because workers also get here without the mutex, after a failed lock or an unlock.
    // Relaxed is enough for a plain tally.
    if (result != 0) __atomic_fetch_add(&failures, 1, __ATOMIC_RELAXED);
}

static void* worker(void* argument) {
    unsigned long id = (unsigned long)argument;
    for (int i = 0; i < TURNS; i++) {
        check(scePthreadMutexLock(&mutex));
        while (turn % THREADS != id) check(scePthreadCondWait(&cond, &mutex));
        sum += turn++;
        // All waiters share one condition variable, so waking just one could pick a thread whose
        // turn it is not; it would sleep again and nobody would advance.
        check(scePthreadCondBroadcast(&cond));
        check(scePthreadMutexUnlock(&mutex));
    }
    for (int i = 0; i < FREE_ROUNDS; i++) {
        check(scePthreadMutexLock(&mutex));
        counter = counter + 1;
        check(scePthreadMutexUnlock(&mutex));
    }
    // The offset makes even thread 0 return non-null, so its value differs from the null that the
    // joiner starts with.
    return (void*)(id + 100);
}

// Digits come out lowest first and are copied back in reverse: 407 is stored as 7, 0, 4. Zero
// still yields one digit. No terminator is written, and out must have room.
static size_t append_number(char* out, size_t at, unsigned long value) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (count) out[at++] = digits[--count];
    return at;
}

static size_t append_text(char* out, size_t at, const char* text) {
    while (*text) out[at++] = *text++;
    return at;
}

int module_start(size_t argc, const char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}

void _start(const struct entry_args* args, void (*exit_callback)(void)) {
    (void)args;
    (void)exit_callback;
    void* threads[THREADS];
    for (unsigned long id = 0; id < THREADS; id++) {
        check(scePthreadCreate(&threads[id], 0, worker, (void*)id, "contender"));
    }
    for (unsigned long id = 0; id < THREADS; id++) {
        void* value = 0;
        check(scePthreadJoin(threads[id], &value));
        if (value != (void*)(id + 100)) check(-1);
    }
    // The longest line is 84 bytes: 24 of text and three numbers of at most 20 digits.
    char line[96];
    size_t length = append_text(line, 0, "sum=");
    length = append_number(line, length, sum);
    length = append_text(line, length, " counter=");
    length = append_number(line, length, counter);
    length = append_text(line, length, " failures=");
    length = append_number(line, length, (unsigned long)failures);
    length = append_text(line, length, "\n");
    write_out(line, length);
    exit(0);
}
