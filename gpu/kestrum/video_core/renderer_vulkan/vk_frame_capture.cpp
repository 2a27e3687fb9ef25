/*
 * Records the passes and dispatches of about one frame and writes them to a text report. OnFlip
 * arms a capture when the trigger file appears, the next pass that draws to a registered display
 * buffer starts the recording, and a later such pass ends it and writes the report. In between,
 * Sampled and Buffer collect what a draw or dispatch reads, and the Draw or Dispatch that follows
 * moves it into the current entry, so they must be called first. The atomic state links the flip
 * side to the recording side, and a mutex guards the display buffer list.
 */
#include "video_core/renderer_vulkan/vk_frame_capture.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "video_core/texture_cache/image_info.h"

namespace Vulkan::FrameCapture {

// Goes from Idle to Armed in OnFlip, then to Recording and back to Idle in BeginPass.
std::atomic<u32> state{Idle};
std::atomic<u64> last_presented{0};

namespace {

constexpr std::size_t kMaxShaders = 8;
constexpr std::size_t kMaxSampled = 32;
constexpr std::size_t kMaxPendingSampled = 64;
constexpr u32 kBufferedDraws = 4;
constexpr u64 kMaxBufferBytes = 1024;
constexpr u32 kListSlots = 16;
// Reports taken within one second get "_1", "_2"...; past this many, the
// folder is not ours to fill.
constexpr u32 kMaxNameSuffix = 1000;

// Identifies an attachment or image by address, format and size. An address of 0 stands for no
// image and prints as a dash.
struct Target {
    u64 address = 0;
    vk::Format format = vk::Format::eUndefined;
    u32 width = 0;
    u32 height = 0;

    bool operator==(const Target&) const = default;
};

struct SampledImage {
    Target target;
    bool writes = false;

    bool operator==(const SampledImage&) const = default;
};

// One block of the report: a run of draws to the same targets, or a run of dispatches of one
// shader. For compute, draws counts dispatches, and the color and depth targets stay empty.
struct Entry {
    bool compute = false;
    std::vector<Target> colors;
    Target depth;
    u32 draws = 0;
    u64 indices = 0;
    std::vector<u64> shaders;
    std::vector<SampledImage> sampled;
    std::string note;
    std::vector<std::string> buffers;
};

// Recording thread only.
std::vector<Entry> entries;
// Inputs gathered for the next draw or dispatch, which are not yet part of an entry.
std::vector<SampledImage> pending_sampled;
std::vector<std::string> pending_buffers;
bool pass_open = false;

// Guards display_buffers and the writes to the list in Detail.
std::mutex display_mutex;
std::vector<u64> display_buffers;
Target TargetOf(const VideoCore::ImageInfo* info) {
    if (info == nullptr) {
        return {};
    }
    return {info->guest_address, info->pixel_format, info->size.width, info->size.height};
}

std::string TargetText(const Target& target) {
    if (target.address == 0) {
        return "-";
    }
    return fmt::format("{:#x} {} {}x{}", target.address, vk::to_string(target.format),
                       target.width, target.height);
}

// The caller must hold display_mutex.
bool Registered(u64 address) {
    return std::find(display_buffers.begin(), display_buffers.end(), address) !=
           display_buffers.end();
}

void ClearPending() {
    pending_sampled.clear();
    pending_buffers.clear();
}

void ClearTables() {
    entries.clear();
    ClearPending();
}

// Moves the pending images and (for the entry's first draws) buffer texts into `entry`.
void TakePending(Entry& entry) {
    for (const SampledImage& image : pending_sampled) {
        // Only distinct images count towards this limit. One that is both sampled and written is
        // kept twice, because the writes flag is part of the comparison.
        if (entry.sampled.size() >= kMaxSampled) {
            break;
        }
        if (std::find(entry.sampled.begin(), entry.sampled.end(), image) == entry.sampled.end()) {
            entry.sampled.push_back(image);
        }
    }
    pending_sampled.clear();
    // The caller has already counted the current draw, so draws 1 to 4 keep their buffer texts.
    // From the fifth on they are dropped, which bounds the report's size.
    if (entry.draws <= kBufferedDraws) {
        std::move(pending_buffers.begin(), pending_buffers.end(),
                  std::back_inserter(entry.buffers));
    }
    pending_buffers.clear();
}

void AddShader(Entry& entry, u64 hash) {
    if (entry.shaders.size() < kMaxShaders &&
        std::find(entry.shaders.begin(), entry.shaders.end(), hash) == entry.shaders.end()) {
        entry.shaders.push_back(hash);
    }
}

const std::optional<std::string>& TriggerPath() {
    // The environment is read once, on the first call, so changing the variable later has no
    // effect.
    static const std::optional<std::string> path = []() -> std::optional<std::string> {
        const char* value = std::getenv("ZOV_CAPTURE_TRIGGER");
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string{value};
    }();
    return path;
}

// Opens a report name no earlier report holds; the first try is the plain name.
std::FILE* OpenNewReport(std::string& path) {
    const char* dir = std::getenv("ZOV_CAPTURE_DIR");
    const std::string folder = dir != nullptr ? dir : ".";
    const long long seconds = static_cast<long long>(std::time(nullptr));
    for (u32 suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
        path = suffix == 0 ? fmt::format("{}/frame_{}.txt", folder, seconds)
                           : fmt::format("{}/frame_{}_{}.txt", folder, seconds, suffix);
        // The "x" mode makes fopen fail if the file exists, so testing for the name and creating
        // it are one step and no earlier report is overwritten.
        std::FILE* file = std::fopen(path.c_str(), "wx");
        // Only an existing file is worth another name. Other errors, such as a missing folder, end
        // the search, and path keeps the name that failed for the caller's message.
        if (file != nullptr || errno != EEXIST) {
            return file;
        }
    }
    return nullptr;
}

void WriteEntries(std::FILE* file) {
    std::fprintf(file, "presented buffer %#llx\n",
                 static_cast<unsigned long long>(last_presented.load()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (entry.compute) {
            std::fprintf(file, "\n#%u COMPUTE dispatches %u, cs", static_cast<u32>(i), entry.draws);
        } else {
            std::fprintf(file, "\n#%u PASS draws %u (indices %llu), vs/ps", static_cast<u32>(i),
                         entry.draws, static_cast<unsigned long long>(entry.indices));
        }
        for (const u64 hash : entry.shaders) {
            std::fprintf(file, " %016llx", static_cast<unsigned long long>(hash));
        }
        std::fputc('\n', file);
        for (std::size_t j = 0; j < entry.colors.size(); ++j) {
            std::fprintf(file, "  color%zu %s\n", j, TargetText(entry.colors[j]).c_str());
        }
        if (!entry.compute) {
            std::fprintf(file, "  depth  %s\n", TargetText(entry.depth).c_str());
        }
        for (const SampledImage& image : entry.sampled) {
            std::fprintf(file, "  %s %s\n", image.writes ? "writes " : "samples",
                         TargetText(image.target).c_str());
        }
        if (!entry.note.empty()) {
            std::fprintf(file, "  note: %s\n", entry.note.c_str());
        }
        for (const std::string& text : entry.buffers) {
            std::fprintf(file, "%s\n", text.c_str());
        }
    }
}

// A report that could not be written whole is removed, never announced.
void WriteReport() {
    std::string path;
    std::FILE* file = OpenNewReport(path);
    if (file == nullptr) {
        std::printf("Frame capture: cannot write %s\n", path.c_str());
        std::fflush(stdout);
        return;
    }
    WriteEntries(file);
    const bool write_failed = std::ferror(file) != 0;
    // Buffered text may reach the disk only on closing, so a full disk can show up here first. The
    // close is a statement of its own so that it also runs after a failed write.
    const bool close_failed = std::fclose(file) != 0;
    if (write_failed || close_failed) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        std::printf("Frame capture: cannot write %s\n", path.c_str());
    } else {
        std::printf("Frame capture: %zu passes written to %s\n", entries.size(), path.c_str());
    }
    std::fflush(stdout);
}

} // namespace

void OnFlip(VAddr presented_address) {
    // Stored on each flip, even with no trigger configured. The report prints the value current at
    // the time it is written.
    last_presented.store(presented_address);
    const std::optional<std::string>& trigger = TriggerPath();
    if (!trigger || state.load() != Idle) {
        return;
    }
    std::error_code error;
    if (!std::filesystem::exists(*trigger, error) || error) {
        return;
    }
    // Removed so that one trigger file asks for one capture.
    std::filesystem::remove(*trigger, error);
    state.store(Armed);
    std::printf("Frame capture: armed\n");
    std::fflush(stdout);
}

void AddDisplayBuffer(VAddr address) {
    std::scoped_lock lock{display_mutex};
    if (Registered(address)) {
        return;
    }
    display_buffers.push_back(address);
    // A relaxed load is enough, because the count is changed only under the mutex held here.
    const u32 count = Detail::display_count.load(std::memory_order_relaxed);
    // Buffers beyond the first 16 are kept in display_buffers alone, where IsLaterDisplayBuffer
    // finds them.
    if (count < kListSlots) {
        Detail::display_list[count] = address;
        // Stored after the slot with release order, so a reader that acquires the new count also
        // sees the address.
        Detail::display_count.store(count + 1, std::memory_order_release);
    }
}

namespace Detail {
std::array<u64, kListSlots> display_list{};
std::atomic<u32> display_count{0};

bool IsLaterDisplayBuffer(VAddr address) {
    std::scoped_lock lock{display_mutex};
    return Registered(address);
}
} // namespace Detail

void BeginPass(const VideoCore::ImageInfo* const* colors, u32 num_colors,
               const VideoCore::ImageInfo* depth) {
    // Called only while a capture is armed or recording: a pass in Idle must
    // never start one.
    if (state.load() == Idle) {
        return;
    }
    std::vector<Target> targets;
    targets.reserve(num_colors);
    bool writes_display = false;
    {
        std::scoped_lock lock{display_mutex};
        for (u32 i = 0; i < num_colors; ++i) {
            targets.push_back(TargetOf(colors[i]));
            // A null attachment is never looked up, so its zero address cannot count as a display
            // buffer.
            writes_display = writes_display || (colors[i] != nullptr && Registered(targets.back().address));
        }
    }
    // The same color targets as the last entry mean that the pass was merely resumed. Without this
    // test, a display pass split in two would end the capture in its middle.
    const bool continues = pass_open && !entries.empty() && !entries.back().compute &&
                           entries.back().colors == targets;
    if (!continues && writes_display) {
        // The pass that ends the capture is not part of it. The report starts with one display
        // pass and runs up to the next.
        if (state.load() == Recording) {
            WriteReport();
            ClearTables();
            state.store(Idle);
            return;
        }
        ClearTables();
        pass_open = false;
        state.store(Recording);
    }
    if (state.load() != Recording) {
        // Still armed: inputs seen before the recording starts must not end up in its first entry.
        ClearPending();
        return;
    }
    const Target depth_target = TargetOf(depth);
    // A change of depth target alone opens a new entry, but it never starts or ends a capture, as
    // that decision rests on the colors.
    if (continues && entries.back().depth == depth_target) {
        return;
    }
    Entry entry;
    entry.colors = std::move(targets);
    entry.depth = depth_target;
    entries.push_back(std::move(entry));
    pass_open = true;
}

void Draw(u64 vs_hash, u64 ps_hash, u32 num_indices, u32 num_instances) {
    if (state.load() != Recording || entries.empty() || entries.back().compute) {
        return;
    }
    Entry& entry = entries.back();
    ++entry.draws;
    // An instance count of 0 is taken as 1, so 6 indices with 0 instances add 6. The product is
    // computed in 64 bits and cannot overflow.
    entry.indices += u64{num_indices} * std::max<u64>(num_instances, 1);
    // Vertex before pixel gives the order the report's "vs/ps" label announces. Hashes already
    // listed are skipped, so a later draw that changes only the pixel shader adds one more.
    AddShader(entry, vs_hash);
    AddShader(entry, ps_hash);
    TakePending(entry);
}

void Dispatch(u64 cs_hash, u32 x, u32 y, u32 z) {
    if (state.load() != Recording) {
        ClearPending();
        return;
    }
    // Compute entries are created with their shader, so front() is valid here. Repeated dispatches
    // are only counted, and the note keeps the group counts of the first.
    if (!entries.empty() && entries.back().compute && entries.back().shaders.front() == cs_hash) {
        ++entries.back().draws;
    } else {
        Entry entry;
        entry.compute = true;
        entry.draws = 1;
        entry.shaders.push_back(cs_hash);
        entry.note = fmt::format("groups {}x{}x{}", x, y, z);
        entries.push_back(std::move(entry));
    }
    TakePending(entries.back());
    pass_open = false;
}

void Buffer(u64 stage_hash, u32 slot, VAddr address, const void* data, u64 size) {
    std::string text =
        fmt::format("  buffer stage {:016x} slot {} at {:#x} size {}:", stage_hash, slot, address, size);
    // At most 1024 bytes, or 256 floats, are printed, while the heading gives the full size. Bytes
    // that do not fill a float are left out: a size of 10 prints two.
    const u64 floats = std::min(size, kMaxBufferBytes) / sizeof(float);
    const auto* bytes = static_cast<const u8*>(data);
    for (u64 i = 0; i < floats; ++i) {
        float value;
        // Copied out because the buffer's address need not be aligned for a float.
        std::memcpy(&value, bytes + i * sizeof(float), sizeof(value));
        if (i % 8 == 0) {
            text += fmt::format("\n    [{:3}]", i);
        }
        // Right-aligned as printf does; fmt would put a non-finite value on the left.
        text += fmt::format(" {:>12.6g}", value);
    }
    pending_buffers.push_back(std::move(text));
}

void Sampled(const VideoCore::ImageInfo& info, bool storage) {
    // Repeats count towards this limit, since duplicates are dropped only when an entry takes the
    // list.
    if (pending_sampled.size() < kMaxPendingSampled) {
        pending_sampled.push_back({TargetOf(&info), storage});
    }
}

void AppendText(std::string_view text) {
    if (state.load() == Recording && !entries.empty()) {
        // Attaches to the newest entry, so text meant for a pass must come after its BeginPass. No
        // separator is added.
        entries.back().note += text;
    }
}

} // namespace Vulkan::FrameCapture
