/*
 * Serves the guest's pad calls from one shared host gamepad plus the keyboard, whichever handle
 * the guest uses. A guest initialises, opens a handle and then reads; a read builds a neutral
 * record, finds or reopens the gamepad, and lays gamepad, keyboard, replay and scripted input over
 * the record in that order. Everything in the single Module object is guarded by pad_lock, while
 * the slots' active flags are atomic so that a handle can be checked without the lock. SDL
 * start-up, device scans and script-file checks are driven by these calls and limited by time, as
 * no thread of their own runs them.
 */
#include "runtime_pad.h"

#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu_bridge.h"
#include "host_lock.h"
#include "runtime.h"
#include "runtime_export.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_import_names.h"
#include "runtime_pad_heap.h"
#include "runtime_pad_input.h"
#include "runtime_trace.h"
#include "sdl_pad.h"

namespace {

constexpr int32_t kErrInvalid = int32_t(0x80920001);
constexpr int32_t kErrBadHandle = int32_t(0x80920003);
constexpr int32_t kErrNotInitialized = int32_t(0x80920005);

// Handles are the slot number plus one, so they run from 1 to 32 and 0 is never a valid handle.
constexpr int kSlotCount = 32;
constexpr int kMaxReadCount = 64;
// The shortest gap both between attempts to start SDL after a failure and between device scans.
constexpr uint64_t kSecondNs = 1'000'000'000ull;
// At most one look at the script file every 20 ms, however often the guest reads the pad.
constexpr uint64_t kFilePollNs = 20'000'000ull;
constexpr int kF9 = 66;  // SDL_SCANCODE_F9
// Limits the printed device list only; the choice of a gamepad looks at up to kMaxGamepads mapped
// devices.
constexpr int kInventoryDevices = 16;
constexpr int kMaxGamepads = 64;

struct PadSlot {
    // Read without the lock by the handle check.
    std::atomic<int32_t> active{0};
    int32_t user;
    int32_t index;
};

// One instance with static storage, so members without an initialiser start as zero, false or
// null. Hold pad_lock for any access. The time stamps have a companion flag, such as scanned for
// scan_ns, because a zero stamp alone cannot tell "not yet" from a real time.
struct Module {
    SDL3::Gamepad* gamepad;
    // Counts successful opens, including a switch from one gamepad to another. It is 8 bits wide
    // as in the guest records, so it wraps from 255 to 0, and the places that report it turn 0
    // into 1.
    uint8_t connected_count;
    size_t reads;
    uint32_t last_buttons;
    PadBindings bindings;
    bool bindings_ready;
    PadTouchIds touch{1, {}, {}, 0};
    // Recording.
    FILE* record;
    bool f9_down;
    uint64_t record_start_ns;
    bool record_written;
    // Holds a meaningful sample only while record_written is true.
    PadSample record_last;
    // Scripted input file.
    bool file_polled;
    uint64_t file_poll_ns;
    bool file_seen;
    struct timespec file_mtime;
    off_t file_size;
    PadInject inject{0, {-1, -1, -1, -1}, -1};
    // Replay.
    PadReplay replay;
    // Filled once by pad_samples_read and kept, so that a replay can be started again without
    // reading the file.
    PadSample* samples;
    bool samples_loaded;
    bool replay_started;
    uint64_t replay_start_ns;
    // Gamepad choice.
    bool sdl_ready;
    bool sdl_tried;
    bool sdl_failure_printed;
    uint64_t sdl_retry_ns;
    bool scanned;
    uint64_t scan_ns;
    bool inventory_logged;
    int previous_count;
    // False while a fallback gamepad is open, which keeps the search for the preferred one going.
    bool open_is_preferred;
};

// Tested by scePadOpen alone; the other entries rely on having a valid handle, which cannot exist
// before initialisation.
std::atomic<bool> initialized{false};
PadSlot slots[kSlotCount];
HostLock pad_lock;
Module module;

// Treats an empty variable as unset. The caching is done by the callers' static locals, not here,
// so a variable changed after its first use goes unnoticed.
const char* env_once(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

const char* preferred_gamepad() {
    static const char* const value = env_once("ZOV_GAMEPAD");
    return value;
}

const char* record_path() {
    static const char* const value = env_once("ZOV_PAD_RECORD");
    return value;
}

const char* script_path() {
    static const char* const value = env_once("ZOV_PAD_FILE");
    return value;
}

// The range test must come first, as handle 0 would otherwise index slot -1. The acquire load
// pairs with the release store in scePadOpen. The answer may be out of date at once, since another
// thread can close the handle, which is why scePadClose decides again under the lock.
bool valid_handle(int32_t handle) {
    return handle >= 1 && handle <= kSlotCount &&
           slots[handle - 1].active.load(std::memory_order_acquire) != 0;
}

// Call only when a preference is set, because strcasecmp does not accept null. The GUID has to
// match in full but the name only in part, both without regard to case: "wireless" matches a
// device named "Wireless Controller".
bool matches_preference(const char* name, const char* guid) {
    const char* preferred = preferred_gamepad();
    return strcasecmp(guid, preferred) == 0 || (name != nullptr && strcasestr(name, preferred));
}

const char* name_or_unknown(const char* name) {
    return name != nullptr ? name : "unknown";
}

bool start_sdl(uint64_t now) {
    if (module.sdl_ready) {
        return true;
    }
    // Without this wait a failing SDL start would be repeated on every pad read.
    if (module.sdl_tried && now - module.sdl_retry_ns < kSecondNs) {
        return false;
    }
    module.sdl_tried = true;
    // Must be set before the subsystem starts to take effect for it; it lets gamepad events
    // through while the window is not focused.
    SDL3::SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    if (!SDL3::InitGamepadSubSystem()) {
        module.sdl_retry_ns = now;
        if (!module.sdl_failure_printed) {
            module.sdl_failure_printed = true;
            std::printf("Runtime: SDL gamepad initialization failed: %s\n", SDL3::GetError());
        }
        return false;
    }
    module.sdl_ready = true;
    module.inventory_logged = false;
    const char* wgi = SDL3::GetHint("SDL_JOYSTICK_WGI");
    const char* game_input = SDL3::GetHint("SDL_JOYSTICK_GAMEINPUT");
    std::printf("Runtime: controller SDL=%d WGI=%s GameInput=%s\n", SDL3::GetVersion(),
                wgi ? wgi : "default", game_input ? game_input : "default");
    return true;
}

// Lists the joysticks that SDL maps as gamepads (at most kMaxGamepads).
int list_gamepads(int indices[kMaxGamepads]) {
    const int joysticks = SDL3::GetJoystickCount();
    int count = 0;
    for (int i = 0; i < joysticks && count < kMaxGamepads; i++) {
        if (SDL3::IsGamepad(i)) {
            indices[count++] = i;
        }
    }
    // The inventory is printed on the first scan and when the number of mapped devices changes.
    // Swapping one device for another between two scans keeps the number and prints nothing.
    if (!module.inventory_logged || count != module.previous_count) {
        module.inventory_logged = true;
        module.previous_count = count;
        std::printf("Runtime: controller inventory mapped=%d\n", count);
        // Goes through all joysticks and not just the mapped ones, so that the log also shows a
        // device that is plugged in but that SDL does not map.
        for (int i = 0; i < joysticks && i < kInventoryDevices; i++) {
            // A GUID is 32 hexadecimal digits plus the terminating zero.
            char guid[33];
            SDL3::GetJoystickGUIDForIndex(i, guid);
            std::printf("Runtime: controller device name=%s GUID=%s vendor=%04x product=%04x "
                        "mapped=%d\n",
                        name_or_unknown(SDL3::GetJoystickNameForIndex(i)), guid,
                        SDL3::GetJoystickVendorForIndex(i), SDL3::GetJoystickProductForIndex(i),
                        SDL3::IsGamepad(i) ? 1 : 0);
        }
    }
    return count;
}

// The number is a position in the list of mapped gamepads, not an SDL joystick index: if joystick
// 0 is unmapped and 1 and 2 are mapped, "1" selects joystick 2. Text with trailing characters or a
// number out of range gives 0, so the caller must make sure that count is above zero.
int index_from_environment(int count) {
    static const char* const text = env_once("ZOV_GAMEPAD_INDEX");
    if (text == nullptr) {
        return 0;
    }
    char* end = nullptr;
    const long index = std::strtol(text, &end, 10);
    return *end == '\0' && index >= 0 && index < count ? int(index) : 0;
}

// The open gamepad after the choice, or null; under the lock.
SDL3::Gamepad* current_gamepad() {
    const uint64_t now = host_monotonic_ns();
    if (!start_sdl(now)) {
        return nullptr;
    }
    // A lost gamepad is closed before anything else, so that the steps below see either a live one
    // or null.
    if (module.gamepad && !SDL3::GamepadConnected(module.gamepad)) {
        SDL3::CloseGamepad(module.gamepad);
        module.gamepad = nullptr;
        module.open_is_preferred = false;
    }
    const char* preferred = preferred_gamepad();
    // The usual way out: the open gamepad is kept unless a preferred one is named and something
    // else is open.
    if (module.gamepad && (!preferred || module.open_is_preferred)) {
        return module.gamepad;
    }
    // Limits scans to one a second. If a gamepad is unplugged 300 ms after a scan, null is
    // returned for the next 700 ms, and only then is a replacement looked for.
    if (module.scanned && now - module.scan_ns < kSecondNs) {
        return module.gamepad;
    }
    module.scanned = true;
    module.scan_ns = now;
    int indices[kMaxGamepads];
    const int count = list_gamepads(indices);
    int chosen = -1;
    for (int i = 0; preferred && i < count && chosen < 0; i++) {
        char guid[33];
        SDL3::GetJoystickGUIDForIndex(indices[i], guid);
        if (matches_preference(SDL3::GetJoystickNameForIndex(indices[i]), guid)) {
            chosen = indices[i];
        }
    }
    // The fallback applies only when nothing is open, so a working fallback is not exchanged for
    // another one on later scans.
    if (chosen < 0 && !module.gamepad && count > 0) {
        chosen = indices[index_from_environment(count)];
    }
    // The gamepad found may be the one already open, for instance when its joystick name matches
    // the preference but its gamepad name does not. Opening it again would raise the connection
    // count each second.
    if (chosen < 0 || (module.gamepad && SDL3::GamepadIsIndex(module.gamepad, chosen))) {
        return module.gamepad;
    }
    // The new gamepad is opened before the old one is closed, so a failed open leaves the player
    // with the one in use.
    SDL3::Gamepad* opened = SDL3::OpenGamepad(chosen);
    if (opened == nullptr) {
        std::printf("Runtime: gamepad open failed id=%u: %s\n", SDL3::GetJoystickIdForIndex(chosen),
                    SDL3::GetError());
        return module.gamepad;
    }
    if (module.gamepad) {
        SDL3::CloseGamepad(module.gamepad);
    }
    module.gamepad = opened;
    const char* name = SDL3::GetGamepadName(opened);
    char guid[33];
    SDL3::GetGamepadGUID(opened, guid);
    module.open_is_preferred = preferred && matches_preference(name, guid);
    module.connected_count++;
    std::printf("Runtime: gamepad connected: %s%s\n", name_or_unknown(name),
                !preferred                 ? ""
                : module.open_is_preferred ? " (the chosen one)"
                                           : " (the chosen one is not connected)");
    return module.gamepad;
}

// Gives SDL's name lookup the plain function form that pad_bindings_line takes as its callback.
int key_lookup(const char* name) {
    return SDL3::GetScancodeFromName(name);
}

// The defaults go in first and the settings lines are applied over them, so a missing file still
// leaves usable bindings. The ready flag is set before the file is opened; otherwise a missing
// file would be tried again on every read.
void build_bindings() {
    pad_bindings_default(&module.bindings);
    module.bindings_ready = true;
    const char* path = std::getenv("ZOV_CONFIG");
    FILE* file = path ? std::fopen(path, "r") : nullptr;
    if (file == nullptr) {
        return;
    }
    char line[512];
    // A line longer than 511 characters reaches the parser in pieces, each treated as a line of
    // its own.
    while (std::fgets(line, sizeof line, file)) {
        pad_bindings_line(&module.bindings, line, key_lookup);
    }
    std::fclose(file);
}

// F9 starts and stops the recording. It runs before script and replay input is added, so the file
// holds what the player did and not what was injected.
void record(const PadData* data, const uint8_t* keys, int key_count) {
    const char* path = record_path();
    if (path == nullptr || !module.sdl_ready) {
        return;
    }
    const bool f9 = keys != nullptr && kF9 < key_count && keys[kF9];
    // Only the change from up to down counts; holding F9 over many reads would otherwise switch
    // the recording on and off at each one.
    const bool pressed = f9 && !module.f9_down;
    module.f9_down = f9;
    const uint64_t now = host_monotonic_ns();
    if (pressed && module.record) {
        std::fclose(module.record);
        module.record = nullptr;
        std::printf("Runtime: pad recording stopped (%s)\n", path);
    } else if (pressed) {
        // Mode "w" empties the file, so a second recording in the same run replaces the first.
        module.record = std::fopen(path, "w");
        if (module.record) {
            module.record_start_ns = now;
            module.record_written = false;
            std::printf("Runtime: pad recording started (%s, F9 stops)\n", path);
        }
    }
    if (module.record == nullptr) {
        return;
    }
    // Times are whole milliseconds since the recording began: 2,500,000,000 ns is stored as 2500.
    const PadSample sample = pad_sample_of(data, uint32_t((now - module.record_start_ns) / 1'000'000));
    // Only changes are written, plus the first sample, for which there is nothing to compare with.
    if (!module.record_written || !pad_sample_same_input(sample, module.record_last)) {
        pad_sample_write(module.record, sample);
        // Flushed at once so that the samples so far survive if the program ends without closing
        // the file.
        std::fflush(module.record);
        module.record_last = sample;
        module.record_written = true;
    }
}

// A running replay is left alone. Clearing replay_started makes the next call of replay() take a
// new start time and go back to the first sample.
void arm_replay() {
    if (module.replay.state == PAD_REPLAY_RUNNING) {
        return;
    }
    module.replay.state = PAD_REPLAY_RUNNING;
    module.replay_started = false;
}

void poll_script() {
    const char* path = script_path();
    if (path == nullptr) {
        return;
    }
    const uint64_t now = host_monotonic_ns();
    if (module.file_polled && now - module.file_poll_ns < kFilePollNs) {
        return;
    }
    module.file_polled = true;
    module.file_poll_ns = now;
    struct stat status;
    // If the file is gone, the last injected state stays in force; it is cleared only when a
    // changed file is found.
    if (stat(path, &status) != 0) {
        return;
    }
    if (module.file_seen && status.st_mtim.tv_sec == module.file_mtime.tv_sec &&
        status.st_mtim.tv_nsec == module.file_mtime.tv_nsec && status.st_size == module.file_size) {
        return;
    }
    // Time and size are noted before the file is opened, so a file that cannot be read is not
    // tried again until it changes. The reset also comes first, which means that such a file
    // leaves no injected input.
    module.file_seen = true;
    module.file_mtime = status.st_mtim;
    module.file_size = status.st_size;
    pad_inject_reset(&module.inject);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return;
    }
    const bool replay = pad_inject_read(&module.inject, file);
    std::fclose(file);
    if (replay) {
        arm_replay();
    }
    const PadInject& inject = module.inject;
    std::printf("Runtime: pad file: buttons 0x%x sticks %d %d %d %d\n", inject.buttons,
                inject.stick[0], inject.stick[1], inject.stick[2], inject.stick[3]);
}

void replay(PadData* data) {
    if (module.replay.state != PAD_REPLAY_RUNNING) {
        return;
    }
    const uint64_t now = host_monotonic_ns();
    if (!module.replay_started) {
        // Samples are loaded when the first replay begins and once only, so later edits to the
        // file have no effect in this run. If the file cannot be opened, the replay goes on with
        // zero samples.
        if (!module.samples_loaded) {
            module.samples_loaded = true;
            const char* path = std::getenv("ZOV_PAD_REPLAY");
            FILE* file = path ? std::fopen(path, "r") : nullptr;
            size_t count = 0;
            if (file) {
                count = pad_samples_read(file, &module.samples);
                std::fclose(file);
            }
            module.replay.samples = module.samples;
            module.replay.count = count;
            std::printf("Runtime: pad replay of %zu samples from %s\n", count,
                        path ? path : "(unset)");
        }
        module.replay_started = true;
        module.replay_start_ns = now;
        module.replay.next = 0;
    }
    // The step is given the milliseconds since the start, so playback follows the clock and not
    // the number of reads. A null result leaves the record as the devices made it.
    if (const PadSample* sample =
            pad_replay_step(&module.replay, (now - module.replay_start_ns) / 1'000'000)) {
        pad_sample_apply(*sample, data);
    }
}

// The state of an untouched pad. Sticks rest at 128, since 0 would mean pushed fully to one side,
// and the orientation is the identity quaternion with w = 1. The pad is reported as connected even
// without a gamepad, because the keyboard can serve as one. The time stamp is in microseconds.
void neutral_record(PadData* data) {
    std::memset(data, 0, sizeof *data);
    data->left_x = data->left_y = data->right_x = data->right_y = 128;
    data->orientation[3] = 1.0f;
    data->connected = 1;
    data->connected_count = module.connected_count ? module.connected_count : 1;
    data->timestamp = host_monotonic_ns() / 1000;
}

void read_state(int32_t handle, PadData* data) {
    // Outside the module lock: the guest's malloc_stats may take its own
    // locks or fault, and a fault must not leave the pad lock held.
    pad_heap_report();
    HostLocked held(&pad_lock);
    neutral_record(data);
    // Called even while the overlay has the input, so that plugging and unplugging are still
    // noticed.
    SDL3::Gamepad* gamepad = current_gamepad();
    if (!module.bindings_ready) {
        build_bindings();
    }
    // While the overlay takes the input, the guest gets the neutral record, and recording, script
    // and replay do not advance through this call.
    if (!zovgpu_overlay_captures_input()) {
        if (gamepad) {
            SDL3::GamepadState state;
            SDL3::GetGamepadState(gamepad, &state);
            pad_apply_gamepad(&module.bindings, &state, data);
        }
        const uint8_t* keys = nullptr;
        int key_count = 0;
        if (SDL3::KeyboardReady()) {
            keys = SDL3::GetKeyboardState(&key_count);
            if (keys) {
                pad_apply_keyboard(&module.bindings, keys, key_count, data);
            }
        }
        // The order matters. Recording comes first to catch only real input, polling precedes
        // replay so that a replay it arms begins in this same read, injection goes on top of the
        // replay, and touch ids are given last, when the touches from all sources are in place.
        record(data, keys, key_count);
        poll_script();
        replay(data);
        pad_inject_apply(&module.inject, data);
        pad_touch_ids(&module.touch, data);
    }
    module.reads++;
    // Traced only when the buttons change, as a line for every read would flood the log.
    if (data->buttons != module.last_buttons) {
        module.last_buttons = data->buttons;
        if (zov_trace_mask & ZOV_TRACE_KERNEL) {
            const uint32_t b = data->buttons;
            std::printf("Runtime: pad state handle=%d buttons=0x%x (Cross=%d, Circle=%d, "
                        "Square=%d, Triangle=%d, Options=%d)\n",
                        handle, b, (b & PAD_BUTTON_CROSS) != 0, (b & PAD_BUTTON_CIRCLE) != 0,
                        (b & PAD_BUTTON_SQUARE) != 0, (b & PAD_BUTTON_TRIANGLE) != 0,
                        (b & PAD_BUTTON_OPTIONS) != 0);
        }
    }
}

// For settings that have no effect here: a valid handle gets success, and the value passed is
// dropped.
int32_t check_only(int32_t handle) {
    return valid_handle(handle) ? 0 : kErrBadHandle;
}

const runtime_export exports[] = {
    {"scePadInit", runtime_export_address(scePadInit)},
    {"scePadOpen", runtime_export_address(scePadOpen)},
    {"scePadClose", runtime_export_address(scePadClose)},
    {"scePadReadState", runtime_export_address(scePadReadState)},
    {"scePadRead", runtime_export_address(scePadRead)},
    {"scePadGetControllerInformation", runtime_export_address(scePadGetControllerInformation)},
    {"scePadSetVibration", runtime_export_address(scePadSetVibration)},
    {"scePadSetLightBar", runtime_export_address(scePadSetLightBar)},
    {"scePadResetLightBar", runtime_export_address(scePadResetLightBar)},
    {"scePadResetOrientation", runtime_export_address(scePadResetOrientation)},
    {"scePadSetAngularVelocityDeadbandState",
     runtime_export_address(scePadSetAngularVelocityDeadbandState)},
    {"scePadSetTiltCorrectionState", runtime_export_address(scePadSetTiltCorrectionState)},
    {"scePadSetMotionSensorState", runtime_export_address(scePadSetMotionSensorState)},
};

}  // namespace

// Translates the import name to its symbol first, since the table is keyed by symbol; a name
// without a symbol gives null.
void* runtime_pad_resolve(const char* import_name) {
    const char* symbol = runtime_import_symbol(import_name);
    return symbol ? runtime_find_export(exports, symbol) : nullptr;
}

void runtime_pad_report() {
    HostLocked held(&pad_lock);
    const char* name = module.gamepad ? SDL3::GetGamepadName(module.gamepad) : nullptr;
    std::printf("Runtime: pad reads=%zu, gamepad=%s\n", module.reads,
                module.gamepad ? name_or_unknown(name) : "none");
}

int32_t scePadInit() {
    initialized.store(true);
    return 0;
}

// Takes the lowest free slot, so a closed handle is given out again: after closing 1 while 2 is
// open, the next open returns 1. Opening twice for the same user gives two handles onto the same
// gamepad.
int32_t scePadOpen(int32_t user, int32_t type, int32_t index, const void*) {
    if (!initialized.load()) {
        return kErrNotInitialized;
    }
    HostLocked held(&pad_lock);
    for (int i = 0; i < kSlotCount; i++) {
        if (slots[i].active.load(std::memory_order_relaxed) == 0) {
            slots[i].user = user;
            slots[i].index = index;
            // Stored last and with release order, so a thread that sees the slot as active also
            // sees its user and index.
            slots[i].active.store(1, std::memory_order_release);
            std::printf("Runtime: pad opened handle=%d for user=%d index=%d type=%d\n", i + 1,
                        user, index, type);
            return i + 1;
        }
    }
    return kErrBadHandle;
}

// Frees the slot only; the SDL gamepad stays open for other handles and later opens.
int32_t scePadClose(int32_t handle) {
    if (!valid_handle(handle)) {
        return kErrBadHandle;
    }
    HostLocked held(&pad_lock);
    // Checked again: another thread may have closed it since.
    if (slots[handle - 1].active.exchange(0) == 0) {
        return kErrBadHandle;
    }
    std::printf("Runtime: pad closed handle=%d\n", handle);
    return 0;
}

int32_t scePadReadState(int32_t handle, PadData* data) {
    if (!valid_handle(handle)) {
        return kErrBadHandle;
    }
    if (data == nullptr || !runtime_guest_check_out("scePadReadState", data)) {
        return kErrInvalid;
    }
    read_state(handle, data);
    return 0;
}

// Delivers one record, the current state, whatever count asks for, since no history of samples is
// kept. A count of 64 is accepted and still returns 1, while 0 or 65 is an error.
int32_t scePadRead(int32_t handle, PadData* data, int32_t count) {
    if (!valid_handle(handle)) {
        return kErrBadHandle;
    }
    if (data == nullptr || count < 1 || count > kMaxReadCount ||
        !runtime_guest_check_out("scePadRead", data)) {
        return kErrInvalid;
    }
    read_state(handle, data);
    return 1;
}

int32_t scePadGetControllerInformation(int32_t handle, ControllerInfo* info) {
    if (!valid_handle(handle)) {
        return kErrBadHandle;
    }
    if (info == nullptr || !runtime_guest_check_out("scePadGetControllerInformation", info)) {
        return kErrInvalid;
    }
    HostLocked held(&pad_lock);
    // Called for its side effect: it may open a gamepad and so raise the connection count reported
    // below.
    current_gamepad();
    std::memset(info, 0, sizeof *info);
    info->pixel_density = 44.86f;
    // The size agrees with the touch coordinates in PadTouch, 0 to 1919 and 0 to 942.
    info->resolution_x = 1920;
    info->resolution_y = 943;
    info->dead_zone_left = 2;
    info->dead_zone_right = 2;
    info->connection_type = 1;
    info->connected_count = module.connected_count ? module.connected_count : 1;
    info->connected = 1;
    return 0;
}

int32_t scePadSetVibration(int32_t handle, const PadVibrationParam* parameter) {
    if (!valid_handle(handle)) {
        return kErrBadHandle;
    }
    if (parameter == nullptr || !runtime_guest_check_object("scePadSetVibration", parameter)) {
        return kErrInvalid;
    }
    HostLocked held(&pad_lock);
    if (SDL3::Gamepad* gamepad = current_gamepad()) {
        // Multiplying by 257 spreads a byte over the full 16-bit range: 255 becomes 65535 and 128
        // becomes 32896. The rumble lasts 1000 ms unless another call replaces it sooner. With no
        // gamepad the call still succeeds.
        SDL3::RumbleGamepad(gamepad, uint16_t(parameter->large_motor * 257),
                            uint16_t(parameter->small_motor * 257), 1000);
    }
    return 0;
}

int32_t scePadSetLightBar(int32_t handle, const PadColor* color) {
    if (!valid_handle(handle)) {
        return kErrBadHandle;
    }
    if (color == nullptr || !runtime_guest_check_object("scePadSetLightBar", color)) {
        return kErrInvalid;
    }
    HostLocked held(&pad_lock);
    if (SDL3::Gamepad* gamepad = current_gamepad()) {
        SDL3::SetGamepadLED(gamepad, color->r, color->g, color->b);
    }
    return 0;
}

// Goes through scePadSetLightBar, so the handle check and the locking are done there; taking
// pad_lock here as well would lock it twice.
int32_t scePadResetLightBar(int32_t handle) {
    const PadColor blue{0, 0, 255, 0};
    return scePadSetLightBar(handle, &blue);
}

int32_t scePadResetOrientation(int32_t handle) {
    return check_only(handle);
}

int32_t scePadSetAngularVelocityDeadbandState(int32_t handle, int32_t) {
    return check_only(handle);
}

int32_t scePadSetTiltCorrectionState(int32_t handle, int32_t) {
    return check_only(handle);
}

int32_t scePadSetMotionSensorState(int32_t handle, int32_t) {
    return check_only(handle);
}
