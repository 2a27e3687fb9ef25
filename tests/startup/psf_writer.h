// Builds PSF (param.sfo) files for tests: a 20-byte header, 16-byte entries,
// the key table and the data table, all little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PsfEntry {
    std::string key;
    uint16_t format;  // 0x0204 UTF-8 text, 0x0404 32-bit integer
    std::string data;
    uint32_t max_length;
};

PsfEntry psf_text(const std::string& key, const std::string& value, uint32_t max_length);
PsfEntry psf_number(const std::string& key, uint32_t value);

std::string psf_file(const std::vector<PsfEntry>& entries);

// Overwrites a little-endian field of a built file, to break it on purpose.
void psf_patch(std::string& file, size_t offset, uint32_t value, size_t width = 4);

uint32_t psf_field(const std::string& file, size_t offset);

// Offsets of the header fields and of entry i's fields.
constexpr size_t psf_key_table = 8;
constexpr size_t psf_data_table = 12;
constexpr size_t psf_count = 16;
constexpr size_t psf_entry_key(size_t i) { return 20 + 16 * i; }
constexpr size_t psf_entry_length(size_t i) { return 20 + 16 * i + 4; }
constexpr size_t psf_entry_data(size_t i) { return 20 + 16 * i + 12; }
