// Disk-cache record writes: 2,000 records of 1-64 KiB queued through the
// store and drained by Close, against a plain loop of the same durable
// steps (exclusive create, write, fsync, rename, fsync of the folder) on the
// same file system. The store's cost is its queue and thread.
//
// Both sides wait mostly on the disk, which other programs share: a pass
// run in a busy spell takes several times as long. So the two take turns in
// rounds, one pass of each, the first of a round alternating; each pass
// starts from an empty folder, and the figure is the median of the rounds'
// ratios, so one spell of foreign I/O weighs on one round, not the result.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench_report.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "video_core/cache_storage.h"

namespace {

constexpr int kRecords = 2000;
constexpr int kRounds = 8; // even: each side goes first as often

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

// "r<i>", built by appending: GCC 12 warns falsely (-Wrestrict) on
// "r" + std::to_string(i).
std::string RecordName(int i) {
    std::string name{"r"};
    name += std::to_string(i);
    return name;
}

void StoreSaveAndClose(Storage::DataBase& store) {
    store.Open();
    for (int i = 0; i < kRecords; ++i) {
        std::vector<u8> copy = Records()[i];
        store.Save(Storage::BlobType::ShaderMeta, RecordName(i), std::move(copy));
    }
    store.Close();
}

bool PlainDurableWrites(const std::filesystem::path& folder) {
    bool ok = true;
    for (int i = 0; i < kRecords; ++i) {
        std::vector<u8> copy = Records()[i];
        const std::filesystem::path target = folder / (RecordName(i) + ".meta");
        const std::string temporary = target.string() + ".tmp." + std::to_string(i);
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (write(fd, copy.data(), copy.size()) != static_cast<ssize_t>(copy.size()) ||
            fsync(fd) != 0) {
            ok = false;
        }
        close(fd);
        std::rename(temporary.c_str(), target.c_str());
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fsync(dir);
        close(dir);
    }
    return ok;
}

// Wall seconds of one pass, from an empty folder.
template <typename Pass>
double TimedPass(const std::filesystem::path& folder, Pass&& pass) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    Records();
    const std::filesystem::path folder = Folder();
    Storage::DataBase store;
    bool ok = true;
    std::vector<double> ratios;
    double store_total = 0.0;
    double plain_total = 0.0;
    for (int round = 0; round < kRounds; ++round) {
        double store_seconds = 0.0;
        double plain_seconds = 0.0;
        BenchReport::InTurns(
            round,
            [&] { store_seconds = TimedPass(folder, [&] { StoreSaveAndClose(store); }); },
            [&] {
                plain_seconds =
                    TimedPass(folder, [&] { ok = PlainDurableWrites(folder) && ok; });
            });
        std::printf("round %d: store %.1f ms, plain %.1f ms\n", round, store_seconds * 1e3,
                    plain_seconds * 1e3);
        ratios.push_back(plain_seconds / store_seconds);
        store_total += store_seconds;
        plain_total += plain_seconds;
    }
    std::filesystem::remove_all(folder);
    if (!ok) {
        std::fprintf(stderr, "a plain write failed\n");
        return 1;
    }
    std::printf("%d records per pass, mean of %d rounds: through the store %.1f ms, plain "
                "durable loop %.1f ms\n",
                kRecords, kRounds, store_total / kRounds * 1e3, plain_total / kRounds * 1e3);
    BenchReport::PrintLastLine("pipeline cache record writes (median of rounds)",
                               BenchReport::Median(ratios), "at least 0.9");
    return 0;
}
