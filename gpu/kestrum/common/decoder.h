#pragma once

// x86-64 instruction decoding and Intel-syntax formatting, used through
// Common::Singleton<Common::DecoderImpl>.

#include <string>

#include <Zydis/Zydis.h>

#include "common/types.h"

namespace Common {

class DecoderImpl {
public:
    DecoderImpl();

    // Full decode (instruction and all operands) of at most size bytes.
    ZyanStatus decodeInstruction(ZydisDecodedInstruction& instruction,
                                 ZydisDecodedOperand* operands, void* data, u64 size = 15);

    // The instruction with its visible operands, at that runtime address.
    std::string disassembleInst(ZydisDecodedInstruction& instruction,
                                ZydisDecodedOperand* operands, u64 address);

private:
    ZydisDecoder m_decoder;
    ZydisFormatter m_formatter;
};

} // namespace Common
