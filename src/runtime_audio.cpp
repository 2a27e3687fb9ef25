/*
 * Plays the guest's audio buffers through a fixed table of ports, each backed by an SDL stream or,
 * without one, by timing alone. After initialization, an open claims a free slot in the range of
 * its port type and returns a handle that carries the slot number. An output call checks the
 * handle, converts or downmixes the buffer with the port's volumes, may wait for the port's
 * deadline, then queues the samples. The table lock covers handle checks, opens and closes; the
 * port lock covers output, volume changes and closing. Code that holds both takes the port lock
 * first.
 */
#include "runtime_audio.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_lock.h"
#include "runtime_audio_mix.h"
#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_lookup.h"
#include "sdl_audio.h"

namespace {

constexpr int32_t kErrNotOpen = int32_t(0x80260001);
constexpr int32_t kErrBadHandle = int32_t(0x80260003);
constexpr int32_t kErrNull = int32_t(0x80260004);
constexpr int32_t kErrNoPort = int32_t(0x80260005);  // also a bad entry count
constexpr int32_t kErrLength = int32_t(0x80260006);
constexpr int32_t kErrFormat = int32_t(0x80260007);
constexpr int32_t kErrFrequency = int32_t(0x80260008);
constexpr int32_t kErrVolume = int32_t(0x80260009);
constexpr int32_t kErrType = int32_t(0x8026000A);
constexpr int32_t kErrInitialized = int32_t(0x8026000E);
constexpr int32_t kErrNotInitialized = int32_t(0x8026000F);

constexpr int kPortCount = 25;
constexpr uint32_t kMaxFrames = 2048;
constexpr int32_t kFullVolume = 32768;
// Starting value for the minimum, above real queue lengths, so the first reading replaces it; a
// port without a stream keeps it.
constexpr int32_t kNoQueued = 0x40000000;
constexpr uint64_t kStatsWindowNs = 5'000'000'000ull;
constexpr int kDriftWindow = 32;
constexpr int kLatePeriods = 8;

struct PortRange {
    int32_t type;
    int first, last;
};
// The ranges are inclusive, do not overlap and together cover slots 0 to 24, which is all of
// kPortCount.
constexpr PortRange kRanges[] = {{0, 0, 7},     {1, 8, 8},      {2, 9, 12},   {3, 13, 16},
                                 {4, 17, 20},   {126, 21, 22}, {127, 23, 24}};

// One slot of the table, reused by later opens. An open fills the plain fields before it sets
// used, and a close clears used after releasing the stream and the dump, so the other fields mean
// something only while used is set.
struct Port {
    std::atomic<int32_t> used{0};
    int32_t type;
    int32_t channels;
    int32_t is_float;
    int32_t frames;
    int32_t sample_bytes;
    int32_t std_layout;
    int32_t volume[8];
    SDL3::AudioStream* stream;
    // 0 until the first paced output, which therefore does not wait.
    uint64_t next_deadline_ns;
    int64_t adjust_ns;
    int32_t window_min;
    int32_t window_count;
    std::atomic<uint64_t> last_output_us{0};
    HostLock lock;
    FILE* dump;
    int32_t stats;
    uint64_t stat_start_ns, stat_last_ns, stat_max_gap_ns;
    uint32_t stat_starved;
    uint32_t stat_buffers;
    int32_t stat_min_queued;
    // Each port converts into its own buffers, so ports play in parallel.
    alignas(16) uint8_t converted[kMaxFrames * 8 * 4];
    alignas(16) float stereo[kMaxFrames * 2];
};

std::atomic<bool> initialized{false};
Port ports[kPortCount];
HostRwlock table_lock;
int sdl_ready = -1;  // -1 not yet decided, 0 silent, 1 SDL audio; under table_lock
std::atomic<size_t> ports_opened{0}, buffers_out{0};
// Large enough for the largest buffer played: 2048 frames of 8 16-bit channels.
const uint8_t silence[64 * 1024] = {};

float downmix_gain() {
    static const float gain = audio_downmix_gain(std::getenv("ZOV_AUDIO_GAIN_DB"));
    return gain;
}

bool stats_enabled() {
    static const bool enabled = std::getenv("ZOV_AUDIO_STATS") != nullptr;
    return enabled;
}

const char* dump_prefix() {
    static const char* const prefix = std::getenv("ZOV_AUDIO_DUMP");
    return prefix;
}

// Decided at the first open, under the table lock.
void choose_backend() {
    if (sdl_ready >= 0) {
        return;
    }
    const char* mode = std::getenv("ZOV_AUDIO");
    const bool off = mode != nullptr && std::strcmp(mode, "none") == 0;
    // With the mode "none" SDL is not even initialized. The answer is kept, so one failed start
    // leaves later ports silent as well.
    sdl_ready = !off && SDL3::InitAudioSubSystem() ? 1 : 0;
    const char* driver = sdl_ready ? SDL3::GetCurrentAudioDriver() : nullptr;
    std::printf("Runtime: audio backend %s\n",
                sdl_ready ? (driver ? driver : "unknown") : "timer (silent)");
}

// The port number of a valid handle, or -1. Bits 24..29 must hold 0x20;
// the type bits are not checked.
int port_of(int32_t handle) {
    const uint32_t bits = uint32_t(handle);
    // Example: 0x20020009 has 0x20 in bits 24 to 29 and 9 in its low byte, so it names slot 9; a
    // low byte of 25 or more is refused.
    if (((bits >> 24) & 0x3F) != 0x20 || (bits & 0xFF) >= uint32_t(kPortCount)) {
        return -1;
    }
    return int(bits & 0xFF);
}

// The open port of a handle, or the error.
int32_t find_open_port(int32_t handle, Port** out) {
    const int index = port_of(handle);
    if (index < 0) {
        return kErrBadHandle;
    }
    // The acquire pairs with the release store at the end of an open, so a caller that sees the
    // port as used also sees its fields filled.
    if (!ports[index].used.load(std::memory_order_acquire)) {
        return kErrNotOpen;
    }
    *out = &ports[index];
    return 0;
}

// Holds the table lock shared for a scope: handle checks and port queries
// share it, opens and closes take it alone.
class TableShared {
public:
    TableShared() { host_rwlock_lock_shared(&table_lock); }
    ~TableShared() { host_rwlock_unlock_shared(&table_lock); }
    TableShared(const TableShared&) = delete;
    TableShared& operator=(const TableShared&) = delete;
};

// Checks the handle and takes the open port's lock, or gives the error.
// The table lock is held for the check only: waiting for the port, perhaps
// through another output's whole period, under it would stall every other
// port's calls. A close that slips in between is seen again under the port
// lock, which close takes too.
int32_t lock_port(int32_t handle, Port** out) {
    {
        TableShared held;
        if (int32_t error = find_open_port(handle, out)) {
            return error;
        }
    }
    // On success the port lock stays held and the caller must release it on every path. Close
    // waits for the table lock while holding a port lock, so waiting here with the table lock held
    // could deadlock.
    host_lock(&(*out)->lock);
    if (!(*out)->used.load(std::memory_order_acquire)) {
        host_unlock(&(*out)->lock);
        return kErrNotOpen;
    }
    return 0;
}

void update_stats(Port* port, int index) {
    const uint64_t now = host_monotonic_ns();
    if (port->stat_buffers == 0) {
        port->stat_start_ns = now;
        port->stat_min_queued = kNoQueued;
    } else if (now - port->stat_last_ns > port->stat_max_gap_ns) {
        port->stat_max_gap_ns = now - port->stat_last_ns;
    }
    port->stat_last_ns = now;
    port->stat_buffers++;
    if (port->stream) {
        const int queued = SDL3::GetAudioStreamQueued(port->stream);
        if (queued < port->stat_min_queued) {
            port->stat_min_queued = queued;
        }
        if (queued == 0) {
            port->stat_starved++;
        }
    }
    // 240000 is five seconds at 48000 Hz, so 256-frame buffers give an expected count of 937.
    // Clearing stat_buffers makes the next output start a new window with its own start time.
    if (now - port->stat_start_ns >= kStatsWindowNs) {
        std::printf(
            "Audio stats port %d: %u buffers/5s (expected %u), max gap %.2f ms, min queued %d "
            "bytes, starved %u\n",
            index, port->stat_buffers, 240000u / uint32_t(port->frames),
            double(port->stat_max_gap_ns) / 1e6, port->stat_min_queued, port->stat_starved);
        port->stat_max_gap_ns = 0;
        port->stat_starved = 0;
        port->stat_buffers = 0;
        port->stat_min_queued = kNoQueued;
    }
}

// Releases the caller once per period; a caller more than eight periods late
// restarts the schedule from now instead of catching up.
void pace(Port* port, uint64_t period) {
    uint64_t now = host_monotonic_ns();
    // With 256 frames a period is about 5.33 ms and the limit about 42.7 ms. A caller 10 ms late
    // keeps the old schedule and catches up over its next calls; one 50 ms late gets a new
    // schedule starting now.
    if (port->next_deadline_ns != 0 && port->next_deadline_ns + kLatePeriods * period >= now) {
        host_sleep_until_ns(port->next_deadline_ns);
        // Counting on from the deadline, not from the time of waking, keeps small oversleeps from
        // adding up.
        now = port->next_deadline_ns;
    }
    port->next_deadline_ns = now + period;
}

// Keeps the stream's queue between two and four buffers by moving the
// deadlines 1/32 of a period per output.
void feed(Port* port, const void* data, int out_bytes, uint64_t period) {
    int queued = SDL3::GetAudioStreamQueued(port->stream);
    // Less than one buffer left means the stream has just started or is running dry, so a buffer
    // of silence goes in first. The level is then taken as exactly two buffers, which is not below
    // the lower limit, so this case alone does not shorten the periods.
    if (queued < out_bytes) {
        SDL3::PutAudioStreamData(port->stream, silence, out_bytes);
        queued = 2 * out_bytes;
    }
    if (port->window_count == 0 || queued < port->window_min) {
        port->window_min = queued;
    }
    if (++port->window_count == kDriftWindow) {
        const int64_t step = int64_t(period / kDriftWindow);
        // The lowest level of the last 32 outputs decides. For 256 stereo float frames a buffer is
        // 2048 bytes: a minimum above 8192 makes each later deadline 166666 ns later so the queue
        // drains, one below 4096 makes it that much earlier so the queue grows. The choice holds
        // until the next window ends.
        port->adjust_ns = port->window_min > 4 * out_bytes   ? step
                          : port->window_min < 2 * out_bytes ? -step
                                                             : 0;
        port->window_count = 0;
    }
    port->next_deadline_ns += uint64_t(port->adjust_ns);
    SDL3::PutAudioStreamData(port->stream, data, out_bytes);
}

int32_t output(int32_t handle, const void* data, bool paced) {
    Port* port = nullptr;
    if (int32_t error = lock_port(handle, &port)) {
        return error;
    }
    const int index = int(port - ports);
    if (data == nullptr) {
        // A null buffer plays nothing and does not wait, but still counts as an output for the
        // last output time.
        port->last_output_us.store(host_monotonic_ns() / 1000);
        host_unlock(&port->lock);
        return 0;
    }
    const uint32_t frames = uint32_t(port->frames);
    const uint32_t channels = uint32_t(port->channels);
    if (!runtime_guest_check("sceAudioOutOutput", data,
                             uint64_t(frames) * channels * uint64_t(port->sample_bytes),
                             GuestAccess::Read)) {
        host_unlock(&port->lock);
        return kErrNull;
    }
    const bool remap = channels == 8 && !port->std_layout;
    // 8-channel float ports play stereo folded straight from the guest's
    // buffer; the converted 8 channels are only needed for the dump.
    const bool downmix = channels == 8 && port->is_float;
    if (!downmix || port->dump) {
        audio_convert(data, port->converted, frames, channels, port->is_float, remap, port->volume);
    }
    if (port->dump) {
        std::fwrite(port->converted, 1, size_t(frames) * channels * size_t(port->sample_bytes),
                    port->dump);
    }
    const void* played = port->converted;
    int out_bytes = int(frames * channels * uint32_t(port->sample_bytes));
    if (downmix) {
        audio_downmix(static_cast<const float*>(data), port->stereo, frames, remap, port->volume,
                      downmix_gain());
        played = port->stereo;
        out_bytes = int(frames * 8);
    }
    if (port->stats) {
        update_stats(port, index);
    }
    // 256 frames give 5333333 ns. The product needs 64 bits, since even 256 times a billion
    // exceeds 32.
    const uint64_t period = uint64_t(frames) * 1'000'000'000ull / 48000;
    // Waiting comes after the conversion, so the samples are ready when the deadline arrives, and
    // before feed, which moves the deadline set here. The port lock is held meanwhile, so a volume
    // change or close of this port waits too.
    if (paced) {
        pace(port, period);
    }
    if (port->stream) {
        feed(port, played, out_bytes, period);
    }
    buffers_out.fetch_add(1, std::memory_order_relaxed);
    port->last_output_us.store(host_monotonic_ns() / 1000);
    host_unlock(&port->lock);
    // Success gives the samples over all channels of the port, even when downmixed: 256 frames of
    // 8 channels return 2048.
    return int32_t(frames * channels);
}

const runtime_export exports[] = {
    {"sceAudioOutInit", runtime_export_address(sceAudioOutInit)},
    {"sceAudioOutOpen", runtime_export_address(sceAudioOutOpen)},
    {"sceAudioOutClose", runtime_export_address(sceAudioOutClose)},
    {"sceAudioOutOutput", runtime_export_address(sceAudioOutOutput)},
    {"sceAudioOutOutputs", runtime_export_address(sceAudioOutOutputs)},
    {"sceAudioOutSetVolume", runtime_export_address(sceAudioOutSetVolume)},
    {"sceAudioOutGetPortState", runtime_export_address(sceAudioOutGetPortState)},
    {"sceAudioOutGetLastOutputTime", runtime_export_address(sceAudioOutGetLastOutputTime)},
};

}  // namespace

void* runtime_audio_resolve(const char* import_name) {
    return runtime_lookup(exports, import_name);
}

void runtime_audio_report() {
    std::printf("Runtime: audio ports opened=%zu, buffers output=%zu\n", ports_opened.load(),
                buffers_out.load());
}

int32_t sceAudioOutInit() {
    return initialized.exchange(true) ? kErrInitialized : 0;
}

int32_t sceAudioOutOpen(int32_t, int32_t type, int32_t, uint32_t length, uint32_t frequency,
                        uint32_t parameter) {
    if (!initialized.load()) {
        return kErrNotInitialized;
    }
    // Accepts 256, 512 and so on up to 2048. The upper bound also keeps a port's conversion
    // buffers large enough.
    if (length < 256 || length > kMaxFrames || length % 256 != 0) {
        return kErrLength;
    }
    if (frequency != 48000) {
        return kErrFrequency;
    }
    const uint32_t format = parameter & 0xFF;
    if (format > 7) {
        return kErrFormat;
    }
    const PortRange* range = nullptr;
    for (const PortRange& candidate : kRanges) {
        if (candidate.type == type) {
            range = &candidate;
        }
    }
    if (range == nullptr) {
        return kErrType;
    }
    constexpr int32_t kChannels[8] = {1, 2, 8, 1, 2, 8, 8, 8};
    const bool is_float = format == 3 || format == 4 || format == 5 || format == 7;
    int index = -1;
    {
        // Held alone from the search until used is set, so two opens cannot claim the same slot;
        // choose_backend relies on it as well.
        HostLocked held(&table_lock);
        for (int i = range->first; i <= range->last && index < 0; i++) {
            if (!ports[i].used.load()) {
                index = i;
            }
        }
        if (index < 0) {
            return kErrNoPort;
        }
        Port* port = &ports[index];
        port->type = type;
        port->channels = kChannels[format];
        port->is_float = is_float;
        port->frames = int32_t(length);
        port->sample_bytes = is_float ? 4 : 2;
        port->std_layout = format == 6 || format == 7;
        for (int32_t& volume : port->volume) {
            volume = kFullVolume;
        }
        port->stream = nullptr;
        port->next_deadline_ns = 0;
        port->adjust_ns = 0;
        port->window_min = 0;
        port->window_count = 0;
        port->last_output_us.store(0);
        port->dump = nullptr;
        port->stat_start_ns = port->stat_last_ns = port->stat_max_gap_ns = 0;
        port->stat_starved = port->stat_buffers = 0;
        port->stat_min_queued = kNoQueued;

        choose_backend();
        if (sdl_ready == 1) {
            // Must match what output queues: 8-channel float ports are folded to stereo, the
            // others keep their channel count.
            const int stream_channels = port->channels == 8 && is_float ? 2 : port->channels;
            port->stream = SDL3::OpenAudioDeviceStream(48000, is_float, stream_channels);
            if (port->stream) {
                // SDL opens such a stream with its device paused, so nothing would play without
                // this.
                SDL3::ResumeAudioStreamDevice(port->stream);
            } else {
                std::fprintf(stderr,
                             "Runtime: SDL audio stream failed (%s); port %d uses the timer sink\n",
                             SDL3::GetError(), index);
            }
        }
        port->stats = stats_enabled();
        if (const char* prefix = dump_prefix()) {
            char name[4096];
            std::snprintf(name, sizeof name, "%s.port%d.%dch.%s", prefix, index, port->channels,
                          is_float ? "f32" : "s16");
            port->dump = std::fopen(name, "wb");
        }
        // Stored last, because from here on other threads may find the port and use its fields.
        port->used.store(1, std::memory_order_release);
        ports_opened.fetch_add(1);
    }
    std::printf("Runtime: audio port %d opened (type %d, %d ch, %s, %u frames)\n", index, type,
                kChannels[format], is_float ? "float" : "s16", length);
    // Type 126 in slot 21 gives 0x207E0015.
    return int32_t(uint32_t(index) | uint32_t(type) << 16 | 0x20000000u);
}

int32_t sceAudioOutClose(int32_t handle) {
    Port* port = nullptr;
    if (int32_t error = lock_port(handle, &port)) {
        return error;
    }
    // The port lock first: an output asleep in its period then delays only
    // this close, not every call that checks a handle.
    HostLocked held(&table_lock);
    // With both locks held no output is using the stream or the dump, and no open can claim the
    // slot before the function returns.
    if (port->stream) {
        SDL3::DestroyAudioStream(port->stream);
        port->stream = nullptr;
    }
    if (port->dump) {
        std::fclose(port->dump);
        port->dump = nullptr;
    }
    port->used.store(0, std::memory_order_release);
    host_unlock(&port->lock);
    return 0;
}

int32_t sceAudioOutOutput(int32_t handle, const void* data) {
    return output(handle, data, true);
}

int32_t sceAudioOutOutputs(const AudioOutputParam* params, uint32_t count) {
    if (params == nullptr) {
        return kErrNull;
    }
    if (count < 1 || count > uint32_t(kPortCount)) {
        return kErrNoPort;
    }
    if (!runtime_guest_check("sceAudioOutOutputs", params, uint64_t(count) * sizeof *params,
                             GuestAccess::Read)) {
        return kErrNull;
    }
    int32_t result = 0;
    for (uint32_t i = 0; i < count; i++) {
        // Only the first port waits for its deadline, so a call with several ports takes about one
        // period and not one for each. The loop stops at the first error, with earlier buffers
        // already played; otherwise the last port's sample count is returned.
        result = output(params[i].handle, params[i].data, i == 0);
        if (result < 0) {
            break;
        }
    }
    return result;
}

int32_t sceAudioOutSetVolume(int32_t handle, int32_t flags, const int32_t* volume) {
    Port* port = nullptr;
    if (int32_t error = lock_port(handle, &port)) {
        return error;
    }
    int32_t result = 0;
    // All eight entries must be readable, even when flags selects fewer.
    if (volume == nullptr || !runtime_guest_check("sceAudioOutSetVolume", volume,
                                                  8 * sizeof *volume, GuestAccess::Read)) {
        result = kErrNull;
    }
    for (int i = 0; i < 8 && result == 0; i++) {
        if (!(flags & (1 << i))) {
            continue;
        }
        // A negative volume would invert the signal.
        if (volume[i] < 0 || volume[i] > kFullVolume) {
            // Channels before the bad one keep their new volume: with flags 3 and volumes 32768
            // and 40000, channel 0 is set and channel 1 ends the call with kErrVolume.
            result = kErrVolume;
            break;
        }
        port->volume[i] = volume[i];
        if (port->stats) {
            std::printf("Audio volume port %d ch %d = %d (0 dB = %d)\n", int(port - ports), i,
                        volume[i], kFullVolume);
        }
    }
    host_unlock(&port->lock);
    return result;
}

// The port's type and channels stay fixed while it is open, and the time is
// atomic, so these read under the table lock alone and never wait for an
// output's pacing sleep.
int32_t sceAudioOutGetPortState(int32_t handle, AudioPortState* state) {
    // Held until return, so a close cannot finish and the slot cannot be reused while the fields
    // are read.
    TableShared held;
    Port* port = nullptr;
    if (int32_t error = find_open_port(handle, &port)) {
        return error;
    }
    if (state == nullptr || !runtime_guest_check_out("sceAudioOutGetPortState", state)) {
        return kErrNull;
    }
    std::memset(state, 0, sizeof *state);
    if (port->type == 2 || port->type == 3) {
        state->output = 64;
        state->channel = 1;
    } else if (port->type == 4) {
        state->output = 4;
        state->channel = 1;
        state->volume = 127;
    } else {
        state->output = 1;
        // Reports at most two channels, so an 8-channel port shows 2.
        state->channel = uint8_t(port->channels < 2 ? port->channels : 2);
    }
    return 0;
}

// Gives microseconds of the host's monotonic clock, taken near the end of the last output, or 0
// when the port has had none since it was opened.
int32_t sceAudioOutGetLastOutputTime(int32_t handle, uint64_t* time) {
    TableShared held;
    Port* port = nullptr;
    if (int32_t error = find_open_port(handle, &port)) {
        return error;
    }
    if (time == nullptr || !runtime_guest_check_out("sceAudioOutGetLastOutputTime", time)) {
        return kErrNull;
    }
    *time = port->last_output_us.load();
    return 0;
}
