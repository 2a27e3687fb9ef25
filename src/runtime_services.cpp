/*
 * Answers the guest's user and system service calls with fixed offline data, and finds the host
 * function for an import name among the service families. Resolving first reduces the import name
 * to its symbol, then searches each family's row table in the order of `families`; the first match
 * wins. The answering functions check a guest pointer before writing through it and return their
 * service's argument error when the check fails. The identifier counter and the login event are
 * the changing state here, both used under services_lock, which the dialog family shares.
 */
#include "runtime_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime_content.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_import_names.h"
#include "runtime_services_internal.h"
#include "win32_compat.h"

HostLock services_lock;

namespace {

int32_t next_id = 1;
// Set by the first successful user_event call and cleared nowhere, so the login is reported once
// per process, even if the guest terminates and initializes the service again.
bool login_event_sent = false;

constexpr int32_t kUserErrArgument = int32_t(0x80960005);
constexpr int32_t kUserErrNoEvent = int32_t(0x80960007);
constexpr int32_t kUserErrBufferTooShort = int32_t(0x8096000A);
constexpr int32_t kSystemErrArgument = int32_t(0x80A10003);
constexpr int32_t kSystemErrNoEvent = int32_t(0x80A10004);

// The text belongs to the environment or is a literal, so callers must not free it. A variable
// that is set but empty gives an empty name.
const char* user_name() {
    const char* name = std::getenv("ZOV_USER_NAME");
    return name != nullptr ? name : "Player";
}

int32_t user_initialize() {
    services_print("UserService initialized (user 1 logged in)");
    return 0;
}

int32_t user_initial_user(int32_t* id) {
    if (id == nullptr || !runtime_guest_check_out("sceUserServiceGetInitialUser", id)) {
        return kUserErrArgument;
    }
    *id = 1;
    return 0;
}

int32_t user_login_list(int32_t* list) {
    if (list == nullptr || !runtime_guest_check_out("sceUserServiceGetLoginUserIdList", list, 4)) {
        return kUserErrArgument;
    }
    list[0] = 1;
    list[1] = list[2] = list[3] = -1;
    return 0;
}

// The size test comes first, so a short buffer is reported without being touched. "Player" has 6
// characters and needs a size of 7; only those 7 bytes are checked, not the whole size the guest
// claims.
int32_t user_name_of(int32_t id, char* text, uint64_t size) {
    if (id != 1 || text == nullptr) {
        return kUserErrArgument;
    }
    const char* name = user_name();
    const size_t length = std::strlen(name);
    if (size < length + 1) {
        return kUserErrBufferTooShort;
    }
    if (!runtime_guest_check_out("sceUserServiceGetUserName", text, length + 1)) {
        return kUserErrArgument;
    }
    std::memcpy(text, name, length + 1);
    return 0;
}

struct UserEvent {
    int32_t type;
    int32_t user;
};

int32_t user_event(UserEvent* event) {
    if (event == nullptr || !runtime_guest_check_out("sceUserServiceGetEvent", event)) {
        return kUserErrArgument;
    }
    {
        // Test and set share one locked section, so two threads polling together cannot both
        // receive the event. The pointer was checked before, so a bad one does not use the event
        // up.
        HostLocked held(&services_lock);
        if (login_event_sent) {
            return kUserErrNoEvent;
        }
        login_event_sent = true;
    }
    *event = {0, 1};
    return 0;
}

int32_t user_color(int32_t, int32_t* color) {
    if (color == nullptr) {
        return 0;
    }
    if (!runtime_guest_check_out("sceUserServiceGetUserColor", color)) {
        return kUserErrArgument;
    }
    *color = 0;
    return 0;
}

// Text that is not a number gives 0 through atoi; only an unset variable gives 1.
int32_t language() {
    const char* value = std::getenv("ZOV_LANGUAGE");
    return value != nullptr ? std::atoi(value) : 1;
}

int32_t system_param_int(int32_t id, int32_t* value) {
    if (value == nullptr || !runtime_guest_check_out("sceSystemServiceParamGetInt", value)) {
        return kSystemErrArgument;
    }
    switch (id) {
    case 1:
        *value = language();
        return 0;
    case 2:
    case 3:
    case 1000:
        *value = 1;
        return 0;
    // An offset of 19800 seconds is reported as 330 minutes.
    case 4:
        // C++ division truncates toward zero, as the minutes must.
        *value = static_cast<int32_t>(runtime_utc_offset(std::time(nullptr)) / 60);
        return 0;
    case 5:
    case 7:
        *value = 0;
        return 0;
    // An id without a case ends the process with code 21 instead of returning to the guest.
    default:
        std::fprintf(stderr, "STOP: unsupported system parameter %d\n", id);
        host_end_process(21);
    }
}

int32_t system_status(void* status) {
    if (status == nullptr ||
        !runtime_guest_check("sceSystemServiceGetStatus", status, 12, GuestAccess::Write)) {
        return kSystemErrArgument;
    }
    std::memset(status, 0, 12);
    return 0;
}

int32_t system_receive_event() {
    return kSystemErrNoEvent;
}

int32_t system_hide_splash() {
    services_print("SystemService: splash screen hidden");
    return 0;
}

int32_t system_web_browser() {
    services_print("SystemService: web browser request ignored (offline)");
    return 0;
}

const runtime_export user_system_rows[] = {
    {"sceUserServiceInitialize", runtime_export_address(&user_initialize)},
    {"sceUserServiceTerminate", runtime_export_address(&services_ok)},
    {"sceUserServiceGetInitialUser", runtime_export_address(&user_initial_user)},
    {"sceUserServiceGetLoginUserIdList", runtime_export_address(&user_login_list)},
    {"sceUserServiceGetUserName", runtime_export_address(&user_name_of)},
    {"sceUserServiceGetEvent", runtime_export_address(&user_event)},
    {"sceUserServiceGetUserColor", runtime_export_address(&user_color)},
    {"sceSystemServiceParamGetInt", runtime_export_address(&system_param_int)},
    {"sceSystemServiceGetStatus", runtime_export_address(&system_status)},
    {"sceSystemServiceReceiveEvent", runtime_export_address(&system_receive_event)},
    {"sceSystemServiceHideSplashScreen", runtime_export_address(&system_hide_splash)},
    {"sceSystemServiceLaunchWebBrowser", runtime_export_address(&system_web_browser)},
    // The content module answers these names first; these rows serve the
    // same functions under any other import name.
    {"sceSysmoduleLoadModule", runtime_export_address(&runtime_sysmodule_load)},
    {"sceSysmoduleIsLoaded", runtime_export_address(&runtime_sysmodule_is_loaded)},
    {"sceSysmoduleUnloadModule", runtime_export_address(&runtime_sysmodule_unload)},
};

// Holds functions instead of rows, so the tables of other files are read at lookup time and not
// during static initialization.
ServicesRows (*const families[])() = {
    services_user_system_rows,
    services_network_rows,
    services_dialog_rows,
    services_trophy_np_playgo_rows,
};

}  // namespace

void services_print(const char* text) {
    std::printf("Runtime: %s\n", text);
}

int32_t services_ok() {
    return 0;
}

// Takes services_lock itself, so concurrent callers get different values; the first is 1.
int32_t services_new_id() {
    HostLocked held(&services_lock);
    return next_id++;
}

// Several threads can pass the relaxed test in services_diag together. The fetch_add gives each
// its own number, and only 0 to 5 print.
void services_diag_print(ServicesDiag& diag, const char* line) {
    if (diag.calls.fetch_add(1, std::memory_order_relaxed) < 6) {
        std::fputs(line, stdout);
    }
}

ServicesRows services_user_system_rows() {
    return services_rows(user_system_rows);
}

void* runtime_services_resolve(const char* import_name) {
    const char* symbol = runtime_import_symbol(import_name);
    if (symbol == nullptr) {
        return nullptr;
    }
    for (auto family : families) {
        const ServicesRows rows = family();
        if (void* function = runtime_find_export(rows.rows, rows.count, symbol)) {
            return function;
        }
    }
    return nullptr;
}
