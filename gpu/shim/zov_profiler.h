#pragma once

// A sampling profiler of chosen threads: every millisecond it records the
// call stack of each thread whose name contains one of the comma-separated
// parts of ZOV_PROFILE, and every 10 s rewrites the counts to
// ZOV_PROFILE_OUT (default "zov-profile.txt").

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ZovProfiler {

// Starts the sampling thread when ZOV_PROFILE is set; later calls do nothing.
void Start();

// The non-empty comma-separated parts of a ZOV_PROFILE value; "" and "1"
// name the GPU command thread.
std::vector<std::string> NameParts(std::string_view value);

} // namespace ZovProfiler

namespace ZovProfiler {

// The sampling itself, apart from the thread that paces it.
class Sampler {
public:
    Sampler();

    // Adds the threads of this process, other than the caller, whose names
    // contain any of the parts; targets are never removed.
    void Refresh(const std::vector<std::string>& parts);
    // One stack sample of every target; a thread that does not answer is
    // skipped this time.
    void SampleAll();
    // The profile file's text: totals, targets, then stacks by count.
    std::string DumpText() const;

private:
    struct Target {
        unsigned long id;
        std::string name;
        unsigned long long samples = 0;
    };
    std::vector<Target> targets;
    // [thread id, return addresses...] -> samples.
    std::map<std::vector<unsigned long long>, unsigned long long> stacks;
    unsigned long long total = 0;
    unsigned long self_id;
};

} // namespace ZovProfiler
