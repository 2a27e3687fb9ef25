// Guest threads: the PS4 thread calls (scePthread... with PS4 codes,
// pthread_... with error numbers), and what makes a host thread a guest
// thread: its record, the static TLS block with the thread control block at
// the guest thread pointer, and the slot through which the game's code reads
// that pointer. Host threads the game did not create are adopted on first use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime_host.h"

// Scheduling fields of an attribute object and of a thread. Priorities,
// policy, inheritance, guard size and affinity are kept and reported back
// only: host scheduling does not change.
struct ThreadAttrFields {
    uint32_t magic;
    int32_t detached;
    int32_t policy;
    int32_t prio;
    int32_t inherit;
    uint64_t stack;
    uint64_t guard;
    uint64_t affinity;
};

struct ThreadAttr {
    ThreadAttrFields fields;
    ThreadAttr* next;
};

constexpr uint32_t THREAD_ATTR_MAGIC = 0x41545452;

// The game's thread handle is the record's address. Records are never freed.
struct GuestThread {
    uint64_t* tcb;
    unsigned char* tls_block;
    HostThread host;
    void* (*entry)(void*);
    void* argument;
    void* result;
    ThreadAttrFields attr;
    char name[32];
    int detached;
    int finished;
    int joined;
    int host_owned;
    RuntimeRecoverBuf exit_jump;
    GuestThread* next;
};

// The host function serving an import name, or null.
void* runtime_thread_resolve(const char* import_name);

// Records the static TLS image of the loaded modules; align 0 means 16.
// Returns the alignment kept. Called before the first thread is attached.
uint64_t runtime_set_main_tls(uint64_t data, uint64_t filesz, uint64_t memsz, uint64_t align);
// The caller's record, adopting the thread as "host" when it has none.
GuestThread* runtime_thread_current();
// Adopts the caller if needed and names it (null: "host").
void runtime_thread_attach_host(const char* name);
// Adopts the caller if needed and names it "main".
void runtime_thread_attach_main();
// The caller's name; "main" when it has no record or an empty name. Never
// adopts.
const char* runtime_thread_get_name();
// Prints the created/exited/joined counters and every thread not finished.
void runtime_thread_report();

