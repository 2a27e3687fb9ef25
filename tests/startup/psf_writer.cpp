/*
 * Builds a PSF image in memory, growing the key and data tables side by side while filling the
 * fixed-size entries that point into them. Entry offsets count from the start of their own table,
 * so the tables' positions can be written last, once the padded size of the keys is known.
 */
#include "psf_writer.h"

PsfEntry psf_text(const std::string& key, const std::string& value, uint32_t max_length) {
    // The terminator is part of the value, so the length field counts it: "CUSA58213" is stored as
    // 10 bytes.
    return {key, 0x0204, value + '\0', max_length};
}

PsfEntry psf_number(const std::string& key, uint32_t value) {
    std::string data(4, '\0');
    for (int i = 0; i < 4; ++i) {
        data[i] = static_cast<char>(value >> 8 * i);
    }
    return {key, 0x0404, data, 4};
}

void psf_patch(std::string& file, size_t offset, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        file[offset + i] = static_cast<char>(value >> 8 * i);
    }
}

uint32_t psf_field(const std::string& file, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Going through unsigned char keeps a byte of 0x80 or more from sign-extending into the
        // higher bits where char is signed.
        value |= static_cast<uint32_t>(static_cast<unsigned char>(file[offset + i])) << 8 * i;
    }
    return value;
}

std::string psf_file(const std::vector<PsfEntry>& entries) {
    std::string keys;
    std::string data;
    std::string file(20 + 16 * entries.size(), '\0');
    for (size_t i = 0; i < entries.size(); ++i) {
        const PsfEntry& e = entries[i];
        psf_patch(file, psf_entry_key(i), static_cast<uint32_t>(keys.size()), 2);
        psf_patch(file, psf_entry_key(i) + 2, e.format, 2);
        psf_patch(file, psf_entry_length(i), static_cast<uint32_t>(e.data.size()));
        psf_patch(file, psf_entry_length(i) + 4, e.max_length);
        psf_patch(file, psf_entry_data(i), static_cast<uint32_t>(data.size()));
        keys += e.key + '\0';
        std::string value = e.data;
        // Pads or cuts the value to its reserved room, while the length field keeps the size of
        // e.data.
        value.resize(e.max_length, '\0');
        data += value;
    }
    // Rounds up to a multiple of 4, so 25 key bytes become 28 and the data table starts aligned.
    keys.resize((keys.size() + 3) & ~size_t{3}, '\0');
    psf_patch(file, 0, 0x46535000);
    psf_patch(file, 4, 0x0101);
    psf_patch(file, psf_key_table, static_cast<uint32_t>(file.size()));
    psf_patch(file, psf_data_table, static_cast<uint32_t>(file.size() + keys.size()));
    psf_patch(file, psf_count, static_cast<uint32_t>(entries.size()));
    return file + keys + data;
}
