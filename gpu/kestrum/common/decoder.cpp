/*
 * Keeps one Zydis decoder for 64-bit code and one Intel-style formatter, set up once and reused by
 * later calls. disassembleInst prints what decodeInstruction filled in, so a successful decode
 * must come first.
 */
#include "common/decoder.h"

namespace Common {

DecoderImpl::DecoderImpl() {
    ZydisDecoderInit(&m_decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&m_formatter, ZYDIS_FORMATTER_STYLE_INTEL);
}

ZyanStatus DecoderImpl::decodeInstruction(ZydisDecodedInstruction& instruction,
                                          ZydisDecodedOperand* operands, void* data, u64 size) {
    return ZydisDecoderDecodeFull(&m_decoder, data, size, &instruction, operands);
}

std::string DecoderImpl::disassembleInst(ZydisDecodedInstruction& instruction,
                                         ZydisDecodedOperand* operands, u64 address) {
    char buffer[256] = {};
    // Hidden operands, which the full decode also fills in, lie past the visible count and are not
    // passed on.
    ZydisFormatterFormatInstruction(&m_formatter, &instruction, operands,
                                    instruction.operand_count_visible, buffer, sizeof(buffer),
                                    address, nullptr);
    return buffer;
}

} // namespace Common
