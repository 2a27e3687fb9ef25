// Raw dumps of GPU images: the trigger files that arm them and the readback
// that copies each image into a host buffer and writes its file once the GPU
// is done.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// The longest file name a dump writes; a longer one is refused rather than cut.
constexpr std::size_t MaxNameLength = 511;

// Deleting the trigger is what arms a dump: creating the file again arms the next.
bool TakeTrigger(const char* path) {
    // The delete is also the test: one unlink fails alike for a missing file and for one that
    // can't be removed. So a trigger that can't be deleted arms nothing, instead of arming a dump
    // at every look. A null path, from an unset variable, switches the dump off.
    return path != nullptr && ::unlink(path) == 0;
}

void CannotWrite(const std::string& file) {
    std::printf("Dump: cannot write %s\n", file.c_str());
    std::fflush(stdout);
}

// Formats twice: the first pass, without a buffer, only returns the length, and the second fills a
// string of exactly that size. With folder "out/dump", frame 7, name "color" and 1920x1080 rgba
// the result is "out/dump/f007_color_1920x1080_rgba.raw". The frame number is padded to three
// digits but not cut, so frame 1000 gives "f1000".
std::string FileName(const std::string& folder, int frame, const DumpImage& entry) {
    const auto format = [&](char* out, std::size_t size) {
        return std::snprintf(out, size, "%s/f%03d_%s_%ux%u_%s.raw", folder.c_str(), frame,
                             entry.name, entry.width, entry.height, entry.format);
    };
    std::string name(static_cast<std::size_t>(format(nullptr, 0)), '\0');
    // The extra byte lets snprintf put its terminator on the one std::string already keeps behind
    // its last character.
    format(name.data(), name.size() + 1);
    return name;
}

// Writes the bytes to the file; false when it cannot be created or written whole.
bool WriteFile(const std::string& file, const void* data, std::size_t size) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    const bool written = std::fwrite(data, 1, size, out) == size;
    // Closing comes first in the expression so that it happens even after a short write. Its
    // result counts too, because buffered bytes may reach the disk only here and a full disk shows
    // up as a failed close.
    return std::fclose(out) == 0 && written;
}

} // namespace

int DumpBurstLength(const char* value, int unset) {
    if (value == nullptr) {
        return unset;
    }
    int count = 0;
    const char* end = value + std::strlen(value);
    const auto [rest, error] = std::from_chars(value, end, count);
    // Parsing stops at the first character that is no digit, so "12x" gives 12. A leading space or
    // plus sign is no number for from_chars and gives 1, as does a value too large for an int.
    if (error != std::errc{} || rest == value || count < 2) {
        return 1;
    }
    return count;
}

std::string DumpFolder(const char* value) {
    return value != nullptr && value[0] != '\0' ? value : "out/dump";
}

const char* DumpFormatText(vk::Format format) {
    return format == vk::Format::eB8G8R8A8Unorm || format == vk::Format::eB8G8R8A8Srgb ? "bgra"
                                                                                         : "rgba";
}

int FrameDumpTrigger::Next() {
    if (path == nullptr) {
        return -1;
    }
    // A running burst takes precedence and neither counts polls nor looks for the file, so a
    // trigger created during a burst stays on disk until a later poll.
    if (remaining > 0) {
        --remaining;
        return index++;
    }
    ++polls;
    // The count is tested before the file, so the file system is touched at only one call in 30.
    if (polls % 30 != 0 || !TakeTrigger(path)) {
        return -1;
    }
    // This call is already frame 0, hence the minus one. With ZOV_DUMP_FRAMES at 3, `remaining`
    // becomes 2, the next two calls return 1 and 2, and polling resumes after them. The variable
    // is read again for each burst; unset, it gives 8 frames.
    remaining = DumpBurstLength(std::getenv("ZOV_DUMP_FRAMES"), 8) - 1;
    index = 1;
    return 0;
}

PresentDumpTrigger PresentDumpTrigger::FromEnvironment() {
    return {std::getenv("ZOV_PRESENT_DUMP_TRIGGER"),
            DumpBurstLength(std::getenv("ZOV_PRESENT_DUMP_COUNT"), 1)};
}

// The countdown belongs to the caller, which must pass the same `remaining` each time, starting at
// 0. With a count of 3 the call that finds the file sets it to 3 and leaves 2, and the two calls
// after it return true as well. Outside a burst the file is looked for at every call.
bool PresentDumpTrigger::Due(int& remaining) const {
    if (remaining == 0 && TakeTrigger(path)) {
        remaining = count;
    }
    if (remaining > 0) {
        --remaining;
        return true;
    }
    return false;
}

// Recording thread only.
int DumpFrame() {
    // Static, because the poll count and the burst position must survive from call to call. The
    // path is read once, at the first call.
    static FrameDumpTrigger trigger{std::getenv("ZOV_DUMP_TRIGGER")};
    return trigger.Next();
}

void DumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                int frame, std::initializer_list<DumpImage> images) {
    static const std::string folder = DumpFolder(std::getenv("ZOV_DUMP_DIR"));
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    // One global barrier serves all the images: it makes writes from any earlier stage visible to
    // the copies. It changes no layout, which is why the images must already be in GENERAL.
    const vk::MemoryBarrier2 before{Stage::eAllCommands, Access::eMemoryWrite, Stage::eTransfer,
                                    Access::eTransferRead};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, before, {}, {}});
    const VmaAllocator allocator = instance.GetAllocator();
    for (const DumpImage& entry : images) {
        std::string file = FileName(folder, frame, entry);
        if (file.size() > MaxNameLength) {
            CannotWrite(file);
            continue;
        }
        // Widening the first factor makes the whole product 64-bit. A 1920x1080 image at 8 bytes
        // per pixel needs 16,588,800 bytes.
        const u64 size = u64{entry.width} * entry.height * entry.bytes_per_pixel;
        const VkBufferCreateInfo buffer_info =
            vk::BufferCreateInfo{{}, size, vk::BufferUsageFlagBits::eTransferDst};
        VmaAllocationCreateInfo alloc_info{};
        // Random host access asks for memory suited to being read by the CPU, and the mapped flag
        // keeps `pMappedData` valid until the buffer is destroyed.
        alloc_info.flags =
            VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        VkBuffer buffer = VK_NULL_HANDLE;
        VmaAllocation allocation = VK_NULL_HANDLE;
        VmaAllocationInfo info{};
        if (vmaCreateBuffer(allocator, &buffer_info, &alloc_info, &buffer, &allocation, &info) !=
            VK_SUCCESS) {
            std::printf("Dump: no host memory for %s\n", entry.name);
            std::fflush(stdout);
            continue;
        }
        // Zero row length and image height mean tightly packed rows, which is what makes the
        // buffer match `size` without padding.
        const vk::BufferImageCopy region{
            0, 0, 0, {entry.aspect, 0, 0, 1}, {0, 0, 0}, {entry.width, entry.height, 1}};
        cmdbuf.copyImageToBuffer(entry.image, vk::ImageLayout::eGeneral, buffer, region);
        // Everything is captured by value, since the locals are gone when this runs. The operation
        // also owns the buffer: the GPU writes to it after this function returns, so it can only
        // be freed here, after the file is written.
        scheduler.DeferPriorityOperation([allocator, buffer, allocation, data = info.pMappedData,
                                          size, file = std::move(file)] {
            // On memory that is not coherent the CPU could otherwise read stale cache contents; on
            // coherent memory this does nothing.
            vmaInvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
            if (!WriteFile(file, data, size)) {
                CannotWrite(file);
            }
            vmaDestroyBuffer(allocator, buffer, allocation);
        });
    }
    // Later commands may overwrite the images, so they have to wait for the copies to finish
    // reading. Ordering alone is enough for a write after a read, hence the empty access masks.
    const vk::MemoryBarrier2 after{Stage::eTransfer, {}, Stage::eAllCommands, {}};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, after, {}, {}});
    std::printf("Dump: frame %d -> %s\n", frame, folder.c_str());
    std::fflush(stdout);
}

// Presentation thread only.
void DumpFinalFrameIfDue(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                         vk::Image image, u32 width, u32 height, vk::Format format) {
    static const char* const trigger = std::getenv("ZOV_FINAL_DUMP_TRIGGER");
    static int index = 0;
    // Looked for at every call, unlike the frame dump. `index` advances only after a dump, so
    // successive triggers write f000, f001 and so on instead of replacing one file.
    if (!TakeTrigger(trigger)) {
        return;
    }
    DumpImages(instance, scheduler, cmdbuf, index,
               {{image, width, height, 4, "final", DumpFormatText(format)}});
    ++index;
}

} // namespace Vulkan
