// The capability query: on lavapipe field by field against what vulkaninfo
// prints for the same device, and through a stand-in table for a Vulkan 1.1
// device and the record-size rules.

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ffx_vk_portable.h"
#include "ffx_vk_portable_vulkan.h"
#include "fsr3_device.h"

namespace Fsr3Test {
namespace {

// vulkaninfo's text: the first "key = value" of each key, the items listed
// under "key: count = N", and each format's optimal-tiling features.
struct VulkanInfo {
    // A key printed several times keeps its first value.
    std::map<std::string, std::string> values;
    // Items from all lists of the same name are merged into one set.
    std::map<std::string, std::set<std::string>> lists;
    std::map<std::string, std::set<std::string>> optimal_features;

    // Parses line by line, using the number of leading tabs as the depth. Three pieces of state
    // carry over between lines: the name of the open list, the formats of the current group, and
    // whether the open list holds optimal-tiling features.
    static VulkanInfo Read() {
        VulkanInfo info;
        // popen starts a shell, so a missing vulkaninfo gives empty text and not a null pipe.
        // Either way the record stays empty, which the test checks first.
        FILE* pipe = popen("vulkaninfo --text --show-formats 2>/dev/null", "r");
        if (pipe == nullptr) {
            return info;
        }
        std::string text;
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
            text.append(buffer, n);
        }
        pclose(pipe);
        std::istringstream lines{text};
        std::string line;
        std::string list;
        std::vector<std::string> group_formats;
        bool in_optimal = false;
        while (std::getline(lines, line)) {
            // A blank line has no non-tab character; it becomes depth 0 with an empty body and so
            // closes any open list.
            const std::size_t start = line.find_first_not_of('\t');
            const std::size_t depth = start == std::string::npos ? 0 : start;
            const std::string body = start == std::string::npos ? "" : line.substr(start);
            // This test must precede the general one below, which would also match "Formats: count
            // = 2" and would keep the formats of the previous group.
            if (body.starts_with("Formats: count")) {
                group_formats.clear();
                list = "formats";
                continue;
            }
            // The header "supportedStages: count = 3" opens a list named supportedStages; the
            // items that follow are filed under that name.
            if (const std::size_t colon = body.find(": count ="); colon != std::string::npos) {
                list = body.substr(0, colon);
                in_optimal = list == "optimalTilingFeatures";
                continue;
            }
            if (depth == 1 && list == "formats" && body.starts_with("FORMAT_")) {
                group_formats.push_back(body);
                continue;
            }
            if (depth == 2 && !list.empty()) {
                // vulkaninfo prints the features once for a whole group of formats, so each item
                // is recorded for every format in the group.
                if (in_optimal) {
                    for (const std::string& format : group_formats) {
                        info.optimal_features[format].insert(body);
                    }
                } else {
                    info.lists[list].insert(body);
                }
                continue;
            }
            // Any other line ends the open list. The group's formats are kept until the next
            // "Formats" header, so headings between the names and their features do no harm.
            list.clear();
            in_optimal = false;
            if (const std::size_t eq = body.find(" = "); eq != std::string::npos) {
                std::string key = body.substr(0, eq);
                // Keys are padded with spaces to line up the equals signs: "vendorID      =
                // 0x10005" becomes the key "vendorID" with the value "0x10005".
                key.erase(key.find_last_not_of(' ') + 1);
                info.values.emplace(key, body.substr(eq + 3));
            }
        }
        return info;
    }

    // A key that was not printed counts as false, so a feature vulkaninfo does not mention is
    // expected to be reported as absent.
    bool True(const std::string& key) const {
        const auto it = values.find(key);
        return it != values.end() && it->second == "true";
    }
    // "0x10005" or "1.3.230 (4206822)": the number in brackets when there is one.
    std::uint32_t Number(const std::string& key) const {
        // A missing key throws here and fails the test, where a default of 0 could agree with an
        // unfilled field.
        const std::string& value = values.at(key);
        const std::size_t bracket = value.find('(');
        // Base 0 lets stoul accept both 0x10005 and decimal. For "1.3.230 (4206822)" it is given
        // "4206822)" and stops at the closing bracket.
        return static_cast<std::uint32_t>(
            std::stoul(bracket != std::string::npos ? value.substr(bracket + 1) : value, nullptr, 0));
    }
};

TEST(Fsr3Capabilities, AgreeWithVulkaninfo) {
    const VulkanInfo info = VulkanInfo::Read();
    ASSERT_FALSE(info.values.empty()) << "vulkaninfo printed nothing";
    FfxVkPortableDeviceCapabilities caps{};
    // The caller states the size of its record before the call; RecordRules shows a short one
    // being refused.
    caps.structSize = sizeof(caps);
    ASSERT_EQ(ffxVkPortableQueryDeviceCapabilities(Device().physical, &caps), FFX_VK_PORTABLE_OK);

    EXPECT_EQ(caps.apiVersion, info.Number("apiVersion"));
    EXPECT_EQ(caps.driverVersion, info.Number("driverVersion"));
    EXPECT_EQ(caps.vendorId, info.Number("vendorID"));
    EXPECT_EQ(caps.deviceId, info.Number("deviceID"));
    EXPECT_EQ(caps.subgroupSize, info.Number("subgroupSize"));
    EXPECT_EQ(caps.minSubgroupSize, info.Number("minSubgroupSize"));
    EXPECT_EQ(caps.maxSubgroupSize, info.Number("maxSubgroupSize"));
    EXPECT_EQ(caps.hasComputeQueue != 0,
              info.values.at("queueFlags").find("QUEUE_COMPUTE") != std::string::npos);
    const std::set<std::string>& operations = info.lists.at("supportedOperations");
    // The operations count only if compute shaders may use them, so the stage is the starting
    // value and each missing operation turns the result false.
    bool operations_ok = info.lists.at("supportedStages").contains("SHADER_STAGE_COMPUTE_BIT");
    for (const char* op : {"BASIC", "VOTE", "ARITHMETIC", "BALLOT", "SHUFFLE", "QUAD"}) {
        operations_ok &= operations.contains(std::string{"SUBGROUP_FEATURE_"} + op + "_BIT");
    }
    EXPECT_EQ(caps.subgroupOperations != 0, operations_ok);
    // The left side is the field of our record and the right side is vulkaninfo's key. The two
    // names differ for the accelerated dot product, which is a device property and not a feature.
    const std::pair<VkBool32, const char*> features[] = {
        {caps.subgroupSizeControl, "subgroupSizeControl"},
        {caps.computeFullSubgroups, "computeFullSubgroups"},
        {caps.shaderFloat16, "shaderFloat16"},
        {caps.shaderInt8, "shaderInt8"},
        {caps.storageBuffer8BitAccess, "storageBuffer8BitAccess"},
        {caps.uniformAndStorageBuffer8BitAccess, "uniformAndStorageBuffer8BitAccess"},
        {caps.shaderIntegerDotProduct, "shaderIntegerDotProduct"},
        {caps.acceleratedSignedInt8DotProduct, "integerDotProduct8BitSignedAccelerated"},
        {caps.timelineSemaphore, "timelineSemaphore"},
        {caps.synchronization2, "synchronization2"},
    };
    for (const auto& [ours, key] : features) {
        EXPECT_EQ(ours != 0, info.True(key)) << key;
    }

    // The twelve formats FSR 3 stores into, with the features it needs.
    const std::string sampled = "FORMAT_FEATURE_SAMPLED_IMAGE_BIT";
    const std::string storage = "FORMAT_FEATURE_STORAGE_IMAGE_BIT";
    const std::string attachment = "FORMAT_FEATURE_COLOR_ATTACHMENT_BIT";
    const std::string src = "FORMAT_FEATURE_TRANSFER_SRC_BIT";
    const std::string dst = "FORMAT_FEATURE_TRANSFER_DST_BIT";
    const std::string atomic = "FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT";
    // The needs differ by format: R16_SNORM and R32G32_SFLOAT are only sampled and copied into,
    // five formats must also be colour attachments, and R32_UINT alone needs image atomics.
    const std::map<std::string, std::set<std::string>> needs = {
        {"FORMAT_R8_UNORM", {sampled, storage, attachment, src, dst}},
        {"FORMAT_R8G8_UNORM", {sampled, storage, src, dst}},
        {"FORMAT_R8G8B8A8_UNORM", {sampled, storage, src, dst}},
        {"FORMAT_R16_SNORM", {sampled, dst}},
        {"FORMAT_R16_SFLOAT", {sampled, storage, attachment, src, dst}},
        {"FORMAT_R16G16_SFLOAT", {sampled, storage, attachment, src, dst}},
        {"FORMAT_R16G16B16A16_SFLOAT", {sampled, storage, attachment, src, dst}},
        {"FORMAT_R16G16_SINT", {sampled, storage, src, dst}},
        {"FORMAT_R32_SFLOAT", {sampled, storage, attachment, src, dst}},
        {"FORMAT_R32G32_SFLOAT", {sampled, dst}},
        {"FORMAT_R32G32B32A32_SFLOAT", {sampled, storage, src, dst}},
        {"FORMAT_R32_UINT", {sampled, storage, atomic, src, dst}},
    };
    bool formats_ok = true;
    for (const auto& [format, wanted] : needs) {
        // A format absent from the output stops the test, since that points to a parsing problem
        // and not to an unsupported format.
        ASSERT_TRUE(info.optimal_features.contains(format)) << format;
        for (const std::string& feature : wanted) {
            formats_ok &= info.optimal_features.at(format).contains(feature);
        }
    }
    EXPECT_EQ(caps.requiredFsr3StorageFormats != 0, formats_ok);

    // The combined flags are rebuilt from vulkaninfo's answers alone, so an error in how the query
    // combines its own fields shows up. Frame generation adds timeline semaphores to the compute
    // needs.
    const bool compute = operations_ok && formats_ok &&
                         info.True("shaderStorageImageWriteWithoutFormat");
    EXPECT_EQ(caps.fsr3ComputePrerequisites != 0, compute);
    EXPECT_EQ(caps.fsr3FrameGenerationPrerequisites != 0, compute && info.True("timelineSemaphore"));
    // The int8 flag does not depend on the storage formats or on writes without a format.
    const bool int8 = info.True("shaderInt8") && info.True("storageBuffer8BitAccess") &&
                      info.True("uniformAndStorageBuffer8BitAccess") &&
                      info.True("shaderIntegerDotProduct") &&
                      info.True("integerDotProduct8BitSignedAccelerated") && operations_ok;
    EXPECT_EQ(caps.fsr4Int8Prerequisites != 0, int8);
    // Lavapipe runs FSR 3.
    EXPECT_TRUE(caps.fsr3ComputePrerequisites);
}

// A Vulkan 1.1 device: the extended queries must not even be made.
struct Vulkan11 {
    // Only the version is changed after asking the real device, so the vendor, device and driver
    // numbers can still be compared with the real ones.
    static void Properties(VkPhysicalDevice device, VkPhysicalDeviceProperties* properties) {
        vkGetPhysicalDeviceProperties(device, properties);
        properties->apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
    }
    static void Properties2(VkPhysicalDevice, VkPhysicalDeviceProperties2*) {
        // ADD_FAILURE marks the test as failed without ending it, so it works from inside a
        // callback that returns nothing.
        ADD_FAILURE() << "extended properties queried on a Vulkan 1.1 device";
    }
    static void Features2(VkPhysicalDevice, VkPhysicalDeviceFeatures2*) {
        ADD_FAILURE() << "extended features queried on a Vulkan 1.1 device";
    }
};

TEST(Fsr3Capabilities, StopAfterTheBasicsBelowVulkan12) {
    // Starting from the loader's table leaves every entry not replaced below working on the real
    // device.
    FfxVkPortable::VulkanEntries entries = FfxVkPortable::LoaderEntries();
    entries.getPhysicalDeviceProperties = &Vulkan11::Properties;
    entries.getPhysicalDeviceProperties2 = &Vulkan11::Properties2;
    entries.getPhysicalDeviceFeatures2 = &Vulkan11::Features2;
    // The replacement stays in scope to the end of the test, so the context creation at the bottom
    // sees the 1.1 device too.
    const FfxVkPortable::ScopedVulkanEntries scoped{entries};

    FfxVkPortableDeviceCapabilities caps;
    // With every byte set beforehand, a field the query forgets to write is not zero and fails the
    // checks below.
    std::memset(&caps, 0xff, sizeof(caps));
    // A record larger than the known one is accepted, and its size is written back as the size
    // actually filled: sizeof(caps) + 8 comes back as sizeof(caps).
    caps.structSize = sizeof(caps) + 8;
    ASSERT_EQ(ffxVkPortableQueryDeviceCapabilities(Device().physical, &caps), FFX_VK_PORTABLE_OK);
    VkPhysicalDeviceProperties real{};
    vkGetPhysicalDeviceProperties(Device().physical, &real);
    EXPECT_EQ(caps.structSize, sizeof(caps));
    EXPECT_EQ(caps.apiVersion, VK_MAKE_API_VERSION(0, 1, 1, 0));
    EXPECT_EQ(caps.vendorId, real.vendorID);
    EXPECT_EQ(caps.deviceId, real.deviceID);
    EXPECT_EQ(caps.driverVersion, real.driverVersion);
    // The compute queue and the storage formats are still answered, because they need none of the
    // extended queries.
    EXPECT_TRUE(caps.hasComputeQueue);
    EXPECT_TRUE(caps.requiredFsr3StorageFormats);
    // Everything else must read false. The FSR 3 flags are among them although the formats passed,
    // since the subgroup operations were never established.
    const VkBool32 rest[] = {caps.subgroupOperations,     caps.subgroupSizeControl,
                             caps.computeFullSubgroups,   caps.shaderFloat16,
                             caps.shaderInt8,             caps.storageBuffer8BitAccess,
                             caps.uniformAndStorageBuffer8BitAccess,
                             caps.shaderIntegerDotProduct, caps.acceleratedSignedInt8DotProduct,
                             caps.timelineSemaphore,      caps.synchronization2,
                             caps.fsr3ComputePrerequisites, caps.fsr3FrameGenerationPrerequisites,
                             caps.fsr4Int8Prerequisites};
    for (const VkBool32 value : rest) {
        EXPECT_EQ(value, VK_FALSE);
    }
    EXPECT_EQ(caps.subgroupSize, 0u);
    EXPECT_EQ(caps.maxSubgroupSize, 0u);

    // A Vulkan 1.1 device cannot run FSR 3: create refuses it.
    const FfxVkPortableDeviceInfo device = MakeDeviceInfo();
    // Taking sizeof of the variable inside its own initializer is valid, as the operand is not
    // evaluated.
    const FfxVkPortableUpscaleCreateInfo create{sizeof(create), 0, {64, 36}, {96, 54}};
    FfxVkPortableUpscaleContext* context = nullptr;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context),
              FFX_VK_PORTABLE_ERROR_UNSUPPORTED);
}

TEST(Fsr3Capabilities, RecordRules) {
    FfxVkPortableDeviceCapabilities caps{};
    // Four bytes short is refused, whereas the test above passes eight bytes too many and
    // succeeds.
    caps.structSize = sizeof(caps) - 4;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(Device().physical, &caps),
              FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
    // The test leaves the short size in place, so this also shows that a null handle is reported
    // ahead of a wrong size.
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(VK_NULL_HANDLE, &caps),
              FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(Device().physical, nullptr),
              FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    // Refused calls must not have reached Vulkan with bad arguments, which the validation layer
    // would have reported.
    EXPECT_EQ(TakeValidationMessages(), "");
}

} // namespace
} // namespace Fsr3Test
