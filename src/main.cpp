// zovrun's entry: starts the loader thread "game:main", which prepares the
// run and later becomes the game's main thread.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "boot_file.h"
#include "crash_debug_threads.h"
#include "pending_services.h"
#include "runtime_file.h"
#include "runtime_host.h"
#include "runtime_savedata.h"
#include "runtime_startup.h"
#include "win32_compat.h"
#include "win32_crash.h"

namespace {

int main_argc;
char** main_argv;
int loader_exit_code;
uint64_t page_size;

// Returns only on a usage error, an unknown option or a user-directory conflict.
void loader_main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);

    char program[4096];
    const bool have_program = runtime_startup_program_path(program, sizeof program) == 0;

    // Every reader of the settings file inside this process uses one path.
    const char* config = getenv("ZOV_CONFIG");
    char settings[4096];
    if ((!config || !config[0]) && have_program &&
        runtime_startup_settings_path(program, settings, sizeof settings) == 0) {
        setenv("ZOV_CONFIG", settings, 1);
    }

    if (runtime_startup_check_cpu(runtime_startup_identify_cpu(), getenv("ZOV_SKIP_CPU_CHECK"),
                                  stderr) != 0) {
        exit(1);
    }

    StartupOptions options;
    if (runtime_startup_parse_options(argc, argv, &options, stderr) != 0) {
        return;
    }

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
        if (const char* refused =
                runtime_startup_read_content_profile(options.content_profile, parameters)) {
            fail(refused);
        }
        runtime_content_configure(parameters);
    }

    if (options.app0) {
        char game[2048];
        char user_absolute[2048];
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
        if (length > 0 && static_cast<size_t>(length) < sizeof sfo &&
            (sfo_value(sfo, "INSTALL_DIR_SAVEDATA", title, sizeof title, nullptr) ||
             sfo_value(sfo, "TITLE_ID", title, sizeof title, nullptr))) {
            runtime_savedata_configure(title);
        }
    }

    zovgpu_register_kernel();

    page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    boot_file boot;
    if (const char* error = boot_file_load(argv[1], page_size, nullptr, &boot)) {
        fail(error);
    }
    if (options.dump_image && !boot_file_dump_image(&boot, options.dump_image)) {
        fprintf(stderr, "ERROR: cannot write image dump %s\n", options.dump_image);
        exit(1);
    }
    // Import binding is not built yet: end here as --stop-before-entry does.
    printf("Runtime: boot image mapped; import binding is not built yet, stopping before "
           "entry\n");
    fflush(nullptr);
    _exit(0);
}

void loader_thread(void*) {
    runtime_win_set_thread_name("game:main");
    loader_main(main_argc, main_argv);
    loader_exit_code = 1;
}

}  // namespace

int main(int argc, char** argv) {
    crash_win_install();
    crash_start_debug_threads();
    main_argc = argc;
    main_argv = argv;
    HostThread loader;
    if (host_thread_start(&loader, 0x4000000, loader_thread, nullptr) != 0) {
        fail("cannot start the loader thread");
    }
    if (host_thread_join(loader) != 0) {
        return 1;
    }
    return loader_exit_code;
}
