#pragma once

// The disk pipeline cache's file store: one folder per game under the user
// cache folder, one file (blob) per record, typed by its extension. Writes
// go to one IO thread, "Kestrum:PipelineCacheIO", and land through atomic
// renames; reads, listings and clearing run on the caller's thread. The
// record formats live with their writers.
//
// Threads: Open and Close from the thread that owns the pipeline cache;
// Save from any thread; the IO thread is the only writer of files.

#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Storage {

enum class BlobType : u32 {
    ShaderMeta = 0,
    ShaderBinary = 1,
    PipelineKey = 2,
    ShaderProfile = 3,
};

inline constexpr size_t NumBlobTypes = 4;
// Blob names by type (the index is the BlobType's value).
using BlobNames = std::array<std::vector<std::string>, NumBlobTypes>;

// The file extension of a blob type, without the dot; fatal outside the enum.
std::string GetBlobFileExtension(BlobType type);

// The largest file a read accepts.
inline constexpr u64 MaxRecordBytes = 64ull << 20;

// The running game's serial when it is safe as a file name (1 to 32 of
// A-Z, a-z, 0-9, '_' and '-'); otherwise empty, after one warning per
// process. The serial comes from the game's param.sfo.
std::optional<std::string> CacheGameName();

class DataBase {
public:
    // Opens this game's folder; the IO thread starts with the first write.
    // Stays closed when the serial is unusable or the folder cannot be made.
    void Open();
    bool IsOpened() const {
        return opened.load(std::memory_order_acquire);
    }
    // Stops accepting writes, writes everything queued, stops the thread.
    void Close();

    // Queues a write of the bytes (words as they lie in memory); false when
    // closed, the data then dropped.
    bool Save(BlobType type, const std::string& name, std::vector<u8>&& data);
    bool Save(BlobType type, const std::string& name, std::vector<u32>&& data);
    // Reads a blob; the vector stays untouched when the store is closed or
    // the file is missing, larger than MaxRecordBytes, short, or (words) not
    // a multiple of 4 bytes.
    void Load(BlobType type, const std::string& name, std::vector<u8>& data);
    void Load(BlobType type, const std::string& name, std::vector<u32>& data);
    // Names of the blobs of a type in the folder last opened, sorted.
    std::vector<std::string> ListBlobs(BlobType type) const;
    // The same for every type, from one reading of the folder.
    BlobNames ListAllBlobs() const;
    // Deletes the blobs and leftover temporary files, after the IO thread
    // has written what was queued before the call.
    void Clear();

    const std::filesystem::path& CachePath() const {
        return cache_path;
    }

private:
    template <typename T>
    bool SaveBlob(BlobType type, const std::string& name, std::vector<T>&& data);
    template <typename T>
    void LoadBlob(BlobType type, const std::string& name, std::vector<T>& data);

    std::jthread io_worker;
    std::filesystem::path cache_path;
    int folder_fd = -1; // cache_path, open while the store is
    std::atomic<bool> opened{false};
};

} // namespace Storage
