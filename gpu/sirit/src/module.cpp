// Module-level state: sections, declarations with their deduplication, and
// assembly of the words.

#include <algorithm>
#include <bit>

#include "writer.h"

namespace Sirit {

namespace {

// Not a registered generator: tools print it as unknown.
constexpr std::uint32_t kGenerator = 0;
constexpr std::uint32_t kSchema = 0;

void Append(std::vector<std::uint32_t>& out, const std::vector<std::uint32_t>& section) {
    out.insert(out.end(), section.begin(), section.end());
}

// An IEEE half's bits for a double: round to nearest even, overflow to
// infinity, infinities kept, a NaN stays a quiet NaN with its top payload bits.
std::uint32_t HalfBits(double value) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    // Shifting by 48 brings the double's sign from bit 63 to bit 15, where a half keeps it.
    const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 48) & 0x8000;
    // Unbiased: 1.0 gives 0, infinities and NaNs give 1024, zero and subnormal doubles give -1023.
    const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (exponent == 1024) {
        // The bit 0x200 marks a quiet NaN and keeps the fraction nonzero; a zero fraction would
        // read as infinity.
        const std::uint32_t nan = 0x200 | static_cast<std::uint32_t>(fraction >> 42);
        return sign | 0x7C00 | (fraction != 0 ? nan : 0);
    }
    if (exponent < -25) {
        return sign; // below half the smallest subnormal (doubles' subnormals too)
    }
    if (exponent > 15) {
        return sign | 0x7C00;
    }
    // Keep the significand's bits down to the half's last place: 2^(e-10)
    // for a normal half, 2^-24 for a subnormal one.
    const std::uint64_t significand = fraction | std::uint64_t{1} << 52;
    // A normal half keeps 11 of the 53 significand bits, hence 42. Below 2^-14 one more bit drops
    // per step: exponent -15 gives 43, and -25 gives 53, which leaves a zero that only rounding
    // can raise.
    const int shift = exponent >= -14 ? 42 : 28 - exponent;
    std::uint64_t half = significand >> shift;
    const std::uint64_t rest = significand & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t midpoint = std::uint64_t{1} << (shift - 1);
    // 65520 lies midway between 65504 and 65536: half is 2047, which is odd, so it becomes 2048,
    // and 29696 + 2048 is 0x7C00, infinity.
    if (rest > midpoint || (rest == midpoint && (half & 1) != 0)) {
        ++half; // a carry moves into the exponent, up to infinity
    }
    // A normal half's implicit bit (1024) adds one to the biased exponent.
    const std::uint64_t biased =
        exponent >= -14 ? static_cast<std::uint64_t>(exponent + 14) << 10 : 0;
    return sign | static_cast<std::uint32_t>(biased + half);
}

} // namespace

// The version goes into the header unchanged, so it must already be encoded, such as 0x00010300
// for 1.3.
Module::Module(std::uint32_t version) : version_{version} {}

Module::~Module() = default;

// Joins the sections in the order SPIR-V prescribes, whatever order they were filled in. Locals
// reach code_ only at OpFunctionEnd and deferred phis hold empty values until patched, so finish
// both before calling.
std::vector<std::uint32_t> Module::Assemble() const {
    std::vector<std::uint32_t> out{spv::MagicNumber, version_, kGenerator, bound_, kSchema};
    out.reserve(64 + entry_points_.size() + execution_modes_.size() + strings_.size() +
                names_.size() + annotations_.size() + declarations_.size() + code_.size());
    for (const spv::Capability capability : capabilities_) {
        Writer(out, spv::Op::OpCapability) << capability;
    }
    for (const std::string& extension : extensions_) {
        Writer(out, spv::Op::OpExtension) << std::string_view{extension};
    }
    for (const auto& [name, id] : imports_) {
        Writer(out, spv::Op::OpExtInstImport) << id << std::string_view{name};
    }
    Writer(out, spv::Op::OpMemoryModel) << addressing_model_ << memory_model_;
    for (const auto* section : {&entry_points_, &execution_modes_, &strings_, &names_,
                                &annotations_, &declarations_, &code_}) {
        Append(out, *section);
    }
    return out;
}

// Repeated requests are harmless: the search keeps one entry per capability, in order of first
// request.
void Module::AddCapability(spv::Capability capability) {
    if (std::find(capabilities_.begin(), capabilities_.end(), capability) == capabilities_.end()) {
        capabilities_.push_back(capability);
    }
}

void Module::AddExtension(std::string_view name) {
    if (std::find(extensions_.begin(), extensions_.end(), name) == extensions_.end()) {
        extensions_.emplace_back(name);
    }
}

// A later call replaces the earlier choice, because Assemble writes a single OpMemoryModel.
void Module::SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory) {
    addressing_model_ = addressing;
    memory_model_ = memory;
}

// Entry points have their own section, so this may be called after the function body is built.
void Module::AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                           std::span<const Id> interfaces) {
    Writer(entry_points_, spv::Op::OpEntryPoint) << model << function << name << interfaces;
}

void Module::AddExecutionMode(Id entry_point, spv::ExecutionMode mode,
                              std::span<const std::uint32_t> literals) {
    Writer(execution_modes_, spv::Op::OpExecutionMode) << entry_point << mode << literals;
}

// Gives one id per set name; the import and its extension are added on first use only.
Id Module::ExtInstImport(std::string_view name) {
    for (const auto& [imported, id] : imports_) {
        if (imported == name) {
            return id;
        }
    }
    // A set with the SPV_ prefix shares its extension's name. GLSL.std.450 matches neither prefix
    // and adds no extension.
    if (name.starts_with("SPV_")) {
        AddExtension(name);
    } else if (name.starts_with("NonSemantic.")) {
        AddExtension("SPV_KHR_non_semantic_info");
    }
    const Id id = NewId();
    imports_.emplace_back(name, id);
    return id;
}

// Returns the target, so the call can wrap the expression that created it.
Id Module::Name(Id target, std::string_view name) {
    Writer(names_, spv::Op::OpName) << target << name;
    return target;
}

Id Module::MemberName(Id struct_type, std::uint32_t member, std::string_view name) {
    Writer(names_, spv::Op::OpMemberName) << struct_type << member << name;
    return struct_type;
}

// Equal texts are not merged; each call makes a new id.
Id Module::String(std::string_view text) {
    const Id id = NewId();
    Writer(strings_, spv::Op::OpString) << id << text;
    return id;
}

// Decorations attach to the id, so on a type shared through Declare they apply wherever that type
// is used.
Id Module::Decorate(Id target, spv::Decoration decoration,
                    std::span<const std::uint32_t> literals) {
    Writer(annotations_, spv::Op::OpDecorate) << target << decoration << literals;
    return target;
}

Id Module::MemberDecorate(Id struct_type, std::uint32_t member, spv::Decoration decoration,
                          std::span<const std::uint32_t> literals) {
    Writer(annotations_, spv::Op::OpMemberDecorate) << struct_type << member << decoration
                                                    << literals;
    return struct_type;
}

// Returns the one id for an opcode, result type and operand words, which the caller must have put
// in scratch_. A repeat writes nothing and spends no id. Operands must be declared first, which
// keeps definitions ahead of uses in declarations_.
Id Module::Declare(spv::Op op, Id result_type) {
    // The opcode keeps void and bool apart, as neither has operands; the result type keeps apart
    // constants of different types with equal bits.
    key_.assign({static_cast<char32_t>(op), static_cast<char32_t>(result_type.value)});
    key_.append(scratch_.begin(), scratch_.end());
    const auto [entry, inserted] = declared_.try_emplace(key_);
    if (inserted) {
        entry->second = NewId();
        Writer writer(declarations_, op);
        // Type declarations have no result type, so the word is left out for them.
        if (ValidId(result_type)) {
            writer << result_type;
        }
        writer << entry->second << std::span<const std::uint32_t>{scratch_};
    }
    return entry->second;
}

namespace {

// Replaces what the last declaration left behind; without that, stale words would enter the next
// key.
void Fill(std::vector<std::uint32_t>& scratch, std::initializer_list<std::uint32_t> words,
          std::span<const Id> ids = {}) {
    scratch.assign(words);
    for (const Id id : ids) {
        scratch.push_back(id.value);
    }
}

} // namespace

Id Module::TypeVoid() {
    Fill(scratch_, {});
    return Declare(spv::Op::OpTypeVoid, {});
}

Id Module::TypeBool() {
    Fill(scratch_, {});
    return Declare(spv::Op::OpTypeBool, {});
}

// Signedness is part of the key, so signed and unsigned integers of one width are separate types.
// The recorded scalar tells Constant how to encode values.
Id Module::TypeInt(std::uint32_t width, bool is_signed) {
    Fill(scratch_, {width, is_signed ? 1u : 0u});
    return RecordScalar(Declare(spv::Op::OpTypeInt, {}),
                        {static_cast<std::uint8_t>(width), false, is_signed});
}

Id Module::TypeFloat(std::uint32_t width) {
    Fill(scratch_, {width});
    return RecordScalar(Declare(spv::Op::OpTypeFloat, {}),
                        {static_cast<std::uint8_t>(width), true, false});
}

// The type id is the index. Ids skipped by the resize get default entries of width 0, which
// Constant treats as unknown.
Id Module::RecordScalar(Id type, Scalar scalar) {
    if (scalars_.size() <= type.value) {
        scalars_.resize(type.value + 1);
    }
    scalars_[type.value] = scalar;
    return type;
}

// The count is a literal number, whereas TypeArray takes the id of a constant as its length.
Id Module::TypeVector(Id component_type, std::uint32_t count) {
    Fill(scratch_, {component_type.value, count});
    return Declare(spv::Op::OpTypeVector, {});
}

Id Module::TypeArray(Id element_type, Id length) {
    Fill(scratch_, {element_type.value, length.value});
    return Declare(spv::Op::OpTypeArray, {});
}

Id Module::TypeRuntimeArray(Id element_type) {
    Fill(scratch_, {element_type.value});
    return Declare(spv::Op::OpTypeRuntimeArray, {});
}

// Structs with the same member list share one id, and with it their names and decorations.
Id Module::TypeStruct(std::span<const Id> members) {
    Fill(scratch_, {}, members);
    return Declare(spv::Op::OpTypeStruct, {});
}

Id Module::TypePointer(spv::StorageClass storage_class, Id type) {
    Fill(scratch_, {static_cast<std::uint32_t>(storage_class), type.value});
    return Declare(spv::Op::OpTypePointer, {});
}

Id Module::TypeFunction(Id return_type, std::span<const Id> parameters) {
    Fill(scratch_, {return_type.value}, parameters);
    return Declare(spv::Op::OpTypeFunction, {});
}

Id Module::TypeImage(Id sampled_type, spv::Dim dim, std::uint32_t depth, bool arrayed, bool ms,
                     std::uint32_t sampled, spv::ImageFormat format) {
    Fill(scratch_, {sampled_type.value, static_cast<std::uint32_t>(dim), depth, arrayed ? 1u : 0u,
                    ms ? 1u : 0u, sampled, static_cast<std::uint32_t>(format)});
    return Declare(spv::Op::OpTypeImage, {});
}

Id Module::TypeSampler() {
    Fill(scratch_, {});
    return Declare(spv::Op::OpTypeSampler, {});
}

Id Module::TypeSampledImage(Id image_type) {
    Fill(scratch_, {image_type.value});
    return Declare(spv::Op::OpTypeSampledImage, {});
}

// Encodes the literal as its type requires, in one word up to 32 bits and two for 64. Sharing goes
// by bits, so 0.0 and -0.0 stay separate float constants.
Id Module::Constant(Id type, Literal value) {
    Scalar scalar = type.value < scalars_.size() ? scalars_[type.value] : Scalar{};
    // Without a record from TypeInt or TypeFloat, the literal's own width and kind decide.
    if (scalar.width == 0) {
        scalar = {value.width, value.kind == Literal::Kind::Float, false};
    }
    std::uint64_t bits = value.bits;
    // Float literals arrive as the bits of a double and are narrowed here; 64-bit types take them
    // as they are. An integer literal for a float type skips these conversions and supplies raw
    // bits.
    if (scalar.is_float && value.kind == Literal::Kind::Float && scalar.width == 32) {
        bits = std::bit_cast<std::uint32_t>(static_cast<float>(std::bit_cast<double>(bits)));
    } else if (scalar.is_float && value.kind == Literal::Kind::Float && scalar.width == 16) {
        bits = HalfBits(std::bit_cast<double>(bits));
    } else if (scalar.width < 32) {
        // Narrow integers fill their word by the type's signedness.
        const unsigned unused = 64 - scalar.width;
        // With 8 bits, unused is 56, and 0xFF becomes 0xFFFFFFFF for a signed type but stays 0xFF
        // for an unsigned one.
        bits = scalar.is_signed
                   ? static_cast<std::uint64_t>(static_cast<std::int64_t>(bits << unused) >> unused)
                   : bits << unused >> unused;
    }
    scratch_.assign({static_cast<std::uint32_t>(bits)});
    // The low word comes first, as SPIR-V orders wide literals.
    if (scalar.width == 64) {
        scratch_.push_back(static_cast<std::uint32_t>(bits >> 32));
    }
    return Declare(spv::Op::OpConstant, type);
}

Id Module::ConstantTrue(Id bool_type) {
    Fill(scratch_, {});
    return Declare(spv::Op::OpConstantTrue, bool_type);
}

Id Module::ConstantFalse(Id bool_type) {
    Fill(scratch_, {});
    return Declare(spv::Op::OpConstantFalse, bool_type);
}

Id Module::ConstantComposite(Id type, std::span<const Id> constituents) {
    Fill(scratch_, {}, constituents);
    return Declare(spv::Op::OpConstantComposite, type);
}

// Does not go through Declare, since two variables of one type must stay distinct. Sharing
// declarations_ with the types places it after its pointer type.
Id Module::AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                             std::optional<Id> initializer) {
    const Id id = NewId();
    Writer writer(declarations_, spv::Op::OpVariable);
    writer << pointer_type << id << storage_class;
    if (initializer) {
        writer << *initializer;
    }
    return id;
}

// Call before OpFunctionEnd, which moves locals_ into code_. An initializer must be a constant or
// a global variable, because the variable ends up ahead of the body's computed values.
Id Module::AddLocalVariable(Id pointer_type, std::optional<Id> initializer) {
    const Id id = NewId();
    Writer writer(locals_, spv::Op::OpVariable);
    writer << pointer_type << id << spv::StorageClass::Function;
    if (initializer) {
        writer << *initializer;
    }
    return id;
}

} // namespace Sirit
