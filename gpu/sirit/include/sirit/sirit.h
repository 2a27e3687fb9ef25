#pragma once

// Our SPIR-V module builder. It hands out result ids, keeps every section of a
// module apart while the caller declares things in any order, and writes the
// sections in the order a module requires when Assemble() is called.
// It checks no SPIR-V rule beyond encoding: spirv-val is the judge in tests.

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

#include "sirit/instruction_lists.inc"

namespace Sirit {

// A result id; 0 is the null id ("not defined").
struct Id {
    std::uint32_t value = 0;
    friend constexpr bool operator==(Id, Id) = default;
};

constexpr bool ValidId(Id id) {
    return id.value != 0;
}

// The value of a scalar constant. Constant() writes it in the width of the
// constant's type: integers as bit patterns (truncated, or extended by their
// own signedness, and 8- and 16-bit types filled out by theirs, as a module
// requires), floats as values (rounded to nearest even into 16 or 32 bits,
// or widened to 64). A float type given an integer takes it as its bit
// pattern (pi as 0x40C90FDB).
struct Literal {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };

    constexpr Literal(std::uint32_t v) : bits{v}, width{32}, kind{Kind::Unsigned} {}
    constexpr Literal(std::int32_t v)
        : bits{static_cast<std::uint64_t>(std::int64_t{v})}, width{32}, kind{Kind::Signed} {}
    constexpr Literal(float v)
        : bits{std::bit_cast<std::uint64_t>(double{v})}, width{32}, kind{Kind::Float} {}
    constexpr Literal(std::uint64_t v) : bits{v}, width{64}, kind{Kind::Unsigned} {}
    constexpr Literal(std::int64_t v)
        : bits{static_cast<std::uint64_t>(v)}, width{64}, kind{Kind::Signed} {}
    constexpr Literal(double v)
        : bits{std::bit_cast<std::uint64_t>(v)}, width{64}, kind{Kind::Float} {}

    std::uint64_t bits; // integers extended to 64 bits; floats as a double
    std::uint8_t width; // of the C++ value given
    Kind kind;
};

// Literal operands: integers and SPIR-V enumerants, one word each.
template <typename T>
concept LiteralWord = std::integral<T> || std::is_enum_v<T>;

template <LiteralWord... Ts>
constexpr std::array<std::uint32_t, sizeof...(Ts)> Words(Ts... values) {
    return {static_cast<std::uint32_t>(values)...};
}

template <typename... Ts>
concept AllIds = (std::same_as<Ts, Id> && ...);

// Receives the pair index and the parent label stored in that pair of a
// deferred phi; returns the incoming value and the parent label to write.
using PhiPatch = std::function<std::pair<Id, Id>(std::size_t index, Id parent)>;

class Module {
public:
    explicit Module(std::uint32_t version);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The module's words: header, then every section in the required order.
    std::vector<std::uint32_t> Assemble() const;

    // --- Module-level declarations (sets: a repeated request adds nothing) ---
    void AddCapability(spv::Capability capability);
    void AddExtension(std::string_view name);
    void SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory);
    void AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                       std::span<const Id> interfaces);
    void AddExecutionMode(Id entry_point, spv::ExecutionMode mode,
                          std::span<const std::uint32_t> literals);
    template <LiteralWord... Ts>
    void AddExecutionMode(Id entry_point, spv::ExecutionMode mode, Ts... literals) {
        AddExecutionMode(entry_point, mode, std::span<const std::uint32_t>(Words(literals...)));
    }
    // The import of an extended instruction set, created on first use. A set
    // named after an extension ("SPV_...") declares that extension too, and a
    // "NonSemantic." set declares SPV_KHR_non_semantic_info.
    Id ExtInstImport(std::string_view name);

    // --- Debug information ---
    Id Name(Id target, std::string_view name);
    Id MemberName(Id struct_type, std::uint32_t member, std::string_view name);
    Id String(std::string_view text);

    // --- Annotations ---
    Id Decorate(Id target, spv::Decoration decoration, std::span<const std::uint32_t> literals);
    template <LiteralWord... Ts>
    Id Decorate(Id target, spv::Decoration decoration, Ts... literals) {
        return Decorate(target, decoration, std::span<const std::uint32_t>(Words(literals...)));
    }
    Id MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration,
                      std::span<const std::uint32_t> literals);
    template <LiteralWord... Ts>
    Id MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration,
                      Ts... literals) {
        return MemberDecorate(struct_type, member, decoration,
                              std::span<const std::uint32_t>(Words(literals...)));
    }

    // --- Types: one id per distinct request ---
    Id TypeVoid();
    Id TypeBool();
    Id TypeInt(std::uint32_t width, bool is_signed);
    Id TypeFloat(std::uint32_t width);
    Id TypeVector(Id component_type, std::uint32_t count);
    Id TypeArray(Id element_type, Id length);
    Id TypeRuntimeArray(Id element_type);
    Id TypeStruct(std::span<const Id> members);
    template <AllIds... Ts>
    Id TypeStruct(Ts... members) {
        return TypeStruct(std::span<const Id>(std::array<Id, sizeof...(Ts)>{members...}));
    }
    Id TypePointer(spv::StorageClass storage_class, Id type);
    Id TypeFunction(Id return_type, std::span<const Id> parameters);
    template <AllIds... Ts>
    Id TypeFunction(Id return_type, Ts... parameters) {
        return TypeFunction(return_type,
                            std::span<const Id>(std::array<Id, sizeof...(Ts)>{parameters...}));
    }
    Id TypeImage(Id sampled_type, spv::Dim dim, std::uint32_t depth, bool arrayed, bool ms,
                 std::uint32_t sampled, spv::ImageFormat format);
    Id TypeSampler();
    Id TypeSampledImage(Id image_type);

    // --- Constants: one id per distinct request ---
    Id Constant(Id type, Literal value);
    Id ConstantTrue(Id bool_type);
    Id ConstantFalse(Id bool_type);
    Id ConstantComposite(Id type, std::span<const Id> constituents);
    template <AllIds... Ts>
    Id ConstantComposite(Id type, Ts... constituents) {
        return ConstantComposite(
            type, std::span<const Id>(std::array<Id, sizeof...(Ts)>{constituents...}));
    }

    // --- Variables ---
    // A module-scope variable; `pointer_type` is the variable's pointer type.
    Id AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                         std::optional<Id> initializer = std::nullopt);
    // A Function-storage variable, placed at the start of the current
    // function's first block whenever it is requested.
    Id AddLocalVariable(Id pointer_type, std::optional<Id> initializer = std::nullopt);

    // --- Functions and blocks ---
    Id OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type);
    Id OpFunctionParameter(Id type);
    void OpFunctionEnd();
    Id OpFunctionCall(Id result_type, Id function, std::span<const Id> arguments);
    template <AllIds... Ts>
    Id OpFunctionCall(Id result_type, Id function, Ts... arguments) {
        return OpFunctionCall(result_type, function,
                              std::span<const Id>(std::array<Id, sizeof...(Ts)>{arguments...}));
    }
    // A label id to be placed later with AddLabel, so blocks can be branched
    // to before they are emitted.
    Id OpLabel();
    Id AddLabel(Id label);
    Id AddLabel();

    // --- Control flow ---
    void OpBranch(Id target);
    void OpBranchConditional(Id condition, Id true_label, Id false_label);
    void OpSelectionMerge(Id merge_label, spv::SelectionControlMask control);
    void OpLoopMerge(Id merge_label, Id continue_label, spv::LoopControlMask control);
    void OpReturn();
    void OpReturnValue(Id value);
    void OpUnreachable();
    void OpDemoteToHelperInvocation();
    // `incoming` alternates value and parent label.
    Id OpPhi(Id result_type, std::span<const Id> incoming);
    template <AllIds... Ts>
    Id OpPhi(Id result_type, Ts... incoming) {
        return OpPhi(result_type, std::span<const Id>(std::array<Id, sizeof...(Ts)>{incoming...}));
    }
    // A phi whose incoming values are not known yet: one (value, parent) pair
    // per parent label, the values filled in by PatchDeferredPhi.
    Id DeferredOpPhi(Id result_type, std::span<const Id> parents);
    template <AllIds... Ts>
    Id DeferredOpPhi(Id result_type, Ts... parents) {
        return DeferredOpPhi(result_type,
                             std::span<const Id>(std::array<Id, sizeof...(Ts)>{parents...}));
    }
    // Visits every deferred phi in emission order and each of its pairs in
    // order, writing back the value and parent label the callback returns.
    void PatchDeferredPhi(const PhiPatch& patch);

    // --- Memory ---
    Id OpLoad(Id result_type, Id pointer);
    Id OpLoad(Id result_type, Id pointer, spv::MemoryAccessMask access,
              std::span<const std::uint32_t> literals);
    template <LiteralWord... Ts>
    Id OpLoad(Id result_type, Id pointer, spv::MemoryAccessMask access, Ts... literals) {
        return OpLoad(result_type, pointer, access,
                      std::span<const std::uint32_t>(Words(literals...)));
    }
    void OpStore(Id pointer, Id object);
    void OpStore(Id pointer, Id object, spv::MemoryAccessMask access,
                 std::span<const std::uint32_t> literals);
    template <LiteralWord... Ts>
    void OpStore(Id pointer, Id object, spv::MemoryAccessMask access, Ts... literals) {
        OpStore(pointer, object, access, std::span<const std::uint32_t>(Words(literals...)));
    }
    Id OpAccessChain(Id result_type, Id base, std::span<const Id> indices);
    template <AllIds... Ts>
    Id OpAccessChain(Id result_type, Id base, Ts... indices) {
        return OpAccessChain(result_type, base,
                             std::span<const Id>(std::array<Id, sizeof...(Ts)>{indices...}));
    }
    // An undefined value, written in the function body where it is asked for.
    Id OpUndef(Id result_type);

    // --- Composites ---
    Id OpCompositeConstruct(Id result_type, std::span<const Id> constituents);
    template <AllIds... Ts>
    Id OpCompositeConstruct(Id result_type, Ts... constituents) {
        return OpCompositeConstruct(
            result_type, std::span<const Id>(std::array<Id, sizeof...(Ts)>{constituents...}));
    }
    Id OpCompositeExtract(Id result_type, Id composite, std::span<const std::uint32_t> indices);
    template <LiteralWord... Ts>
    Id OpCompositeExtract(Id result_type, Id composite, Ts... indices) {
        return OpCompositeExtract(result_type, composite,
                                  std::span<const std::uint32_t>(Words(indices...)));
    }
    Id OpCompositeInsert(Id result_type, Id object, Id composite,
                         std::span<const std::uint32_t> indices);
    template <LiteralWord... Ts>
    Id OpCompositeInsert(Id result_type, Id object, Id composite, Ts... indices) {
        return OpCompositeInsert(result_type, object, composite,
                                 std::span<const std::uint32_t>(Words(indices...)));
    }
    Id OpVectorShuffle(Id result_type, Id vector_1, Id vector_2,
                       std::span<const std::uint32_t> components);
    template <LiteralWord... Ts>
    Id OpVectorShuffle(Id result_type, Id vector_1, Id vector_2, Ts... components) {
        return OpVectorShuffle(result_type, vector_1, vector_2,
                               std::span<const std::uint32_t>(Words(components...)));
    }

    // --- Instructions of fixed shape (result type, then operand ids) ---
#define SIRIT_DECLARE_1(name) Id Op##name(Id result_type, Id a);
#define SIRIT_DECLARE_2(name) Id Op##name(Id result_type, Id a, Id b);
#define SIRIT_DECLARE_3(name) Id Op##name(Id result_type, Id a, Id b, Id c);
#define SIRIT_DECLARE_4(name) Id Op##name(Id result_type, Id a, Id b, Id c, Id d);
    SIRIT_OPS_1(SIRIT_DECLARE_1)
    SIRIT_OPS_2(SIRIT_DECLARE_2)
    SIRIT_OPS_3(SIRIT_DECLARE_3)
    SIRIT_OPS_4(SIRIT_DECLARE_4)

    // --- Atomics (pointer, scope id, semantics id, then values) ---
    SIRIT_ATOMICS_1(SIRIT_DECLARE_4)
    SIRIT_ATOMICS_0(SIRIT_DECLARE_3)
    Id OpAtomicFMin(Id result_type, Id pointer, Id scope, Id semantics, Id value);
    Id OpAtomicFMax(Id result_type, Id pointer, Id scope, Id semantics, Id value);
    Id OpAtomicCompareExchange(Id result_type, Id pointer, Id scope, Id equal, Id unequal,
                               Id value, Id comparator);

    // --- Images: `operands` follow `mask` in the order of its bits, lowest first ---
    Id OpImageSampleImplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                spv::ImageOperandsMask mask, std::span<const Id> operands);
    Id OpImageSampleExplicitLod(Id result_type, Id sampled_image, Id coordinate,
                                spv::ImageOperandsMask mask, std::span<const Id> operands);
    Id OpImageSampleDrefImplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                    spv::ImageOperandsMask mask, std::span<const Id> operands);
    Id OpImageSampleDrefExplicitLod(Id result_type, Id sampled_image, Id coordinate, Id dref,
                                    spv::ImageOperandsMask mask, std::span<const Id> operands);
    Id OpImageGather(Id result_type, Id sampled_image, Id coordinate, Id component,
                     spv::ImageOperandsMask mask, std::span<const Id> operands);
    Id OpImageDrefGather(Id result_type, Id sampled_image, Id coordinate, Id dref,
                         spv::ImageOperandsMask mask, std::span<const Id> operands);
    Id OpImageFetch(Id result_type, Id image, Id coordinate, spv::ImageOperandsMask mask,
                    std::span<const Id> operands);
    Id OpImageRead(Id result_type, Id image, Id coordinate, spv::ImageOperandsMask mask,
                   std::span<const Id> operands);
    void OpImageWrite(Id image, Id coordinate, Id texel, spv::ImageOperandsMask mask,
                      std::span<const Id> operands);

    // --- Barriers and stage control ---
    void OpControlBarrier(Id execution_scope, Id memory_scope, Id semantics);
    void OpMemoryBarrier(Id memory_scope, Id semantics);
    void OpEmitVertex();
    void OpEndPrimitive();

    // --- Extended instructions ---
    Id OpExtInst(Id result_type, Id set, std::uint32_t instruction, std::span<const Id> operands);
    template <AllIds... Ts>
    Id OpExtInst(Id result_type, Id set, std::uint32_t instruction, Ts... operands) {
        return OpExtInst(result_type, set, instruction,
                         std::span<const Id>(std::array<Id, sizeof...(Ts)>{operands...}));
    }
#define SIRIT_DECLARE_EXT_1(name, set, number) Id Op##name(Id result_type, Id a);
#define SIRIT_DECLARE_EXT_2(name, set, number) Id Op##name(Id result_type, Id a, Id b);
#define SIRIT_DECLARE_EXT_3(name, set, number) Id Op##name(Id result_type, Id a, Id b, Id c);
    SIRIT_EXT_1(SIRIT_DECLARE_EXT_1)
    SIRIT_EXT_2(SIRIT_DECLARE_EXT_2)
    SIRIT_EXT_3(SIRIT_DECLARE_EXT_3)
    // DebugPrintf of the NonSemantic.DebugPrintf set.
    Id OpDebugPrintf(Id format, std::span<const Id> arguments);

private:
    // Width and kind of a scalar type, to write constants of it.
    struct Scalar {
        std::uint8_t width = 0; // 0: not a scalar type of this module
        bool is_float = false;
        bool is_signed = false;
    };

    Id NewId() {
        return Id{bound_++};
    }
    // Writes a type or constant made of `scratch_`, or returns the id of the
    // same earlier request. `result_type` is the null id for types.
    Id Declare(spv::Op op, Id result_type);
    Id RecordScalar(Id type, Scalar scalar);
    Id Result(spv::Op op, Id result_type, std::span<const Id> operands);
    Id Image(spv::Op op, Id result_type, std::span<const Id> fixed, spv::ImageOperandsMask mask,
             std::span<const Id> operands);
    Id WithLiterals(spv::Op op, Id result_type, std::span<const Id> operands,
                    std::span<const std::uint32_t> literals);

    std::uint32_t version_;
    std::uint32_t bound_ = 1;
    spv::AddressingModel addressing_model_ = spv::AddressingModel::Logical;
    spv::MemoryModel memory_model_ = spv::MemoryModel::GLSL450;
    std::vector<spv::Capability> capabilities_;
    std::vector<std::string> extensions_;
    std::vector<std::pair<std::string, Id>> imports_;
    std::vector<std::uint32_t> entry_points_;
    std::vector<std::uint32_t> execution_modes_;
    std::vector<std::uint32_t> strings_;
    std::vector<std::uint32_t> names_;
    std::vector<std::uint32_t> annotations_;
    std::vector<std::uint32_t> declarations_;
    std::vector<std::uint32_t> code_;

    std::unordered_map<std::u32string, Id> declared_;
    std::vector<Scalar> scalars_; // by type id
    std::u32string key_;
    std::vector<std::uint32_t> scratch_;

    // Function-storage variables of the current function, and where in
    // `code_` they go: right after its first label (npos until it is placed).
    std::vector<std::uint32_t> locals_;
    std::size_t locals_at_ = std::string::npos;
    // Word offsets in `code_` of the deferred phis, in emission order.
    std::vector<std::size_t> deferred_phis_;
};

} // namespace Sirit
