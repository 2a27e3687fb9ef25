#pragma once

// The GCN-to-IR translator of one program: translates one control-flow
// block at a time, dispatching each instruction by category to its handler
// family, and owns the operand readers and writers through which handlers
// turn GCN operand encodings (registers, special registers, inline
// constants, literals, modifiers, halves, pairs) into IR values.

#include <array>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/reg.h"
#include "video_core/amdgpu/types.h"

namespace Shader {
struct Info;
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader::Gcn {

// A fragment input that occupies input VGPRs: its bit in the PsInput
// flags, its register count and the barycentric attribute it carries.
struct BarycentricInput {
    u32 bit;
    u32 num_regs;
    IR::Attribute attribute;

    bool IsSet(const AmdGpu::PsInput& flags) const;
};
// In register order.
extern const std::array<BarycentricInput, 7> kBarycentricInputs;

// The read-modify-write operation of a buffer, image or shared-memory
// atomic.
enum class AtomicOp : u32 {
    Swap = 0,
    CmpSwap = 1,
    Add = 2,
    Sub = 3,
    Smin = 4,
    Umin = 5,
    Smax = 6,
    Umax = 7,
    And = 8,
    Or = 9,
    Xor = 10,
    Inc = 11,
    Dec = 12,
    FCmpSwap = 13,
    Fmin = 14,
    Fmax = 15,
};

// The address words of a sample or gather (F32x4 in the order the image
// operation reads them) from registers starting at addr_reg, with the image
// and sampler descriptors at tsharp_reg and sampler_reg. A depth-compare
// sample gives one F32, everything else an F32x4.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp_reg,
                          IR::ScalarReg sampler_reg, IR::VectorReg addr_reg, bool gather, u32 pc);

// The condition of a vector compare; for integers LG is not-equal.
enum class ConditionOp : u32 {
    F,
    EQ,
    LG,
    GT,
    GE,
    LT,
    LE,
    TRU,
    U,
    // The negated float conditions: true where an operand is NaN.
    NGE,
    NLG,
    NGT,
    NLE,
    NEQ,
    NLT,
};

enum class ShiftOp : u32 {
    Left,
    RightLogical,
    RightArithmetic,
};

// Which operand of a bitwise operation is complemented.
enum class NegateMode : u32 {
    None,
    Src1,
    Result,
};

class Translator {
public:
    explicit Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    // Translates one block's instructions into `block` and records its
    // branch condition; an empty list emits nothing.
    void Translate(IR::Block* block, u32 start_pc, IR::Condition cond,
                   std::span<const GcnInst> inst_list);
    void TranslateInstruction(const GcnInst& inst);
    // Loads the registers the stage starts with, ahead of the block's code.
    void EmitPrologue(IR::Block* first_block);

    // Reports an opcode no handler translates and marks the program failed.
    void LogMissingOpcode(const GcnInst& inst);
    // The same scratch register for the same data-share offset.
    IR::VectorReg GetScratchVgpr(u32 offset);

    // Handler families, by category.
    void EmitScalarAlu(const GcnInst& inst);
    void EmitFlowControl(const GcnInst& inst);
    void EmitScalarMemory(const GcnInst& inst);
    void EmitVectorAlu(const GcnInst& inst);
    void EmitVectorMemory(const GcnInst& inst);
    void EmitDataShare(const GcnInst& inst);
    void EmitVectorInterpolation(const GcnInst& inst);
    void EmitExport(const GcnInst& inst);
    void EmitFetch(const GcnInst& inst);

    // Lane access, for the vector ALU.
    void V_READFIRSTLANE_B32(const GcnInst& inst);
    void V_READLANE_B32(const GcnInst& inst);
    void V_WRITELANE_B32(const GcnInst& inst);

    // Operand readers.
    template <typename T = IR::U32>
    [[nodiscard]] T GetSrc(const InstOperand& operand);
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] T GetSrc16(const InstOperand& operand);
    template <typename T = IR::U64>
    [[nodiscard]] T GetSrc64(const InstOperand& operand);
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] std::pair<T, T> GetSrcPk(const InstOperand& operand);
    [[nodiscard]] IR::F32 GetSrcMix(const InstOperand& operand);

    // Operand writers.
    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    template <bool is_signed = false>
    void SetDst16(const InstOperand& operand, const IR::U32F32& value);
    template <typename T = IR::U32, bool is_signed = false>
    void SetDstPk(const InstOperand& operand, const std::pair<T, T>& value);
    void SetDst64(const InstOperand& operand, const IR::U64F64& value);

    IR::IREmitter ir;
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    u32 next_vgpr_num;
    std::unordered_map<u32, IR::VectorReg> vgpr_map;
    // The barycentric attribute held by each of the first input VGPRs of a
    // fragment shader; 0 where no input lies.
    std::array<IR::Attribute, 16> vgpr_to_interp{};
    std::optional<FetchShaderData> fetch_data;
    // Byte offset of the instruction after the one being translated.
    u32 pc = 0;

private:
    // Scalar ALU.
    void S_ADD_U32(const GcnInst& inst);
    void S_SUB_U32(const GcnInst& inst);
    void S_ADD_I32(const GcnInst& inst);
    void S_SUB_I32(const GcnInst& inst);
    void S_ADDC_U32(const GcnInst& inst);
    void S_SUBB_U32(const GcnInst& inst);
    void S_MIN_U32(bool is_signed, const GcnInst& inst);
    void S_MAX_U32(bool is_signed, const GcnInst& inst);
    void S_CSELECT_B32(const GcnInst& inst);
    void S_CSELECT_B64(const GcnInst& inst);
    void S_AND_B32(NegateMode negate, const GcnInst& inst);
    void S_AND_B64(NegateMode negate, const GcnInst& inst);
    void S_OR_B32(const GcnInst& inst);
    void S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst);
    void S_XOR_B32(const GcnInst& inst);
    void S_NOT_B32(const GcnInst& inst);
    void S_NOT_B64(const GcnInst& inst);
    void S_WQM_B64(const GcnInst& inst);
    void S_LSHL_B32(const GcnInst& inst);
    void S_LSHL_B64(const GcnInst& inst);
    void S_LSHR_B32(const GcnInst& inst);
    void S_ASHR_I32(const GcnInst& inst);
    void S_ASHR_I64(const GcnInst& inst);
    void S_BFM_B32(const GcnInst& inst);
    void S_MUL_I32(const GcnInst& inst);
    void S_BFE(const GcnInst& inst, bool is_signed);
    void S_ABSDIFF_I32(const GcnInst& inst);
    void S_ABS_I32(const GcnInst& inst);
    void S_MOV(const GcnInst& inst);
    void S_MOV_B64(const GcnInst& inst);
    void S_BREV_B32(const GcnInst& inst);
    void S_BCNT1_I32_B32(const GcnInst& inst);
    void S_BCNT1_I32_B64(const GcnInst& inst);
    void S_FF1_I32_B32(const GcnInst& inst);
    void S_FF1_I32_B64(const GcnInst& inst);
    void S_FLBIT_I32_B32(const GcnInst& inst);
    void S_FLBIT_I32_B64(const GcnInst& inst);
    void S_BITSET_B32(const GcnInst& inst, u32 bit_value);
    void S_BITSET_B64(const GcnInst& inst, u32 bit_value);
    void S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst);
    void S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst);
    void EmitSopk(const GcnInst& inst);
    void EmitSopc(const GcnInst& inst);
    // SCC for signed overflow of a + b = result (negated b: a - b).
    void SetSignedOverflow(const IR::U32& a, const IR::U32& b, const IR::U32& result,
                           bool is_sub);

    // Vector ALU: float arithmetic.
    void V_MOV(const GcnInst& inst);
    void V_ADD_F32(const GcnInst& inst);
    void V_SUB_F32(const GcnInst& inst);
    void V_SUBREV_F32(const GcnInst& inst);
    void V_MUL_F32(const GcnInst& inst);
    void V_MUL_LEGACY_F32(const GcnInst& inst);
    IR::F32 MulLegacy(const IR::F32& a, const IR::F32& b);
    IR::F32 Mul(const IR::F32& a, const IR::F32& b, bool is_legacy);
    void V_MAC_F32(const GcnInst& inst, bool is_legacy);
    void V_MAD_F32(const GcnInst& inst, bool is_legacy);
    void V_MADMK_F32(const GcnInst& inst);
    void V_FMA_F32(const GcnInst& inst);
    void V_MIN_F32(const GcnInst& inst, bool is_legacy);
    void V_MAX_F32(const GcnInst& inst, bool is_legacy);
    void V_RCP_LEGACY_F32(const GcnInst& inst);
    void V_LDEXP_F32(const GcnInst& inst);
    void V_FREXP_EXP_I32_F64(const GcnInst& inst);
    // One float operation with the operand readers and writer of its width.
    template <typename Op>
    void EmitFloat32(const GcnInst& inst, int num_sources, Op&& op);
    template <typename Op>
    void EmitFloat16(const GcnInst& inst, int num_sources, Op&& op);
    template <typename Op>
    void EmitFloat64(const GcnInst& inst, int num_sources, Op&& op);
    template <typename Op>
    void EmitInt32(const GcnInst& inst, int num_sources, Op&& op);

    // Vector ALU: integer arithmetic and carries.
    IR::U32 GetCarryIn(const GcnInst& inst);
    void SetCarryOut(const GcnInst& inst, const IR::U1& carry);
    void V_ADD_I32(const GcnInst& inst);
    void V_SUB_I32(const GcnInst& inst);
    void V_SUBREV_I32(const GcnInst& inst);
    void V_ADDC_U32(const GcnInst& inst);
    void V_SUBB_U32(const GcnInst& inst);
    void V_SUBBREV_U32(const GcnInst& inst);
    void V_MUL_I32_I24(const GcnInst& inst, bool is_signed);
    void V_MAD_I32_I24(const GcnInst& inst, bool is_signed);
    void V_MAD_U64_U32(const GcnInst& inst);
    void V_SAD_U32(const GcnInst& inst);

    // Vector ALU: bits and shifts.
    IR::U32U64 Shift(ShiftOp op, const IR::U32U64& base, const IR::U32& count);
    void V_SHIFT32(const GcnInst& inst, ShiftOp op, bool reversed);
    void V_SHIFT64(const GcnInst& inst, ShiftOp op);
    void V_SHIFT16(const GcnInst& inst, ShiftOp op);
    void V_BFM_B32(const GcnInst& inst);
    void V_BFE_U32(const GcnInst& inst, bool is_signed);
    void V_FFBH_U32(const GcnInst& inst);
    void V_FFBH_I32(const GcnInst& inst);
    void V_ALIGNBIT_B32(const GcnInst& inst, bool bytes);

    // Vector ALU: compares and selection.
    void V_CMP_F32(ConditionOp op, bool set_exec, const GcnInst& inst);
    void V_CMP_F64(ConditionOp op, const GcnInst& inst);
    void V_CMP_U32(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_U64(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_CLASS_F32(const GcnInst& inst);
    void V_CNDMASK_B32(const GcnInst& inst);
    IR::U1 FloatCompare(ConditionOp op, const IR::F32F64& a, const IR::F32F64& b);
    IR::U1 IntCompare(ConditionOp op, bool is_signed, const IR::U32U64& a, const IR::U32U64& b);
    void WriteCompare(const GcnInst& inst, IR::U1 value, bool set_exec);
    // Tries the compare tables; false when the opcode is in none.
    bool EmitVectorCompare(const GcnInst& inst);

    // Vector ALU: conversions and packing.
    void V_CVT_F16_F32(const GcnInst& inst);
    void V_CVT_F32_F16(const GcnInst& inst);
    void V_CVT_OFF_F32_I4(const GcnInst& inst);
    void V_CVT_F32_UBYTE(const GcnInst& inst, u32 index);
    void V_CVT_PK_U8_F32(const GcnInst& inst);
    void V_CVT_PK_16(const GcnInst& inst, AmdGpu::NumberFormat format);

    // Vector ALU: packed and mixed precision.
    template <bool is_signed, typename Op>
    void EmitPackedInt(const GcnInst& inst, int num_sources, Op&& op);
    template <typename Op>
    void EmitPackedFloat(const GcnInst& inst, int num_sources, Op&& op);
    void V_MAD_MIX_F32(const GcnInst& inst);
    void V_MAD_MIX_F16(const GcnInst& inst, bool high);

    // Vector ALU: cube maps, lane counts, relative moves.
    IR::F32 SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                             const IR::F32& x_res, const IR::F32& y_res, const IR::F32& z_res);
    void V_CUBEID_F32(const GcnInst& inst);
    void V_CUBESC_F32(const GcnInst& inst);
    void V_CUBETC_F32(const GcnInst& inst);
    void V_CUBEMA_F32(const GcnInst& inst);
    void V_MBCNT_U32_B32(const GcnInst& inst, bool is_high);
    IR::U32 VMovRelSHelper(u32 src_vgprno, const IR::U32& m0);
    void VMovRelDHelper(u32 dst_vgprno, const IR::U32& value, const IR::U32& m0);
    void V_MOVRELD_B32(const GcnInst& inst);
    void V_MOVRELS_B32(const GcnInst& inst);
    void V_MOVRELSD_B32(const GcnInst& inst);

    // Program flow.
    void S_GETPC_B64(const GcnInst& inst);
    void S_SENDMSG(const GcnInst& inst);

    // Scalar memory.
    void S_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_MEMTIME(const GcnInst& inst);
    IR::U32 ScalarMemoryDwordOffset(const GcnInst& inst);

    // Buffer memory.
    void BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                     const GcnInst& inst, u32 scalar_width = 32, bool is_signed = false);
    void BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                      const GcnInst& inst, u32 scalar_width = 32);
    template <typename T = IR::U32>
    void BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst);
    IR::BufferInstInfo BufferInfo(const GcnInst& inst, bool typed, bool inst_typed) const;
    IR::Value BufferAddress(const GcnInst& inst);
    IR::Value BufferSharp(const GcnInst& inst);

    // Image memory and sampling.
    void IMAGE_LOAD(bool has_mip, const GcnInst& inst);
    void IMAGE_STORE(bool has_mip, const GcnInst& inst);
    void IMAGE_GET_RESINFO(const GcnInst& inst);
    void IMAGE_GET_LOD(const GcnInst& inst);
    void IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_SAMPLE(const GcnInst& inst);
    void IMAGE_GATHER(const GcnInst& inst);
    bool EmitImageInstruction(const GcnInst& inst);

    // Data share and lanes.
    void DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    template <typename T = IR::U32>
    void DS_OP(const GcnInst& inst, AtomicOp op, bool rtn);
    void DS_CMPST(int bit_size, bool rtn, const GcnInst& inst);
    void DS_SWIZZLE_B32(const GcnInst& inst);
    void DS_APPEND(const GcnInst& inst);
    void DS_CONSUME(const GcnInst& inst);
    bool ScratchDataShare(int bit_size, bool is_pair, const GcnInst& inst);
    IR::U32 DataShareCounterIndex(const GcnInst& inst);
    IR::U32 PairAddress(const IR::U32& addr, int which, int bit_size, bool stride64,
                        const GcnInst& inst);

    // Exports.
    void ExportColor(const GcnInst& inst, u32 target);
    void ExportDepth(const GcnInst& inst);
    std::array<IR::F32, 4> ExportComponents(const GcnInst& inst, u32 mask);
    std::array<IR::F32, 4> ExportCompressed(const GcnInst& inst, AmdGpu::NumberFormat nf,
                                            bool is_depth);

    // Attribute interpolation.
    void V_INTERP_P1_F32(const GcnInst& inst);
    void V_INTERP_P2_F32(const GcnInst& inst);
    void V_INTERP_MOV_F32(const GcnInst& inst);

    // Stage prologues.
    void EmitFragmentPrologue();
    void EmitVertexPrologue();
    void EmitGeometryPrologue();
};

} // namespace Shader::Gcn
