// The demo guest program: greets, runs two threads that add under one
// mutex, asks the real-time clock for the date, prints what it found and
// ends through the C library's exit with code 0. Everything but the output
// goes through imports served by the host.

#include "guest_print.h"

typedef void* (*thread_entry)(void*);

int scePthreadCreate(void** thread, const void* attr, thread_entry entry, void* argument,
                     const char* name);
int scePthreadJoin(void* thread, void** value);
int scePthreadMutexLock(void** mutex);
int scePthreadMutexUnlock(void** mutex);
int sceRtcGetCurrentTick(unsigned long* tick);
int sceRtcFormatRFC2822LocalTime(char* out, const unsigned long* tick);
void exit(int code);

struct entry_args {
    unsigned long argc;
    const char* argv[];
};

#define ROUNDS 1000

static void* mutex;
static unsigned long total;

static void* adder(void* argument) {
    for (int i = 0; i < ROUNDS; i++) {
        scePthreadMutexLock(&mutex);
        total += (unsigned long)argument;
        scePthreadMutexUnlock(&mutex);
    }
    return 0;
}

int module_start(size_t argc, const char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}

void _start(const struct entry_args* args, void (*exit_callback)(void)) {
    (void)exit_callback;
    print("Hello from guest code, started as ");
    print(args->argc > 0 ? args->argv[0] : "(no name)");
    print("\n");

    void* threads[2];
    scePthreadCreate(&threads[0], 0, adder, (void*)1, "demo:one");
    scePthreadCreate(&threads[1], 0, adder, (void*)2, "demo:two");
    scePthreadJoin(threads[0], 0);
    scePthreadJoin(threads[1], 0);
    print("Two guest threads added under one mutex: ");
    print_number(total);
    print("\n");

    unsigned long tick = 0;
    char date[32];
    if (sceRtcGetCurrentTick(&tick) == 0 && sceRtcFormatRFC2822LocalTime(date, &tick) == 0) {
        print("The real-time clock says: ");
        print(date);
        print("\n");
    }
    exit(total == 3 * ROUNDS ? 0 : 1);
}
