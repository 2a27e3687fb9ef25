#pragma once

// Objects allocated in chunks and freed all together when the pool ends;
// never one by one.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Common {

template <typename T>
class ObjectPool {
public:
    // The first chunk comes with the first object: a pipeline cache that
    // only preloads its disk records translates nothing, and its instruction
    // pool's chunk alone is 1.5 MB.
    explicit ObjectPool(std::size_t chunk_size = 8192) : new_chunk_size{chunk_size} {}
    ~ObjectPool() {
        for (Chunk& chunk : chunks) {
            for (std::size_t i = 0; i < chunk.used_objects; ++i) {
                std::destroy_at(chunk.Slot(i));
            }
        }
    }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    template <typename... Args>
    T* Create(Args&&... args) {
        if (node == nullptr || node->used_objects == node->num_objects) {
            node = &chunks.emplace_back(new_chunk_size);
        }
        T* object = std::construct_at(node->Slot(node->used_objects), std::forward<Args>(args)...);
        ++node->used_objects;
        return object;
    }

    // Destroys every object. A pool that outgrew a full first chunk keeps one
    // chunk as large as all of them together, so the next use of the same
    // size fits; otherwise the first chunk is emptied and the others freed.
    void ReleaseContents() {
        if (chunks.empty()) {
            return;
        }
        const bool first_was_full = chunks.front().used_objects == chunks.front().num_objects;
        for (Chunk& chunk : chunks) {
            for (std::size_t i = 0; i < chunk.used_objects; ++i) {
                std::destroy_at(chunk.Slot(i));
            }
            chunk.used_objects = 0;
        }
        if (first_was_full && chunks.size() > 1) {
            const std::size_t total =
                chunks.front().num_objects + new_chunk_size * (chunks.size() - 1);
            chunks.clear();
            chunks.emplace_back(total);
        } else {
            chunks.erase(chunks.begin() + 1, chunks.end());
        }
        node = &chunks.front();
    }

private:
    struct Chunk {
        // Slots are constructed before use: the storage is left uncleared.
        explicit Chunk(std::size_t size)
            : num_objects{size}, storage{std::make_unique_for_overwrite<Storage[]>(size)} {}
        T* Slot(std::size_t index) {
            return std::launder(reinterpret_cast<T*>(&storage[index]));
        }

        struct Storage {
            alignas(T) std::byte bytes[sizeof(T)];
        };
        std::size_t used_objects = 0;
        std::size_t num_objects = 0;
        std::unique_ptr<Storage[]> storage;
    };

    Chunk* node = nullptr;
    std::vector<Chunk> chunks;
    std::size_t new_chunk_size;
};

} // namespace Common
