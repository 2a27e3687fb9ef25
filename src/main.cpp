// zovrun's entry: starts the loader thread "game:main", which prepares the
// run and later becomes the game's main thread.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot_file.h"
#include "crash_debug_threads.h"
#include "gpu_bridge.h"
#include "runtime_content.h"
#include "runtime.h"
#include "runtime_bind.h"
#include "runtime_file.h"
#include "runtime_host.h"
#include "runtime_savedata.h"
#include "runtime_startup.h"
#include "runtime_thread.h"
#include "runtime_trace.h"
#include "sdl_display.h"
#include "win32_compat.h"
#include "win32_crash.h"

namespace {

// Written by main before the loader thread starts and read by loader_thread, which gets only a
// null context pointer.
int main_argc;
char** main_argv;
// Set to 1 when loader_main comes back. main reads it only after the join, so it needs no lock.
int loader_exit_code;
// Queried once in loader_main before the boot file is loaded, so loading and the later binding
// steps all work with the same value.
uint64_t page_size;
// Filled by the read_import_aliases hook. Users pass it on only when the import_aliases option is
// set, and null otherwise.
bind_aliases aliases;

const char app0_eboot[] = "/app0/eboot.bin";
const char* module_argv[] = {app0_eboot, nullptr};
// The game's entry receives the address of this block: an 8-byte count, then a null-terminated
// pointer array, so 8 + 2 * 8 = 24 bytes. It has static storage and stays valid for as long as the
// game runs.
struct {
    uint64_t argc;
    const char* argv[2];
} entry_arguments = {1, {app0_eboot, nullptr}};
static_assert(sizeof entry_arguments == 24);

// The exit callback handed to the game's entry.
void guest_exit() {
    printf("Runtime: process finalizer callback reached\n");
}

// Hook for boot_file_load. Strict imports turn the capability word into 0, and runtime_resolve
// then answers null for every name.
void start_runtime(const boot_file* boot, void* context) {
    const auto* options = static_cast<const StartupOptions*>(context);
    runtime_start(options->strict_imports ? 0 : boot->capabilities);
}

void read_import_aliases(const boot_file* boot, void* context) {
    const auto* options = static_cast<const StartupOptions*>(context);
    if (!options->import_aliases) {
        return;
    }
    unsigned line;
    const char* error =
        bind_read_aliases(options->import_aliases, boot->import_count, &aliases, &line);
    if (error && line == 0) {
        fail(error);
    }
    if (error) {
        fprintf(stderr, "ERROR: import aliases line %u: %s\n", line, error);
        host_end_process(1);
    }
}

// Takes the convention of the binding functions, null for success and a message for failure, and
// ends the run on a message.
void check(const char* error) {
    if (error) {
        fail(error);
    }
}

// Module TLS, the main guest thread, the process parameters and the linked
// modules' initialisers.
void start_modules(const boot_file& boot) {
    const uint64_t base = reinterpret_cast<uint64_t>(boot.image);
    // Every module is checked and its TLS registered before the first initialiser runs, so an
    // initialiser can already use the TLS of a module that comes later in the list.
    for (uint64_t i = 0; i < boot.module_count; i++) {
        const boot_module& module = boot.modules[i];
        bool executable = false;
        for (uint64_t s = 0; s < boot.segment_count; s++) {
            const boot_segment& segment = boot.segments[s];
            // Comparing init with the offset first keeps the subtraction from wrapping. With
            // offset 0x4000 and size 0x1000, init 0x4fff gives 0xfff and passes, while 0x5000
            // gives 0x1000 and fails.
            executable |= (segment.flags & BOOT_SEGMENT_EXECUTE) && module.init >= segment.offset &&
                          module.init - segment.offset < segment.size;
        }
        if (!executable) {
            fail("module init is not executable");
        }
        // Id 0 means the module has no TLS to register. Any other id must be 2 to 7, or
        // runtime_set_module_tls stops the process.
        if (module.tls_module_id) {
            runtime_set_module_tls(module.tls_module_id, base + module.tls_offset,
                                   module.tls_filesz, module.tls_memsz);
        }
    }
    // The main TLS image is set and this thread attached before the initialisers below run guest
    // code on it.
    runtime_set_main_tls(base + boot.tls_offset, boot.tls_filesz, boot.tls_memsz, boot.tls_align);
    runtime_thread_attach_main();
    // Offset 0 means the boot file has no process parameters.
    check(runtime_set_procparam(boot.procparam_offset ? base + boot.procparam_offset : 0, base,
                                boot.image_size));
    // Initialisers run one after another in boot-file order, and the first nonzero result ends the
    // run.
    for (uint64_t i = 0; i < boot.module_count; i++) {
        const boot_module& module = boot.modules[i];
        printf("Starting linked module %llu at image offset 0x%llx; native bindings=%llu\n",
               static_cast<unsigned long long>(i), static_cast<unsigned long long>(module.init),
               static_cast<unsigned long long>(boot.binding_count));
        auto init = reinterpret_cast<int (*)(uint64_t, const char**, uint64_t)>(base + module.init);
        const int result = init(1, module_argv, 0);
        printf("Module %llu initializer returned %d\n", static_cast<unsigned long long>(i), result);
        if (result != 0) {
            fail("module initializer failed");
        }
    }
}

// Binds every import, applies the patches, rewrites the thread-pointer
// reads, protects the image, writes the report, starts the modules and
// calls the game's entry.
[[noreturn]] void bind_and_start(const boot_file& boot, const StartupOptions& options) {
    bind_result result{};
    check(bind_make_traps(&boot, page_size, &result));
    crash_win_set_traps(reinterpret_cast<uint64_t>(result.traps), result.traps_size);
    // Set before bind_relocate, which receives it in `result`. It takes non-strict imports, at
    // least one linked module and a nonzero capability word; the same flag decides below whether
    // start_modules runs at all.
    result.native = !options.strict_imports && boot.module_count > 0 && boot.capabilities != 0;
    check(bind_relocate(&boot, options.import_aliases ? &aliases : nullptr, &result, page_size));
    // Patches and the thread-pointer rewrite both change bytes of the image, so they have to come
    // before bind_protect.
    if (options.patches) {
        bind_patch_counts patched;
        check(bind_apply_patches(&boot, options.patches, &patched));
        printf("Patches: %llu writes, %llu bytes applied, %llu pointers rebased\n",
               static_cast<unsigned long long>(patched.writes),
               static_cast<unsigned long long>(patched.bytes),
               static_cast<unsigned long long>(patched.rebased));
    }
    uint64_t reads;
    const uint32_t slot = runtime_win_tls_slot();
    check(bind_rewrite_thread_pointer_reads(&boot, slot, page_size, &reads));
    printf("Guest thread pointer reads: %llu use TEB TLS slot %u\n",
           static_cast<unsigned long long>(reads), slot);
    check(bind_protect(&boot, &result, page_size));
    printf("Mapped %llu bytes, %llu segments; applied %llu relocations\n",
           static_cast<unsigned long long>(boot.image_size),
           static_cast<unsigned long long>(boot.segment_count),
           static_cast<unsigned long long>(boot.relocation_count));
    if (options.import_report) {
        bind_report_counts counts;
        const char* error = bind_write_report(&boot, options.import_aliases ? &aliases : nullptr,
                                              &result, options.import_report, &counts);
        // Compared by address, not by text: this one message is replaced by a line that names the
        // report path, and other errors go through check.
        if (error == bind_report_unwritable) {
            fprintf(stderr, "ERROR: cannot write import report %s\n", options.import_report);
            host_end_process(1);
        }
        check(error);
        printf("Imports: %llu host, %llu native, %llu trap, %llu prefix_only\n",
               static_cast<unsigned long long>(counts.host),
               static_cast<unsigned long long>(counts.native),
               static_cast<unsigned long long>(counts.trap),
               static_cast<unsigned long long>(counts.prefix_only));
    }
    if (result.native) {
        start_modules(boot);
    }
    // main has installed the handlers once already; this repeats it after the module initialisers
    // have run guest code.
    crash_win_install();
    printf("Entering original x86-64 code at guest offset 0x%llx\n",
           static_cast<unsigned long long>(boot.entry));
    // By now binding, the report and the module initialisers are done, so this exit with 0 tells
    // that everything up to the entry worked.
    if (options.stop_before_entry) {
        host_end_process(0);
    }
    start_state_observer(boot.mapped_size);
    // Set before the call because the entry is not expected to come back; if it does, the run
    // fails below.
    entered_game = true;
    auto entry = reinterpret_cast<void (*)(const void*, void (*)())>(
        reinterpret_cast<uint64_t>(boot.image) + boot.entry);
    entry(&entry_arguments, guest_exit);
    fail("entry unexpectedly returned");
}

// Starts the graphics stack with the game's description: title and serial
// from param.sfo (the game folder, else the working folder), the SDK version
// from the process parameters.
void start_graphics(const boot_file& boot, const StartupOptions& options, const char* user) {
    if (!SDL3::HaveDisplay()) {
        fail(SDL3::kNoDisplay);
    }
    // These defaults are what the graphics stack gets when the param.sfo path does not fit the
    // buffer.
    char title[128] = "zovrun";
    char serial[16] = "UNKNOWN";
    uint32_t attributes = 0;
    char sfo[4096];
    const int length =
        snprintf(sfo, sizeof sfo, "%s/sce_sys/param.sfo", options.app0 ? options.app0 : ".");
    // snprintf returns the length the full path needs. 4095 characters fit together with the
    // terminator; 4096 or more mean a cut path, and the file is then not looked up.
    if (length > 0 && static_cast<size_t>(length) < sizeof sfo) {
        sfo_value(sfo, "TITLE", title, sizeof title, nullptr);
        sfo_value(sfo, "TITLE_ID", serial, sizeof serial, nullptr);
        char text[16];
        // Only the number is used, the text buffer is just required by the call. A failed lookup
        // resets the number to 0.
        if (!sfo_value(sfo, "ATTRIBUTE", text, sizeof text, &attributes)) {
            attributes = 0;
        }
    }
    // Stays 0 when the boot file has no process parameters. The copy by memcpy makes no demand on
    // the alignment of the block.
    uint32_t sdk_version = 0;
    if (boot.procparam_offset != 0) {
        // Validated to lie inside a segment with the whole block.
        memcpy(&sdk_version, static_cast<const uint8_t*>(boot.image) + boot.procparam_offset + 16,
               sizeof sdk_version);
    }
    const ZovGpuConfig config = {title, serial, user, sdk_version, attributes, 1920, 1080};
    if (zovgpu_init(&config) != 0) {
        fail("GPU initialization failed");
    }
    printf("GPU: window and Vulkan presenter ready; SDK 0x%08x, %u HLE symbols\n", sdk_version,
           zovgpu_symbol_count());
}

// Returns only on a usage error, an unknown option or a user-directory conflict.
void loader_main(int argc, char** argv) {
    // Without buffering, lines printed just before a crash or an abrupt process end still come
    // out.
    setvbuf(stdout, nullptr, _IONBF, 0);

    char program[4096];
    const bool have_program = runtime_startup_program_path(program, sizeof program) == 0;

    // Every reader of the settings file inside this process uses one path.
    const char* config = getenv("ZOV_CONFIG");
    char settings[4096];
    // An empty ZOV_CONFIG counts as unset. setenv therefore has to overwrite: with 0 as its last
    // argument, it would leave an existing empty variable as it is.
    if ((!config || !config[0]) && have_program &&
        runtime_startup_settings_path(program, settings, sizeof settings) == 0) {
        setenv("ZOV_CONFIG", settings, 1);
    }

    if (runtime_startup_check_cpu(runtime_startup_identify_cpu(), getenv("ZOV_SKIP_CPU_CHECK"),
                                  stderr) != 0) {
        host_end_process(1);
    }

    zov_trace_init(getenv("ZOV_TRACE"));
    if (zov_trace_mask & ZOV_TRACE_LOADER) {
        zov_trace_emit(ZOV_TRACE_LOADER, "start", "argc=%d", argc);
    }

    StartupOptions options;
    // Returning leads to loader_thread, which turns it into exit code 1.
    if (runtime_startup_parse_options(argc, argv, &options, stderr) != 0) {
        return;
    }

    // This buffer lives in the frame of loader_main, which stays in place while the game runs
    // because bind_and_start never returns.
    char user_buffer[1024];
    const char* user = runtime_startup_user_dir(options.user, getenv("ZOV_USER_DIR"),
                                                have_program ? program : "", user_buffer);
    if (!user) {
        fail("cannot locate the loader directory; use --user or ZOV_USER_DIR");
    }
    printf("User directory: %s\n", user);
    crash_win_set_user_dir(user);

    if (options.content_profile) {
        uint32_t parameters[5];
        // A non-null result is the reason for the refusal, so the parameters are passed on only
        // after a successful read.
        if (const char* refused =
                runtime_startup_read_content_profile(options.content_profile, parameters)) {
            fail(refused);
        }
        runtime_content_configure(parameters);
    }

    if (options.app0) {
        char game[2048];
        char user_absolute[2048];
        // Both paths are made absolute first, so the conflict test does not depend on how the user
        // wrote them. The file service below still gets them as written.
        if (absolute_path(options.app0, game) != 0 || absolute_path(user, user_absolute) != 0) {
            fail("cannot resolve the user or game directory");
        }
        if (runtime_startup_user_dir_conflict(user_absolute, game)) {
            fprintf(stderr,
                    "ERROR: user directory %s is inside the game directory %s; choose another "
                    "with --user or ZOV_USER_DIR\n",
                    user, options.app0);
            return;
        }
        runtime_file_configure(options.app0, user);
        // A path too long for the buffer is read as no param.sfo, never a cut one.
        char sfo[4096];
        const int length = snprintf(sfo, sizeof sfo, "%s/sce_sys/param.sfo", options.app0);
        char title[16];
        // INSTALL_DIR_SAVEDATA wins over TITLE_ID. If neither can be read, the save data service
        // is not configured here.
        if (length > 0 && static_cast<size_t>(length) < sizeof sfo &&
            (sfo_value(sfo, "INSTALL_DIR_SAVEDATA", title, sizeof title, nullptr) ||
             sfo_value(sfo, "TITLE_ID", title, sizeof title, nullptr))) {
            runtime_savedata_configure(title);
        }
    }

    zovgpu_register_kernel();

    page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    boot_file boot;
    // The hooks get the address of `options` back as their untyped context and cast it to
    // StartupOptions, so the two must stay in step.
    const boot_file_hooks hooks = {start_runtime, read_import_aliases, &options};
    if (const char* error = boot_file_load(argv[1], page_size, &hooks, &boot)) {
        fail(error);
    }
    crash_win_set_guest(reinterpret_cast<uint64_t>(boot.image), boot.mapped_size);
    // The dump is written before bind_and_start relocates and patches the image, so it shows
    // neither change.
    if (options.dump_image && !boot_file_dump_image(&boot, options.dump_image)) {
        fprintf(stderr, "ERROR: cannot write image dump %s\n", options.dump_image);
        host_end_process(1);
    }
    if (!options.cpu_only) {
        start_graphics(boot, options, user);
    }
    bind_and_start(boot, options);
}

// loader_main comes back only when the run could not start, hence the fixed code 1; other endings
// leave through host_end_process or fail.
void loader_thread(void*) {
    runtime_win_set_thread_name("game:main");
    loader_main(main_argc, main_argv);
    loader_exit_code = 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first, so the handlers are in place before any other thread exists.
    crash_win_install();
    crash_start_debug_threads();
    main_argc = argc;
    main_argv = argv;
    HostThread loader;
    if (host_thread_start(&loader, 0x4000000, loader_thread, nullptr) != 0) {
        fail("cannot start the loader thread");
    }
    // main only waits here. When the game or the loader ends the process, this join does not
    // return.
    if (host_thread_join(loader) != 0) {
        return 1;
    }
    return loader_exit_code;
}
