#pragma once

// What the command processor tells the GPU driver library: held game
// submissions and retired frames. The default does nothing (no driver).

#include "common/types.h"

namespace AmdGpu {

class DriverInterface {
public:
    virtual ~DriverInterface() = default;

    // The driver holds game submissions until they are decoded.
    virtual bool SubmitLockOnDecode() {
        return false;
    }
    // Releases the held submissions.
    virtual void ReleaseSubmissionLock() {}
    // Raises the retired-frame count to at least frame and wakes its waiters.
    virtual void NoteFramesRetired(u64 frame) {
        (void)frame;
    }
};

} // namespace AmdGpu
