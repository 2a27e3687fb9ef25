// Disk-cache record writes: 2,000 records of 1-64 KiB queued through the
// store and drained by Close, against a plain loop of the same durable
// steps (exclusive create, write, fsync, rename, fsync of the folder) on the
// same file system. The store's cost is its queue and thread.

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "video_core/cache_storage.h"

namespace {

constexpr int kRecords = 2000;

const std::vector<std::vector<u8>>& Records() {
    static const std::vector<std::vector<u8>> records = [] {
        std::mt19937 random{49};
        std::uniform_int_distribution<size_t> size{1024, 64 * 1024};
        std::vector<std::vector<u8>> list(kRecords);
        for (auto& record : list) {
            record.assign(size(random), static_cast<u8>(random()));
        }
        return list;
    }();
    return records;
}

std::filesystem::path Folder() {
    Common::ElfInfo* elf = Common::Singleton<Common::ElfInfo>::Instance();
    elf->initialized = true;
    elf->game_serial = "BENCH00049";
    return Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / "BENCH00049";
}

void BM_StoreSaveAndClose(benchmark::State& state) {
    const std::filesystem::path folder = Folder();
    Storage::DataBase store;
    for (auto _ : state) {
        store.Open();
        for (int i = 0; i < kRecords; ++i) {
            std::vector<u8> copy = Records()[i];
            store.Save(Storage::BlobType::ShaderMeta, "r" + std::to_string(i), std::move(copy));
        }
        store.Close();
    }
    std::filesystem::remove_all(folder);
}

void BM_PlainDurableWrites(benchmark::State& state) {
    const std::filesystem::path folder = Folder();
    std::filesystem::create_directories(folder);
    for (auto _ : state) {
        for (int i = 0; i < kRecords; ++i) {
            std::vector<u8> copy = Records()[i];
            const std::filesystem::path target = folder / ("r" + std::to_string(i) + ".meta");
            const std::string temporary = target.string() + ".tmp." + std::to_string(i);
            const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (write(fd, copy.data(), copy.size()) != static_cast<ssize_t>(copy.size()) ||
                fsync(fd) != 0) {
                state.SkipWithError("write failed");
            }
            close(fd);
            std::rename(temporary.c_str(), target.c_str());
            const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            fsync(dir);
            close(dir);
        }
    }
    std::filesystem::remove_all(folder);
}

BENCHMARK(BM_StoreSaveAndClose)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainDurableWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    Records();
    const auto results = BenchReport::RunRegistered(argc, argv);
    const double store = BenchReport::Get(results, "BM_StoreSaveAndClose/iterations:3/real_time").real_ns;
    const double plain = BenchReport::Get(results, "BM_PlainDurableWrites/iterations:3/real_time").real_ns;
    std::printf("%d records through the store %.1f ms, plain durable loop %.1f ms\n", kRecords,
                store / 1e6, plain / 1e6);
    BenchReport::PrintLastLine("pipeline cache record writes", plain / store, "at least 0.9");
    return 0;
}
