#pragma once

// Where the recording thread's time goes: with ZOV_SECTIONS=1, a Scope on a
// thread that set `recording_thread` adds the time-stamp-counter cycles it
// spans to its section's counter. Otherwise a Scope costs one test.

#include <array>
#include <atomic>
#include <cstdlib>

#include <x86intrin.h>

#include "common/types.h"

namespace ZovSections {

// The numbers of the buffer cache's sections; the rasterizer's sections take
// the numbers below and between them.
enum Id : u32 {
    Packet = 0,
    Task = 1,
    DrawRecord = 2,
    PrepareRenderState = 3,
    BeginRendering = 4,
    BindResources = 5,
    BindBuffers = 6,
    BindTextures = 7,
    ResolveVertexBuffers = 8,
    ResolveIndexBuffer = 9,
    EmitVertexBuffers = 10,
    UpdateDynamicState = 11,
    ShaderHle = 12,
    Flush = 13,
    ObtainBuffer = 14,
    DispatchRecord = 15,
    Preupload = 16,
    Motion = 17,
    Kick = 18,
    EnsureResident = 20,
    ObtainStream = 21,
    ObtainVram = 22,
};
inline constexpr u32 kCount = 23;

// By number; the numbers no section takes are named by their number.
inline constexpr std::array<const char*, kCount> Names{
    "Packet",        "Task",           "DrawRecord",        "PrepareRenderState",
    "BeginRendering", "BindResources", "BindBuffers",       "BindTextures",
    "ResolveVertexBuffers", "ResolveIndexBuffer", "EmitVertexBuffers", "UpdateDynamicState",
    "ShaderHle",     "Flush",          "ObtainBuffer",      "DispatchRecord",
    "Preupload",     "Motion",         "Kick",              "19",
    "EnsureResident", "ObtainStream",  "ObtainVram"};

inline const bool enabled = [] {
    const char* value = std::getenv("ZOV_SECTIONS");
    return value != nullptr && value[0] == '1';
}();

// Set by the thread whose sections are timed.
inline thread_local bool recording_thread = false;

inline std::array<std::atomic<u64>, kCount> cycles{};

class Scope {
public:
    explicit Scope(Id id_)
        : id{id_}, timed{enabled && recording_thread}, start{timed ? __rdtsc() : 0} {}
    ~Scope() {
        if (timed) {
            cycles[id].fetch_add(__rdtsc() - start, std::memory_order_relaxed);
        }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Id id;
    bool timed;
    u64 start;
};

} // namespace ZovSections
