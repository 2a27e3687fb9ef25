// The checkable steps of zovrun's start-up: command line, settings and user
// folders, path handling, param.sfo values, the content profile and the
// processor check. The sequence that runs them is loader_main in main.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The options of one run; text options point into argv, null when absent.
struct StartupOptions {
    bool cpu_only;
    bool strict_imports;
    bool stop_before_entry;
    const char* import_report;
    const char* dump_image;
    const char* content_profile;
    const char* app0;
    const char* user;
    const char* patches;
    const char* import_aliases;
};

// Prints "ERROR: <message>" on standard error and ends the process with exit code 1.
[[noreturn]] void fail(const char* message);

// argv[1] is the boot file; options follow it. Returns 0, or prints the usage
// line or "Unknown option: %s" on `err` and returns -1.
int runtime_startup_parse_options(int argc, char** argv, StartupOptions* options, FILE* err);

// This program's own path (at most size - 1 characters); -1 when unreadable or too long.
int runtime_startup_program_path(char* out, size_t size);

// "zovrun.ini" in the folder of `program`; -1 when `program` has no folder or
// the result does not fit.
int runtime_startup_settings_path(const char* program, char* out, size_t size);

// The user directory: `option`, else a non-empty `env`, else "user" beside the
// program's folder (beside its parent when that folder is named "out"), formed
// in `buffer` (1024 bytes). Null when no default can be formed.
const char* runtime_startup_user_dir(const char* option, const char* env, const char* program,
                                     char buffer[1024]);

// Reads a 28-byte "ZOVCONT1" content profile into its five parameters.
// Returns null, or the start-up error message that refuses the file.
const char* runtime_startup_read_content_profile(const char* path, uint32_t parameters[5]);

// What the processor reports about the features the game's code uses.
struct CpuIdentity {
    uint32_t max_leaf;           // CPUID leaf 0 EAX
    uint32_t leaf1_ecx;          // CPUID leaf 1 ECX
    uint32_t leaf7_ebx;          // CPUID leaf 7 subleaf 0 EBX
    uint32_t max_extended_leaf;  // CPUID leaf 0x80000000 EAX
    uint32_t extended1_ecx;      // CPUID leaf 0x80000001 ECX
    uint64_t xcr0;               // XGETBV(0), 0 when the OS has not enabled XSAVE
};

CpuIdentity runtime_startup_identify_cpu();

// Returns 0 when `cpu` has every feature or `skip` is exactly "1"; otherwise
// prints the missing features on `err` and returns -1.
int runtime_startup_check_cpu(const CpuIdentity& cpu, const char* skip, FILE* err);

// Makes `in` absolute against the current directory and normalises it into
// `out` (2048 bytes). 0, or -1 for an empty input or an overlong result.
int absolute_path(const char* in, char* out);
// The same against the given directory `cwd`.
int absolute_path_from(const char* cwd, const char* in, char* out);

// 1 when `dir` equals `base` or lies below it, ASCII case ignored.
int path_inside(const char* dir, const char* base);

// 1 when the user directory must not be used with this game folder (both
// absolute): it lies inside the game folder, or inside the game folder's
// parent when that parent's name starts with "cusa" (ASCII case ignored).
int runtime_startup_user_dir_conflict(const char* user, const char* game);

// Reads `key` from a PSF (param.sfo) file: a number into `number` when given
// and the value is a 32-bit integer, else text into `text` (cut to size - 1).
// 1 when the key was found.
int sfo_value(const char* path, const char* key, char* text, size_t size, uint32_t* number);
