// Disk-cache records: the writers' bytes decoded by an independent Python
// reader, round trips of real translations, and the readers' refusals of
// damaged records.

#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/serdes.h"
#include "common/singleton.h"
#include "shader_recompiler/specialization.h"
#include "translation.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

namespace Vulkan {
namespace {

namespace fs = std::filesystem;
using Serialization::Archive;
using Serialization::CorruptData;
using Serialization::Reader;
using Serialization::Writer;

// The walker bytes of the vertex fixture: four nops and a return.
const std::array<u8, 5> WalkerBytes = {0x90, 0x90, 0x90, 0x90, 0xC3};

// The fragment fixture records.py expects.
struct FragmentFixture {
    // Fills an Info and a specialization that belong together. The specialization points at this
    // object's own info, so a copied fixture would still refer to the original's.
    FragmentFixture() {
        info.hw_stage = Shader::HwStage::Fragment;
        info.sw_stage = Shader::SwStage::Fragment;
        info.pgm_hash = 0x1234;
        Shader::BufferResource written;
        written.is_written = true;
        info.buffers.push_back(written);
        info.buffers.push_back({});
        info.images.push_back({});
        info.fmasks.push_back(Shader::FMaskResource{20});
        info.ud_mask.mask = 0b101;
        // Each dword holds its own index, so a shifted or dropped element shows up in the values
        // read back.
        for (u32 i = 0; i < 18; ++i) {
            info.flattened_ud_buf.push_back(i);
        }
        // The size is stored apart from the list, so it is set to the same 18 the loop pushes.
        info.srt_info.flattened_bufsize_dw = 18;
        spec.info = &info;
        spec.runtime_info.Initialize(Shader::HwStage::Fragment, Shader::SwStage::Fragment);
        spec.runtime_info.hw.fs.num_inputs = 2;
        spec.start = {1, 2, 3};
        // Bits 0 and 2 are set and bit 1 is not, which makes the order of the stored bits visible.
        spec.bitset.set(0);
        spec.bitset.set(2);
        Shader::BufferSpecialization buffer{};
        buffer.stride = 16;
        buffer.is_formatted = 1;
        buffer.data_format = 10;
        buffer.num_format = 7;
        buffer.dst_select = Rgba();
        // A filled entry followed by a zeroed one, matching the two buffers of the Info.
        spec.buffers = {buffer, {}};
        spec.images.push_back({.type = 13,
                               .is_integer = false,
                               .is_storage = true,
                               .is_cube = true,
                               .is_srgb = false,
                               .dst_select = Rgba(),
                               .num_conversion = AmdGpu::NumberConversion::None,
                               .num_bindings = 3});
        spec.fmasks.push_back({7, 3});
        Shader::SamplerSpecialization sampler{};
        sampler.force_degamma = 1;
        spec.samplers.push_back(sampler);
    }
    // The identity mapping: each component comes from the channel of the same position.
    static AmdGpu::CompMapping Rgba() {
        using AmdGpu::CompSwizzle;
        return {CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue, CompSwizzle::Alpha};
    }

    Shader::Info info;
    Shader::StageSpecialization spec;
};

// The vertex fixture: fetch data, motion vectors and walker code.
struct VertexFixture {
    // As in the fragment fixture, the specialization points at the info member beside it, so the
    // fixture must stay in place while it is used.
    VertexFixture() {
        info.hw_stage = Shader::HwStage::Vertex;
        info.sw_stage = Shader::SwStage::Vertex;
        info.pgm_hash = 0x5678;
        info.has_bitwise_xor = true;
        // The pointer only tells the writer where the code bytes lie; the array itself is data and
        // is not called through it.
        info.srt_info.walker_func = reinterpret_cast<Shader::PFN_SrtWalker>(
            const_cast<u8*>(WalkerBytes.data()));
        info.srt_info.walker_func_size = WalkerBytes.size();
        spec.info = &info;
        spec.runtime_info.Initialize(Shader::HwStage::Vertex, Shader::SwStage::Vertex);
        spec.runtime_info.hw.vs.motion_vectors = true;
        spec.start = {4, 5, 6};
        // The offsets cover a negative and a positive register number, and the second attribute
        // differs from the first in several fields, so swapped fields do not go unnoticed.
        spec.fetch_shader_data = Shader::Gcn::FetchShaderData{
            .size = 40,
            .attributes = {{0, 4, 4, 2, 0, 0, 0, 0, 0}, {1, 8, 4, 2, 4, 3, 4, 0, 0}},
            .vertex_offset_sgpr = -1,
            .instance_offset_sgpr = 5};
        using AmdGpu::CompSwizzle;
        // The second attribute reverses the channels, so a reader that assumed the identity
        // mapping would fail.
        spec.vs_attribs = {
            {0, AmdGpu::NumberClass::Uint, FragmentFixture::Rgba()},
            {1, AmdGpu::NumberClass::Float,
             {CompSwizzle::Alpha, CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red}}};
    }

    Shader::Info info;
    Shader::StageSpecialization spec;
};

class RecordsTest : public testing::Test {
protected:
    void SetUp() override {
        // The store is a process-wide singleton that files its records under the game serial, so
        // the serial must be set before the store is opened.
        Common::ElfInfo* elf = Common::Singleton<Common::ElfInfo>::Instance();
        elf->initialized = true;
        elf->game_serial = "CUSA58213";
        folder = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / "CUSA58213";
        // Files from an earlier run would satisfy the existence checks. A folder that does not
        // exist is no error here.
        fs::remove_all(folder);
    }
    void TearDown() override {
        // Runs even when an assertion ends the test early, so the shared store does not stay open
        // for the next one.
        Store().Close();
    }
    static Storage::DataBase& Store() {
        return *Common::Singleton<Storage::DataBase>::Instance();
    }

    fs::path folder;
};

TEST_F(RecordsTest, WritersMatchAnIndependentReader) {
    // Closed: nothing is written.
    ComputePipelineKey compute{0x1122334455667788};
    ComputePipelineSerializationSupport compute_support;
    // Registering while the store is closed must not even create the folder.
    RegisterPipelineData(compute, compute_support);
    EXPECT_FALSE(fs::exists(folder));

    Store().Open();
    ASSERT_TRUE(Store().IsOpened());
    RegisterPipelineData(compute, compute_support);

    // This key's support holds no vertex inputs, divisors or shader words, so its record covers
    // the empty lists.
    GraphicsPipelineKey empty_key;
    empty_key.stage_hashes[3] = 0x77;
    empty_key.num_color_attachments = 1;
    empty_key.rasterizer.prim_type = AmdGpu::PrimitiveType::TriangleList;
    empty_key.rasterizer.polygon_mode = 2;
    GraphicsPipelineSerializationSupport empty_support;
    empty_support.multisampling.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // The hash is taken after the last field is set, since it is computed from the key's contents.
    RegisterPipelineData(empty_key, empty_key.Hash(), empty_support);

    GraphicsPipelineKey full_key;
    full_key.stage_hashes[0] = 0x55;
    // The counterpart of the empty record: three vertex lists with one entry each and two word
    // lists of different length, next to multisampling values that are not the defaults.
    GraphicsPipelineSerializationSupport full;
    full.vertex_attributes.push_back({0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0});
    full.vertex_bindings.push_back({0, 16, VK_VERTEX_INPUT_RATE_INSTANCE});
    full.divisors.push_back({0, 3});
    full.multisampling.rasterizationSamples = VK_SAMPLE_COUNT_4_BIT;
    full.multisampling.sampleShadingEnable = VK_TRUE;
    full.multisampling.minSampleShading = 0.5f;
    full.multisampling.alphaToCoverageEnable = VK_TRUE;
    full.tcs = {1, 2, 3};
    full.fragment = {0x07230203};
    RegisterPipelineData(full_key, full_key.Hash(), full);

    FragmentFixture fragment;
    // A fragment stage has no fetch data, so nullopt is passed; the vertex record below passes its
    // own.
    RegisterShaderMeta(fragment.info, std::nullopt, fragment.spec, 0xABCDEF0123456789, 2,
                       0x5050);
    VertexFixture vertex;
    RegisterShaderMeta(vertex.info, vertex.spec.fetch_shader_data, vertex.spec,
                       0x0123456789ABCDEF, 3, 0x5151);
    // The hash 0x42 and the permutation 7 make up the file name checked below.
    RegisterShaderBinary({0x07230203, 0x00010000}, 0x42, 7);
    // The folder is examined only after closing, so the checks do not depend on anything the open
    // store may still hold.
    Store().Close();

    EXPECT_TRUE(fs::exists(folder / "0x0000000000000042_7.spv"));
    const std::string command =
        std::string("python3 ") + RECORDS_PY + " '" + folder.string() + "'";
    // The script's exit status carries its verdict; 0 means that its checks passed.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Writes a meta record's two parts into an archive, as the writer does.
Archive MetaParts(const Shader::StageSpecialization& spec, const Shader::Info& info) {
    Archive ar;
    // ReadMetaParts reads in this same order. The Info has no marker of its own and simply begins
    // where the specialization ends.
    spec.Serialize(ar);
    SerializeInfo(ar, info);
    return ar;
}

// The walker code is kept beside the Info, because reading a record does not install it.
struct ReadBack {
    Shader::StageSpecialization spec;
    Shader::Info info;
    std::vector<u8> walker;
    bool accepted = false;
};

ReadBack ReadMetaParts(std::vector<u8> bytes) {
    Archive ar{std::move(bytes)};
    ReadBack back;
    // False means refused without an exception; other damage throws out of this function. After a
    // refusal the Info is not read, as its starting point would be unknown.
    back.accepted = back.spec.Deserialize(ar);
    if (back.accepted) {
        DeserializeInfo(ar, back.info, back.walker);
    }
    // The specialization's info pointer is left to the caller, who sets it once the result lies in
    // its final place.
    return back;
}

TEST(RecordReadersTest, RealTranslationsRoundTrip) {
    // Real translations bring in resource lists and walker code that the hand-made fixtures do not
    // cover.
    for (const char* label : {"with_first_word", "loop_back", "if_scc1"}) {
        Shader::Test::Translation t;
        (void)Shader::TranslateProgram(::Shader::Test::Program(label), t.pools, t.info,
                                       t.runtime_info, t.profile);
        const Shader::StageSpecialization spec(t.info, t.runtime_info, t.profile, {1, 2, 3});
        Archive ar = MetaParts(spec, t.info);
        const std::vector<u8> bytes = ar.TakeOff();
        ReadBack back = ReadMetaParts(bytes);
        ASSERT_TRUE(back.accepted) << label;
        // The comparisons below need a record that has its Info: one without matches nothing.
        back.spec.info = &back.info;
        // Installed before the record is written again, because the writer takes the code from the
        // Info's pointer. Without this step the second record could not carry the same bytes.
        ASSERT_TRUE(InstallWalkerCode(back.info, back.walker)) << label;
        // Compared in both directions, so that a check made on only one operand cannot hide a
        // difference.
        EXPECT_TRUE(spec == back.spec) << label;
        EXPECT_TRUE(back.spec == spec) << label;
        EXPECT_TRUE(back.spec.runtime_info == t.runtime_info) << label;
        EXPECT_EQ(back.info.pgm_hash, t.info.pgm_hash) << label;
        EXPECT_EQ(back.info.buffers.size(), t.info.buffers.size()) << label;
        EXPECT_EQ(back.info.ud_mask.mask, t.info.ud_mask.mask) << label;
        EXPECT_EQ(back.info.flattened_ud_buf, t.info.flattened_ud_buf) << label;
        // Written again, the record is the same bytes: nothing was lost.
        Archive again = MetaParts(back.spec, back.info);
        // The byte comparison also covers fields that the checks above do not name.
        EXPECT_EQ(again.TakeOff(), bytes) << label;
    }
}

TEST(RecordReadersTest, WalkerCodeWaitsForTheCaller) {
    VertexFixture vertex;
    Archive ar = MetaParts(vertex.spec, vertex.info);
    ReadBack back = ReadMetaParts(ar.TakeOff());
    ASSERT_TRUE(back.accepted);
    EXPECT_EQ(back.info.srt_info.walker_func, nullptr); // not installed yet
    EXPECT_EQ(back.walker, std::vector<u8>(WalkerBytes.begin(), WalkerBytes.end()));
    EXPECT_TRUE(back.info.has_bitwise_xor);
    // Installing goes through the registration, which copies the code into
    // the walker area.
    ASSERT_TRUE(InstallWalkerCode(back.info, back.walker));
    EXPECT_NE(back.info.srt_info.walker_func, nullptr);
    // A pointer that differs from the fixture's array shows that the code was copied and not
    // merely referred to.
    EXPECT_NE(reinterpret_cast<const u8*>(back.info.srt_info.walker_func), WalkerBytes.data());
    // Empty code is valid input: the call succeeds and clears the pointer left by the previous
    // one.
    EXPECT_TRUE(InstallWalkerCode(back.info, {}));
    EXPECT_EQ(back.info.srt_info.walker_func, nullptr);
}

TEST(RecordReadersTest, GeometrySpansAreNeverStored) {
    FragmentFixture f;
    // Switches the fixture's runtime state from fragment to geometry, so that the geometry fields
    // set next are the ones in use.
    f.spec.runtime_info.Initialize(Shader::HwStage::Geometry, Shader::SwStage::Vertex);
    static const std::array<u32, 4> copy_code{};
    f.spec.runtime_info.hw.gs.vs_copy = copy_code;
    f.spec.runtime_info.hw.gs.vs_copy_hash = 99;
    Archive ar = MetaParts(f.spec, f.info);
    std::vector<u8> bytes = ar.TakeOff();
    Shader::RuntimeInfo stored;
    // The runtime state is stored as raw bytes, 12 bytes into the record. It is copied out because
    // that position need not suit the type's alignment.
    std::memcpy(&stored, bytes.data() + 12, sizeof(stored));
    EXPECT_EQ(stored.hw.gs.vs_copy.data(), nullptr);
    // Only the span is cleared; the hash beside it is plain data and stays.
    EXPECT_EQ(stored.hw.gs.vs_copy_hash, 99u);
    // A record that does carry an address reads back without it.
    const size_t span_at = 12 + offsetof(Shader::RuntimeInfo, hw) +
                           offsetof(Shader::HwGeometryRuntimeInfo, vs_copy);
    // Overwrites the span's pointer and its size, 8 bytes each, with values that are not zero. The
    // reader must drop both and not just the pointer.
    std::memset(bytes.data() + span_at, 0x41, 16);
    const ReadBack back = ReadMetaParts(bytes);
    ASSERT_TRUE(back.accepted);
    EXPECT_TRUE(back.spec.runtime_info.hw.gs.vs_copy.empty());
    EXPECT_EQ(back.spec.runtime_info.hw.gs.vs_copy.data(), nullptr);
}

// Offsets inside the fragment fixture's meta parts.
constexpr size_t RuntimeAt = 12;
// 12 + 280 + 8 gives 300. The three numbers are the start of the runtime state, its size and the 8
// bytes between it and the bitset.
constexpr size_t BitsetAt = RuntimeAt + 280 + 8;
// The bitset is stored as text with one character for each of its 128 bits, so the marker lies at
// 428.
constexpr size_t MarkerAt = BitsetAt + 128;
// A fragment record has no fetch data after its 8-byte marker, so the lists begin at once, at 436.
constexpr size_t ListsAt = MarkerAt + 8;
// vs_attribs (0), buffers (2 × 12), images (1 × 24), fmasks (1 × 8), samplers (1).
constexpr size_t ImagesAt = ListsAt + 8 + 8 + 24;
// Each list is an 8-byte count followed by its elements. From the images at 476, one image, one
// fmask and one sampler add 8 + 24, 8 + 8 and 8 + 1 bytes, so the Info starts at 533.
constexpr size_t InfoAt = ImagesAt + 8 + 24 + 8 + 8 + 8 + 1;
// The Info's fixed part takes 6368 bytes, which puts the flat list's count at 6901.
constexpr size_t FlatAt = InfoAt + 6368;
// The count and 18 dwords take 80 bytes, so the last part starts at 6981 and its 24 bytes end the
// record at 7005.
constexpr size_t SrtAt = FlatAt + 8 + 18 * 4;

template <typename T>
void Poke(std::vector<u8>& bytes, size_t at, T value) {
    // Copied bytewise because the offsets are often odd, InfoAt for one. The vector is not grown,
    // so the position must lie inside it.
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

struct DamageCase {
    const char* name;
    // Edits the bytes in place and may also shorten them.
    std::function<void(std::vector<u8>&)> damage;
    const char* message; // null: refused without an exception
};

TEST(RecordReadersTest, DamagedMetaRecordsAreRefused) {
    const FragmentFixture f;
    Archive clean = MetaParts(f.spec, f.info);
    const std::vector<u8> bytes = clean.TakeOff();
    // Checks the offsets above as a whole. If the stored layout changes, this fails first, before
    // the cases damage the wrong fields.
    ASSERT_EQ(bytes.size(), SrtAt + 24);
    // The text puts the highest bit first, so bit 0, which the fixture sets, is the last of the
    // 128 characters.
    ASSERT_EQ(bytes[BitsetAt + 127], '1');

    const size_t runtime_hw = RuntimeAt + offsetof(Shader::RuntimeInfo, hw);
    // Each case changes one field or cuts the record at one point, so the refusal can come from
    // nothing else. The expected message also tells the checks apart: walker code over 1 MiB is
    // refused for its size, while a size of 4 with no bytes behind it is a truncated record. A
    // flat list cut after 10 bytes fails on its count, since 18 dwords need 72.
    const DamageCase cases[] = {
        {"buffer count 41", [](auto& b) { Poke<u64>(b, InfoAt + 1600, 41); },
         Serialization::InvalidShaderRecord},
        {"image count 65", [](auto& b) { Poke<u64>(b, InfoAt + 5704, 65); },
         Serialization::InvalidShaderRecord},
        {"sampler count 17", [](auto& b) { Poke<u64>(b, InfoAt + 6288, 17); },
         Serialization::InvalidShaderRecord},
        {"fmask count 9", [](auto& b) { Poke<u64>(b, InfoAt + 6312, 9); },
         Serialization::InvalidShaderRecord},
        {"info hardware stage 7", [](auto& b) { Poke<u32>(b, InfoAt + 6352, 7); },
         Serialization::InvalidShaderRecord},
        {"info software stage 6", [](auto& b) { Poke<u32>(b, InfoAt + 6356, 6); },
         Serialization::InvalidShaderRecord},
        {"info flag byte 2", [](auto& b) { b[InfoAt + 6361] = 2; },
         Serialization::InvalidShaderRecord},
        {"runtime hardware stage 7", [](auto& b) { Poke<u32>(b, RuntimeAt + 4, 7); },
         Serialization::InvalidShaderRecord},
        {"fragment inputs 33",
         [=](auto& b) {
             // The offset is captured by value, because it depends on where the fragment fields
             // lie inside the runtime state.
             Poke<u32>(b, runtime_hw + offsetof(Shader::HwFragmentRuntimeInfo, num_inputs), 33);
         },
         Serialization::InvalidShaderRecord},
        {"flat buffer of 15 dwords", [](auto& b) { Poke<u32>(b, SrtAt + 16, 15); },
         Serialization::InvalidShaderRecord},
        {"flat buffer of 65536 dwords", [](auto& b) { Poke<u32>(b, SrtAt + 16, 65536); },
         Serialization::InvalidShaderRecord},
        {"walker code over 1 MiB", [](auto& b) { Poke<u64>(b, SrtAt + 8, (1u << 20) + 1); },
         Serialization::InvalidShaderRecord},
        {"image bindings 17",
         [](auto& b) { Poke<u32>(b, ImagesAt + 8 + 20, 17); },
         Serialization::InvalidShaderRecord},
        {"image flag byte 2", [](auto& b) { b[ImagesAt + 8 + 9] = 2; },
         Serialization::InvalidShaderRecord},
        {"walker code cut short", [](auto& b) { Poke<u64>(b, SrtAt + 8, 4); },
         Serialization::TruncatedRecord},
        {"cut inside the info", [](auto& b) { b.resize(InfoAt + 100); },
         Serialization::TruncatedRecord},
        {"cut inside the flat list", [](auto& b) { b.resize(FlatAt + 8 + 10); },
         Serialization::InvalidElementCount},
        {"bitset with a 2", [](auto& b) { b[BitsetAt + 5] = '2'; },
         "bitset string ctor has invalid argument"},
        {"fetch marker 7", [](auto& b) { Poke<u64>(b, MarkerAt, 7); }, nullptr},
    };
    for (const DamageCase& c : cases) {
        // Every case starts from the undamaged bytes, so damage does not add up.
        std::vector<u8> damaged = bytes;
        c.damage(damaged);
        try {
            const ReadBack back = ReadMetaParts(damaged);
            // Arriving here means that nothing was thrown, which is right only for a case without
            // a message.
            EXPECT_EQ(c.message, nullptr) << c.name;
            EXPECT_FALSE(back.accepted) << c.name;
        } catch (const std::exception& e) {
            // Caught as std::exception because the bad bitset character is reported by the
            // standard library's constructor and not as CorruptData. The null check comes first,
            // so an unexpected exception is reported with its own text.
            ASSERT_NE(c.message, nullptr) << c.name << ": " << e.what();
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }

    // Bytes after the last field change nothing.
    std::vector<u8> longer = bytes;
    // The extra bytes are not zero, so a reader that took them for data would produce a different
    // result.
    longer.resize(bytes.size() + 64, 0xEE);
    ReadBack back = ReadMetaParts(longer);
    back.spec.info = &back.info;
    ReadBack plain = ReadMetaParts(bytes);
    plain.spec.info = &plain.info;
    EXPECT_TRUE(back.spec == plain.spec);
    EXPECT_EQ(back.info.flattened_ud_buf, plain.info.flattened_ud_buf);
}

TEST(RecordReadersTest, FetchDataBeyondItsInputsIsRefused) {
    // The first case has too many attributes with a valid semantic, the second a single attribute
    // whose semantic is one above 31.
    const struct {
        size_t attributes;
        u8 semantic;
    } cases[] = {{33, 0}, {1, 32}};
    for (const auto& c : cases) {
        VertexFixture v;
        Shader::Gcn::VertexAttribute attribute{};
        attribute.semantic = c.semantic;
        // Replaces the fixture's two attributes, so that each case holds nothing but the damaged
        // kind.
        v.spec.fetch_shader_data->attributes.assign(c.attributes, attribute);
        Archive ar = MetaParts(v.spec, v.info);
        // Writing the record succeeds; it is the reader that applies the limits.
        EXPECT_THROW(ReadMetaParts(ar.TakeOff()), CorruptData) << c.attributes;
    }
}

// A version-5 graphics record after its version words, built by hand.
std::vector<u8> OldGraphics(u64 attribute_count, u64 next_pointer) {
    Archive ar;
    Writer w{ar};
    std::array<VkVertexInputAttributeDescription, 32> attributes{};
    attributes[0] = {1, 0, VK_FORMAT_R8G8B8A8_UNORM, 4};
    // This version stores the whole array of 32 entries and then the number in use, so the
    // record's size does not depend on the count. That lets a caller pass 33 without moving any
    // later field.
    w.Write(attributes);
    w.Write(attribute_count);
    std::array<VkVertexInputBindingDescription, 32> bindings{};
    bindings[0] = {0, 8, VK_VERTEX_INPUT_RATE_VERTEX};
    w.Write(bindings);
    w.Write(u64{1});
    w.Write(std::array<VkVertexInputBindingDivisorDescriptionEXT, 32>{});
    w.Write(u64{0});
    VkPipelineMultisampleStateCreateInfo multisample = EmptyMultisampleState();
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_2_BIT;
    multisample.minSampleShading = 0.25f;
    w.Write(multisample);
    // The 48-byte multisample structure is the last thing written so far, so it starts 48 bytes
    // before the end, and its pNext member lies 8 bytes in. The patch must therefore come before
    // the two word lists are added.
    Poke<u64>(ar.container, ar.container.size() - 48 + 8, next_pointer);
    // The two lists are read back as tcs and fragment, the second of them empty.
    w.Write(std::vector<u32>{5, 6});
    w.Write(std::vector<u32>{});
    return ar.TakeOff();
}

// Lists of plain elements read back whole; a count past the bytes left is
// refused.
TEST(RecordReadersTest, ListsReadBackWhole) {
    const std::vector<u32> words{1, 2, 3, 0xFFFFFFFF};
    boost::container::static_vector<VkVertexInputBindingDescription, 4> bindings;
    bindings.push_back({1, 16, VK_VERTEX_INPUT_RATE_INSTANCE});
    bindings.push_back({2, 4, VK_VERTEX_INPUT_RATE_VERTEX});
    Archive ar;
    Writer w{ar};
    w.Write(words);
    w.Write(bindings);
    w.Write(std::vector<u32>{});
    Archive in{ar.TakeOff()};
    Reader r{in};
    // The targets for the words and for the empty list start with an element, which shows that
    // reading replaces the contents and does not append to them.
    std::vector<u32> words_back{9};
    decltype(bindings) bindings_back;
    std::vector<u32> empty{7};
    r.Read(words_back);
    r.Read(bindings_back);
    r.Read(empty);
    EXPECT_EQ(words_back, words);
    ASSERT_EQ(bindings_back.size(), 2u);
    EXPECT_EQ(bindings_back[1].binding, 2u);
    EXPECT_EQ(bindings_back[1].stride, 4u);
    EXPECT_EQ(bindings_back[0].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
    EXPECT_TRUE(empty.empty());
    // Nothing left over means that each list consumed exactly the bytes it was written with.
    EXPECT_EQ(in.Remaining(), 0u);

    Archive cut;
    Writer cw{cut};
    // The count promises three elements, 12 bytes, but only 8 follow.
    cw.Write(u64{3});
    cw.Write(u32{1});
    cw.Write(u32{2});
    Archive cut_in{cut.TakeOff()};
    std::vector<u32> partial;
    EXPECT_THROW(Reader{cut_in}.Read(partial), CorruptData);
}

TEST(RecordReadersTest, GraphicsSupportReadsBothVersions) {
    // The terms follow the writing order: 32 attributes of 16 bytes and a count, 32 bindings of 12
    // and a count, 32 divisors of 8 and a count, the multisample state, a count with two words,
    // and a bare count. Together they make 1248 bytes.
    EXPECT_EQ(OldGraphics(1, 0).size(), 520u + 392 + 264 + 48 + 16 + 8);
    {
        Archive ar{OldGraphics(1, 0)};
        GraphicsPipelineSerializationSupport support;
        ASSERT_TRUE(support.Deserialize(ar, 5));
        // Of the 32 stored entries only the one in use is kept.
        ASSERT_EQ(support.vertex_attributes.size(), 1u);
        EXPECT_EQ(support.vertex_attributes[0].format, VK_FORMAT_R8G8B8A8_UNORM);
        EXPECT_EQ(support.vertex_bindings[0].stride, 8u);
        EXPECT_TRUE(support.divisors.empty());
        EXPECT_EQ(support.multisampling.rasterizationSamples, VK_SAMPLE_COUNT_2_BIT);
        EXPECT_EQ(support.multisampling.minSampleShading, 0.25f);
        EXPECT_EQ(support.tcs, (std::vector<u32>{5, 6}));
        EXPECT_TRUE(support.fragment.empty());
    }
    {
        // The bytes are all present, but the count exceeds the 32 entries of the stored array.
        Archive ar{OldGraphics(33, 0)};
        GraphicsPipelineSerializationSupport support;
        try {
            support.Deserialize(ar, 5);
            // Without this line the test would pass if nothing were thrown, because the message is
            // checked only in the handler.
            ADD_FAILURE() << "33 inputs read";
        } catch (const CorruptData& e) {
            EXPECT_STREQ(e.what(), Serialization::InvalidVertexInputCount);
        }
    }
    {
        Archive ar{OldGraphics(1, 0x1000)};
        GraphicsPipelineSerializationSupport support;
        // A stored pointer that is not null is refused by the return value and not by an
        // exception, unlike the bad count above.
        EXPECT_FALSE(support.Deserialize(ar, 5));
    }
    // Version 6: a list of 33 is refused whatever follows it.
    Archive ar;
    Writer w{ar};
    w.Write(u64{33});
    // Forty entries follow, more than the 33 announced, so the refusal comes from the limit on the
    // count and not from missing bytes.
    for (int i = 0; i < 40; ++i) {
        w.Write(VkVertexInputAttributeDescription{});
    }
    Archive in{ar.TakeOff()};
    GraphicsPipelineSerializationSupport support;
    try {
        support.Deserialize(in, 6);
        ADD_FAILURE() << "33 attributes read";
    } catch (const CorruptData& e) {
        EXPECT_STREQ(e.what(), Serialization::InvalidElementCount);
    }
}

} // namespace
} // namespace Vulkan
