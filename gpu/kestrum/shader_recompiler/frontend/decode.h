#pragma once

// The GCN decoder: turns a program's 32-bit words into GcnInst records, one
// instruction (with its literal, SDWA or DPP word) per call. It validates only
// what it must to stay inside the code and the format tables.

#include <array>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

class GcnDecodeContext;

// One encoding's decoder: decodes the instruction at `ptr` into `record` and
// returns where the next one starts, with the decoder of the next one (null
// at the end of the code).
struct GcnDecodeStepResult;
using GcnDecodeStep = GcnDecodeStepResult (*)(GcnDecodeContext& context, const u32* ptr,
                                               const u32* end, GcnInst& record);
struct GcnDecodeStepResult {
    const u32* next;
    GcnDecodeStep next_step;
};

// A read cursor over a program's words. The readers assume the words exist;
// the decoder checks `remaining` before it reads.
class GcnCodeSlice {
public:
    GcnCodeSlice(const u32* begin, const u32* end) : m_ptr{begin}, m_end{end} {}

    u32 at(u32 index) const {
        return m_ptr[index];
    }

    u32 readu32() {
        m_step = nullptr;
        return *m_ptr++;
    }

    u64 readu64() {
        const u64 value = static_cast<u64>(m_ptr[0]) | (static_cast<u64>(m_ptr[1]) << 32);
        m_ptr += 2;
        m_step = nullptr;
        return value;
    }

    std::size_t remaining() const {
        return static_cast<std::size_t>(m_end - m_ptr);
    }

    bool atEnd() const {
        return m_ptr >= m_end;
    }

private:
    friend class GcnDecodeContext;

    const u32* m_ptr;
    const u32* m_end;
    // The decoder of the instruction at m_ptr, looked up by the decode of
    // the one before it; null before the first decode and after a read.
    GcnDecodeStep m_step = nullptr;
};

// Decodes one instruction at a time. Fatal stops: an unknown encoding, an
// opcode without a format row, a malformed DPP control and an instruction cut
// off by the end of the code.
class GcnDecodeContext {
public:
    GcnInst decodeInstruction(GcnCodeSlice& code);

private:
    static constexpr GcnDecodeStep StepFor(InstEncoding encoding);
    template <InstEncoding Encoding>
    static GcnDecodeStepResult decodeAs(GcnDecodeContext& context, const u32* ptr,
                                        const u32* end, GcnInst& record);
    [[noreturn]] static GcnDecodeStepResult decodeIllegal(GcnDecodeContext& context,
                                                          const u32* ptr, const u32* end,
                                                          GcnInst& record);
    [[noreturn, gnu::cold]] static void stopPastEnd();
    [[gnu::always_inline]] static inline GcnDecodeStep stepAt(const u32* ptr, const u32* end);

    // The step of each encoding by bits 31..23 of its first word.
    static const std::array<GcnDecodeStep, 512> kStepByTopBits;

    // The steps marked always_inline are inlined into each encoding's
    // decoder (decodeAs), where the encoding is a constant.
    static constexpr u32 getEncodingLength(InstEncoding encoding);
    [[gnu::always_inline]] inline const InstFormat& updateInstructionMeta(InstEncoding encoding,
                                                                          u32 row);
    static u32 getMimgModifier(Opcode opcode);
    [[gnu::always_inline]] inline void repairOperandType();
    static OperandField getOperandField(u32 code);

    [[gnu::always_inline]] inline void decodeInstruction32(InstEncoding encoding,
                                                           GcnCodeSlice& code);
    [[gnu::always_inline]] inline void decodeInstruction64(InstEncoding encoding,
                                                           GcnCodeSlice& code);
    [[gnu::always_inline]] inline void decodeLiteralConstant(InstEncoding encoding,
                                                             GcnCodeSlice& code);
    void decodeSubDwordAddressing(InstEncoding encoding, u32 word);
    void decodeDataParallelPrimitive(u32 word);

    [[gnu::always_inline]] inline u32 decodeInstructionSOP1(u32 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionSOPP(u32 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionSOPC(u32 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionSOPK(u32 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionSOP2(u32 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionVOP1(u32 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionVOPC(u32 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionVOP2(u32 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionSMRD(u32 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionVINTRP(u32 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionVOP3(u64 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionVOP3P(u64 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionMUBUF(u64 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionMTBUF(u64 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionMIMG(u64 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionDS(u64 hex);
    [[gnu::always_inline]] inline u32 decodeInstructionEXP(u64 hex);

    // The record under construction: the one decodeInstruction returns; set
    // only while it decodes.
    GcnInst* m_instruction = nullptr;
};

// The step of the instruction at `ptr`; null at the end of the code.
inline GcnDecodeStep GcnDecodeContext::stepAt(const u32* ptr, const u32* end) {
    return ptr < end ? kStepByTopBits[*ptr >> 23] : nullptr;
}

// Inline, so that the caller's cursor stays in registers from one instruction
// to the next: the dispatch on the encoding mispredicts in a real program,
// and it resolves only once its target is known. Each decode looks up the
// next instruction's step early, so the target is ready when the dispatch
// comes; a store and reload of the cursor, or a lookup only here, would
// delay it (bench/shader_frontend).
inline GcnInst GcnDecodeContext::decodeInstruction(GcnCodeSlice& code) {
    GcnDecodeStep step = code.m_step;
    if (step == nullptr) [[unlikely]] {
        if (code.atEnd()) [[unlikely]] {
            stopPastEnd();
        }
        step = kStepByTopBits[code.at(0) >> 23];
    }
    // Built where the caller receives it: a copy of the whole record would
    // cost as much as the decoding itself.
    GcnInst instruction;
    const GcnDecodeStepResult result = step(*this, code.m_ptr, code.m_end, instruction);
    code.m_ptr = result.next;
    code.m_step = result.next_step;
    return instruction;
}

InstEncoding GetInstructionEncoding(u32 token);
// SOPK S_SETREG_IMM32_B32 and VOP2 V_MADMK_F32 / V_MADAK_F32 carry a literal
// that is not named by a source field.
constexpr bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode) {
    switch (encoding) {
    case InstEncoding::SOPK:
        return opcode == Opcode::S_SETREG_IMM32_B32;
    case InstEncoding::VOP2:
        return opcode == Opcode::V_MADMK_F32 || opcode == Opcode::V_MADAK_F32;
    default:
        return false;
    }
}
// The VOP3 instructions whose bits 14..8 hold a scalar destination instead of
// abs and clamp.
bool IsVop3BEncoding(Opcode opcode);

// Row `opcode` of the encoding's format table; an opcode beyond the table
// reads as an undefined row. ILLEGAL has no table and stops.
const InstFormat& InstructionFormat(InstEncoding encoding, u32 opcode);

} // namespace Shader::Gcn
