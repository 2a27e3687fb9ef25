/*
 * Backs a test texture with a device-local Vulkan image and a host-visible staging buffer that
 * stays mapped for the object's lifetime. Upload encodes floats into that buffer on the CPU and
 * records a copy to the image; Download records the copy back, and Read decodes the buffer into
 * floats. Both directions share the one buffer, so a submission that uses it has to finish before
 * the buffer is read or refilled. Between operations the image rests in the GENERAL layout, which
 * the constructor establishes and the transfer helpers leave and restore around a copy.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "fsr3_device.h"
#include "test_image.h"

namespace Fsr3Test {

namespace {

// Rounds to the nearest half float, ties to even under the default rounding mode, and builds the
// bits by hand. For example 1.0 splits into fraction 0.5 and exponent 1, giving mantissa 0 and
// biased exponent 15, which is 0x3c00.
std::uint16_t ToHalf(float value) {
    // Through the rounding the model uses, then re-encoded.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    if (std::isnan(value)) {
        return static_cast<std::uint16_t>(sign | 0x7e00u);
    }
    const float magnitude = std::fabs(value);
    // 65520 is halfway between the largest finite half, 65504, and 65536, so from here on rounding
    // gives infinity. The cut also keeps the biased exponent computed below at 30 or less.
    if (magnitude >= 65520.0f) {
        return static_cast<std::uint16_t>(sign | 0x7c00u);
    }
    // Below 2^-14 halves are subnormal and count in units of 2^-24. Rounding up to 1024 units
    // needs no special case, because 0x0400 is already the encoding of 2^-14.
    if (magnitude < std::ldexp(1.0f, -14)) {
        return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(
                                                      std::nearbyint(magnitude * std::ldexp(1.0f, 24))));
    }
    int exponent = 0;
    const float fraction = std::frexp(magnitude, &exponent); // [0.5, 1)
    std::uint32_t mantissa = static_cast<std::uint32_t>(std::nearbyint(fraction * 2048.0f)) - 1024u;
    std::uint32_t biased = static_cast<std::uint32_t>(exponent - 1 + 15);
    // A fraction just under 1 can round to 2048 - 1024 = 1024, which does not fit in ten bits, so
    // the carry moves into the exponent.
    if (mantissa == 1024u) {
        mantissa = 0;
        ++biased;
    }
    return static_cast<std::uint16_t>(sign | (biased << 10) | mantissa);
}

float FromHalf(std::uint16_t half) {
    const float sign = (half & 0x8000u) != 0 ? -1.0f : 1.0f;
    const int exponent = (half >> 10) & 0x1f;
    const int mantissa = half & 0x3ff;
    // Exponent 0 covers zero and the subnormals, which have no implicit leading bit.
    if (exponent == 0) {
        return sign * std::ldexp(static_cast<float>(mantissa), -24);
    }
    if (exponent == 31) {
        return mantissa != 0 ? NAN : sign * INFINITY;
    }
    // 1024 is the implicit leading bit, and 25 is the bias of 15 plus the ten mantissa bits:
    // 0x3c00 decodes as 1024 * 2^-10 = 1.
    return sign * std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
}

// Returns the first memory type that the resource's bit mask permits and that has all the wanted
// flags; extra flags are accepted. Throws if none qualifies.
std::uint32_t MemoryType(std::uint32_t allowed, VkMemoryPropertyFlags wanted) {
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(Device().physical, &properties);
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    throw std::runtime_error("no memory type");
}

VkImageAspectFlags Aspect(VkFormat format) {
    return format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

} // namespace

// The transfer usages are added to whatever the caller asks for, since Upload and Download copy to
// and from the image. In the body the plain name usage means the parameter, so the create info
// reads this->usage to get the widened flags.
TestImage::TestImage(VkFormat format, std::uint32_t width, std::uint32_t height,
                     VkImageUsageFlags usage)
    : format{format}, width{width}, height{height},
      usage{usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT} {
    const VkDevice device = Device().device;
    const VkImageCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = format,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = this->usage,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    vkCreateImage(device, &info, nullptr, &image);
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device, image, &requirements);
    const VkMemoryAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = requirements.size,
        .memoryTypeIndex = MemoryType(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT),
    };
    vkAllocateMemory(device, &allocate, nullptr, &memory);
    vkBindImageMemory(device, image, memory, 0);

    // Tightly packed size: a 4x4 RGBA half image needs 4 * 4 * 8 = 128 bytes. TexelBytes throws
    // for a format it does not list.
    const VkDeviceSize bytes = static_cast<VkDeviceSize>(width) * height * TexelBytes();
    const VkBufferCreateInfo buffer_info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = bytes,
        .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
    };
    vkCreateBuffer(device, &buffer_info, nullptr, &buffer);
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    // Coherent memory lets the CPU write and read through the mapping without explicit flushes or
    // invalidations.
    const VkMemoryAllocateInfo buffer_allocate{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = requirements.size,
        .memoryTypeIndex =
            MemoryType(requirements.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
    };
    vkAllocateMemory(device, &buffer_allocate, nullptr, &buffer_memory);
    vkBindBufferMemory(device, buffer, buffer_memory, 0);
    // The mapping is kept until the memory is freed, which unmaps it implicitly.
    vkMapMemory(device, buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapped);

    // Leaves UNDEFINED once, because ToTransfer names GENERAL as the old layout from then on.
    // There are no earlier contents to keep, so no source access is given.
    Submit([&](VkCommandBuffer cmd) {
        const VkImageMemoryBarrier barrier{
            .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
            .dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
            .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
            .newLayout = VK_IMAGE_LAYOUT_GENERAL,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image,
            .subresourceRange = {Aspect(format), 0, 1, 0, 1},
        };
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
    });
}

// The GPU must be done with the image and buffer by now. Each resource is destroyed before the
// memory bound to it is freed.
TestImage::~TestImage() {
    const VkDevice device = Device().device;
    vkDestroyBuffer(device, buffer, nullptr);
    vkFreeMemory(device, buffer_memory, nullptr);
    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, memory, nullptr);
}

// Floats per texel in the vector that Read returns; depth and R8 fall to the default of one.
std::size_t TestImage::Channels() const {
    switch (format) {
    case VK_FORMAT_R16G16B16A16_SFLOAT:
        return 4;
    case VK_FORMAT_R16G16_SFLOAT:
        return 2;
    default:
        return 1;
    }
}

std::size_t TestImage::TexelBytes() const {
    switch (format) {
    case VK_FORMAT_R16G16B16A16_SFLOAT:
        return 8;
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_D32_SFLOAT:
        return 4;
    case VK_FORMAT_R8_UNORM:
        return 1;
    default:
        throw std::runtime_error("format not handled by the test images");
    }
}

// The floats are encoded into the buffer at once, while the copy runs when cmd executes, so a
// second Upload before that replaces the data of the first. values is in row order and may hold at
// most width * height * Channels() floats, because the loop follows its size and not the buffer's.
void TestImage::Upload(VkCommandBuffer cmd, const std::vector<float>& values) {
    auto* bytes = static_cast<std::uint8_t*>(mapped);
    for (std::size_t i = 0; i < values.size(); ++i) {
        switch (format) {
        case VK_FORMAT_D32_SFLOAT:
            std::memcpy(bytes + i * 4, &values[i], 4);
            break;
        case VK_FORMAT_R8_UNORM:
            // fmax turns NaN into 0 before the upper clamp; 0.5 becomes 127.5, which lround takes
            // to 128.
            bytes[i] = static_cast<std::uint8_t>(std::lround(std::fmin(std::fmax(values[i], 0.0f), 1.0f) * 255.0f));
            break;
        default: {
            const std::uint16_t half = ToHalf(values[i]);
            std::memcpy(bytes + i * 2, &half, 2);
        }
        }
    }
    ToTransfer(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Row length and image height stay zero, which tells Vulkan the buffer is tightly packed, as
    // the index arithmetic above assumes.
    const VkBufferImageCopy region{
        .imageSubresource = {Aspect(format), 0, 0, 1},
        .imageExtent = {width, height, 1},
    };
    vkCmdCopyBufferToImage(cmd, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    FromTransfer(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
}

// The image must be in GENERAL here, and the same layout has to be handed to FromTransfer after
// the copy.
void TestImage::ToTransfer(VkCommandBuffer cmd, VkImageLayout layout) {
    Transition(cmd, VK_IMAGE_LAYOUT_GENERAL, layout, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
               VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
               VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
}

void TestImage::FromTransfer(VkCommandBuffer cmd, VkImageLayout layout) {
    Transition(cmd, layout, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
               VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
               VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
}

void TestImage::Transition(VkCommandBuffer cmd, VkImageLayout from, VkImageLayout to,
                           VkPipelineStageFlags src, VkAccessFlags src_access,
                           VkPipelineStageFlags dst, VkAccessFlags dst_access) {
    const VkImageMemoryBarrier barrier{
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
        .srcAccessMask = src_access,
        .dstAccessMask = dst_access,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {Aspect(format), 0, 1, 0, 1},
    };
    vkCmdPipelineBarrier(cmd, src, dst, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void TestImage::Download(VkCommandBuffer cmd) {
    ToTransfer(cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const VkBufferImageCopy region{
        .imageSubresource = {Aspect(format), 0, 0, 1},
        .imageExtent = {width, height, 1},
    };
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    // Makes the copied bytes visible to host reads. Coherent memory does not replace this barrier.
    const VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &to_host, 0, nullptr, 0, nullptr);
    FromTransfer(cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
}

// Decodes whatever the staging buffer holds, so after an Upload with no later Download it returns
// the uploaded values as quantised by the format, not the image.
std::vector<float> TestImage::Read() const {
    const std::size_t count = static_cast<std::size_t>(width) * height * Channels();
    std::vector<float> values(count);
    const auto* bytes = static_cast<const std::uint8_t*>(mapped);
    for (std::size_t i = 0; i < count; ++i) {
        switch (format) {
        case VK_FORMAT_D32_SFLOAT:
            std::memcpy(&values[i], bytes + i * 4, 4);
            break;
        case VK_FORMAT_R8_UNORM:
            values[i] = static_cast<float>(bytes[i]) / 255.0f;
            break;
        default: {
            std::uint16_t half = 0;
            std::memcpy(&half, bytes + i * 2, 2);
            values[i] = FromHalf(half);
        }
        }
    }
    return values;
}

FfxVkPortableImage TestImage::Record(std::uint32_t state) const {
    return {sizeof(FfxVkPortableImage), image, format, {width, height}, 1, 1, usage, Aspect(format),
            state};
}

VkImageView TestImage::CreateView() const {
    const VkImageViewCreateInfo info{
        .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        .image = image,
        .viewType = VK_IMAGE_VIEW_TYPE_2D,
        .format = format,
        .subresourceRange = {Aspect(format), 0, 1, 0, 1},
    };
    VkImageView view = VK_NULL_HANDLE;
    vkCreateImageView(Device().device, &info, nullptr, &view);
    return view;
}

} // namespace Fsr3Test
