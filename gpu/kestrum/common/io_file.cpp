#include "common/io_file.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/path_util.h"

namespace Common::FS {
namespace {

const char* OpenMode(FileAccessMode mode, FileType type) {
    const bool binary = type == FileType::BinaryFile;
    switch (mode) {
    case FileAccessMode::Read:
        return binary ? "rb" : "r";
    case FileAccessMode::Write:
    case FileAccessMode::ReadWrite:
        return binary ? "r+b" : "r+";
    case FileAccessMode::Append:
        return binary ? "ab" : "a";
    case FileAccessMode::ReadAppend:
        return binary ? "a+b" : "a+";
    case FileAccessMode::Create:
        return binary ? "wb" : "w";
    }
    return "";
}

void LogOpenFailure(const std::filesystem::path& path, int error) {
    LOG_ERROR("Common.Filesystem", "Failed to open the file at path={}, error_message={}",
              PathToUTF8String(path), std::strerror(error));
}

// Files up to this size are read through a buffer the reading thread keeps:
// on some virtual machines (ours among them) the kernel's first write into a
// page of the process costs several times the copy, and the records of a
// disk cache land in fresh allocations.
constexpr size_t StagedReadBytes = 256 * 1024;

// False when the file ends early or the read fails.
bool ReadFully(int fd, u8* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

} // namespace

IOFile::IOFile(const std::filesystem::path& path, FileAccessMode mode, FileType type,
               FileShareFlag share) {
    Open(path, mode, type, share);
}

IOFile::~IOFile() {
    Close();
}

int IOFile::Open(const std::filesystem::path& path, FileAccessMode mode, FileType type,
                 FileShareFlag) {
    Close();
    file_path = path;
    file_access_mode = mode;
    file_type = type;
    errno = 0;
    const char* mode_text = OpenMode(mode, type);
    int error = EINVAL;
    if (*mode_text != '\0') {
        file = std::fopen(path.c_str(), mode_text);
        error = file != nullptr ? 0 : errno;
    }
    if (file == nullptr) {
        LogOpenFailure(file_path, error);
    }
    return error;
}

void IOFile::Close() {
    if (file == nullptr) {
        return;
    }
    if (std::fclose(file) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to close the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), std::strerror(errno));
    }
    file = nullptr;
}

bool IOFile::Flush() const {
    if (file == nullptr) {
        return false;
    }
    if (std::fflush(file) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to flush the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), std::strerror(errno));
        return false;
    }
    return true;
}

bool IOFile::Commit() const {
    if (file == nullptr) {
        return false;
    }
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to commit the file at path={}, ec_message={}",
                  PathToUTF8String(file_path), std::strerror(errno));
        return false;
    }
    return true;
}

u64 IOFile::GetSize() const {
    if (file == nullptr) {
        return 0;
    }
    std::fflush(file);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_path, ec);
    if (ec) {
        LOG_ERROR("Common.Filesystem", "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUTF8String(file_path), ec.message());
        return 0;
    }
    return size;
}

std::size_t IOFile::WriteSpan(std::span<const u8> bytes) const {
    if (file == nullptr) {
        return 0;
    }
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    ASSERT_MSG(std::ferror(file) == 0, "Failed to write to file, error = {}", std::strerror(errno));
    std::fflush(file);
    return written;
}

std::size_t IOFile::ReadElements(void* data, std::size_t element_size, std::size_t count) const {
    if (file == nullptr) {
        return 0;
    }
    const std::size_t read = std::fread(data, element_size, count, file);
    ASSERT_MSG(std::ferror(file) == 0, "Failed to read file, error = {}", std::strerror(errno));
    return read;
}

namespace {

// Takes size bytes the staging buffer holds as the file's contents.
template <typename T>
void TakeStaged(std::vector<T>& data, const u8* staging, size_t size) {
    data.resize(size / sizeof(T));
    if (size != 0) {
        std::memcpy(data.data(), staging, size);
    }
}

// The file's size, then its bytes: for files too large for the staging
// buffer, and for callers that want the size.
template <typename T>
bool ReadMeasuredFile(int fd, std::vector<T>& data, u64 max_bytes, u64* size_out, u8* staging) {
    struct stat status {};
    const bool known = fstat(fd, &status) == 0;
    if (known && size_out != nullptr) {
        *size_out = static_cast<u64>(status.st_size);
    }
    if (!known || static_cast<u64>(status.st_size) > max_bytes ||
        status.st_size % sizeof(T) != 0) {
        return false;
    }
    const size_t size = static_cast<size_t>(status.st_size);
    bool whole;
    if (size <= StagedReadBytes) {
        whole = ReadFully(fd, staging, size);
        if (whole) {
            TakeStaged(data, staging, size);
        }
    } else {
        data.resize(size / sizeof(T));
        whole = ReadFully(fd, reinterpret_cast<u8*>(data.data()), size);
    }
    if (!whole) {
        data.clear();
    }
    return whole;
}

// One read of the staging buffer takes a file that fits it, with no size
// query: a regular file reads short only at its end. The disk cache's
// warm-up reads every record so, and a system call costs over a
// microsecond here. A file that fills the buffer is measured and read again.
template <typename T>
bool ReadUnmeasuredFile(int fd, std::vector<T>& data, u64 max_bytes, u8* staging) {
    ssize_t got;
    do {
        got = ::read(fd, staging, StagedReadBytes);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        data.clear();
        return false;
    }
    const size_t size = static_cast<size_t>(got);
    if (size == StagedReadBytes) {
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            data.clear();
            return false;
        }
        return ReadMeasuredFile(fd, data, max_bytes, nullptr, staging);
    }
    if (size > max_bytes || size % sizeof(T) != 0) {
        return false;
    }
    TakeStaged(data, staging, size);
    return true;
}

// Reads the open file whole and closes it.
template <typename T>
bool ReadOpenFile(int fd, std::vector<T>& data, u64 max_bytes, u64* size_out) {
    thread_local const std::unique_ptr<u8[]> staging =
        std::make_unique_for_overwrite<u8[]>(StagedReadBytes);
    const bool whole = size_out != nullptr
                           ? ReadMeasuredFile(fd, data, max_bytes, size_out, staging.get())
                           : ReadUnmeasuredFile(fd, data, max_bytes, staging.get());
    ::close(fd);
    return whole;
}

} // namespace

template <typename T>
bool ReadWholeFile(const std::filesystem::path& path, std::vector<T>& data, u64 max_bytes,
                   u64* size_out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LogOpenFailure(path, errno);
        return false;
    }
    return ReadOpenFile(fd, data, max_bytes, size_out);
}

template <typename T>
bool ReadWholeFileAt(int folder, const std::filesystem::path& folder_path, const char* name,
                     std::vector<T>& data, u64 max_bytes) {
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LogOpenFailure(folder_path / name, errno);
        return false;
    }
    return ReadOpenFile(fd, data, max_bytes, nullptr);
}

template bool ReadWholeFile(const std::filesystem::path&, std::vector<u8>&, u64, u64*);
template bool ReadWholeFile(const std::filesystem::path&, std::vector<u32>&, u64, u64*);
template bool ReadWholeFileAt(int, const std::filesystem::path&, const char*, std::vector<u8>&,
                              u64);
template bool ReadWholeFileAt(int, const std::filesystem::path&, const char*, std::vector<u32>&,
                              u64);

} // namespace Common::FS
