// A guest program with every kind of boot-file content: function imports,
// a data import, native exports bound to imports, a module initialiser,
// a TLS block, a process-parameter block and image-relative pointers.

typedef unsigned long size_t;

void* memcpy(void* destination, const void* source, size_t size);
size_t strlen(const char* text);           // bound to probe_strlen
int strcmp(const char* a, const char* b);  // bound to probe_strcmp
extern unsigned long __stack_chk_guard;
__asm__(".type __stack_chk_guard, @object");  // makes it a data import

__attribute__((used)) _Thread_local unsigned long probe_tls[4] = {1, 2, 3, 4};

const unsigned long long sce_process_param[8] = {64, 0, 0x09008031};

static const char* const words[] = {"probe", "boot", "file"};

int probe_strcmp(const char* a, const char* b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

size_t probe_strlen(const char* text) {
    size_t length = 0;
    while (text[length]) length++;
    return length;
}

int module_start(size_t argc, const char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}

unsigned long _start(void* args, void (*exit_callback)(void)) {
    const char* word = words[(unsigned long)args % 3];
    char copy[16];
    memcpy(copy, word, strlen(word) + 1);
    unsigned long result = (unsigned long)strcmp(copy, words[2]);
    exit_callback();
    return result ^ __stack_chk_guard;
}
