// A guest program for the file system and save data: it reads, seeks and
// lists files of the game folder, reads back the save it finds, commits the
// save twice with different contents, writes what it saw to
// /data/report.txt and exits with 0.

typedef unsigned long size_t;

long sceKernelOpen(const char* path, int flags, int mode);
long sceKernelRead(int fd, void* buffer, size_t size);
long sceKernelWrite(int fd, const void* buffer, size_t size);
long sceKernelLseek(int fd, long offset, int whence);
long sceKernelClose(int fd);
long sceKernelGetdents(int fd, char* buffer, size_t size);
int sceSaveDataInitialize3(const void* parameters);
int sceSaveDataMount2(const void* mount, void* result);
int sceSaveDataUmount(const void* point);
void exit(int code);

enum { WRITE_ONLY = 0x1, CREATE = 0x200, TRUNCATE = 0x400 };

// Both users zero the whole record and then set only dir and mode, so user, blocks and the
// reserved bytes go in as 0. The fields add up to 64 bytes.
struct mount2 {
    int user;
    int pad;
    const char* dir;
    unsigned long blocks;
    unsigned int mode;
    unsigned char reserved[36];
};

// Filled in by the mount call. The point is used as null-terminated text, both as the prefix of
// file paths and as the argument to unmount.
struct mount_result {
    char point[16];
    unsigned char rest[48];
};

// Collects everything in memory until the single write at the end. It is not null-terminated;
// report_length alone marks its end.
static char report[2048];
static size_t report_length;

// Text beyond the 2048 bytes is dropped silently, so a long listing cuts the report short instead
// of overrunning it.
static void append(const char* text, size_t length) {
    for (size_t i = 0; i < length && report_length < sizeof report; i++) {
        report[report_length++] = text[i];
    }
}

static size_t length_of(const char* text) {
    size_t n = 0;
    while (text[n]) n++;
    return n;
}

static void append_text(const char* text) {
    append(text, length_of(text));
}

// The point's text followed by the file name, e.g. "/savedata0/data.bin".
static void save_path(char* out, const char* point, const char* name) {
    // There is no bound check: out needs both texts plus two bytes. A point of at most 15
    // characters and an 8-character name take 25 of the callers' 64.
    size_t n = 0;
    for (size_t i = 0; point[i]; i++) out[n++] = point[i];
    out[n++] = '/';
    for (size_t i = 0; name[i]; i++) out[n++] = name[i];
    out[n] = 0;
}

// Each call is a full mount, write and unmount cycle. A failed mount leaves a line in the report
// and the run goes on.
static void commit(const char* contents) {
    struct mount2 request = {0};
    struct mount_result result;
    request.dir = "SAVE0001";
    request.mode = 0x4;
    if (sceSaveDataMount2(&request, &result) != 0) {
        append_text("mount failed\n");
        return;
    }
    char path[64];
    save_path(path, result.point, "data.tmp");
    // Truncating matters when the file already holds "second commit": the 12 bytes of "first
    // commit" would otherwise leave the thirteenth old byte behind.
    long fd = sceKernelOpen(path, WRITE_ONLY | CREATE | TRUNCATE, 0);
    sceKernelWrite((int)fd, contents, length_of(contents));
    sceKernelClose((int)fd);
    sceSaveDataUmount(result.point);
}

int module_start(size_t argc, const char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}

void _start(void) {
    char buffer[1024];
    long fd = sceKernelOpen("/app0/data/hello.txt", 0, 0);
    long n = sceKernelRead((int)fd, buffer, 5);
    append_text("read:");
    // A negative result must become 0 here, since cast to size_t it would be a huge length.
    append(buffer, n > 0 ? (size_t)n : 0);
    append_text("|");
    // Whence 0 counts from the start of the file, so after the 5 bytes read above, bytes 5 and 6
    // are skipped.
    sceKernelLseek((int)fd, 7, 0);
    n = sceKernelRead((int)fd, buffer, sizeof buffer);
    append(buffer, n > 0 ? (size_t)n : 0);
    sceKernelClose((int)fd);

    append_text("\nlist:");
    fd = sceKernelOpen("/app0/data", 0, 0);
    while ((n = sceKernelGetdents((int)fd, buffer, sizeof buffer)) > 0) {
        // One call can return several records. Each holds its own length as 16 bits at offset 4
        // and its name at offset 8, so a length of 24 at offset 0 puts the next record at 24.
        for (long at = 0; at < n; at += *(unsigned short*)(buffer + at + 4)) {
            const char* name = buffer + at + 8;
            if (name[0] != '.') {
                append_text(name);
                append_text(",");
            }
        }
    }
    sceKernelClose((int)fd);

    sceSaveDataInitialize3(0);
    struct mount2 request = {0};
    struct mount_result result;
    request.dir = "SAVE0001";
    request.mode = 0x4;
    append_text("\nprevious:");
    if (sceSaveDataMount2(&request, &result) == 0) {
        char path[64];
        save_path(path, result.point, "data.bin");
        fd = sceKernelOpen(path, 0, 0);
        // A missing file counts as zero bytes, which leaves the text after "previous:" empty.
        n = fd >= 0 ? sceKernelRead((int)fd, buffer, sizeof buffer) : 0;
        append(buffer, n > 0 ? (size_t)n : 0);
        if (fd >= 0) sceKernelClose((int)fd);
        sceSaveDataUmount(result.point);
    }
    append_text("\n");
    commit("first commit");
    commit("second commit");

    fd = sceKernelOpen("/data/report.txt", WRITE_ONLY | CREATE | TRUNCATE, 0);
    sceKernelWrite((int)fd, report, report_length);
    sceKernelClose((int)fd);
    exit(0);
}
