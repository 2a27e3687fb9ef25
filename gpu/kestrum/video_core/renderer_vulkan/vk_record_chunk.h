#pragma once

// One block of recorded work: producers place small callables (and the arrays
// they point at) here instead of calling Vulkan; a recorder thread later runs
// them in order on a real command buffer. Commands and inline payload share
// one cursor; payload larger than an empty chunk goes to a spill block of
// exactly its size. A chunk is touched by one thread at a time.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct SubmissionBatch;

class alignas(64) RecordChunk {
public:
    static constexpr std::size_t Capacity = 131072;
    // Payload reservations never take these last bytes, so the command that
    // consumes a payload always fits behind it.
    static constexpr std::size_t CommandReserve = 1024;
    static constexpr std::size_t InlinePayloadLimit = Capacity - CommandReserve;
    // About one draw's commands and payload.
    static constexpr std::size_t PrefetchDistance = 2048;

    class CommandBase {
    public:
        virtual ~CommandBase() = default;
        virtual void Execute(vk::CommandBuffer cmdbuf) = 0;

        CommandBase* next = nullptr;
    };

    template <typename F>
    class TypedCommand final : public CommandBase {
    public:
        template <typename G>
        explicit TypedCommand(G&& function) : func{std::forward<G>(function)} {}
        void Execute(vk::CommandBuffer cmdbuf) override {
            func(cmdbuf);
        }

    private:
        F func;
    };

    RecordChunk() = default;
    ~RecordChunk() {
        Reset();
    }
    RecordChunk(const RecordChunk&) = delete;
    RecordChunk& operator=(const RecordChunk&) = delete;

    // 64-byte aligned. The storage is left as it comes: every command and
    // payload is written before it is read, and zero-filling 128 KiB cost a
    // submission more than the rest of its hand-over whenever the free list
    // ran dry (bench/vulkan/scheduler_submit_bench).
    static std::unique_ptr<RecordChunk> Create() {
        return std::make_unique_for_overwrite<RecordChunk>();
    }

    // False, with nothing constructed, when the command does not fit. May use
    // the command reserve; never spills.
    template <typename F>
    bool Push(F&& function) {
        using Command = TypedCommand<std::decay_t<F>>;
        const std::size_t remaining = Capacity - used;
        if (remaining < sizeof(Command)) {
            return false;
        }
        const auto base = reinterpret_cast<std::uintptr_t>(storage + used);
        const std::uintptr_t aligned = (base + alignof(Command) - 1) & ~(alignof(Command) - 1);
        const std::size_t gap = aligned - base;
        if (gap + sizeof(Command) > remaining) {
            return false;
        }
        Command* command = ::new (reinterpret_cast<void*>(aligned))
            Command{std::forward<F>(function)};
        if (last != nullptr) {
            last->next = command;
        } else {
            first = command;
        }
        last = command;
        used += gap + sizeof(Command);
        PrefetchAhead();
        return true;
    }

    // Makes the next Allocate of up to `bytes` (alignment included) succeed;
    // false means: retire this chunk and try again in an empty one.
    bool ReserveData(std::size_t bytes);
    // Carves payload out of the reservation; exceeding it is fatal.
    void* Allocate(std::size_t size, std::size_t align);

    // Runs and destroys every command in push order, then resets.
    void Execute(vk::CommandBuffer cmdbuf);
    // Destroys every command unrun and frees the spill blocks.
    void Reset();

    bool Empty() const {
        return first == nullptr;
    }
    // Inline bytes plus spilled payload, saturating.
    std::size_t Size() const {
        const std::size_t total = used + spill_used;
        return total < used ? ~std::size_t{0} : total;
    }
    std::size_t SpillBlockCount() const {
        return spill_blocks.size();
    }
    void PrefetchAhead();

    u32 segment = 0;
    SubmissionBatch* batch = nullptr;
    u32 after = 0;

private:
    void DestroyCommands();

    alignas(64) u8 storage[Capacity];
    std::size_t used = 0;
    std::size_t prefetched = 0; // storage below this has been prefetched
    std::vector<std::unique_ptr<u8[]>> spill_blocks;
    u8* spill_cursor = nullptr;
    std::size_t spill_remaining = 0;
    std::size_t spill_used = 0;
    CommandBase* first = nullptr;
    CommandBase* last = nullptr;
};

} // namespace Vulkan
