// Shared helpers of the memory tests: PS4 codes and flags as the guest sees
// them, and short ways to put memory in place.
#pragma once

#include <cstdint>
#include <string>

constexpr int32_t kEinval = static_cast<int32_t>(0x80020016);
constexpr int32_t kEnomem = static_cast<int32_t>(0x8002000C);
constexpr int32_t kEagain = static_cast<int32_t>(0x80020023);
constexpr int32_t kEacces = static_cast<int32_t>(0x8002000D);

constexpr int kFixed = 0x10;
constexpr int kNoOverwrite = 0x80;
constexpr int kAnon = 0x1000;

constexpr uint64_t kPage = 0x4000;
constexpr uint64_t kBase = 0x10'0000'0000;
constexpr int kReadWrite = 0x03;
constexpr int kGpuReadWrite = 0x33;

// Allocates `size` bytes of direct memory and maps them at `address` (fixed);
// returns the physical offset, or -1 after a test failure.
int64_t map_direct_at(uint64_t address, uint64_t size, int prot);
// The permissions the kernel reports for each page-run of [start, end),
// e.g. "rw-s 0x4000 ---p 0x4000".
std::string kernel_perms(uint64_t start, uint64_t end);
