// Stage specialization: which descriptor facts split a shader into
// permutations, over descriptors the draw reads from its flat buffer and
// from vertex-buffer tables in memory.

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "programs.h"
#include "shader_recompiler/specialization.h"

namespace Shader {
namespace {

using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;

// The position counts dwords, while the copied size is in bytes. Nothing is checked here, so the
// caller must have sized the vector to hold the whole value, and T must be trivially copyable.
template <typename T>
void Put(std::vector<u32>& flat, size_t at, const T& value) {
    std::memcpy(flat.data() + at, &value, sizeof(T));
}

// Guest addresses hold 40 bits: the tessellation constants live in a page
// mapped that low (below the sanitizers' shadow memory too).
TessellationDataConstantBuffer* LowTessPage() {
    // The mapping is made once, on the first call, and kept until the process ends. Every Draw
    // shares this page, so each Build overwrites the constants of the one before.
    static void* const page = [] {
        // MAP_FIXED_NOREPLACE makes the call fail if something already occupies the range, where
        // plain MAP_FIXED would silently replace it.
        void* p = mmap(reinterpret_cast<void*>(u64{0x5F000000}), 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // A failed mapping is remembered as null, which Build turns into an exception.
        return p == MAP_FAILED ? nullptr : p;
    }();
    return static_cast<TessellationDataConstantBuffer*>(page);
}

// Flat-buffer offsets of each descriptor.
constexpr u16 BufferAt = 16;
// The descriptors are packed without gaps: buffer at dwords 16-19, image at 20-27, fmask at 28-31
// and sampler at 32-35. Moving one means moving those after it and checking the 40 dwords that
// Build allocates.
constexpr u16 ImageAt = 20;
constexpr u16 FMaskAt = 28;
constexpr u16 SamplerAt = 32;
// Build uses this index in the user data, unlike the four offsets above, which it uses in the flat
// buffer.
constexpr u16 TessAt = 36; // the tessellation constants' address, two words

// Describes a descriptor of N consecutive dwords, all of them loaded. Loaded<4>(16) gives offsets
// 16 to 19 and mask 0x0F.
template <size_t N>
SharpFetch<N> Loaded(u16 at) {
    SharpFetch<N> fetch;
    for (size_t i = 0; i < N; ++i) {
        fetch.offsets[i] = static_cast<u16>(at + i);
    }
    // Eight dwords give 0xFF, which just fills the mask, so N can't exceed 8.
    fetch.load_mask = static_cast<u8>((1u << N) - 1);
    return fetch;
}

// One shader with a buffer, an image, an fmask and a sampler, and the
// descriptors of the draw at hand.
struct Draw {
    // The defaults leave the buffer, image and fmask bound, so a test case changes only the fact
    // it is about. The sampler stays zero.
    Draw() {
        info.buffers.push_back({.sharp_fetch = Loaded<4>(BufferAt)});
        info.images.push_back({.sharp_fetch = Loaded<8>(ImageAt)});
        info.fmasks.push_back({.sharp_idx = FMaskAt});
        info.samplers.push_back({.sharp_fetch = Loaded<4>(SamplerAt)});
        info.tess_consts_dword_offset = TessAt;
        buffer.base_address = 0x1000;
        buffer.num_records = 64;
        buffer.stride = 16;
        buffer.data_format = static_cast<u32>(DataFormat::Format32);
        buffer.num_format = static_cast<u32>(NumberFormat::Float);
        image.base_address = 0x2000;
        image.type = static_cast<u64>(ImageType::Color2D);
        image.data_format = static_cast<u64>(DataFormat::Format8_8_8_8);
        // Selectors 4 to 7 are red, green, blue and alpha, the identity selection.
        image.dst_sel_x = 4;
        image.dst_sel_y = 5;
        image.dst_sel_z = 6;
        image.dst_sel_w = 7;
        // A non-zero first word marks the fmask as bound. The third word packs the width in its
        // low 14 bits and the height above them, here 7 and 3.
        fmask = {0x3000, 0, 7 | (3u << 14), 0};
        runtime_info.Initialize(HwStage::Fragment, SwStage::Fragment);
    }

    // Everything is written out again from the current fields, so a test may change a Draw and
    // build it again. The stage in info and the one in runtime_info are set separately and must
    // agree before the call.
    StageSpecialization Build() {
        // Clearing first keeps an earlier build's words from surviving.
        info.flattened_ud_buf.assign(40, 0);
        Put(info.flattened_ud_buf, BufferAt, buffer);
        Put(info.flattened_ud_buf, ImageAt, image);
        Put(info.flattened_ud_buf, FMaskAt, fmask);
        Put(info.flattened_ud_buf, SamplerAt, sampler);
        TessellationDataConstantBuffer* const low = LowTessPage();
        if (low == nullptr) {
            throw std::runtime_error("cannot map the low page");
        }
        *low = tess;
        // The tessellation constants are reached through memory: their address is split into two
        // user data words, low half first, and the constants must already be on the page when the
        // specialization is constructed.
        const u64 tess_address = reinterpret_cast<u64>(low);
        user_data = {};
        user_data[TessAt] = static_cast<u32>(tess_address);
        user_data[TessAt + 1] = static_cast<u32>(tess_address >> 32);
        info.user_data = user_data;
        return StageSpecialization(info, runtime_info, Profile{}, start);
    }

    Info info;
    AmdGpu::Buffer buffer{};
    AmdGpu::Image image{};
    std::array<u32, 4> fmask{};
    AmdGpu::Sampler sampler{};
    TessellationDataConstantBuffer tess{};
    std::array<u32, 40> user_data{};
    RuntimeInfo runtime_info{};
    Backend::Bindings start{};
};

// Each kind of resource has its own sign of being unbound: no records for a buffer, a zero base
// address for an image, a zero first word for an fmask.
void Unbind(Draw& d) {
    d.buffer.num_records = 0;
    d.image.base_address = 0;
    d.fmask[0] = 0;
}

// The first change makes the stored permutation and the second the new draw. The sides aren't
// interchangeable, since a case may leave a resource unbound in the new draw alone.
struct PermutationCase {
    const char* name;
    std::function<void(Draw&)> first;
    std::function<void(Draw&)> second;
    bool shared;
};

// A pair should match when its differences can't affect the shader: contents of a buffer the new
// draw leaves unbound, the data format of an unformatted buffer, or start bindings and sampler
// flags when nothing is bound.
TEST(StageSpecializationTest, WhichDrawsSharePermutations) {
    const auto none = [](Draw&) {};
    const PermutationCase cases[] = {
        {"same descriptors", none, none, true},
        {"buffer unbound in the new draw, other contents",
         [](Draw& d) { d.buffer.stride = 4; },
         [](Draw& d) { d.buffer.num_records = 0, d.buffer.stride = 8; }, true},
        {"unformatted buffer, other data format", none,
         [](Draw& d) { d.buffer.data_format = static_cast<u32>(DataFormat::Format16); }, true},
        {"unformatted buffer, other stride", none, [](Draw& d) { d.buffer.stride = 32; }, false},
        {"formatted buffer, other data format",
         [](Draw& d) { d.info.buffers[0].is_formatted = true; },
         [](Draw& d) {
             // Being formatted is a property of the shader, so both sides set it. Set on one side
             // only, the pair would no longer isolate the data format.
             d.info.buffers[0].is_formatted = true;
             d.buffer.data_format = static_cast<u32>(DataFormat::Format16);
         },
         false},
        {"swizzled buffer, other index stride",
         [](Draw& d) { d.buffer.swizzle_enable = 1; },
         [](Draw& d) { d.buffer.swizzle_enable = 1, d.buffer.index_stride = 2; }, false},
        {"nothing bound, other start bindings and sampler flags",
         Unbind,
         [](Draw& d) {
             // Both draws are unbound here. The next two cases change the same kinds of state with
             // resources bound, and then the permutations differ.
             Unbind(d);
             d.start = {3, 2, 1};
             d.sampler.force_degamma = 1;
         },
         true},
        {"bound buffer, other start bindings", none, [](Draw& d) { d.start.unified = 5; }, false},
        {"bound buffer, other sampler flags", none,
         [](Draw& d) { d.sampler.force_unnormalized = 1; }, false},
        {"cube against a 2D array descriptor",
         [](Draw& d) { d.image.type = static_cast<u64>(ImageType::Cube); },
         [](Draw& d) { d.image.type = static_cast<u64>(ImageType::Color2DArray); }, false},
        {"other fmask size, nothing else bound",
         [](Draw& d) { d.buffer.num_records = 0, d.image.base_address = 0; },
         [](Draw& d) { d.buffer.num_records = 0, d.image.base_address = 0, d.fmask[2] = 8; },
         false},
        {"hull stage, other control-point stride",
         [](Draw& d) {
             // Both sides become hull stages, leaving the stride, 16 against 32, as their only
             // difference.
             d.info.sw_stage = SwStage::TessellationControl;
             d.runtime_info.Initialize(HwStage::Hull, SwStage::TessellationControl);
             d.tess.hs_cp_stride = 16;
         },
         [](Draw& d) {
             d.info.sw_stage = SwStage::TessellationControl;
             d.runtime_info.Initialize(HwStage::Hull, SwStage::TessellationControl);
             d.tess.hs_cp_stride = 32;
         },
         false},
    };
    for (const PermutationCase& c : cases) {
        Draw first;
        c.first(first);
        // The second Build reuses the low page, so the stored record must already hold its own
        // copy of the stride by then.
        const StageSpecialization stored = first.Build();
        Draw second;
        c.second(second);
        const StageSpecialization fresh = second.Build();
        EXPECT_EQ(stored == fresh, c.shared) << c.name;
    }
    // A record without an Info (an empty permutation entry) matches nothing.
    Draw d;
    const StageSpecialization built = d.Build();
    EXPECT_FALSE(StageSpecialization{} == built);
    EXPECT_FALSE(built == StageSpecialization{});
}

TEST(StageSpecializationTest, RecordsOfOneDraw) {
    Draw d;
    d.image.type = static_cast<u64>(ImageType::Cube);
    d.image.num_format = static_cast<u64>(NumberFormat::Srgb);
    d.sampler.force_unnormalized = 1;
    d.sampler.force_degamma = 1;
    d.tess.hs_cp_stride = 48;
    d.tess.ls_stride = 20;
    d.tess.hs_output_base = 96;
    // The constants land in the tcs part of the runtime info, so this draw has to be a hull stage.
    d.info.sw_stage = SwStage::TessellationControl;
    d.runtime_info.Initialize(HwStage::Hull, SwStage::TessellationControl);
    const StageSpecialization spec = d.Build();
    // A cube is a 2D array view that remembers it was a cube.
    EXPECT_EQ(spec.images[0].GetType(), ImageType::Color2DArray);
    EXPECT_TRUE(spec.images[0].is_cube);
    EXPECT_TRUE(spec.images[0].is_srgb);
    EXPECT_EQ(spec.images[0].dst_select, (AmdGpu::CompMapping{})); // sampled
    EXPECT_EQ(spec.images[0].num_bindings, 1u);
    EXPECT_EQ(spec.fmasks[0].width, 7u);
    EXPECT_EQ(spec.fmasks[0].height, 3u);
    EXPECT_EQ(spec.samplers[0].force_unnormalized, 1);
    EXPECT_EQ(spec.samplers[0].force_degamma, 1);
    // Samplers have no bit of their own in this set.
    EXPECT_EQ(spec.bitset.to_ulong(), 0b111u); // buffer, image, fmask
    // The strides are read from the specialization's own runtime info, as d.runtime_info was never
    // given them.
    EXPECT_EQ(spec.runtime_info.sw.tcs.hs_output_cp_stride, 48u);
    EXPECT_EQ(spec.runtime_info.sw.tcs.ls_stride, 20u);
    EXPECT_EQ(spec.runtime_info.sw.tcs.hs_output_base, 96u);

    // A storage image takes the descriptor's selection and its mip levels as
    // bindings; a last level below the base counts one.
    Draw storage;
    storage.info.images[0].is_written = true;
    storage.info.images[0].mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
    storage.image.num_format = static_cast<u64>(NumberFormat::Uint);
    // Levels 1 to 3 inclusive make 3 - 1 + 1 = 3 bindings, one per level the shader may index.
    storage.image.base_level = 1;
    storage.image.last_level = 3;
    StageSpecialization built = storage.Build();
    EXPECT_TRUE(built.images[0].is_storage && built.images[0].is_integer);
    EXPECT_FALSE(built.images[0].is_srgb);
    EXPECT_EQ(built.images[0].dst_select,
              (AmdGpu::CompMapping{CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue,
                                   CompSwizzle::Alpha}));
    EXPECT_EQ(built.images[0].num_bindings, 3u);
    // Here the same sum gives 0 - 2 + 1 = -1, hence the lower limit of one.
    storage.image.base_level = 2;
    storage.image.last_level = 0;
    EXPECT_EQ(storage.Build().images[0].num_bindings, 1u);

    // An fmask past the flat buffer and a zero sampler read as unbound.
    Draw past;
    // Build still writes a valid fmask at dword 28. Only the index, far beyond the 40 dwords,
    // makes it unbound.
    past.info.fmasks[0].sharp_idx = 1000;
    past.sampler = {};
    const StageSpecialization unbound = past.Build();
    EXPECT_EQ(unbound.fmasks[0].width, 0u);
    EXPECT_FALSE(unbound.bitset.test(2));
}

TEST(StageSpecializationTest, VertexAttributesFollowTheirBuffers) {
    const std::vector<u32>& code = ::Shader::Test::Program("fetch_three");
    // fetch_three reads three V#s at s[2:3] + 0, 16 and 32 bytes; the third
    // by instance.
    std::array<AmdGpu::Buffer, 3> table{};
    const auto select = [](AmdGpu::Buffer& b, u32 x, u32 y, u32 z, u32 w) {
        b.dst_sel_x = x, b.dst_sel_y = y, b.dst_sel_z = z, b.dst_sel_w = w;
    };
    table[0].num_records = 10;
    table[0].data_format = static_cast<u32>(DataFormat::Format10_10_10_2);
    table[0].num_format = static_cast<u32>(NumberFormat::Uint);
    // The descriptor asks for the identity, yet the expected mapping is reversed, because the
    // swizzle of the 10_10_10_2 format is applied on top of it.
    select(table[0], 4, 5, 6, 7);
    table[1].num_records = 10;
    table[1].data_format = static_cast<u32>(DataFormat::Format32);
    table[1].num_format = static_cast<u32>(NumberFormat::Sscaled);
    // Format32 has a single component, so the alpha selector 7 ends up as red, while 0 and 1
    // remain the constants zero and one.
    select(table[1], 4, 7, 0, 1);
    table[2].num_records = 0; // unbound: the record stays zero
    // The selector is non-zero so that copying it from the unbound buffer would show in the
    // comparison with an empty record.
    table[2].dst_sel_x = 4;

    Info info;
    info.sw_stage = SwStage::Vertex;
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr_base = 4;
    const u64 table_address = reinterpret_cast<u64>(table.data());
    const u64 code_address = reinterpret_cast<u64>(code.data());
    // Words 2-3 hold the table address that the fetch code reads through s[2:3], and words 4-5 the
    // address of that code, matching fetch_shader_sgpr_base.
    const std::array<u32, 6> user_data = {0,
                                          0,
                                          static_cast<u32>(table_address),
                                          static_cast<u32>(table_address >> 32),
                                          static_cast<u32>(code_address),
                                          static_cast<u32>(code_address >> 32)};
    info.user_data = user_data;
    RuntimeInfo runtime_info{};
    runtime_info.Initialize(HwStage::Vertex, SwStage::Vertex);
    const StageSpecialization spec(info, runtime_info, Profile{}, {});
    // These two stop the test on failure, as the checks below index three attributes.
    ASSERT_TRUE(spec.fetch_shader_data);
    ASSERT_EQ(spec.vs_attribs.size(), 3u);
    EXPECT_EQ(spec.vs_attribs[0].num_class, AmdGpu::NumberClass::Uint);
    EXPECT_EQ(spec.vs_attribs[0].dst_select,
              (AmdGpu::CompMapping{CompSwizzle::Alpha, CompSwizzle::Blue, CompSwizzle::Green,
                                   CompSwizzle::Red}));
    EXPECT_EQ(spec.vs_attribs[1].num_class, AmdGpu::NumberClass::Sint);
    EXPECT_EQ(spec.vs_attribs[1].dst_select,
              (AmdGpu::CompMapping{CompSwizzle::Red, CompSwizzle::Red, CompSwizzle::Zero,
                                   CompSwizzle::One}));
    EXPECT_EQ(spec.vs_attribs[2], VsAttribSpecialization{});

    // The instance-indexed attribute divides by 1 once bound; the same
    // shader with that buffer bound is another permutation.
    table[2].num_records = 4;
    const StageSpecialization bound(info, runtime_info, Profile{}, {});
    EXPECT_EQ(bound.vs_attribs[2].divisor, 1u);
    EXPECT_EQ(bound.vs_attribs[0].divisor, 0u);
    EXPECT_FALSE(spec == bound);
}

} // namespace
} // namespace Shader
