// SPIR-V emission of hand-built programs against glslang compiling the
// equivalent GLSL in the same run: compute programs of about 50, 200 and
// 1,000 instructions, a fragment program (inputs, samples, a gather, a
// conditional discard, two colour targets) and a vertex program with the
// motion-vector epilogue. Goals: at most 0.5 of glslang's time, module
// size at most 1.2 of its unoptimised output.

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include "bench_report.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace Shader;
using O = IR::Opcode;
using IR::Attribute;

// A program kind is one integer, passed as the benchmark argument: a positive value is an
// instruction count, and the negative ones below name the two graphics programs, so they cannot
// collide with a size.
constexpr int kSizes[] = {50, 200, 1000};
constexpr int kFragment = -1;
constexpr int kVertex = -2;

// One round of the compute program's arithmetic: eight IR instructions and
// eight GLSL statements doing the same on two running values.
constexpr const char* kRound = R"(
    x = x * y + {0}u; y = (y ^ x) >> 3u; f = f * 1.5 + float({0});
    f = max(f, g); g = abs(f - g); x = x + floatBitsToUint(g); y = min(x, y);
)";

// fmt::format would take the GLSL braces for its own fields, so the shading rounds are spliced in
// at the %ROUNDS% marker by a plain string replace.
constexpr const char* kFragmentGlsl = R"(#version 450
layout(location = 0) in vec4 in0;
layout(location = 1) in vec4 in1;
layout(location = 2) in vec4 in2;
layout(binding = 0) uniform texture2D tex0;
layout(binding = 1) uniform texture2D tex1;
layout(binding = 2) uniform sampler samp0;
layout(location = 0) out vec4 color0;
layout(location = 1) out vec4 color1;
void main() {
    vec4 a = texture(sampler2D(tex0, samp0), in0.xy);
    vec4 b = texture(sampler2D(tex1, samp0), in1.xy * in0.z + in2.xy);
    vec4 g = textureGather(sampler2D(tex0, samp0), in2.zw, 1);
    float k = a.x * b.y + g.z - in1.w;
    float s = in2.y;
%ROUNDS%    if (k < 0.0) {
        discard;
    }
    color0 = vec4(a.x * in0.x, b.y + in1.y, g.x * k, a.w);
    color1 = vec4(b.x - g.w, a.y * in2.x, k, s);
})";

// The fragment program's shading arithmetic, rounds of four statements
// mirrored in IR: typical shaders do far more than fetch and export.
constexpr int kShadingRounds = 12;
// The round number becomes a float literal, for example 3.0 in round 3, equal to the immediate
// factor the IR uses in the same round.
constexpr const char* kShadingRound =
    R"(    k = k * a.y + b.x; s = max(s, k * {0}.0); s = s - g.y; k = abs(k - s);
)";

// The motion part is written out by hand here. Records are 32 bytes, so motion_param 2 puts head
// at params + 64 and tail at params + 80. The subtractions are unsigned: an index below its base
// wraps to a huge value and fails the in_range test. With vi 5, ii 2 and head.z 100, linear is
// 205, and a head.x of 10 gives the cell at positions + 215 * 16. prev.z carries no depth but
// tells whether a previous position was read.
constexpr const char* kVertexGlsl = R"(#version 450
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(buffer_reference, std430, buffer_reference_align = 16) buffer Words { uvec4 w[]; };
layout(buffer_reference, std430, buffer_reference_align = 16) buffer Slots { vec4 p[]; };
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Cells { uint c[]; };
layout(set = 1, binding = 0) uniform Addresses { uint64_t params; uint64_t positions; };
layout(push_constant) uniform Push { uint pad[30]; uint motion_param; };
layout(std430, binding = 0) readonly buffer Data { float d[]; };
layout(location = 0) out vec4 param0;
layout(location = 30) out vec4 motion_cur;
layout(location = 31) out vec4 motion_prev;
void main() {
    vec4 pos = vec4(d[0], d[1], d[2], 1.0);
    gl_Position = pos;
    param0 = vec4(d[3], d[4], d[5], d[6]);
    uint64_t record = params + uint64_t(motion_param) * 32ul;
    uvec4 head = Words(record).w[0];
    uvec4 tail = Words(record + 16ul).w[0];
    uint vi = uint(gl_VertexIndex) - tail.x;
    uint ii = uint(gl_InstanceIndex) - tail.y;
    bool in_range = vi < head.z && ii < tail.z;
    uint linear = vi + ii * head.z;
    if (in_range && (head.w & 1u) != 0u) {
        Cells cells = Cells(positions + uint64_t(head.x + linear) * 16ul);
        for (int k = 0; k < 4; ++k) {
            atomicExchange(cells.c[k], floatBitsToUint(pos[k]));
        }
    }
    bool read = in_range && (head.w & 2u) != 0u;
    vec4 prev = pos;
    if (read) {
        prev = Slots(positions + uint64_t(head.y + linear) * 16ul).p[0];
    }
    prev.z = read ? 1.0 : 0.0;
    motion_cur = pos;
    motion_prev = prev;
})";

// One program in two forms: IR with the records the emitter needs, and GLSL text for glslang. The
// constructor fills in both, after which Emit and Compile can be called repeatedly. A change to
// the arithmetic in a builder has to be made in its GLSL too, or the time and size ratios compare
// different programs.
struct Subject {
    explicit Subject(int kind) {
        // The version word of SPIR-V 1.5, the same version Compile asks glslang to target.
        profile.supported_spirv = 0x00010500;
        profile.support_int8 = profile.support_int16 = profile.support_int64 = true;
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        // The block is entered twice, in the block list and as a syntax node. With the Return node
        // after it, that is the whole control flow, so the builders only append instructions to
        // this one block.
        program.blocks.push_back(block);
        IR::AbstractSyntaxNode node{};
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        program.syntax_list.push_back(node);
        node.type = IR::AbstractSyntaxNode::Type::Return;
        program.syntax_list.push_back(node);
        // A kind that is neither constant is taken as the instruction count of a compute program.
        if (kind == kFragment) {
            BuildFragment(*block);
        } else if (kind == kVertex) {
            BuildVertex(*block);
        } else {
            BuildCompute(*block, kind);
        }
    }

    // Returns the new instruction as a value so that calls can nest. Arguments are evaluated
    // before the append, so an operand's instruction always lands in the block ahead of the one
    // using it.
    IR::Value Op(IR::Block& block, O opcode, std::initializer_list<IR::Value> args) {
        return IR::Value{&*block.AppendNewInst(opcode, args)};
    }

    // Keeps the three stage settings in step: info and runtime_info for the emitter, language for
    // glslang. Each builder calls it before it fills in its own fields of runtime_info.hw.
    void Stage(HwStage hw, SwStage sw, EShLanguage glsl_stage) {
        info.hw_stage = hw;
        info.sw_stage = sw;
        runtime_info.Initialize(hw, sw);
        language = glsl_stage;
    }

    // Instructions refer to a buffer by its position in info.buffers, so the single one a builder
    // adds is handle 0.
    void AddBuffer(IR::Type types, bool written) {
        BufferResource buffer{};
        buffer.used_types = types;
        buffer.is_written = written;
        info.buffers.push_back(buffer);
    }

    void BuildCompute(IR::Block& block, int instructions) {
        Stage(HwStage::Compute, SwStage::Compute, EShLangCompute);
        runtime_info.hw.cs.workgroup_size = {1, 1, 1};
        // Both types are needed because x and y are loaded as integers and f and g as floats from
        // the same buffer, and it is marked written for the two stores at the end.
        AddBuffer(IR::Type::U32 | IR::Type::F32, true);
        const IR::Value handle{0U};
        IR::Value x = Op(block, O::LoadBufferU32, {handle, IR::Value{0U}});
        IR::Value y = Op(block, O::LoadBufferU32, {handle, IR::Value{1U}});
        IR::Value f = Op(block, O::LoadBufferF32, {handle, IR::Value{2U}});
        IR::Value g = Op(block, O::LoadBufferF32, {handle, IR::Value{3U}});
        glsl = "#version 450\nlayout(local_size_x = 1) in;\n"
               "layout(std430, binding = 0) buffer Data { uint u[]; };\n"
               "void main() {\n uint x = u[0]; uint y = u[1];\n"
               " float f = uintBitsToFloat(u[2]); float g = uintBitsToFloat(u[3]);\n";
        // A round is counted as eight, and one that would pass the requested count is left out: 50
        // gives 6 rounds (48), 200 gives 25 and 1000 gives 125.
        for (int round = 0; round * 8 + 8 <= instructions; ++round) {
            const u32 k = static_cast<u32>(round);
            // The round number serves as an immediate here and in the GLSL, so successive rounds
            // are not identical.
            x = Op(block, O::IAdd32, {Op(block, O::IMul32, {x, y}), IR::Value{k}});
            y = Op(block, O::ShiftRightLogical32,
                   {Op(block, O::BitwiseXor32, {y, x}), IR::Value{3U}});
            f = Op(block, O::FPAdd32,
                   {Op(block, O::FPMul32, {f, IR::Value{1.5f}}), IR::Value{static_cast<f32>(k)}});
            f = Op(block, O::FPMax32, {f, g});
            g = Op(block, O::FPAbs32, {Op(block, O::FPSub32, {f, g})});
            // Adding the bits of g to x ties the float chain to the stored results. Only x and y
            // are written back, so without this step f and g would be dead code.
            x = Op(block, O::IAdd32, {x, Op(block, O::BitCastU32F32, {g})});
            y = Op(block, O::UMin32, {x, y});
            glsl += fmt::format(kRound, k);
        }
        block.AppendNewInst(O::StoreBufferU32, {handle, IR::Value{0U}, x});
        block.AppendNewInst(O::StoreBufferU32, {handle, IR::Value{1U}, y});
        glsl += " u[0] = x; u[1] = y;\n}\n";
    }

    // Describes a 2D RGBA8 image. The descriptor's bits are copied straight into the resource's
    // immediates, which must be at least as large as the descriptor. The order of the calls
    // decides the index an image is used by.
    void AddImage() {
        AmdGpu::Image sharp{};
        sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
        sharp.data_format = static_cast<u64>(AmdGpu::DataFormat::Format8_8_8_8);
        sharp.num_format = static_cast<u64>(AmdGpu::NumberFormat::Unorm);
        ImageResource image{};
        std::memcpy(image.sharp_fetch.immediates.data(), &sharp, sizeof(sharp));
        info.images.push_back(image);
    }

    void BuildFragment(IR::Block& block) {
        Stage(HwStage::Fragment, SwStage::Fragment, EShLangFragment);
        auto& fs = runtime_info.hw.fs;
        fs.num_inputs = 3;
        for (u8 i = 0; i < 3; ++i) {
            fs.inputs[i] = {i, false, false, 0};
        }
        // Image 0 stands for tex0 and image 1 for tex1 in the GLSL.
        AddImage();
        AddImage();
        info.samplers.push_back(SamplerResource{});
        // The program is built by hand, so the features and outputs it uses are declared by hand
        // too and have to agree with the instructions appended below.
        info.has_image_gather = true;
        info.has_discard = true;
        info.stores.Set(Attribute::RenderTarget0, 0);
        info.stores.Set(Attribute::RenderTarget1, 0);
        // Reads one component of one input, so in(2, 1) is in2.y in the GLSL.
        const auto in = [&](u32 param, u32 comp) {
            return Op(block, O::GetAttribute,
                      {IR::Value{Attribute::Param0 + static_cast<int>(param)}, IR::Value{comp},
                       IR::Value{0U}});
        };
        const auto vec2 = [&](IR::Value a, IR::Value b) {
            return Op(block, O::CompositeConstructF32x2, {a, b});
        };
        const auto comp = [&](IR::Value v, u32 c) {
            return Op(block, O::CompositeExtractF32x4, {v, IR::Value{c}});
        };
        // An empty value fills the optional operands that the GLSL calls leave out.
        const IR::Value none{};
        const IR::Value a = Op(block, O::ImageSampleImplicitLod,
                               {IR::Value{0U}, vec2(in(0, 0), in(0, 1)), none, none});
        const IR::Value scale = in(0, 2);
        // Computes in1.xy * in0.z + in2.xy one component at a time, each as a fused multiply-add.
        const IR::Value uv1 = vec2(Op(block, O::FPFma32, {in(1, 0), scale, in(2, 0)}),
                                   Op(block, O::FPFma32, {in(1, 1), scale, in(2, 1)}));
        const IR::Value b = Op(block, O::ImageSampleImplicitLod, {IR::Value{1U}, uv1, none, none});
        // Appended directly rather than through Op, because the gathered component is set as a
        // flag on the instruction itself. Component 1 is green, like the last argument of
        // textureGather.
        IR::Inst& gather_inst =
            *block.AppendNewInst(O::ImageGather, {IR::Value{0U}, vec2(in(2, 2), in(2, 3)), none});
        IR::TextureInstInfo flags{};
        flags.gather_comp = 1;
        gather_inst.SetFlags(flags);
        const IR::Value g{&gather_inst};
        // Reads from the inside out as a.x * b.y + g.z - in1.w, the GLSL's starting value of k.
        IR::Value k = Op(
            block, O::FPSub32,
            {Op(block, O::FPAdd32, {Op(block, O::FPMul32, {comp(a, 0), comp(b, 1)}), comp(g, 2)}),
             in(1, 3)});
        IR::Value shade = in(2, 1);
        glsl = kFragmentGlsl;
        std::string rounds;
        // Appends the IR of a round and formats its GLSL in the same pass, so both sides have the
        // same number of rounds and the same factors. k and shade feed each other, which makes
        // every round depend on the one before.
        for (int round = 0; round < kShadingRounds; ++round) {
            const float factor = static_cast<float>(round);
            k = Op(block, O::FPFma32, {k, comp(a, 1), comp(b, 0)});
            shade = Op(block, O::FPMax32, {shade, Op(block, O::FPMul32, {k, IR::Value{factor}})});
            shade = Op(block, O::FPSub32, {shade, comp(g, 1)});
            k = Op(block, O::FPAbs32, {Op(block, O::FPSub32, {k, shade})});
            rounds += fmt::format(kShadingRound, round);
        }
        // The marker is eight characters long and must stay in kFragmentGlsl: if find fails,
        // replace throws out_of_range.
        glsl.replace(glsl.find("%ROUNDS%"), 8, rounds);
        // Placed before the colour stores, as the discard in the GLSL comes before its outputs are
        // assigned.
        block.AppendNewInst(O::DiscardCond, {Op(block, O::FPOrdLessThan32, {k, IR::Value{0.0f}})});
        // The operand order is target, value, element, whereas GetAttribute takes the component
        // straight after the attribute.
        const auto store = [&](Attribute target, u32 element, IR::Value value) {
            block.AppendNewInst(O::SetAttribute, {IR::Value{target}, value, IR::Value{element}});
        };
        store(Attribute::RenderTarget0, 0, Op(block, O::FPMul32, {comp(a, 0), in(0, 0)}));
        store(Attribute::RenderTarget0, 1, Op(block, O::FPAdd32, {comp(b, 1), in(1, 1)}));
        store(Attribute::RenderTarget0, 2, Op(block, O::FPMul32, {comp(g, 0), k}));
        store(Attribute::RenderTarget0, 3, comp(a, 3));
        store(Attribute::RenderTarget1, 0, Op(block, O::FPSub32, {comp(b, 0), comp(g, 3)}));
        store(Attribute::RenderTarget1, 1, Op(block, O::FPMul32, {comp(a, 1), in(2, 0)}));
        store(Attribute::RenderTarget1, 2, k);
        store(Attribute::RenderTarget1, 3, shade);
    }

    // Only the position and parameter stores are spelled out in IR. The motion-vector work, which
    // the GLSL writes in full, is represented by the motion_vectors setting and the Epilogue
    // instruction.
    void BuildVertex(IR::Block& block) {
        Stage(HwStage::Vertex, SwStage::Vertex, EShLangVertex);
        runtime_info.hw.vs.motion_vectors = true;
        AddBuffer(IR::Type::F32, false);
        info.stores.Set(Attribute::Position0, 0);
        info.stores.Set(Attribute::Param0, 0);
        const auto load = [&](u32 index) {
            return Op(block, O::LoadBufferF32, {IR::Value{0U}, IR::Value{index}});
        };
        const auto store = [&](Attribute target, u32 element, IR::Value value) {
            block.AppendNewInst(O::SetAttribute, {IR::Value{target}, value, IR::Value{element}});
        };
        for (u32 k = 0; k < 3; ++k) {
            store(Attribute::Position0, k, load(k));
        }
        // The buffer supplies x, y and z only; w is the constant 1.0, as in the GLSL.
        store(Attribute::Position0, 3, IR::Value{1.0f});
        for (u32 k = 0; k < 4; ++k) {
            // The parameter follows the three position words, so it takes words 3 to 6.
            store(Attribute::Param0, k, load(3 + k));
        }
        // Has to follow the position stores, since the motion outputs are derived from the final
        // position.
        block.AppendNewInst(O::Epilogue);
        glsl = kVertexGlsl;
    }

    // The bindings start afresh on each call, so repeated calls do not number resources onward
    // from the previous module.
    std::vector<u32> Emit() {
        Backend::Bindings bindings{};
        return Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
    }

    // Runs glslang from source text to SPIR-V words. A parse or link failure gives an empty
    // result, so the benchmark would report 0 words and the size ratio in main would become
    // infinite.
    std::vector<u32> Compile() const {
        glslang::TShader shader(language);
        const char* source = glsl.c_str();
        // glslang keeps the pointer to this one-element array instead of copying the text, so
        // source and glsl must outlive the parse.
        shader.setStrings(&source, 1);
        shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 100);
        shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_2);
        shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_5);
        std::vector<u32> spirv;
        if (!shader.parse(GetDefaultResources(), 450, false, EShMsgDefault)) {
            std::fprintf(stderr, "%s\n", shader.getInfoLog());
            return spirv;
        }
        // Declared after shader so that it is destroyed first, as glslang requires of a program
        // and the shaders added to it.
        glslang::TProgram linked;
        linked.addShader(&shader);
        if (linked.link(EShMsgDefault)) {
            glslang::GlslangToSpv(*linked.getIntermediate(language), spirv);
        }
        return spirv;
    }

    Pools pools;
    Info info;
    RuntimeInfo runtime_info{};
    Profile profile{};
    // Constructed from info, so info has to stay declared above it.
    IR::Program program{info};
    EShLanguage language = EShLangCompute;
    std::string glsl;
};

const std::vector<int64_t> kKinds{kSizes[0], kSizes[1], kSizes[2], kFragment, kVertex};

// The subject is built before the loop, so only emission is timed. The module size comes from one
// more Emit after the loop, when timing has stopped.
void BM_EmitSpirv(benchmark::State& state) {
    Subject subject(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(subject.Emit());
    }
    state.counters["words"] = static_cast<double>(subject.Emit().size());
}
BENCHMARK(BM_EmitSpirv)->ArgsProduct({kKinds});

// Each iteration covers parsing, linking and SPIR-V generation. It relies on main having called
// glslang::InitializeProcess.
void BM_GlslangCompile(benchmark::State& state) {
    const Subject subject(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(subject.Compile());
    }
    state.counters["words"] = static_cast<double>(subject.Compile().size());
}
BENCHMARK(BM_GlslangCompile)->ArgsProduct({kKinds});

} // namespace

int main(int argc, char** argv) {
    glslang::InitializeProcess();
    // The registered benchmarks run inside this call, so it has to sit between glslang's process
    // setup and teardown.
    const auto results = BenchReport::RunRegistered(argc, argv);
    glslang::FinalizeProcess();
    double worst_time = 0;
    double worst_size = 0;
    for (const int64_t kind : kKinds) {
        // The lookup name must match the one the benchmark library makes from function and
        // argument, such as BM_EmitSpirv/200 or BM_EmitSpirv/-1.
        const auto& emit = BenchReport::Get(results, fmt::format("BM_EmitSpirv/{}", kind));
        const auto& glsl = BenchReport::Get(results, fmt::format("BM_GlslangCompile/{}", kind));
        const double time = emit.cpu_ns / glsl.cpu_ns;
        // Words per module, emitter over glslang: 900 against 1000 gives 0.9.
        const double size = emit.counters.at("words") / glsl.counters.at("words");
        std::printf("program %lld: time ratio %.3f, size ratio %.3f\n",
                    static_cast<long long>(kind), time, size);
        // The two maxima are kept separately, so the worst time and the worst size may come from
        // different programs.
        worst_time = std::max(worst_time, time);
        worst_size = std::max(worst_size, size);
    }
    std::printf("largest module size against glslang's unoptimised output ratio %.3f "
                "(goal at most 1.2)\n",
                worst_size);
    BenchReport::PrintLastLine(
        BenchReport::Text("SPIR-V emission of compute programs of %d, %d and %d instructions, a "
                          "fragment and a motion-vector vertex program against glslang "
                          "compiling their GLSL, largest",
                          kSizes[0], kSizes[1], kSizes[2]),
        worst_time, "at most 0.5");
    return 0;
}
