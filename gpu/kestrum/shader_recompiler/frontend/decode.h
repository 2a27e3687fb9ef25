#pragma once

// The GCN decoder: turns a program's 32-bit words into GcnInst records, one
// instruction (with its literal, SDWA or DPP word) per call. It validates only
// what it must to stay inside the code and the format tables.

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// A read cursor over a program's words. The readers assume the words exist;
// the decoder checks `remaining` before it reads.
class GcnCodeSlice {
public:
    GcnCodeSlice(const u32* begin, const u32* end) : m_ptr{begin}, m_end{end} {}

    u32 at(u32 index) const {
        return m_ptr[index];
    }

    u32 readu32() {
        return *m_ptr++;
    }

    u64 readu64() {
        const u64 value = static_cast<u64>(m_ptr[0]) | (static_cast<u64>(m_ptr[1]) << 32);
        m_ptr += 2;
        return value;
    }

    std::size_t remaining() const {
        return static_cast<std::size_t>(m_end - m_ptr);
    }

    bool atEnd() const {
        return m_ptr >= m_end;
    }

private:
    const u32* m_ptr;
    const u32* m_end;
};

// Decodes one instruction at a time. Fatal stops: an unknown encoding, an
// opcode without a format row, a malformed DPP control and an instruction cut
// off by the end of the code.
class GcnDecodeContext {
public:
    GcnInst decodeInstruction(GcnCodeSlice& code);

private:
    using DecodeStep = void (*)(GcnDecodeContext&, GcnCodeSlice&, u32 token, GcnInst& record);
    static constexpr DecodeStep StepFor(InstEncoding encoding);
    template <InstEncoding Encoding>
    static void decodeAs(GcnDecodeContext& context, GcnCodeSlice& code, u32 token,
                         GcnInst& record);
    [[noreturn]] static void decodeIllegal(GcnDecodeContext& context, GcnCodeSlice& code,
                                           u32 token, GcnInst& record);

    // The steps marked always_inline are inlined into each encoding's
    // decoder (decodeAs), where the encoding is a constant.
    static constexpr u32 getEncodingLength(InstEncoding encoding);
    [[gnu::always_inline]] static inline u32 getOpMapOffset(InstEncoding encoding);
    [[gnu::always_inline]] static inline u32 mapEncodingOp(InstEncoding encoding, Opcode opcode);
    [[gnu::always_inline]] inline void updateInstructionMeta(InstEncoding encoding);
    static u32 getMimgModifier(Opcode opcode);
    [[gnu::always_inline]] inline void repairOperandType();
    static OperandField getOperandField(u32 code);

    [[gnu::always_inline]] inline void decodeInstruction32(InstEncoding encoding,
                                                           GcnCodeSlice& code);
    [[gnu::always_inline]] inline void decodeInstruction64(InstEncoding encoding,
                                                           GcnCodeSlice& code);
    [[gnu::always_inline]] inline void decodeLiteralConstant(InstEncoding encoding,
                                                             GcnCodeSlice& code);
    void decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& code);
    void decodeDataParallelPrimitive(InstEncoding encoding, GcnCodeSlice& code);

    [[gnu::always_inline]] inline void decodeInstructionSOP1(u32 hex);
    [[gnu::always_inline]] inline void decodeInstructionSOPP(u32 hex);
    [[gnu::always_inline]] inline void decodeInstructionSOPC(u32 hex);
    [[gnu::always_inline]] inline void decodeInstructionSOPK(u32 hex);
    [[gnu::always_inline]] inline void decodeInstructionSOP2(u32 hex);
    [[gnu::always_inline]] inline void decodeInstructionVOP1(u32 hex);
    [[gnu::always_inline]] inline void decodeInstructionVOPC(u32 hex);
    [[gnu::always_inline]] inline void decodeInstructionVOP2(u32 hex);
    [[gnu::always_inline]] inline void decodeInstructionSMRD(u32 hex);
    [[gnu::always_inline]] inline void decodeInstructionVINTRP(u32 hex);
    [[gnu::always_inline]] inline void decodeInstructionVOP3(u64 hex);
    [[gnu::always_inline]] inline void decodeInstructionVOP3P(u64 hex);
    [[gnu::always_inline]] inline void decodeInstructionMUBUF(u64 hex);
    [[gnu::always_inline]] inline void decodeInstructionMTBUF(u64 hex);
    [[gnu::always_inline]] inline void decodeInstructionMIMG(u64 hex);
    [[gnu::always_inline]] inline void decodeInstructionDS(u64 hex);
    [[gnu::always_inline]] inline void decodeInstructionEXP(u64 hex);

    // The record under construction: the one decodeInstruction returns; set
    // only while it decodes.
    GcnInst* m_instruction = nullptr;
};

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
