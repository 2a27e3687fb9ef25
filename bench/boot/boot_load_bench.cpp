// Loads and validates a boot file at the format's limits (512 MiB image,
// 100,000 imports, 1,000,000 relocations) and compares the time with a plain
// sequential read of the same file into fresh memory. Goal: under 1.5 times.
#include "boot_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Builds a synthetic boot file in /tmp, then times boot_file_load on it against a bare read loop
// over the same bytes. write_boot_file must succeed first, since both timed functions take its
// path. main measures the file's size, warms the page cache and alternates the two timings for
// five rounds. Each timing function returns seconds, or -1 on failure, and main compares the
// medians only when no round failed.
constexpr uint64_t image_size = boot_max_image_size;
constexpr uint64_t import_count = boot_max_imports;
constexpr uint64_t relocation_count = boot_max_relocations;
constexpr uint64_t segment_bytes = image_size / 4;

// Each word goes out as eight bytes in host byte order with no padding, so the order of the
// arguments is the file layout.
void put_words(FILE* file, std::initializer_list<uint64_t> words) {
    for (uint64_t word : words) std::fwrite(&word, sizeof(word), 1, file);
}

// A ZOVIMG1 file: code, read-only, data and a second data segment of 128 MiB
// each, relocations spread over both data segments.
bool write_boot_file(const char* path) {
    FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    // Eight bytes take in the seven letters and the terminating zero.
    std::fwrite("ZOVIMG1", 8, 1, file);
    put_words(file, {image_size, 0x1000, 4, relocation_count, import_count, 1});
    put_words(file, {0, segment_bytes, BOOT_SEGMENT_READ | BOOT_SEGMENT_EXECUTE});
    put_words(file, {segment_bytes, segment_bytes, BOOT_SEGMENT_READ});
    put_words(file, {2 * segment_bytes, segment_bytes, BOOT_SEGMENT_READ | BOOT_SEGMENT_WRITE});
    put_words(file, {3 * segment_bytes, segment_bytes, BOOT_SEGMENT_READ | BOOT_SEGMENT_WRITE});
    for (uint64_t i = 0; i < import_count; i++) {
        boot_import_name name{};
        // The zero-padded index makes each name distinct: 42 gives 00000000042#q#q. The rest of
        // the record stays zero from the initializer.
        std::snprintf(name.text, sizeof(name.text), "%011llu#q#q", static_cast<unsigned long long>(i));
        std::fwrite(&name, sizeof(name), 1, file);
    }
    for (uint64_t i = 0; i < relocation_count; i++) {
        // The product is taken before the remainder, so targets lie 256 bytes apart from the start
        // of the third segment. Entry 524,288 lands exactly on the fourth segment (524,288 * 256 =
        // 128 MiB), and the last entry still fits without wrapping, so no target repeats.
        const uint64_t target = 2 * segment_bytes + i * 8 * 32 % (2 * segment_bytes);
        const uint64_t kind = i % 3;
        // Image relocations hold an offset inside the image, the others an import index: entry
        // 250,001 refers to import 50,001.
        const uint64_t value = kind == BOOT_RELOCATION_IMAGE ? i * 64 % image_size : i % import_count;
        put_words(file, {target, kind, value, kind == BOOT_RELOCATION_DATA ? i % 4096 : 0});
    }
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<uint8_t>(i * 131 + 7);
    for (uint64_t written = 0; written < image_size; written += chunk.size())
        std::fwrite(chunk.data(), 1, chunk.size(), file);
    return std::fclose(file) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The whole file read front to back into freshly mapped memory, as the
// loader's image is.
double plain_read(const char* path, uint64_t file_size) {
    // The clock starts before the mapping, so page faults on the fresh memory count as they do for
    // the loader; unmapping falls outside the timing.
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(path, O_RDONLY);
    void* memory = mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fd < 0 || memory == MAP_FAILED) return -1;
    for (uint64_t done = 0; done < file_size;) {
        // read may return fewer bytes than asked, so the loop continues from what has arrived; an
        // early end of file counts as failure.
        const ssize_t got = read(fd, static_cast<char*>(memory) + done, file_size - done);
        if (got <= 0) return -1;
        done += static_cast<uint64_t>(got);
    }
    close(fd);
    const double elapsed = seconds_since(start);
    munmap(memory, file_size);
    return elapsed;
}

double boot_load(const char* path, uint64_t page_size) {
    const auto start = std::chrono::steady_clock::now();
    boot_file boot;
    if (const char* error = boot_file_load(path, page_size, nullptr, &boot)) {
        std::fprintf(stderr, "boot file refused: %s\n", error);
        return -1;
    }
    // Taken before the pages are released, so that cost stays out of the result.
    const double elapsed = seconds_since(start);
    // The loader keeps its image for good; the benchmark hands the pages back.
    madvise(boot.image, boot.mapped_size, MADV_DONTNEED);
    return elapsed;
}

// Sorts its own copy. The list must not be empty; with five rounds this picks the third smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const char* path = "/tmp/zov_boot_load_bench.bin";
    if (!write_boot_file(path)) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    const uint64_t page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    FILE* file = std::fopen(path, "rb");
    std::fseek(file, 0, SEEK_END);
    const uint64_t file_size = static_cast<uint64_t>(std::ftell(file));
    std::fclose(file);

    plain_read(path, file_size);  // warms the page cache
    std::vector<double> reads, loads;
    for (int round = 0; round < 5; round++) {
        reads.push_back(plain_read(path, file_size));
        loads.push_back(boot_load(path, page_size));
    }
    // Removed before the results are checked, so a failed round leaves no file behind either.
    std::remove(path);
    if (*std::min_element(reads.begin(), reads.end()) < 0 ||
        *std::min_element(loads.begin(), loads.end()) < 0)
        return 1;
    const double read_time = median(reads), load_time = median(loads);
    std::printf("boot file of %llu MiB: load and validate %.1f ms, plain read %.1f ms, "
                "ratio %.2f (goal under 1.5)\n",
                static_cast<unsigned long long>(file_size >> 20), load_time * 1e3,
                read_time * 1e3, load_time / read_time);
    return 0;
}
