#include "runtime_content.h"

#include <cstdio>
#include <cstring>

#include "runtime_export.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"

namespace {

constexpr uint16_t kAppContentModule = 0xB4;
constexpr int32_t kSysmoduleErrInvalid = int32_t(0x805A1000);
constexpr int32_t kSysmoduleErrNotLoaded = int32_t(0x805A1001);
constexpr int32_t kContentErrParameter = int32_t(0x80D90002);
constexpr int32_t kContentErrBusy = int32_t(0x80D90003);
constexpr uint32_t kParameterCount = 5;
// The initialization record the game passes, all zero, and the boot record
// it gets back.
constexpr uint64_t kInitBytes = 32;
constexpr uint64_t kBootBytes = 40;

// Content calls come during the game's start-up, from one thread.
bool configured = false;
uint32_t parameters[kParameterCount] = {};
uint32_t module_refs[65536] = {};
uint32_t refs = 0;
bool initialized = false;
uint32_t queries = 0;
uint32_t lists = 0;

void require_module() {
    if (!configured) {
        host_stop("STOP: AppContent needs --content-profile\n", 21);
    }
    if (refs == 0) {
        host_stop("STOP: AppContent called before module load\n", 21);
    }
}

void require_initialized() {
    if (!initialized) {
        host_stop("STOP: AppContent query before initialization\n", 21);
    }
}

int32_t content_initialize(const uint8_t* init, uint8_t* boot) {
    require_module();
    if (init == nullptr || boot == nullptr) {
        return kContentErrParameter;
    }
    if (initialized) {
        return kContentErrBusy;
    }
    if (!runtime_guest_check("sceAppContentInitialize", init, kInitBytes, GuestAccess::Read) ||
        !runtime_guest_check("sceAppContentInitialize", boot, kBootBytes, GuestAccess::Write)) {
        return kContentErrParameter;
    }
    for (uint64_t i = 0; i < kInitBytes; i++) {
        if (init[i] != 0) {
            return kContentErrParameter;
        }
    }
    std::memset(boot, 0, kBootBytes);
    initialized = true;
    std::printf("Runtime: AppContent initialized; offline base-game profile, no mounted add-ons\n");
    return 0;
}

int32_t content_param_int(uint32_t id, int32_t* out) {
    require_module();
    require_initialized();
    if (id >= kParameterCount || out == nullptr ||
        !runtime_guest_check_out("sceAppContentAppParamGetInt", out)) {
        return kContentErrParameter;
    }
    *out = static_cast<int32_t>(parameters[id]);
    queries++;
    std::printf("Runtime: AppContent parameter %u = %d\n", id, *out);
    return 0;
}

int32_t content_addcont_list(uint32_t service, void* list, uint32_t capacity, uint32_t* hits) {
    require_module();
    require_initialized();
    if (service != 0) {
        host_stop("STOP: nonzero AppContent service label unsupported\n", 21);
    }
    if ((list == nullptr || capacity == 0) && hits == nullptr) {
        return kContentErrParameter;
    }
    if (hits != nullptr) {
        if (!runtime_guest_check_out("sceAppContentGetAddcontInfoList", hits)) {
            return kContentErrParameter;
        }
        *hits = 0;
    }
    lists++;
    return 0;
}

const runtime_export exports[] = {
    {"g8cM39EUZ6o#M#N", runtime_export_address(&runtime_sysmodule_load)},
    {"fMP5NHUOaMk#M#N", runtime_export_address(&runtime_sysmodule_is_loaded)},
    {"eR2bZFAAU0Q#M#N", runtime_export_address(&runtime_sysmodule_unload)},
    {"R9lA82OraNs#c#d", runtime_export_address(&content_initialize)},
    {"99b82IKXpH4#c#d", runtime_export_address(&content_param_int)},
    {"xnd8BJzAxmk#c#d", runtime_export_address(&content_addcont_list)},
};

}  // namespace

void runtime_content_configure(const uint32_t values[5]) {
    if (refs != 0 || initialized) {
        host_stop("ERROR: invalid or late content profile\n", 1);
    }
    std::memcpy(parameters, values, sizeof parameters);
    configured = true;
}

void* runtime_content_resolve(const char* import_name) {
    return runtime_find_export(exports, import_name);
}

void runtime_content_report() {
    std::printf(
        "Runtime: AppContent references=%u, initialized=%u, parameter queries=%u, list "
        "queries=%u\n",
        refs, initialized ? 1u : 0u, queries, lists);
}

int32_t runtime_sysmodule_load(uint16_t id) {
    if (id == 0) {
        return kSysmoduleErrInvalid;
    }
    if (id == kAppContentModule && !configured) {
        host_stop("STOP: AppContent needs --content-profile\n", 21);
    }
    if (module_refs[id] == UINT32_MAX) {
        host_stop("STOP: module reference overflow\n", 21);
    }
    module_refs[id]++;
    if (id == kAppContentModule) {
        refs = module_refs[id];
        std::printf("Runtime: AppContent host provider loaded; references=%u\n", refs);
    } else {
        std::printf("Runtime: system module 0x%x loaded (host implementation)\n", id);
    }
    return 0;
}

int32_t runtime_sysmodule_is_loaded(uint16_t id) {
    if (id == 0) {
        return kSysmoduleErrInvalid;
    }
    return module_refs[id] != 0 ? 0 : kSysmoduleErrNotLoaded;
}

int32_t runtime_sysmodule_unload(uint16_t id) {
    if (id == 0) {
        return kSysmoduleErrInvalid;
    }
    if (module_refs[id] == 0) {
        return kSysmoduleErrNotLoaded;
    }
    module_refs[id]--;
    if (id == kAppContentModule) {
        refs = module_refs[id];
        if (refs == 0) {
            initialized = false;
        }
    }
    return 0;
}
