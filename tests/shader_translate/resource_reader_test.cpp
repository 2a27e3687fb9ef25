// Draw-time descriptor readers: null descriptors, type checks, post-ops,
// push data, the flat buffer and per-thread snapshots.

#include <cstring>
#include <random>
#include <thread>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"

namespace Shader {
namespace {

// Copies a descriptor into plain words so that bit-field structs can be compared whole. T must be
// trivially copyable with a size that is a multiple of four, since the copy takes sizeof(T) bytes
// into sizeof(T) / 4 words.
template <typename T>
std::array<u32, sizeof(T) / 4> Words(const T& value) {
    std::array<u32, sizeof(T) / 4> words;
    std::memcpy(words.data(), &value, sizeof(T));
    return words;
}

// A buffer resource whose four words are immediates.
BufferResource ImmediateBuffer(std::array<u32, 4> words) {
    BufferResource buffer;
    // The load mask and offsets keep their defaults, with which the reader takes all four words
    // from the immediates.
    buffer.sharp_fetch.immediates = words;
    return buffer;
}

// What the buffer reader returns in place of a descriptor it cannot find or does not accept.
constexpr std::array<u32, 4> NullBuffer{1, 0, 0, 0};

TEST(ResourceReaderTest, Buffers) {
    Info info;
    BufferResource buffer = ImmediateBuffer({0x100, 0, 16, 0});
    EXPECT_EQ(Words(buffer.GetSharp(info)), (std::array<u32, 4>{0x100, 0, 16, 0}));
    buffer.sharp_fetch.offsets[2] = NoSharpLocation; // immediates alone do not help
    EXPECT_EQ(Words(buffer.GetSharp(info)), NullBuffer);
    // The type sits in the top two bits of word 3. Only 0 is a buffer, so the loop covers the
    // other three values.
    for (const u32 type : {1u, 2u, 3u}) {
        EXPECT_EQ(Words(ImmediateBuffer({0x100, 0, 16, type << 30}).GetSharp(info)), NullBuffer);
    }
    // The base wraps within its 40 bits; the rest of word 1 stays.
    BufferResource based = ImmediateBuffer({0xFFFFFFF0, 0xABCD12FF, 0, 0});
    // The low byte of word 1 is the top of the base, making it 0xFFFFFFFFF0. Adding 0x20 gives
    // 0x10000000010, and dropping the carry out of bit 39 leaves 0x10, with 0xABCD12 untouched
    // above the cleared byte.
    based.post_op = SharpFetchPostOp::OffsetByProgramBase;
    info.pgm_base = 0x20;
    EXPECT_EQ(Words(based.GetSharp(info)), (std::array<u32, 4>{0x10, 0xABCD1200, 0, 0}));
    // Words loaded from the flat buffer; an offset past it reads zero.
    info.flattened_ud_buf = {7, 8, 9, 10};
    BufferResource loaded;
    // Bit k of the mask makes word k come from the flat buffer at offsets[k]. Word 0 is entry 3,
    // which is 10, word 1 is entry 0, which is 7, and word 2 lies past the end. Bit 3 is clear, so
    // word 3 is its immediate.
    loaded.sharp_fetch.load_mask = 0b0111;
    loaded.sharp_fetch.offsets = {3, 0, 1000, 0};
    EXPECT_EQ(Words(loaded.GetSharp(info)), (std::array<u32, 4>{10, 7, 0, 0}));
}

TEST(ResourceReaderTest, Images) {
    Info info;
    ImageResource image;
    // A short descriptor has only four words. Depth lies beyond them, so the 7 set below must come
    // back as 0, while the pitch is filled in from the width.
    image.is_r128 = true;
    AmdGpu::Image source{};
    source.width = 255;
    source.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    source.data_format = static_cast<u64>(AmdGpu::DataFormat::Format8_8_8_8);
    source.depth = 7;
    const auto words = Words(source);
    std::copy_n(words.begin(), 8, image.sharp_fetch.immediates.begin());
    // A missing location makes a descriptor null only if its word is used, so this one must do no
    // harm.
    image.sharp_fetch.offsets[5] = NoSharpLocation; // past the four words used
    AmdGpu::Image result = image.GetSharp(info);
    EXPECT_EQ(result.pitch, 255u);
    EXPECT_EQ(result.depth, 0u);

    ImageResource cube;
    AmdGpu::Image cube_source = source;
    cube_source.type = static_cast<u64>(AmdGpu::ImageType::Invalid); // check skipped
    cube_source.depth = 0;
    const auto cube_words = Words(cube_source);
    std::copy_n(cube_words.begin(), 8, cube.sharp_fetch.immediates.begin());
    // The layer field holds the count minus one and a cube has six faces, so one cube, stored as
    // 0, becomes (0 + 1) * 6 - 1 = 5.
    cube.post_op = SharpFetchPostOp::ConvertCubeTo2DArray;
    result = cube.GetSharp(info);
    EXPECT_EQ(result.GetType(), AmdGpu::ImageType::Color2DArray);
    EXPECT_EQ(result.depth, 5u);

    // A depth image must be Format16 or Format32.
    ImageResource depth;
    // The source is Format8_8_8_8, so it is replaced by a null image. That null image differs in
    // word 1 from the one expected for a colour image below.
    depth.is_depth = true;
    const auto depth_words = Words(source);
    std::copy_n(depth_words.begin(), 8, depth.sharp_fetch.immediates.begin());
    EXPECT_EQ(Words(depth.GetSharp(info)),
              (std::array<u32, 8>{0, 0x1C400000, 0, 0x90D00FAC, 0, 0, 0, 0}));
    ImageResource missing;
    // A full-size image uses all eight words, so one missing location is enough to make the whole
    // descriptor null.
    missing.sharp_fetch.offsets[7] = NoSharpLocation;
    EXPECT_EQ(Words(missing.GetSharp(info)),
              (std::array<u32, 8>{0, 0x00A00000, 0, 0x90D00FAC, 0, 0, 0, 0}));
}

TEST(ResourceReaderTest, SamplerPostOps) {
    Info info;
    AmdGpu::Sampler source{};
    source.clamp_x = source.clamp_y = source.clamp_z = 6;
    source.max_aniso = 3;
    source.aniso_threshold = 5;
    SamplerResource sampler;
    const auto words = Words(source);
    std::copy_n(words.begin(), 4, sampler.sharp_fetch.immediates.begin());
    // The post-op changes the sampler words after they are fetched: the x clamp goes from 6 to 2
    // and the z clamp from 6 to 0.
    sampler.post_op = SharpFetchPostOp::ForceLastTexelXyClamp;
    AmdGpu::Sampler result = sampler.GetSharp(info);
    EXPECT_EQ(result.clamp_x, 2u);
    EXPECT_EQ(result.clamp_z, 0u);
    sampler.post_op = SharpFetchPostOp::ClearAnisoRatioAndThreshold;
    result = sampler.GetSharp(info);
    EXPECT_EQ(result.max_aniso, 0u);
    EXPECT_EQ(result.aniso_threshold, 0u);
    sampler.post_op = SharpFetchPostOp::DisableAnisoIfSingleLod;
    // Word 3 of the image used with the sampler is found at this index of the flat buffer. With
    // last_level 1 there is more than one level and the ratio 3 stays; with a zero word there is a
    // single level and the ratio is cleared.
    sampler.post_op_tsharp_dw3_off = 1;
    info.flattened_ud_buf = {0, 0x1000}; // last_level 1
    EXPECT_EQ(sampler.GetSharp(info).max_aniso, 3u);
    info.flattened_ud_buf = {0, 0};
    EXPECT_EQ(sampler.GetSharp(info).max_aniso, 0u);
}

TEST(ResourceReaderTest, PushUserData) {
    Info info;
    const std::array<u32, 8> user_data{10, 11, 12, 13, 14, 15, 16, 17};
    info.user_data = user_data;
    // Bits 0, 3 and 7 select 10, 13 and 17. They are packed in ascending order from the current
    // position 2, so they fill registers 2 to 4 and leave the position at 5.
    info.ud_mask.mask = 1u << 0 | 1u << 3 | 1u << 7;
    Backend::Bindings bindings;
    bindings.user_data = 2;
    PushData push{};
    info.PushUd(bindings, push);
    EXPECT_EQ(bindings.user_data, 5u);
    EXPECT_EQ((std::array{push.ud_regs[2], push.ud_regs[3], push.ud_regs[4]}),
              (std::array<u32, 3>{10, 13, 17}));
    push.AddOffset(39, 255);
    EXPECT_EQ(push.buf_offsets[39], 255);
}

TEST(ResourceReaderTest, SnapshotsArePerThread) {
    Info info;
    const std::array<u32, 4> own{1, 2, 3, 4};
    info.user_data = own;
    BufferResource buffer;
    buffer.sharp_fetch.load_mask = 0b0001;
    // Word 0, the low part of the base, comes from entry 0 of the flat buffer, so the base shows
    // which buffer was read.
    buffer.sharp_fetch.offsets = {0, 0, 0, 0};
    info.flattened_ud_buf = {0x100};
    const auto read_on_thread = [&](const u32* snapshot_flat) {
        u32 base = 0;
        u32 first_ud = 0;
        // Each call uses a new thread, which starts without snapshots, so nothing is left over
        // from the call before.
        std::thread thread([&] {
            if (snapshot_flat != nullptr) {
                // The entry is matched by the address of the Info and carries user data with its
                // length, then a flat buffer with its length. One array serves as both here, which
                // is why both results are 0x200.
                Info::ud_snapshots[0] = {&info, snapshot_flat, 1, snapshot_flat, 1, 0};
                Info::num_ud_snapshots = 1;
            }
            base = static_cast<u32>(buffer.GetSharp(info).base_address);
            first_ud = info.UserData()[0];
        });
        // The thread writes base and first_ud by reference, so it must end before they are read.
        thread.join();
        return std::pair{base, first_ud};
    };
    const u32 other[1] = {0x200};
    EXPECT_EQ(read_on_thread(other), (std::pair<u32, u32>{0x200, 0x200}));
    EXPECT_EQ(read_on_thread(nullptr), (std::pair<u32, u32>{0x100, 1}));
}

TEST(ResourceReaderTest, FlatBufferAndTessConstants) {
    Info info;
    const std::array<u32, 4> user_data{5, 6, 0x1234, 0};
    info.user_data = user_data;
    info.srt_info.flattened_bufsize_dw = 20;
    // Static because the walker is a lambda without captures and can reach no ordinary local.
    static u32 walker_calls = 0;
    info.srt_info.walker_func = [](const u32* ud, u32* flat) {
        // User data is copied to the front of the flat buffer, so entry 1 is 6. The walker adds
        // what it loads behind that, here 5 + 100 = 105 at dword 16.
        ++walker_calls;
        flat[16] = ud[0] + 100;
    };
    info.RefreshFlatBuf();
    EXPECT_EQ(info.flattened_ud_buf.size(), 20u);
    EXPECT_EQ(info.flattened_ud_buf[1], 6u);
    EXPECT_EQ(info.flattened_ud_buf[16], 105u);
    EXPECT_EQ(walker_calls, 1u);

    // A table pointer below 64 KiB gives zero constants.
    info.tess_consts_dword_offset = 0;
    // The pointer is taken from s2 and s3, which hold 0x1234 and 0.
    info.tess_consts_ptr_base = IR::ScalarReg::S2;
    TessellationDataConstantBuffer constants;
    // Filled with ones first, so the zeros checked below must have been written by the reader.
    std::memset(&constants, 0xFF, sizeof(constants));
    info.ReadTessConstantBuffer(constants);
    EXPECT_EQ(constants.ls_stride, 0u);
    EXPECT_EQ(constants.first_edge_tess_factor_index, 0u);
}

// The two user-data words of a guest address.
std::array<u32, 2> AddressWords(const void* pointer) {
    const auto address = reinterpret_cast<u64>(pointer);
    return {static_cast<u32>(address), static_cast<u32>(address >> 32)};
}

// Reads the constants over a struct full of ones, so a reader that writes nothing cannot pass for
// one that writes zeros.
std::array<u32, 9> TessWords(const Info& info) {
    TessellationDataConstantBuffer constants;
    std::memset(&constants, 0xFF, sizeof(constants));
    info.ReadTessConstantBuffer(constants);
    return Words(constants);
}

// The nine words are read from the guest address that user data names,
// directly or through a table, only where the range check allows.
TEST(ResourceReaderTest, TessConstantsFromGuestMemory) {
    // Two sets of constants at addresses a V# can hold (40 bits).
    constexpr size_t page = 4096;
    // Without MAP_FIXED the address is only a hint and the kernel may choose another, hence the
    // check against 40 bits after it.
    void* memory = mmap(reinterpret_cast<void*>(0x50000000), page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    ASSERT_LT(reinterpret_cast<u64>(memory), u64{1} << 40);
    auto* constants = static_cast<std::array<u32, 9>*>(memory);
    constants[0] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    constants[1] = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    // Static so that the range check further down can use it without a capture.
    static VAddr refused;
    refused = reinterpret_cast<VAddr>(&constants[0]);

    const auto [low, high] = AddressWords(&constants[0]);
    Info info;
    // No base register has been set yet, so dwords 2 and 3 of the user data are themselves the
    // address of the constants.
    info.tess_consts_dword_offset = 2;
    const std::array<u32, 4> direct{0, 0, low, high};
    info.user_data = direct;
    EXPECT_EQ(TessWords(info), constants[0]);

    // Now s4 and s5 point to this table, and the same dword offset 2 picks the address of the
    // constants out of it.
    const std::array<u32, 4> table{0, 0, low, high};
    const auto [table_low, table_high] = AddressWords(table.data());
    const std::array<u32, 6> through_table{0, 0, 0, 0, table_low, table_high};
    info.user_data = through_table;
    info.tess_consts_ptr_base = IR::ScalarReg::S4;
    EXPECT_EQ(TessWords(info), constants[0]);

    // The same address refused by the range check reads nothing.
    Gcn::SetGuestRangeCheck([](VAddr address, u64) { return address != refused; });
    EXPECT_EQ(TessWords(info), (std::array<u32, 9>{}));
    // The check applies to the whole process; left in place, it would also refuse the last read of
    // this test.
    Gcn::SetGuestRangeCheck(nullptr);

    // A snapshot on another thread names the other constants; this thread
    // keeps the record's.
    const auto [other_low, other_high] = AddressWords(&constants[1]);
    const std::array<u32, 4> other_table{0, 0, other_low, other_high};
    const auto [other_table_low, other_table_high] = AddressWords(other_table.data());
    const std::array<u32, 6> snapshot_ud{0, 0, 0, 0, other_table_low, other_table_high};
    std::array<u32, 9> on_thread{};
    std::thread([&] {
        // No flat buffer is needed, because the constants are found through user data alone.
        Info::ud_snapshots[0] = {&info, snapshot_ud.data(), 6, nullptr, 0, 0};
        Info::num_ud_snapshots = 1;
        on_thread = TessWords(info);
    }).join();
    EXPECT_EQ(on_thread, constants[1]);
    EXPECT_EQ(TessWords(info), constants[0]);
    munmap(memory, page);
}

// Random fetch records, post-ops and flat buffers: the readers return a
// descriptor and never read outside the flat buffer.
TEST(ResourceReaderFuzzTest, RandomRecords) {
    // A fixed seed gives the same records on each run, so a failure can be repeated.
    std::mt19937 rng(26);
    for (u32 n = 0; n < 2000; ++n) {
        Info info;
        // Holds 0 to 39 words while the offsets below go up to 47 or are 0xFFFF, so many loads
        // point past the end and some buffers are empty.
        info.flattened_ud_buf.resize(rng() % 40);
        for (u32& word : info.flattened_ud_buf) {
            word = static_cast<u32>(rng());
        }
        info.pgm_base = (u64{rng()} << 32) | rng();
        // One post-op is shared by all three resources, so each reader also meets operations that
        // belong to another kind.
        const auto post_op = static_cast<SharpFetchPostOp>(rng() % 9);
        const auto fill = [&](auto& fetch) {
            fetch.load_mask = static_cast<u8>(rng());
            for (size_t k = 0; k < fetch.offsets.size(); ++k) {
                fetch.offsets[k] = static_cast<u16>(rng() % 8 == 0 ? 0xFFFF : rng() % 48);
                fetch.immediates[k] = static_cast<u32>(rng());
            }
        };
        BufferResource buffer;
        fill(buffer.sharp_fetch);
        buffer.post_op = post_op;
        buffer.post_op_dw1_mask = static_cast<u32>(rng());
        (void)buffer.GetSharp(info);
        ImageResource image;
        fill(image.sharp_fetch);
        image.post_op = post_op;
        image.is_r128 = rng() % 2;
        image.is_depth = rng() % 2;
        (void)image.GetSharp(info);
        SamplerResource sampler;
        fill(sampler.sharp_fetch);
        sampler.post_op = post_op;
        // Goes up to 63, so the image word wanted by the sampler post-op may also lie outside the
        // flat buffer.
        sampler.post_op_tsharp_dw3_off = static_cast<u16>(rng() % 64);
        (void)sampler.GetSharp(info);
    }
}

} // namespace
} // namespace Shader
