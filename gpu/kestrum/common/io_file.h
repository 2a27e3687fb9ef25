#pragma once

// A binary or text file on a C stdio stream, owned by the object. Stream
// read and write errors are fatal; other failures are logged and returned.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <span>
#include <vector>

#include "common/types.h"

namespace Common::FS {

enum class FileAccessMode {
    Read = 1,
    Write = 2,
    ReadWrite = 3,
    Append = 4,
    ReadAppend = 5,
    Create = 8,
};

enum class FileType {
    BinaryFile = 0,
    TextFile = 1,
};

// Kept for callers' intent; this host has no mandatory file locking, so
// every open is shared.
enum class FileShareFlag {
    ShareNone = 0,
    ShareReadOnly = 1,
    ShareWriteOnly = 2,
    ShareReadWrite = 3,
};

class IOFile {
public:
    IOFile() = default;
    IOFile(const std::filesystem::path& path, FileAccessMode mode,
           FileType type = FileType::BinaryFile, FileShareFlag share = FileShareFlag::ShareReadOnly);
    ~IOFile();

    IOFile(const IOFile&) = delete;
    IOFile& operator=(const IOFile&) = delete;

    // Returns errno of the open, 0 on success; the stream stays null on failure.
    int Open(const std::filesystem::path& path, FileAccessMode mode,
             FileType type = FileType::BinaryFile, FileShareFlag share = FileShareFlag::ShareReadOnly);
    void Close();
    bool IsOpen() const {
        return file != nullptr;
    }

    bool Flush() const;
    // Flushes and makes the data durable on disk.
    bool Commit() const;
    // 0 when closed or on failure.
    u64 GetSize() const;

    // Flushes after every write: the cache files it writes must survive a crash.
    std::size_t WriteSpan(std::span<const u8> bytes) const;

    // Whole elements read; a short read at end of file is no error.
    template <typename T>
    std::size_t ReadRaw(T* data, std::size_t count) const {
        return ReadElements(data, sizeof(T), count);
    }

private:
    std::size_t ReadElements(void* data, std::size_t element_size, std::size_t count) const;

    std::FILE* file = nullptr;
    std::filesystem::path file_path;
    FileAccessMode file_access_mode{};
    FileType file_type{};
    std::uintptr_t file_mapping = 0;
};

// Reads a whole binary file into data, without a stream or its buffer (one
// open and, for most files, one read and no size query; data's capacity is
// reused). False, data untouched, when the file cannot be opened (logged as
// Open logs it) or its size exceeds max_bytes or is no whole number of
// elements; false, data cleared, when it reads short or fails. size, when
// given, receives the file's size once the file is open.
template <typename T>
bool ReadWholeFile(const std::filesystem::path& path, std::vector<T>& data, u64 max_bytes,
                   u64* size = nullptr);
// The same for the file `name` in an open folder, opened relative to it
// without a walk of the folder's path (folder_path names it in the log).
template <typename T>
bool ReadWholeFileAt(int folder, const std::filesystem::path& folder_path, const char* name,
                     std::vector<T>& data, u64 max_bytes);

} // namespace Common::FS
