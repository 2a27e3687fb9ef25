#pragma once

// The FSR 4 front end. Until its model and replay providers are built it loads
// nothing and records nothing: every run reports that it did not record.

namespace Vulkan {

class Instance;
class Scheduler;

class Fsr4Upscaler {
public:
    Fsr4Upscaler(const Instance&, Scheduler&) {}

    bool Record() {
        return false;
    }
};

} // namespace Vulkan
