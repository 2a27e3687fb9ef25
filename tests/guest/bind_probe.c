// A guest program for import binding: memcpy and strlen bound to the host,
// strcmp bound to the program's own export, the stack guard as a data
// import, its TLS word read through the thread pointer, and last a
// video-out import, which nothing serves while the graphics stack is off
// (--cpu-only). That call's trap report shows, as its first argument, what
// the program found:
//   TLS word << 16 | argv[0] length << 8 | guard drawn << 2
//   | argv[0] matched << 1 | initialiser ran.

typedef unsigned long size_t;

void* memcpy(void* destination, const void* source, size_t size);
size_t strlen(const char* text);
int strcmp(const char* a, const char* b);  // bound to own_strcmp
void sceVideoOutOpen(unsigned long value);  // unserved without the graphics stack
extern unsigned long __stack_chk_guard;
__asm__(".type __stack_chk_guard, @object");  // makes it a data import

__attribute__((used)) _Thread_local unsigned long tls_word = 0x7E57;

// The process parameters with the C library's block: heap size, delayed
// alloc, no extended alloc, initial size.
static const unsigned long heap_size = 0x4000000;
static const unsigned int delayed_alloc = 1;
static const unsigned long initial_size = 0x100000;
static const unsigned long libc_param[6] = {
    48, 4, (unsigned long)&heap_size, (unsigned long)&delayed_alloc, 0,
    (unsigned long)&initial_size};
const unsigned long sce_process_param[8] = {64, 0, 0, 0, 0, 0, (unsigned long)libc_param};

struct entry_args {
    unsigned long argc;
    const char* argv[];
};

static int initialised;

int own_strcmp(const char* a, const char* b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

// The read of gs:[0] that prepared boot files hold where the game read its
// thread pointer; the loader points it at the runtime's TLS slot.
static unsigned long* thread_pointer(void) {
    unsigned long* pointer;
    __asm__ volatile(".byte 0x65, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0" : "=a"(pointer));
    return pointer;
}

int module_start(size_t argc, const char** argv) {
    initialised = argc == 1 && strcmp(argv[0], "/app0/eboot.bin") == 0;
    return 0;
}

void _start(const struct entry_args* args, void (*exit_callback)(void)) {
    char copy[32];
    size_t length = strlen(args->argv[0]);
    memcpy(copy, args->argv[0], length + 1);
    unsigned long* tcb = thread_pointer();
    // The control block starts with its own address; the only TLS word lies
    // just below it.
    unsigned long tls = tcb[0] == (unsigned long)tcb ? tcb[-1] : 0;
    unsigned long guard = __stack_chk_guard != 0 && (__stack_chk_guard & 0xFF) == 0;
    unsigned long matched = strcmp(copy, "/app0/eboot.bin") == 0;
    exit_callback();
    sceVideoOutOpen(tls << 16 | length << 8 | guard << 2 | matched << 1 |
                    (unsigned long)initialised);
}
