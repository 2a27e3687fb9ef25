#include "video_core/cache_storage.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <queue>
#include <span>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "video_core/cache_file.h"

namespace Storage {

namespace {

// Shared by the store and its IO thread.
std::mutex m_request;
std::queue<std::packaged_task<void()>> req_queue;
bool accepting_requests = false;
std::condition_variable_any request_cv;

constexpr BlobType AllBlobTypes[] = {BlobType::ShaderMeta, BlobType::ShaderBinary,
                                     BlobType::PipelineKey, BlobType::ShaderProfile};

bool IsSafeName(std::string_view name) {
    return !name.empty() && name.size() <= 32 &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}

bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<anything>.tmp.<pid>.<sequence>", what an interrupted write leaves.
bool IsLeftoverTemporary(std::string_view file_name) {
    const size_t marker = file_name.rfind(".tmp.");
    if (marker == std::string_view::npos) {
        return false;
    }
    const std::string_view rest = file_name.substr(marker + 5);
    const size_t dot = rest.find('.');
    return dot != std::string_view::npos && AllDigits(rest.substr(0, dot)) &&
           AllDigits(rest.substr(dot + 1));
}

// A link counts by what it names, as a path's status does.
bool IsRegularFile(int folder, const dirent64& entry) {
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) {
        return entry.d_type == DT_REG;
    }
    struct stat status {};
    return fstatat(folder, entry.d_name, &status, 0) == 0 && S_ISREG(status.st_mode);
}

// Where a file name's extension starts, as a path's extension reads: after
// the last dot, unless that dot opens the name.
std::optional<size_t> ExtensionDot(std::string_view file_name) {
    const size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return dot;
}

// The blob type a file name has by its extension, or none.
std::optional<BlobType> BlobTypeOf(std::string_view file_name) {
    const std::optional<size_t> dot = ExtensionDot(file_name);
    if (!dot) {
        return std::nullopt;
    }
    const std::string_view extension = file_name.substr(*dot + 1);
    for (const BlobType type : AllBlobTypes) {
        if (extension == GetBlobFileExtension(type)) {
            return type;
        }
    }
    return std::nullopt;
}

// The file of a blob: the name with its extension, if any, replaced by the
// type's.
std::string BlobFileName(BlobType type, std::string_view name) {
    std::string file{name.substr(0, ExtensionDot(name).value_or(name.size()))};
    file += '.';
    file += GetBlobFileExtension(type);
    return file;
}

// Opens the folder, first making it and missing parents; the game's own
// folder is private. -1 when it cannot be made or opened.
int OpenCacheFolder(const std::filesystem::path& folder) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    const int opened = ::open(folder.c_str(), flags);
    if (opened >= 0) {
        return opened;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    return ::open(folder.c_str(), flags);
}

void ProcessIO(const std::stop_token& stop) {
    Common::SetCurrentThreadName("Kestrum:PipelineCacheIO");
    while (true) {
        std::unique_lock lock{m_request};
        request_cv.wait(lock, stop, [] { return !req_queue.empty(); });
        if (req_queue.empty()) {
            if (stop.stop_requested()) {
                return;
            }
            continue;
        }
        std::packaged_task<void()> task = std::move(req_queue.front());
        req_queue.pop();
        lock.unlock();

        std::future<void> result = task.get_future();
        task();
        try {
            result.get();
        } catch (const std::exception& e) {
            LOG_WARNING("Render", "Pipeline cache write failed: {}", e.what());
        }
    }
}

// Queues a task; false when the store no longer accepts writes, or when
// the worker has not started and `start` is false. The worker starts with
// the first write: a warm-up that finds the cache whole writes nothing,
// and a thread's creation cost more than the rest of opening the store.
bool Enqueue(std::jthread& worker, std::packaged_task<void()>&& task, bool start) {
    bool queued;
    {
        std::scoped_lock lock{m_request};
        queued = accepting_requests && (start || worker.joinable());
        if (queued) {
            req_queue.push(std::move(task));
            if (!worker.joinable()) {
                worker = std::jthread{ProcessIO};
            }
        }
    }
    if (queued) {
        request_cv.notify_one();
    }
    return queued;
}

} // namespace

std::string GetBlobFileExtension(BlobType type) {
    switch (type) {
    case BlobType::ShaderMeta:
        return "meta";
    case BlobType::ShaderBinary:
        return "spv";
    case BlobType::PipelineKey:
        return "key";
    case BlobType::ShaderProfile:
        return "bin";
    }
    UNREACHABLE();
}

std::optional<std::string> CacheGameName() {
    std::string serial{Common::Singleton<Common::ElfInfo>::Instance()->GameSerial()};
    if (IsSafeName(serial)) {
        return serial;
    }
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        LOG_WARNING("Render", "Game serial {:?} is no safe file name: no pipeline cache files",
                    serial);
    }
    return std::nullopt;
}

void DataBase::Open() {
    if (IsOpened()) {
        return;
    }
    const std::optional<std::string> game = CacheGameName();
    if (!game) {
        return;
    }
    cache_path = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / *game;
    folder_fd = OpenCacheFolder(cache_path);
    if (folder_fd < 0) {
        LOG_WARNING("Render", "Cannot create the pipeline cache folder {}", cache_path.string());
        return;
    }
    {
        std::scoped_lock lock{m_request};
        accepting_requests = true;
    }
    opened.store(true, std::memory_order_release);
}

void DataBase::Close() {
    if (!opened.exchange(false)) {
        return;
    }
    {
        std::scoped_lock lock{m_request};
        accepting_requests = false;
    }
    // No write can start the worker any more.
    if (io_worker.joinable()) {
        io_worker.request_stop();
        io_worker.join();
    }
    ::close(folder_fd);
    folder_fd = -1;
    LOG_INFO("Render", "Cache dumped");
}

template <typename T>
bool DataBase::SaveBlob(BlobType type, const std::string& name, std::vector<T>&& data) {
    if (!IsOpened()) {
        return false;
    }
    std::filesystem::path target = cache_path / BlobFileName(type, name);
    std::packaged_task<void()> task{[target = std::move(target), data = std::move(data)] {
        const std::span<const u8> bytes{reinterpret_cast<const u8*>(data.data()),
                                        data.size() * sizeof(T)};
        if (!ReplaceCacheFile(target, bytes)) {
            LOG_WARNING("Render", "Cannot replace pipeline cache record {}", target.string());
        }
    }};
    return Enqueue(io_worker, std::move(task), true);
}

bool DataBase::Save(BlobType type, const std::string& name, std::vector<u8>&& data) {
    return SaveBlob(type, name, std::move(data));
}

bool DataBase::Save(BlobType type, const std::string& name, std::vector<u32>&& data) {
    return SaveBlob(type, name, std::move(data));
}

template <typename T>
void DataBase::LoadBlob(BlobType type, const std::string& name, std::vector<T>& data) {
    if (!IsOpened()) {
        return;
    }
    // Relative to the open folder: the warm-up reads every record, and a
    // whole path would look up every folder above it again for each.
    Common::FS::ReadWholeFileAt(folder_fd, cache_path, BlobFileName(type, name).c_str(), data,
                                MaxRecordBytes);
}

void DataBase::Load(BlobType type, const std::string& name, std::vector<u8>& data) {
    LoadBlob(type, name, data);
}

void DataBase::Load(BlobType type, const std::string& name, std::vector<u32>& data) {
    LoadBlob(type, name, data);
}

std::vector<std::string> DataBase::ListBlobs(BlobType type) const {
    return std::move(ListAllBlobs()[static_cast<size_t>(type)]);
}

BlobNames DataBase::ListAllBlobs() const {
    BlobNames names;
    // The entries are read straight into a buffer on the stack: the
    // library's directory iterator allocates a 32 KB buffer and three paths
    // per entry, fresh pages each warm-up after the driver's churn.
    const int folder = ::open(cache_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return names;
    }
    alignas(dirent64) std::array<char, 8192> buffer;
    ssize_t got;
    while ((got = getdents64(folder, buffer.data(), buffer.size())) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            const std::string_view name{entry->d_name};
            const std::optional<BlobType> type = BlobTypeOf(name);
            if (type && IsRegularFile(folder, *entry)) {
                names[static_cast<size_t>(*type)].emplace_back(
                    name.substr(0, *ExtensionDot(name)));
            }
        }
    }
    ::close(folder);
    for (std::vector<std::string>& list : names) {
        std::sort(list.begin(), list.end());
    }
    return names;
}

void DataBase::Clear() {
    if (!IsOpened()) {
        return;
    }
    // Writes queued before the call land first, so none outlives the clear;
    // without a worker nothing was queued.
    std::promise<void> drained;
    std::future<void> done = drained.get_future();
    if (Enqueue(io_worker, std::packaged_task<void()>{[&drained] { drained.set_value(); }},
                false)) {
        done.wait();
    }
    std::vector<std::filesystem::path> doomed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it{cache_path, ec}, end; !ec && it != end;
         it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        const std::string file_name = path.filename().string();
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) &&
            (BlobTypeOf(file_name) || IsLeftoverTemporary(file_name))) {
            doomed.push_back(path);
        }
    }
    size_t removed = 0;
    for (const std::filesystem::path& path : doomed) {
        std::error_code remove_ec;
        if (std::filesystem::remove(path, remove_ec)) {
            ++removed;
        }
    }
    LOG_WARNING("Render", "Pipeline cache cleared ({} files): it is rebuilt for this build",
                removed);
}

} // namespace Storage
