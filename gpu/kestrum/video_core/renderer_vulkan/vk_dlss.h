#pragma once

// The DLSS provider. Built only on a device with the NGX extensions; until the
// NGX runtime is served it is never available.

namespace Vulkan {

class Instance;
class Scheduler;

class DlssUpscaler {
public:
    DlssUpscaler(const Instance&, Scheduler&) {}

    bool Available() const {
        return false;
    }
    // True when the provider released its feature (the history is lost).
    bool OnFrameStart(bool /*invalid*/) {
        return false;
    }
};

} // namespace Vulkan
