// The demo guest program: greets on standard output through the kernel's
// write call, then ends through the C library's exit with code 0.

typedef unsigned long size_t;

size_t strlen(const char* text);
void* memcpy(void* destination, const void* source, size_t size);
long sceKernelWrite(int fd, const void* data, size_t size);
void exit(int code);

struct entry_args {
    unsigned long argc;
    const char* argv[];
};

#define LINE_SIZE 256

static size_t append(char* line, size_t length, const char* text) {
    size_t size = strlen(text);
    if (size > LINE_SIZE - length) size = LINE_SIZE - length;
    memcpy(line + length, text, size);
    return length + size;
}

int module_start(size_t argc, const char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}

void _start(const struct entry_args* args, void (*exit_callback)(void)) {
    (void)exit_callback;
    char line[LINE_SIZE];
    size_t length = append(line, 0, "Hello from guest code, started as ");
    length = append(line, length, args->argc > 0 ? args->argv[0] : "(no name)");
    length = append(line, length, "\n");
    sceKernelWrite(1, line, length);
    exit(0);
}
