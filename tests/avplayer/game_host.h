/*
 * Plays the game for the player under test: InitData hands out static callbacks together with a
 * pointer to the host, and each callback casts that pointer back to reach the shared state.
 * Allocations and events arrive through those callbacks, are recorded under one mutex, and are
 * read back by the tests through Outstanding, EventIds and WaitForEvent. The host must therefore
 * stay at one address and outlive the player. File contents come from memory, so tests can pass
 * real fixtures, damaged copies or nothing.
 */
#pragma once

// The game's side of the video player for tests: a memory-backed file
// replacement, allocators that fill buffers with a sentinel and count what
// is outstanding, and an event recorder.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/avplayer/avplayer.h"

namespace AvPlayerTest {

using namespace Libraries::AvPlayer;

constexpr u8 kSentinel = 0xA5;

inline std::string FixturePath(const std::string& name) {
    return std::string(AVPLAYER_FIXTURE_DIR) + "/" + name;
}

// A file that cannot be opened yields an empty vector instead of an error, so a missing fixture
// only shows up in later checks.
inline std::vector<u8> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct GameHost {
    std::vector<u8> file;
    std::atomic<bool> file_open{false};
    // Reads starting in [fail_reads_from, fail_reads_until) fail with a
    // negative result.
    u64 fail_reads_from = UINT64_MAX;
    // With both bounds at UINT64_MAX the range is empty and no read fails.
    u64 fail_reads_until = UINT64_MAX;
    // The allocation that returns null (counted from 1), 0 for none.
    int null_allocation = 0;

    // Guards outstanding, allocations and events. Tests that walk outstanding directly must hold
    // it as well.
    std::mutex mutex;
    // Maps each live block to the size that was requested, not the rounded size that was
    // allocated.
    std::map<void*, u32> outstanding;
    int allocations = 0;
    std::vector<std::pair<AvPlayerEvents, s32>> events;
    std::condition_variable events_cv;
    std::function<void(AvPlayerEvents)> on_event;

    explicit GameHost(std::vector<u8> contents = {}) : file(std::move(contents)) {}
    // Frees what a failed test left behind. It takes no lock, so the player must be closed by
    // then.
    ~GameHost() {
        for (auto& [memory, size] : outstanding) {
            std::free(memory);
        }
    }

    AvPlayerInitData InitData(bool with_file = true, bool with_events = true) {
        AvPlayerInitData data{};
        // Both allocator pairs use the same functions, so outstanding counts the blocks from
        // either.
        data.memory_replacement = {this, &Allocate, &Deallocate, &Allocate, &Deallocate};
        if (with_file) {
            data.file_replacement = {this, &Open, &Close, &Read, &Size};
        }
        if (with_events) {
            data.event_replacement = {this, &Event};
        }
        data.num_output_video_framebuffers = 4;
        return data;
    }

    size_t Outstanding() {
        std::scoped_lock lock{mutex};
        return outstanding.size();
    }
    std::vector<AvPlayerEvents> EventIds() {
        std::scoped_lock lock{mutex};
        std::vector<AvPlayerEvents> ids;
        for (auto& [id, code] : events) {
            ids.push_back(id);
        }
        return ids;
    }
    // Counts over the whole recorded history, so an event that arrived before the call still
    // satisfies it. Returns false on timeout.
    bool WaitForEvent(AvPlayerEvents id, int count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock{mutex};
        return events_cv.wait_for(lock, timeout, [&] {
            int seen = 0;
            for (auto& [event, code] : events) {
                seen += event == id;
            }
            return seen >= count;
        });
    }

    static void* Allocate(void* object, u32 alignment, u32 size) {
        auto* self = static_cast<GameHost*>(object);
        std::scoped_lock lock{self->mutex};
        if (++self->allocations == self->null_allocation) {
            return nullptr;
        }
        // aligned_alloc wants a multiple of the alignment: 100 bytes at alignment 16 become 112.
        // Only the requested 100 are filled with the sentinel.
        void* memory = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
        std::memset(memory, kSentinel, size);
        self->outstanding[memory] = size;
        return memory;
    }
    static void Deallocate(void* object, void* memory) {
        auto* self = static_cast<GameHost*>(object);
        std::scoped_lock lock{self->mutex};
        // Erasing first means an unknown or already freed pointer becomes a test failure and never
        // reaches free.
        if (self->outstanding.erase(memory) == 1) {
            std::free(memory);
        } else {
            ADD_FAILURE() << "a buffer freed twice or never allocated";
        }
    }
    static s32 Open(void* object, const char*) {
        auto* self = static_cast<GameHost*>(object);
        self->file_open = true;
        return 3;
    }
    static s32 Close(void* object) {
        static_cast<GameHost*>(object)->file_open = false;
        return 0;
    }
    static s32 Read(void* object, u8* buffer, u64 position, u32 length) {
        auto* self = static_cast<GameHost*>(object);
        // Only the starting position decides a failure; a read that begins before the range and
        // runs into it succeeds.
        if (position >= self->fail_reads_from && position < self->fail_reads_until) {
            return -5;
        }
        if (position >= self->file.size()) {
            return 0;
        }
        // Shortens a read at the end of the file: 1000 bytes, position 900 and length 4096 give
        // 100.
        const u64 count = std::min<u64>(length, self->file.size() - position);
        std::memcpy(buffer, self->file.data() + position, count);
        return static_cast<s32>(count);
    }
    static u64 Size(void* object) {
        return static_cast<GameHost*>(object)->file.size();
    }
    static void Event(void* object, AvPlayerEvents id, s32, void* data) {
        auto* self = static_cast<GameHost*>(object);
        {
            std::scoped_lock lock{self->mutex};
            self->events.emplace_back(id, data ? *static_cast<s32*>(data) : 0);
        }
        // Runs after the lock is released, so on_event may call EventIds or Outstanding without
        // deadlocking on the mutex.
        self->events_cv.notify_all();
        if (self->on_event) {
            self->on_event(id);
        }
    }
};

} // namespace AvPlayerTest
