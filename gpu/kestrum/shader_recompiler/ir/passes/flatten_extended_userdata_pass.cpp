// Gives every constant read through the shader resource table a slot in the
// flat user-data buffer and generates the walker that fills those slots on
// the CPU: it follows the same pointer chains in guest memory and copies each
// read word into its slot.

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <xbyak/xbyak.h>
#include <Zydis/Zydis.h>

#include "common/assert.h"
#include "common/decoder.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/emulator_settings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/flatbuf_offset.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/prefetch_ahead.h"
#include "shader_recompiler/ir/passes/srt_walker_code.h"
#include "shader_recompiler/ir/passes/srt_walker_validator.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/srt_gvn_table.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using namespace Xbyak::util;

// Room for one walker while it is generated; a larger one is not generated.
constexpr size_t MaxWalkerSize = 1 << 20;

// Finds the reads whose words can be fetched ahead of the shader, groups them by the pointer they
// go through and emits x86-64 code that walks those pointers. PassInfo keeps one representative
// for equal reads, the uses of each pointer and the next free slot. WalkerGenerator starts at the
// pointers held in user data and recurses from table to table, handing out slots as it emits the
// copies. The order matters: addresses are simplified, offsets get their program position, reads
// are grouped, and after generation the slots are copied from the representatives to their equals.
bool IsConstantMemorySource(const IR::Inst* inst) {
    if (inst == nullptr) {
        return false;
    }
    const Opcode op = inst->GetOpcode();
    return op == Opcode::ReadConst || op == Opcode::ReadConstBuffer ||
           op == Opcode::GetUserData;
}

// Of the buffer reads, those flagged sharp_source start a search of their own; other buffer reads
// are collected when an offset depends on them.
bool IsDescriptorRead(const IR::Inst& inst) {
    return inst.GetOpcode() == Opcode::ReadConstBuffer &&
           inst.Flags<IR::BufferInstInfo>().sharp_source;
}

constexpr IR::OpcodeCensus ConstantReads{Opcode::ReadConst, Opcode::ReadConstBuffer};

// ((lo + k), (hi + carry)) as the address of a ReadConst: the reads through it
// move their dword offset by k / 4 instead.
void SimplifyReadConstAddressAdd(IR::Inst& read) {
    // Works on the address in place, so the change reaches each read that shares it and their
    // offsets move together. Afterwards the low word is a constant source and no longer an IAdd32,
    // so a second read through the same address returns early and the offset is added once. With k
    // = 32, a read at dword 3 becomes a read at dword 8 + 3 = 11.
    IR::Inst* const address = read.Arg(0).TryInst();
    if (address == nullptr || address->NumArgs() != 2) {
        return;
    }
    IR::Inst* const lo = address->Arg(0).TryInst();
    IR::Inst* const hi = address->Arg(1).TryInst();
    if (lo == nullptr || hi == nullptr || lo->GetOpcode() != Opcode::IAdd32 ||
        hi->GetOpcode() != Opcode::IAdd32) {
        return;
    }
    // Either operand of the low add may be the table word; the first that matches is the base and
    // the other is the byte offset.
    int source_index = -1;
    for (int i = 0; i < 2 && source_index < 0; ++i) {
        if (IsConstantMemorySource(lo->Arg(i).TryInst())) {
            source_index = i;
        }
    }
    if (source_index < 0) {
        return;
    }
    const IR::Value source = lo->Arg(source_index);
    const IR::Value add_offset = lo->Arg(1 - source_index);
    // The high add must take its second operand from a select of 1 or 0, the form of a carry. Any
    // other high word leaves the address untouched.
    const IR::Inst* const carry = hi->Arg(1).TryInst();
    if (carry == nullptr || carry->GetOpcode() != Opcode::SelectU32 ||
        !carry->Arg(1).IsImmediate() || carry->Arg(1).U32() != 1 ||
        !carry->Arg(2).IsImmediate() || carry->Arg(2).U32() != 0) {
        return;
    }
    address->SetArg(0, source);
    address->SetArg(1, hi->Arg(0));
    const std::vector<IR::Use> uses(address->Uses().begin(), address->Uses().end());
    for (const IR::Use& use : uses) {
        IR::Inst* const user = use.user;
        // A user of another kind would see the changed address without having its offset moved.
        ASSERT(user->GetOpcode() == Opcode::ReadConst && use.operand == 0);
        IR::Block& block = *user->GetParent();
        IR::IREmitter ir{block, block.Instructions().iterator_to(*user)};
        // The shift turns bytes into dwords, so 32 becomes 8. For a computed offset it is emitted
        // ahead of the user, where the new offset is needed.
        const IR::U32 dw_add_offset =
            add_offset.IsImmediate()
                ? ir.Imm32(add_offset.U32() >> 2)
                : IR::U32{ir.ShiftRightLogical(IR::U32{add_offset}, ir.Imm32(2u))};
        const IR::Value offset = user->Arg(1);
        // Two immediates are summed here so that the offset stays an immediate, which PointerUses
        // can sort and merge by value.
        if (offset.IsImmediate() && dw_add_offset.IsImmediate()) {
            user->SetArg(1, ir.Imm32(offset.U32() + dw_add_offset.U32()));
        } else {
            user->SetArg(1, ir.IAdd(IR::U32{offset}, dw_add_offset));
        }
    }
}

// State shared by the grouping and the generator. PointerUses objects keep the address of
// inst_order, so a PassInfo has to stay where it is once pointer_uses has entries.
struct PassInfo {
    // Offsets of one pointer: immediates first, by value, each once; then
    // computed offsets in program order, each reader its own entry.
    class PointerUses {
    public:
        explicit PointerUses(const std::unordered_map<const IR::Inst*, u32>& order_)
            : order{&order_} {}

        // A computed offset must already be in the order map, since at() throws for a missing key;
        // the pass records the offsets of the collected reads before it adds any.
        void Add(const IR::Value& offset, IR::Inst* reader) {
            if (offset.IsImmediate()) {
                // Stops at the first computed offset or the first immediate not below the new one.
                // Adding 8 to {2, 12, x} stops at 12 and gives {2, 8, 12, x}.
                const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
                    return !e.first.IsImmediate() || e.first.U32() >= offset.U32();
                });
                if (it != entries.end() && it->first.IsImmediate() &&
                    it->first.U32() == offset.U32()) {
                    // The same immediate keeps one entry, and the reader added last is the one
                    // that holds it.
                    it->second = reader;
                } else {
                    entries.insert(it, {offset, reader});
                }
                return;
            }
            const u32 position = order->at(offset.TryInst());
            // Immediates are passed over, and an equal position does not stop the search, so
            // readers sharing one offset instruction stay in the order they were added.
            const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
                return !e.first.IsImmediate() && order->at(e.first.TryInst()) > position;
            });
            entries.insert(it, {offset, reader});
        }

        std::vector<std::pair<IR::Value, IR::Inst*>> entries;

    private:
        const std::unordered_map<const IR::Inst*, u32>* order;
    };

    // The first instruction seen with a value number becomes its representative and later ones map
    // to it, so the order of calls decides which instruction carries the slot.
    IR::Inst* DeduplicateInstruction(IR::Inst* inst) {
        const u32 number = gvn_table.GetValueNumber(IR::Value{inst});
        return vn_to_inst.emplace(number, inst).first->second;
    }

    // Null means that no grouped read goes through this instruction, which is how the walker knows
    // where a chain ends.
    PointerUses* GetUsesAsPointer(IR::Inst* inst) {
        const auto it = pointer_uses.find(inst);
        return it != pointer_uses.end() ? &it->second : nullptr;
    }

    SrtGvnTable gvn_table;
    std::unordered_map<const IR::Inst*, u32> inst_order;
    // Keyed by the representative of the pointer's low word.
    std::unordered_map<IR::Inst*, PointerUses> pointer_uses;
    // Sorted by register, so the roots are walked in a fixed order.
    std::map<IR::ScalarReg, IR::Inst*> srt_roots;
    std::unordered_map<u32, IR::Inst*> vn_to_inst;
    // Next free slot. It starts behind the user-data words, which keeps 0 free to mean no slot.
    u16 dst_off_dw = NumUserDataRegs;
};

// Emits the walker: straight-line code over RDI (the table), R10 (the
// value), ECX and EDX and the stack.
class WalkerGenerator {
public:
    WalkerGenerator(PassInfo& pass_, Xbyak::CodeGenerator& c_) : pass{pass_}, c{c_} {}

    // Expects RDI to hold the table that has the pointer at dword off, and restores RDI at the end
    // so that sibling pointers can be visited one after the other. For a root the table is the
    // user data itself and off is a register number.
    void VisitPointer(const IR::Value& off, IR::Inst* pointer) {
        // A pointer read without a slot was not reached by the walker, so nothing below it is
        // walked either.
        if ((pointer->GetOpcode() == Opcode::ReadConst ||
             pointer->GetOpcode() == Opcode::ReadConstBuffer) &&
            GetFlatbufOffset(pointer) == 0) {
            return;
        }
        c.push(rdi);
        if (off.IsImmediate()) {
            const std::optional<s32> disp = DwordDisplacement(off.U32());
            if (!disp) {
                LOG_ERROR("Render.Recompiler", "Failed to compute offset for SRT walker");
                c.pop(rdi);
                return;
            }
            // One qword load takes the pointer's low and high word from two neighbouring dwords.
            c.mov(rdi, qword[rdi + *disp]);
        } else {
            if (!ComputeOffset(r10d, off)) {
                LOG_ERROR("Render.Recompiler", "Failed to compute offset for SRT walker");
                c.pop(rdi);
                return;
            }
            // Dwords to bytes. A write to the 32-bit register clears the upper half of R10, so the
            // address below adds an unsigned 32-bit offset to RDI.
            c.shl(r10d, 2);
            c.mov(r10d, r10d);
            c.mov(rdi, qword[rdi + r10]);
        }
        // Table addresses keep their low 48 bits.
        c.mov(r10, 0xFFFFFFFFFFFFull);
        // The mask goes through R10 because a 64-bit AND takes no 64-bit immediate.
        c.and_(rdi, r10);

        PassInfo::PointerUses* const uses = pass.GetUsesAsPointer(pointer);
        ASSERT(uses != nullptr);
        // Copies the words of this table before descending into any of them. Immediates come
        // first, so a computed offset can use a word copied just before it.
        for (const auto& [key, reader] : uses->entries) {
            // The counter stops at 0xFFFF, so the last slot handed out is 0xFFFE and the increment
            // below never wraps to 0.
            if (pass.dst_off_dw == 0xFFFF) {
                LOG_ERROR("Render.Recompiler", "Failed to compute offset for SRT walker");
                continue;
            }
            if (key.IsImmediate()) {
                const std::optional<s32> disp = DwordDisplacement(key.U32());
                if (!disp) {
                    LOG_ERROR("Render.Recompiler", "Failed to compute offset for SRT walker");
                    continue;
                }
                c.mov(r10d, dword[rdi + *disp]);
            } else {
                // On failure this reader gets no slot and the loop goes on. Code emitted up to
                // that point may stay, as it changes scratch registers only and keeps the stack
                // balanced.
                if (!ComputeOffset(r10d, key)) {
                    LOG_ERROR("Render.Recompiler", "Failed to compute offset for SRT walker");
                    continue;
                }
                c.shl(r10d, 2);
                c.mov(r10d, r10d);
                c.mov(r10d, dword[rdi + r10]);
            }
            // RSI holds the flat buffer throughout; slot 20 is written at byte 80.
            c.mov(dword[rsi + 4 * pass.dst_off_dw], r10d);
            // Marks the representative; reads equal to it receive the number at the end of the
            // pass.
            SetFlatbufOffset(reader, pass.dst_off_dw);
            ++pass.dst_off_dw;
        }
        // A reader that is itself a pointer's low word is followed while RDI still holds this
        // table, because the nested call loads the pointer again from its key.
        for (const auto& [key, reader] : uses->entries) {
            if (pass.GetUsesAsPointer(reader) != nullptr) {
                VisitPointer(key, reader);
            }
        }
        c.pop(rdi);
    }

private:
    // 4 * offset as a displacement; none when it does not fit.
    static std::optional<s32> DwordDisplacement(u32 offset) {
        // The product is taken in 64 bits so that it cannot wrap. 0x1FFFFFFF gives 0x7FFFFFFC and
        // fits; 0x20000000 gives 0x80000000, beyond a signed 32-bit displacement, and is refused.
        const u64 disp = u64{offset} * 4;
        return disp <= 0x7FFFFFFF ? std::optional<s32>{static_cast<s32>(disp)} : std::nullopt;
    }

    // Emits code that leaves the value in reg, recursing through the operations. False means that
    // it could not be computed; the emitted stack use is balanced even then. ECX and EDX are
    // overwritten along the way, so a caller keeps nothing in them across a call and reg may be
    // neither.
    bool ComputeOffset(const Xbyak::Reg32& reg, const IR::Value& value) {
        ASSERT(reg != ecx && reg != edx);
        if (value.IsImmediate()) {
            c.mov(reg, value.U32());
            return true;
        }
        IR::Inst* const inst = value.TryInst();
        const Opcode op = inst->GetOpcode();
        if (op == Opcode::ReadConst || op == Opcode::ReadConstBuffer) {
            // The value is taken from its slot instead of being read again. The walker has no
            // branches, so a slot that is set means its copy was emitted earlier; slot 0 means the
            // word is not available.
            const u16 slot = GetFlatbufOffset(pass.DeduplicateInstruction(inst));
            if (slot == 0) {
                return false;
            }
            c.mov(reg, dword[rsi + 4 * slot]);
            return true;
        }
        if (op == Opcode::GetUserData) {
            // User-data words sit at the start of the flat buffer, so the register number is the
            // slot: register 4 is at byte 16.
            c.mov(reg, dword[rsi + 4 * static_cast<u32>(inst->Arg(0).ScalarReg())]);
            return true;
        }
        if (!IsSrtOffsetOperation(op)) {
            LOG_ERROR("Render.Recompiler", "Unexpected instruction for offset computation, {}",
                      op);
            return false;
        }
        // Constant expressions are expected to be folded by now; the two-operand cases below rely
        // on at least one operand being computed.
        ASSERT(!inst->AreAllArgsImmediates());
        if (op == Opcode::BitwiseNot32) {
            if (!ComputeOffset(reg, inst->Arg(0))) {
                return false;
            }
            c.not_(reg);
            return true;
        }
        if (op == Opcode::BitFieldUExtract) {
            return ComputeBitFieldUExtract(reg, *inst);
        }
        const IR::Value a = inst->Arg(0);
        const IR::Value b = inst->Arg(1);
        if (a.IsImmediate()) {
            return ComputeWithImmediateFirst(reg, op, a.U32(), b);
        }
        if (b.IsImmediate()) {
            if (!ComputeOffset(reg, a)) {
                return false;
            }
            ApplyImmediate(reg, op, b.U32());
            return true;
        }
        return ComputeBoth(reg, op, a, b);
    }

    // y computed, A immediate.
    bool ComputeWithImmediateFirst(const Xbyak::Reg32& reg, Opcode op, u32 imm,
                                   const IR::Value& y) {
        if (!ComputeOffset(reg, y)) {
            return false;
        }
        switch (op) {
        case Opcode::ISub32:
            // imm - y is formed as -y + imm: with imm 10 and y 3, -3 + 10 = 7.
            c.neg(reg);
            c.add(reg, imm);
            return true;
        case Opcode::ShiftLeftLogical32:
        case Opcode::ShiftRightLogical32:
            // A variable shift count has to be in CL, so the computed count moves there before reg
            // takes the immediate that is shifted.
            c.mov(ecx, reg);
            c.mov(reg, imm);
            op == Opcode::ShiftLeftLogical32 ? c.shl(reg, cl) : c.shr(reg, cl);
            return true;
        default:
            // The rest are commutative.
            ApplyImmediate(reg, op, imm);
            return true;
        }
    }

    // x computed, B immediate.
    void ApplyImmediate(const Xbyak::Reg32& reg, Opcode op, u32 imm) {
        switch (op) {
        case Opcode::IAdd32:
            c.add(reg, imm);
            break;
        case Opcode::ISub32:
            c.sub(reg, imm);
            break;
        case Opcode::IMul32:
            c.imul(reg, reg, imm);
            break;
        case Opcode::ShiftLeftLogical32:
            c.shl(reg, static_cast<u8>(imm));
            // The CPU uses the low five bits of a 32-bit shift count.
            break;
        case Opcode::ShiftRightLogical32:
            c.shr(reg, static_cast<u8>(imm));
            break;
        case Opcode::BitwiseAnd32:
            c.and_(reg, imm);
            break;
        case Opcode::BitwiseOr32:
            c.or_(reg, imm);
            break;
        case Opcode::BitwiseXor32:
            c.xor_(reg, imm);
            break;
        case Opcode::UMin32:
        case Opcode::UMax32:
            // CMOV takes no immediate, hence ECX. The comparison is unsigned: for a minimum with 9
            // in reg and imm 4, 9 is above 4 and reg becomes 4.
            c.mov(ecx, imm);
            c.cmp(reg, ecx);
            op == Opcode::UMin32 ? c.cmova(reg, ecx) : c.cmovb(reg, ecx);
            break;
        default:
            UNREACHABLE();
        }
    }

    bool ComputeBoth(const Xbyak::Reg32& reg, Opcode op, const IR::Value& x,
                     const IR::Value& y) {
        // The stack keeps one operand while reg computes the other, since nested computations
        // reuse reg, ECX and EDX. Pushes are 64 bits wide here, so the full register is named.
        const Xbyak::Reg64 saved = reg.cvt64();
        if (op == Opcode::ShiftLeftLogical32 || op == Opcode::ShiftRightLogical32) {
            // For shifts the count is computed first and later popped straight into RCX, which
            // leaves the shifted value in reg.
            if (!ComputeOffset(reg, y)) {
                return false;
            }
            c.push(saved);
            if (!ComputeOffset(reg, x)) {
                // Drops the saved count, so that an enclosing computation still finds its own
                // value on top of the stack.
                c.add(rsp, 8);
                return false;
            }
            c.pop(rcx);
            op == Opcode::ShiftLeftLogical32 ? c.shl(reg, cl) : c.shr(reg, cl);
            return true;
        }
        if (!ComputeOffset(reg, x)) {
            return false;
        }
        c.push(saved);
        if (!ComputeOffset(reg, y)) {
            c.add(rsp, 8);
            return false;
        }
        // Here reg holds y and the top of the stack holds x.
        switch (op) {
        case Opcode::IAdd32:
            c.add(reg, dword[rsp]);
            break;
        case Opcode::ISub32:
            // -y + x gives x - y without a further register.
            c.neg(reg);
            c.add(reg, dword[rsp]);
            break;
        case Opcode::IMul32:
            c.imul(reg, dword[rsp]);
            break;
        case Opcode::BitwiseAnd32:
            c.and_(reg, dword[rsp]);
            break;
        case Opcode::BitwiseOr32:
            c.or_(reg, dword[rsp]);
            break;
        case Opcode::BitwiseXor32:
            c.xor_(reg, dword[rsp]);
            break;
        case Opcode::UMin32:
        case Opcode::UMax32:
            c.cmp(reg, dword[rsp]);
            op == Opcode::UMin32 ? c.cmova(reg, dword[rsp]) : c.cmovb(reg, dword[rsp]);
            break;
        default:
            UNREACHABLE();
        }
        c.add(rsp, 8);
        return true;
    }

    // The mask of a field of `count` bits; 32 bits and more keep the whole
    // word, as the constant folder does.
    static u32 FieldMask(u32 count) {
        // The low byte of the count is what matters: 0x105 counts as 5 and gives 31. The test for
        // 32 also keeps the shift within the width of a u32.
        const u32 n = count & 0xFF;
        return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
    }

    // EDX := the mask of a field of ECX bits: computed in 64 bits, so that
    // 32 bits give all ones.
    void EmitMaskOfEcxBits() {
        // Writing EDX clears the upper half of RDX. With 32 in ECX, RDX becomes 1 << 32 and the
        // decrement leaves 0xFFFFFFFF in EDX.
        c.mov(edx, 1);
        c.shl(rdx, cl);
        c.dec(rdx);
    }

    // Emits (base >> offset) & mask. The partial result waits on the stack while a computed offset
    // or count occupies reg. With base 0x1234, offset 4 and count 8, the shift gives 0x123 and the
    // mask 0xFF leaves 0x23.
    bool ComputeBitFieldUExtract(const Xbyak::Reg32& reg, const IR::Inst& inst) {
        const Xbyak::Reg64 saved = reg.cvt64();
        const IR::Value base = inst.Arg(0);
        const IR::Value offset = inst.Arg(1);
        const IR::Value count = inst.Arg(2);
        if (!ComputeOffset(reg, base)) {
            return false;
        }
        if (offset.IsImmediate()) {
            c.shr(reg, static_cast<u8>(offset.U32()));
            if (count.IsImmediate()) {
                c.and_(reg, FieldMask(count.U32()));
                return true;
            }
            c.push(saved);
            if (!ComputeOffset(reg, count)) {
                c.add(rsp, 8);
                return false;
            }
            c.mov(ecx, reg);
            EmitMaskOfEcxBits();
            // The mask is applied to the saved value in memory because reg held the count; the pop
            // then brings the result into reg.
            c.and_(dword[rsp], edx);
            c.pop(saved);
            return true;
        }
        c.push(saved);
        if (!ComputeOffset(reg, offset)) {
            c.add(rsp, 8);
            return false;
        }
        c.mov(ecx, reg);
        // The saved base is shifted in place, so it can stay on the stack while a computed count
        // uses reg.
        c.shr(dword[rsp], cl);
        if (count.IsImmediate()) {
            c.pop(saved);
            c.and_(reg, FieldMask(count.U32()));
            return true;
        }
        if (!ComputeOffset(reg, count)) {
            c.add(rsp, 8);
            return false;
        }
        c.mov(ecx, reg);
        EmitMaskOfEcxBits();
        c.and_(dword[rsp], edx);
        c.pop(saved);
        return true;
    }

    PassInfo& pass;
    Xbyak::CodeGenerator& c;
};

// Writes the walker as disassembled text with the addresses the code has in memory. Decoding stops
// at the first instruction the decoder rejects, and the text up to there is still written.
void DumpSrtProgram(const Info& info, const u8* code, size_t size) {
    auto* const decoder = Common::Singleton<Common::DecoderImpl>::Instance();
    std::string text;
    for (size_t pos = 0; pos < size;) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(decoder->decodeInstruction(inst, operands,
                                                     const_cast<u8*>(code + pos), size - pos))) {
            break;
        }
        text += decoder->disassembleInst(inst, operands, reinterpret_cast<u64>(code + pos));
        text += '\n';
        pos += inst.length;
    }
    IR::WriteShaderDump(fmt::format("{}_{:#018x}.srtprogram.txt", info.hw_stage, info.pgm_hash),
                        text);
}

void GenerateSrtProgram(IR::Program& program, PassInfo& pass,
                        const std::vector<IR::Inst*>& collected) {
    Info& info = program.info;
    ASSERT(info.srt_info.flattened_bufsize_dw == NumUserDataRegs);
    // Not cleared: the generator writes what it emits.
    const auto buffer = std::make_unique_for_overwrite<u8[]>(MaxWalkerSize);
    // Given a buffer and its size, Xbyak throws when the code would outgrow it; the catch below
    // turns that into a shader without a walker.
    Xbyak::CodeGenerator code{MaxWalkerSize, buffer.get()};
    WalkerGenerator generator{pass, code};
    bool generated = true;
    try {
        for (const auto& [reg, root] : pass.srt_roots) {
            // The walker starts with RDI at the user data, so a root's register number is the
            // dword offset of its pointer: register 2 is read at byte 8.
            generator.VisitPointer(IR::Value{static_cast<u32>(reg)}, root);
        }
        code.ret();
    } catch (const Xbyak::Error& error) {
        LOG_ERROR("Render.Recompiler", "SRT walker not generated: {}", error.what());
        generated = false;
    }
    // Size in dwords with the user-data words included, as the counter started behind them.
    const u32 bufsize = pass.dst_off_dw;
    u8* walker = nullptr;
    if (generated) {
        // Our own generator's code must pass the checks stored walkers pass.
        ASSERT_MSG(IsValidSrtWalker({code.getCode(), code.getSize()}, bufsize),
                   "Generated SRT walker was refused");
        walker = RegisterWalkerCode(code.getCode(), code.getSize(), bufsize);
    }
    if (walker == nullptr) {
        // Without a walker no slot is filled: every read stays unflattened.
        for (IR::Inst* const read : collected) {
            // Slots may have been handed out before the failure and have to be taken back.
            SetFlatbufOffset(read, 0);
        }
        return;
    }
    // The address returned by the registration is stored, as the generation buffer is freed when
    // this method returns.
    info.srt_info.walker_func = reinterpret_cast<PFN_SrtWalker>(walker);
    info.srt_info.walker_func_size = code.getSize();
    if (EmulatorSettingsImpl::IsDumpShaders()) {
        DumpSrtProgram(info, walker, code.getSize());
    }
    info.srt_info.flattened_bufsize_dw = bufsize;
}

} // namespace

void FlattenExtendedUserdataPass(IR::Program& program) {
    PassInfo pass;
    std::vector<IR::Inst*> collected;
    std::deque<IR::Inst*> queue;
    // Kept across searches, so an operand reached by an earlier search is not queued again.
    std::unordered_set<IR::Inst*> visited;
    // Follows an offset breadth first through the operations the walker can compute and collects
    // the plain buffer reads it ends in. ReadConst and descriptor reads are left out because the
    // block loop below picks them up itself.
    const auto search = [&] {
        while (!queue.empty()) {
            IR::Inst* const inst = queue.front();
            queue.pop_front();
            if (IsSrtOffsetOperation(inst->GetOpcode())) {
                for (size_t i = inst->NumArgs(); i-- > 0;) {
                    IR::Inst* const arg = inst->Arg(i).TryInst();
                    if (arg != nullptr && visited.insert(arg).second) {
                        queue.push_back(arg);
                    }
                }
            } else if (inst->GetOpcode() == Opcode::ReadConstBuffer && !IsDescriptorRead(*inst)) {
                collected.push_back(inst);
                // The index may be computed from further reads, which then need slots as well.
                IR::Inst* const index = inst->Arg(1).TryInst();
                if (index != nullptr && visited.insert(index).second) {
                    queue.push_back(index);
                }
            }
        }
    };
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        // Only a constant read starts a search, and searches follow operands
        // into any block: a block without one has nothing to start.
        if (!(*it)->census.HoldsAnyOf(ConstantReads)) {
            continue;
        }
        for (IR::Inst& inst : **it) {
            IR::PrefetchAhead(inst);
            const bool read_const = inst.GetOpcode() == Opcode::ReadConst;
            if (!read_const && !IsDescriptorRead(inst)) {
                continue;
            }
            if (read_const) {
                // Comes before the offset is looked at, since it may replace the read's offset
                // operand.
                SimplifyReadConstAddressAdd(inst);
            }
            collected.push_back(&inst);
            if (IR::Inst* const offset = inst.Arg(1).TryInst()) {
                queue.push_back(offset);
                search();
            }
        }
    }

    // Computed offsets of one pointer keep program order; the address
    // simplification above has added its instructions by now. Only the
    // computed offsets get their position, to spare a map of the program.
    for (const IR::Inst* const read : collected) {
        if (const IR::Inst* const offset = read->Arg(1).TryInst()) {
            pass.inst_order.emplace(offset, 0);
        }
    }
    if (!pass.inst_order.empty()) {
        u32 position = 0;
        for (const IR::Block* const block : program.blocks) {
            for (const IR::Inst& inst : *block) {
                if (const auto it = pass.inst_order.find(&inst); it != pass.inst_order.end()) {
                    it->second = position;
                }
                ++position;
            }
        }
    }
    // Value numbers are first asked for here, after the addresses have been simplified. Of equal
    // reads, the one collected first is grouped and the others are skipped.
    for (IR::Inst* const read : collected) {
        if (pass.DeduplicateInstruction(read) != read) {
            continue;
        }
        // Argument 0 is a two-word pointer for ReadConst and a four-word V# for ReadConstBuffer;
        // the address is in words 0 and 1 of both.
        const IR::Inst* const address = read->Arg(0).TryInst();
        IR::Inst* const lo = address != nullptr ? address->Arg(0).TryInst() : nullptr;
        // A read whose base comes from ReadFirstLane is not grouped, so the walker does not copy
        // it.
        if (lo != nullptr && lo->GetOpcode() == Opcode::ReadFirstLane) {
            continue;
        }
        ASSERT_MSG(IsConstantMemorySource(lo), "ReadConst base low not from constant memory");
        ASSERT_MSG(IsConstantMemorySource(address->Arg(1).TryInst()),
                   "ReadConst base high not from constant memory");
        IR::Inst* const pointer = pass.DeduplicateInstruction(lo);
        pass.pointer_uses.try_emplace(pointer, pass.inst_order)
            .first->second.Add(read->Arg(1), read);
        // A pointer held in user data needs no earlier load and is where the walker starts; deeper
        // pointers are reached through their readers.
        if (pointer->GetOpcode() == Opcode::GetUserData) {
            pass.srt_roots.emplace(pointer->Arg(0).ScalarReg(), pointer);
        }
    }

    if (!pass.srt_roots.empty()) {
        EnsureSrtFaultHandler();
        GenerateSrtProgram(program, pass, collected);
    }
    // Equal reads share their representative's slot.
    for (IR::Inst* const read : collected) {
        // Each collected read was numbered in the grouping loop, so the lookup has to succeed.
        // After a failed generation this copies 0.
        const auto it = pass.vn_to_inst.find(pass.gvn_table.GetValueNumber(IR::Value{read}));
        ASSERT(it != pass.vn_to_inst.end());
        SetFlatbufOffset(read, GetFlatbufOffset(it->second));
    }
    program.info.RefreshFlatBuf();
}

} // namespace Shader::Optimization
