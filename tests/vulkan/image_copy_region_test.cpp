// Layer and depth plans of image copy regions between differently shaped images.

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/image_copy_region.h"

namespace {

using Vulkan::CopyLayers;
using Vulkan::PlanCopyLayers;

// The expected triples read as source layers, destination layers and depth. An empty triple means
// that there is nothing to copy.
TEST(CopyLayersTest, Plans) {
    struct Case {
        const char* name;
        bool src_3d, dst_3d;
        u32 src_layers, dst_layers, src_depth, dst_depth, src_base, dst_base, requested;
        CopyLayers expected;
    };
    // Layers are first cut down by their base. From base 3 of 4, one source layer is left, so a
    // request for 2 gives {1, 1, 1}. A volume counts as one layer and pairs its slices with the
    // other side's layers: 8 slices against 8 layers from base 2 leave 6 pairs, hence {1, 6, 6}.
    const Case cases[] = {
        {"6 layers into a volume of 8 slices", false, true, 6, 1, 1, 8, 0, 0, ~0u, {6, 1, 6}},
        {"at level 2 the volume has 2 slices", false, true, 6, 1, 1, 2, 0, 0, ~0u, {2, 1, 2}},
        {"two volumes take the smaller depth", true, true, 1, 1, 4, 2, 0, 0, 5, {1, 1, 2}},
        {"two volumes ignore the request", true, true, 1, 1, 4, 2, 0, 0, 1, {1, 1, 2}},
        {"a volume claiming 6 layers counts one", true, false, 6, 4, 4, 1, 0, 0, ~0u, {1, 4, 4}},
        {"base 1 on a volume is out of range", true, false, 6, 4, 4, 1, 1, 0, ~0u, {}},
        {"from base 3 of 4 into 8 at base 0, 2 requested", false, false, 4, 8, 1, 1, 3, 0, 2,
         {1, 1, 1}},
        {"nothing requested", false, false, 4, 4, 1, 1, 0, 0, 0, {}},
        {"destination base past its layers", false, false, 4, 4, 1, 1, 0, 4, ~0u, {}},
        {"a volume into layers pairs slices with layers", true, false, 1, 8, 8, 8, 0, 2, ~0u,
         {1, 6, 6}},
    };
    for (const Case& c : cases) {
        const CopyLayers plan =
            PlanCopyLayers(c.src_3d, c.dst_3d, c.src_layers, c.dst_layers, c.src_depth,
                           c.dst_depth, c.src_base, c.dst_base, c.requested);
        EXPECT_EQ(plan, c.expected) << c.name;
        // The conversion to bool must agree with the plan, so that a caller can skip an empty
        // copy.
        EXPECT_EQ(static_cast<bool>(plan), c.expected.source != 0) << c.name;
    }
    // Zero depth alone makes a plan empty, which no row of the table shows.
    EXPECT_FALSE(static_cast<bool>(CopyLayers{1, 1, 0}));
}

} // namespace
