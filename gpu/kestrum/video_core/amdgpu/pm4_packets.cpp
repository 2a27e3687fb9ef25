/*
 * Maps an opcode to the number of bytes its fixed layout needs, mostly by sizeof of the matching
 * struct, so that a packet's length can be tested before its fields are read.
 */
#include "video_core/amdgpu/pm4_packets.h"

namespace AmdGpu {

// The result is in bytes while NumWords() counts dwords, so one side must be scaled by 4 to
// compare: DrawIndex2 needs 24 bytes, or 6 dwords.
u32 LayoutBytes(PM4ItOpcode opcode) {
    switch (opcode) {
    case PM4ItOpcode::SetBase:
        return sizeof(PM4CmdSetBase);
    case PM4ItOpcode::DrawIndex2:
        return sizeof(PM4CmdDrawIndex2);
    case PM4ItOpcode::DrawIndexOffset2:
        return sizeof(PM4CmdDrawIndexOffset2);
    case PM4ItOpcode::DrawIndexAuto:
        return sizeof(PM4CmdDrawIndexAuto);
    case PM4ItOpcode::DrawIndirect:
    case PM4ItOpcode::DrawIndexIndirect:
        return sizeof(PM4CmdDrawIndirect);
    case PM4ItOpcode::DrawIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectMulti:
        return sizeof(PM4CmdDrawIndirectMulti);
    case PM4ItOpcode::DrawIndexIndirectCountMulti:
        return sizeof(PM4CmdDrawIndexIndirectCountMulti);
    case PM4ItOpcode::DispatchDirect:
        return sizeof(PM4CmdDispatchDirect);
    case PM4ItOpcode::DispatchIndirect:
        return sizeof(PM4CmdDispatchIndirect);
    case PM4ItOpcode::IndirectBuffer:
        return sizeof(PM4CmdIndirectBuffer);
    case PM4ItOpcode::CopyData:
        return sizeof(PM4CmdCopyData);
    case PM4ItOpcode::StrmoutBufferUpdate:
        return sizeof(PM4CmdStrmoutBufferUpdate);
    case PM4ItOpcode::CondExec:
        return sizeof(PM4CmdCondExec);
    case PM4ItOpcode::EventWriteEop:
        return sizeof(PM4CmdEventWriteEop);
    case PM4ItOpcode::EventWriteEos:
        return sizeof(PM4CmdEventWriteEos);
    // Covers only the fixed part; the data dwords behind it depend on the header count.
    case PM4ItOpcode::WriteData:
        return sizeof(PM4CmdWriteData);
    case PM4ItOpcode::DmaData:
        return sizeof(PM4DmaData);
    case PM4ItOpcode::WaitRegMem:
        return sizeof(PM4CmdWaitRegMem);
    case PM4ItOpcode::MemSemaphore:
        return sizeof(PM4CmdMemSemaphore);
    case PM4ItOpcode::Rewind:
        return sizeof(PM4CmdRewind);
    case PM4ItOpcode::EventWrite:
    case PM4ItOpcode::SetConfigReg:
    case PM4ItOpcode::SetShReg:
    case PM4ItOpcode::SetContextReg:
    case PM4ItOpcode::SetUconfigReg:
        // The header and one more dword. For EventWrite this is less than the struct, whose
        // address fields are not required; for the register packets the values after the offset
        // vary in number.
        return 8;
    case PM4ItOpcode::ReleaseMem:
        return sizeof(PM4CmdReleaseMem);
    case PM4ItOpcode::SetQueueReg:
        return sizeof(PM4CmdSetQueueReg);
    default:
        return 4;
    }
}

} // namespace AmdGpu
