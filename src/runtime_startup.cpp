/*
 * Turns the command line into options, forms and compares paths, reads two small binary formats
 * and matches the processor against a feature list. The steps share no state: each works on its
 * arguments and writes into storage the caller owns. Failures come back as return values and leave
 * the decision to the caller; fail alone ends the process. The processor check takes two calls,
 * one that fills a CpuIdentity and one that judges it without running CPUID. The folder tests
 * compare characters only, so they expect paths already normalised by absolute_path or
 * absolute_path_from.
 */
#include "runtime_startup.h"

#include <cpuid.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime_host.h"

void fail(const char* message) {
    std::fprintf(stderr, "ERROR: %s\n", message);
    host_end_process(1);
}

// ---- Command line ----------------------------------------------------------

int runtime_startup_parse_options(int argc, char** argv, StartupOptions* options, FILE* err) {
    *options = {};
    // The options are cleared before this test, so a run without arguments leaves them all off or
    // null. A later unknown option leaves whatever was parsed before it.
    if (argc < 2) {
        std::fprintf(err,
                     "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--content-profile file] "
                     "[--app0 dir] [--user dir] [--patches file] [--import-aliases file] "
                     "[--import-report file] [--dump-image file] [--stop-before-entry] "
                     "[--timeout seconds]\n",
                     argc > 0 && argv[0] ? argv[0] : "zovrun");
        return -1;
    }
    // Each row pairs a switch with a member pointer, so a new on/off option needs a field and a
    // row but no new branch.
    const struct {
        const char* name;
        bool StartupOptions::*flag;
    } switches[] = {
        {"--cpu-only", &StartupOptions::cpu_only},
        {"--strict-imports", &StartupOptions::strict_imports},
        {"--stop-before-entry", &StartupOptions::stop_before_entry},
    };
    // --timeout is accepted for compatibility and changes nothing.
    const char* ignored = nullptr;
    // Rows hold the address of the field to fill. The stored value is the argv pointer itself, so
    // argv must outlive the options.
    const struct {
        const char* name;
        const char** value;
    } valued[] = {
        {"--import-report", &options->import_report},
        {"--dump-image", &options->dump_image},
        {"--content-profile", &options->content_profile},
        {"--app0", &options->app0},
        {"--user", &options->user},
        {"--patches", &options->patches},
        {"--import-aliases", &options->import_aliases},
        {"--timeout", &ignored},
    };
    // Options start at index 2, after the boot file. A repeated option is accepted, and the last
    // value wins.
    for (int i = 2; i < argc; ++i) {
        bool known = false;
        for (const auto& s : switches) {
            if (std::strcmp(argv[i], s.name) == 0) {
                options->*s.flag = true;
                known = true;
            }
        }
        // `known` stops the scan from matching again after a value was taken, because i then
        // points at that value. With "--app0 --user /x", app0 becomes "--user", the later --user
        // row is skipped, and "/x" is then refused as unknown. A valued option at the end of the
        // line has no value and is refused the same way.
        for (const auto& v : valued) {
            if (!known && i + 1 < argc && std::strcmp(argv[i], v.name) == 0) {
                *v.value = argv[++i];
                known = true;
            }
        }
        if (!known) {
            std::fprintf(err, "Unknown option: %s\n", argv[i]);
            return -1;
        }
    }
    return 0;
}

// ---- Program, settings and user folders ------------------------------------

int runtime_startup_program_path(char* out, size_t size) {
    const ssize_t n = readlink("/proc/self/exe", out, size);
    // readlink adds no terminator and cuts silently, so a result that fills the whole buffer may
    // be incomplete and is refused. This also keeps one byte free for the zero.
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        return -1;
    }
    out[n] = '\0';
    return 0;
}

int runtime_startup_settings_path(const char* program, char* out, size_t size) {
    const char* slash = std::strrchr(program, '/');
    if (!slash) {
        return -1;
    }
    // The count includes the slash. For "/opt/zov/zovrun" the last slash is at 8, so 9 characters
    // are kept and the result is "/opt/zov/zovrun.ini".
    const int folder = static_cast<int>(slash + 1 - program);
    const int n = std::snprintf(out, size, "%.*szovrun.ini", folder, program);
    // snprintf returns the length it wanted to write, so a value of `size` or more means the text
    // was cut.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

const char* runtime_startup_user_dir(const char* option, const char* env, const char* program,
                                     char buffer[1024]) {
    // An option wins even when it is an empty string, while an empty environment value counts as
    // unset.
    if (option) {
        return option;
    }
    if (env && env[0]) {
        return env;
    }
    const size_t length = std::strlen(program);
    const char* slash = std::strrchr(program, '/');
    if (length == 0 || length > 1023 || !slash) {
        return nullptr;
    }
    size_t folder = static_cast<size_t>(slash - program);
    // A build's "out" folder holds only binaries: the user folder goes beside it.
    size_t name = folder;
    // Walks back to the start of the last folder's name. For "/opt/zov/out/zovrun", folder is 12
    // and name stops at 9.
    while (name > 0 && program[name - 1] != '/') {
        --name;
    }
    // Three characters that spell "out" in either case drop that folder and its slash: folder
    // becomes 8 and the result "/opt/zov/user". A relative "out/zovrun" has no slash before the
    // name, so name is 0 and the folder is kept.
    if (name > 0 && folder - name == 3 && strncasecmp(program + name, "out", 3) == 0) {
        folder = name - 1;
    }
    const int n = std::snprintf(buffer, 1024, "%.*s/user", static_cast<int>(folder), program);
    return n < 0 || n > 1023 ? nullptr : buffer;
}

// ---- Content profile -------------------------------------------------------

const char* runtime_startup_read_content_profile(const char* path, uint32_t parameters[5]) {
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        return "cannot open content profile";
    }
    // One byte more than a valid profile, so that a longer file reads as 29 bytes and fails the
    // size test instead of passing as its first 28.
    unsigned char bytes[29];
    const size_t n = std::fread(bytes, 1, sizeof bytes, file);
    std::fclose(file);
    if (n != 28 || std::memcmp(bytes, "ZOVCONT1", 8) != 0) {
        return "invalid content profile";
    }
    // Five little-endian values follow the 8-byte mark: value i starts at 8 + 4 * i, so the last
    // covers bytes 24 to 27. The array is written only after the file has been accepted.
    for (int i = 0; i < 5; ++i) {
        const unsigned char* p = bytes + 8 + 4 * i;
        parameters[i] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    return nullptr;
}

// ---- Processor check -------------------------------------------------------

CpuIdentity runtime_startup_identify_cpu() {
    CpuIdentity cpu{};
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    cpu.max_leaf = a;
    // A leaf above the reported maximum can return another leaf's data, so each is read only when
    // announced. Fields that are not read stay 0.
    if (cpu.max_leaf >= 1) {
        __cpuid(1, a, b, c, d);
        cpu.leaf1_ecx = c;
    }
    if (cpu.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        cpu.leaf7_ebx = b;
    }
    __cpuid(0x80000000, a, b, c, d);
    cpu.max_extended_leaf = a;
    if (cpu.max_extended_leaf >= 0x80000001) {
        __cpuid(0x80000001, a, b, c, d);
        cpu.extended1_ecx = c;
    }
    // XGETBV faults unless the OS has enabled it (OSXSAVE).
    if (cpu.leaf1_ecx & (1u << 27)) {
        uint32_t lo, hi;
        asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        cpu.xcr0 = static_cast<uint64_t>(hi) << 32 | lo;
    }
    return cpu;
}

int runtime_startup_check_cpu(const CpuIdentity& cpu, const char* skip, FILE* err) {
    if (skip && std::strcmp(skip, "1") == 0) {
        return 0;
    }
    const bool basic = cpu.max_leaf >= 1;
    const bool leaf7 = cpu.max_leaf >= 7;
    const bool extended = cpu.max_extended_leaf >= 0x80000001;
    // Shifts the wanted bit down to position 0. An XCR0 of 7 has bits 1 and 2 set; a value of 3
    // lacks bit 2, so AVX counts as missing even if the CPU has it.
    const auto bit = [](uint64_t value, int n) { return (value >> n & 1) != 0; };
    const struct {
        const char* name;
        bool present;
    } features[] = {
        // AVX also needs the OS to save the YMM state (XCR0 bits 1 and 2).
        {"AVX", basic && bit(cpu.leaf1_ecx, 27) && bit(cpu.leaf1_ecx, 28) && bit(cpu.xcr0, 1) &&
                    bit(cpu.xcr0, 2)},
        {"BMI1", leaf7 && bit(cpu.leaf7_ebx, 3)},
        {"MOVBE", basic && bit(cpu.leaf1_ecx, 22)},
        {"LZCNT", extended && bit(cpu.extended1_ecx, 5)},
        {"POPCNT", basic && bit(cpu.leaf1_ecx, 23)},
        {"SSE4.2", basic && bit(cpu.leaf1_ecx, 20)},
    };
    std::string missing;
    for (const auto& f : features) {
        if (!f.present) {
            // The separator goes before every name but the first, which gives for example "BMI1,
            // MOVBE".
            missing += missing.empty() ? "" : ", ";
            missing += f.name;
        }
    }
    if (missing.empty()) {
        return 0;
    }
    std::fprintf(err,
                 "ERROR: this CPU lacks %s. The game's code was compiled for the PS4's CPU and "
                 "uses these instructions directly: it needs an Intel Haswell (4th generation "
                 "Core, 2013) or newer, or an AMD Ryzen. ZOV_SKIP_CPU_CHECK=1 starts anyway.\n",
                 missing.c_str());
    return -1;
}

// ---- Paths -----------------------------------------------------------------

int absolute_path(const char* in, char* out) {
    char cwd[1024];
    // The current directory is needed even for an absolute input, so a failure here refuses that
    // too.
    if (!getcwd(cwd, sizeof cwd)) {
        return -1;
    }
    return absolute_path_from(cwd, in, out);
}

int absolute_path_from(const char* cwd, const char* in, char* out) {
    if (!in[0]) {
        return -1;
    }
    // Purely textual: the path need not exist and symbolic links are not followed. With cwd "/a"
    // and input "b/../c", the parts of "/a/b/../c" build "/a", "/a/b", "/a" again and then "/a/c".
    const std::string joined = in[0] == '/' ? std::string(in) : std::string(cwd) + "/" + in;
    std::string result;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) {
            end = joined.size();
        }
        const std::string_view part(joined.data() + start, end - start);
        if (part == "..") {
            // Removes the last component with its slash. An empty result is already the root,
            // where rfind would find nothing and erase would throw, so ".." stays there.
            result.erase(result.empty() ? 0 : result.rfind('/'));
        } else if (!part.empty() && part != ".") {
            result += '/';
            result += part;
        }
        start = end + 1;
    }
    if (result.empty()) {
        result += '/';
    }
    if (result.size() > 2047) {
        return -1;
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
    return 0;
}

int path_inside(const char* dir, const char* base) {
    const size_t n = std::strlen(base);
    if (n == 0 || n > std::strlen(dir)) {
        return 0;
    }
    // The character after the prefix must end a component: "/games/app2" starts with "/games/app"
    // but has '2' at index 10 and is not inside it.
    return strncasecmp(dir, base, n) == 0 && (dir[n] == '\0' || dir[n] == '/');
}

int runtime_startup_user_dir_conflict(const char* user, const char* game) {
    if (path_inside(user, game)) {
        return 1;
    }
    // Games installed as <CUSAxxxxx>/app keep their other folders beside app.
    const char* slash = std::strrchr(game, '/');
    // A game folder directly under the root has no named parent to test.
    if (!slash || slash == game) {
        return 0;
    }
    const std::string parent(game, slash);
    // An absolute game path leaves a slash in the parent, so strrchr finds one. For
    // "/games/CUSA00001/app" the name is "CUSA00001", and a user folder "/games/CUSA00001/save"
    // conflicts while "/games/save" does not.
    const char* name = std::strrchr(parent.c_str(), '/') + 1;
    return strncasecmp(name, "cusa", 4) == 0 && path_inside(user, parent.c_str());
}

// ---- param.sfo -------------------------------------------------------------

namespace {

uint32_t read_u32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t read_u16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

int sfo_value(const char* path, const char* key, char* text, size_t size, uint32_t* number) {
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        return 0;
    }
    static constexpr size_t limit = 65536;
    std::string bytes(limit, '\0');
    const size_t n = std::fread(bytes.data(), 1, limit, file);
    std::fclose(file);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (n < 20 || read_u32(data) != 0x46535000) {
        return 0;
    }
    const uint64_t key_table = read_u32(data + 8);
    const uint64_t data_table = read_u32(data + 12);
    const uint32_t count = read_u32(data + 16);
    const size_t key_length = std::strlen(key);
    // The header takes 20 bytes and each entry 16, and an entry must lie wholly inside the bytes
    // read. With n = 60 and count = 3, entry 2 would end at 68, so the loop stops after two. The
    // 64-bit index keeps a huge count from wrapping the sum.
    for (uint64_t i = 0; i < count && 20 + 16 * (i + 1) <= n; ++i) {
        const unsigned char* entry = data + 20 + 16 * i;
        const uint64_t key_at = key_table + read_u16(entry);
        const uint16_t format = read_u16(entry + 2);
        const uint32_t length = read_u32(entry + 4);
        const uint64_t value_at = data_table + read_u32(entry + 12);
        // The key must match with its terminator inside the bytes read.
        if (key_at >= n || n - key_at < key_length + 1 ||
            std::memcmp(data + key_at, key, key_length + 1) != 0) {
            continue;
        }
        // Subtracting from n, once the offset is known to be within it, avoids a sum that could
        // pass the end. A value that reaches outside skips the entry, and the search goes on.
        if (value_at > n || n - value_at < length) {
            continue;
        }
        // An integer goes to `number` alone and leaves `text` untouched. Other values, or an
        // integer when no `number` was given, are copied as raw bytes and terminated.
        if (number && format == 0x0404 && length >= 4) {
            *number = read_u32(data + value_at);
        } else if (text && size > 0) {
            const size_t copied = length < size - 1 ? length : size - 1;
            std::memcpy(text, data + value_at, copied);
            text[copied] = '\0';
        }
        return 1;
    }
    return 0;
}
