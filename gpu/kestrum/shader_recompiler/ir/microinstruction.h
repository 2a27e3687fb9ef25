#pragma once

// One IR instruction: its opcode, up to six arguments (or a growable list of
// (predecessor, value) pairs for a phi), an opcode-specific flags word and the
// list of argument slots that use its result. Instructions live in an object
// pool and in their block's intrusive list; they are never freed one by one.

#include <array>
#include <cstring>
#include <ranges>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/list_storage.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/use_list.h"
#include "shader_recompiler/ir/value.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

class Block;

// Flags word of the buffer instructions.
union BufferInstInfo {
    u64 raw;
    struct {
        u64 index_enable : 1;
        u64 voffset_enable : 1;
        u64 inst_offset : 12;
        u64 system_coherent : 1;
        u64 globally_coherent : 1;
        u64 typed : 1;
        u64 inst_data_fmt : 4; // AmdGpu::DataFormat
        u64 inst_num_fmt : 3;  // AmdGpu::NumberFormat
        u64 sharp_source : 1;
        u64 : 7;
        u64 pc : 16;
        u64 flatbuf_off_dw : 16;
    };

    AmdGpu::DataFormat DataFormat() const {
        return static_cast<AmdGpu::DataFormat>(inst_data_fmt);
    }
    AmdGpu::NumberFormat NumberFormat() const {
        return static_cast<AmdGpu::NumberFormat>(inst_num_fmt);
    }
};
static_assert(sizeof(BufferInstInfo) == 8);

// Flags word of the image instructions.
union TextureInstInfo {
    u32 raw;
    struct {
        u32 is_depth : 1;
        u32 has_bias : 1;
        u32 has_lod_clamp : 1;
        u32 force_level0 : 1;
        u32 has_lod : 1;
        u32 has_offset : 1;
        u32 gather_comp : 2;
        u32 has_derivatives : 1;
        u32 is_array : 1;
        u32 is_unnormalized : 1;
        u32 is_gather : 1;
        u32 is_r128 : 1;
        u32 : 3;
        u32 pc : 16;
    };
};
static_assert(sizeof(TextureInstInfo) == 4);

// Flags word of DebugPrint.
union DebugPrintFlags {
    u32 raw;
    u32 num_args;
};
static_assert(sizeof(DebugPrintFlags) == 4);

// Aligned to cache lines: an instruction spans exactly three of them.
class alignas(64) Inst : public boost::intrusive::list_base_hook<
                 boost::intrusive::link_mode<boost::intrusive::normal_link>> {
public:
    using PhiOperand = std::pair<Block*, Value>;

    explicit Inst(Opcode op_, u32 flags_) noexcept;
    ~Inst();

    Inst(const Inst&) = delete;
    Inst& operator=(const Inst&) = delete;

    [[nodiscard]] Opcode GetOpcode() const noexcept {
        return op;
    }
    [[nodiscard]] Block* GetParent() const {
        if (parent == nullptr) [[unlikely]] {
            CheckParent();
        }
        return parent;
    }
    void SetParent(Block* block) noexcept {
        parent = block;
    }

    [[nodiscard]] int UseCount() const noexcept {
        return static_cast<int>(uses.Size());
    }
    [[nodiscard]] bool HasUses() const noexcept {
        return uses.Size() != 0;
    }
    // Newest first: a view of the list, which is kept oldest first so that
    // adding a use appends.
    [[nodiscard]] auto Uses() const noexcept {
        return uses.NewestFirst();
    }

    [[nodiscard]] RegTag GetRegTag() const noexcept {
        return reg_tag;
    }
    void SetRegTag(RegTag tag) noexcept {
        reg_tag = tag;
    }

    // The result type: a phi's from its flags, GetVirtualRegister's from its
    // register, otherwise the opcode table's.
    [[nodiscard]] IR::Type Type() const;

    // Inline: the passes read arguments in their innermost loops.
    [[nodiscard]] size_t NumArgs() const noexcept {
        return op == Opcode::Phi ? phi_args.size() : NumArgsOf(op);
    }
    [[nodiscard]] Value Arg(size_t index) const {
        if (index >= NumArgs()) [[unlikely]] {
            ArgIndexOutOfBounds(index);
        }
        return op == Opcode::Phi ? phi_args[index].second : args[index];
    }
    void SetArg(size_t index, Value value);

    void AddPhiOperand(Block* predecessor, const Value& value);
    [[nodiscard]] Block* PhiBlock(size_t index) const;
    // Room of the phi operand list (inline room is two); none once the
    // instruction is no longer a phi.
    [[nodiscard]] size_t PhiCapacity() const noexcept {
        return op == Opcode::Phi ? phi_args.capacity() : 0;
    }

    [[nodiscard]] bool AreAllArgsImmediates() const;
    // Inline: dead-code elimination asks it of every instruction.
    [[nodiscard]] bool MayHaveSideEffects() const noexcept {
        switch (op) {
        case Opcode::ConditionRef:
        case Opcode::Prologue:
        case Opcode::Epilogue:
        case Opcode::Discard:
        case Opcode::DiscardCond:
        case Opcode::DebugPrint:
        case Opcode::Barrier:
        case Opcode::WorkgroupMemoryBarrier:
        case Opcode::DeviceMemoryBarrier:
        case Opcode::EmitVertex:
        case Opcode::EmitPrimitive:
        case Opcode::SetAttribute:
        case Opcode::SetPatch:
        case Opcode::SetTcsGenericAttribute:
        case Opcode::ImageWrite:
            return true;
        default:
            break;
        }
        const auto in_range = [this](Opcode first, Opcode last) {
            return op >= first && op <= last;
        };
        return in_range(Opcode::WriteSharedU16, Opcode::SharedAtomicCmpSwap64) ||
               in_range(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
               in_range(Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
    }

    void ClearArgs();
    void Invalidate();
    void ReplaceUsesWith(Value replacement);
    void ReplaceUsesWithAndRemove(Value replacement);
    void ReplaceOpcode(Opcode opcode);

    template <typename FlagsType>
        requires(sizeof(FlagsType) <= sizeof(u64) && std::is_trivially_copyable_v<FlagsType>)
    [[nodiscard]] FlagsType Flags() const noexcept {
        FlagsType ret;
        std::memcpy(&ret, &flags, sizeof(ret));
        return ret;
    }

    template <typename FlagsType>
        requires(sizeof(FlagsType) <= sizeof(u64) && std::is_trivially_copyable_v<FlagsType>)
    void SetFlags(FlagsType value) noexcept {
        flags = 0;
        std::memcpy(&flags, &value, sizeof(value));
    }

private:
    [[noreturn]] void ArgIndexOutOfBounds(size_t index) const;
    // The stop of GetParent, out of line.
    void CheckParent() const;
    Value& ArgSlot(size_t index) noexcept {
        return op == Opcode::Phi ? phi_args[index].second : args[index];
    }
    // Only references are recorded; the test is inline since most arguments
    // of a cleared instruction are empty.
    void AddUse(Value value, u32 operand) {
        if (Inst* const target = value.TryInst()) {
            AddUseTo(*target, operand);
        }
    }
    void RemoveUse(Value value, u32 operand) {
        if (Inst* const target = value.TryInst()) {
            RemoveUseFrom(*target, operand);
        }
    }
    void AddUseTo(Inst& target, u32 operand) {
        target.uses.Append(Use{this, operand});
    }
    void RemoveUseFrom(Inst& target, u32 operand) noexcept {
        target.uses.Remove(Use{this, operand});
    }
    void DiscardPhiOperands() noexcept;

    // What walks over the program read shares the first cache line with the
    // list links: the opcode, dead-code elimination's mark, the use list;
    // the arguments follow. The 32-bit fields pair up so that alignment
    // leaves no holes.
    Opcode op;

public:
    // Scratch number of the phi passes.
    u32 scc_index = 0;
    // Scratch mark of dead-code elimination: numbers of its runs, which are
    // unique process-wide and never 0.
    u64 live_in_run = 0;

private:
    UseList uses;
    // A phi holds phi_args, anything else args: sharing the room keeps the
    // instruction small, which every pass's walk over the program feels.
    union {
        std::array<Value, 6> args;
        boost::container::small_vector<PhiOperand, 2, ListAllocator<PhiOperand>> phi_args;
    };
    u64 flags;
    Block* parent = nullptr;
    RegTag reg_tag;

public:
    // Scratch number of the SPIR-V back end (the result's id).
    u32 definition = 0;
};
static_assert(sizeof(Inst) == 192);
static_assert(alignof(Inst) == u64{1} << UseList::UserAlignmentBits);

} // namespace Shader::IR
