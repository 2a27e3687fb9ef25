/*
 * Loads shader programs from assembler listings on disk and decodes machine words into
 * instructions. A listing is parsed the first time its name is asked for and then kept in a static
 * map, so later lookups hand out references into that cache. The references stay usable because
 * map nodes do not move and nothing is erased. Decoding does not touch the cache and takes the
 * words of one program as a span.
 */
#include "programs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Test {

namespace {

std::map<std::string, std::vector<u32>> ReadListing(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    std::map<std::string, std::vector<u32>> programs;
    std::vector<u32>* current = nullptr;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == ':' && line.find(' ') == std::string::npos) {
            // A label that occurs twice continues its earlier entry, since operator[] finds the
            // existing vector.
            current = &programs[line.substr(0, line.size() - 1)];
            continue;
        }
        const auto marker = line.find("encoding: [");
        // Encodings ahead of the first label belong to no program and are dropped.
        if (marker == std::string::npos || current == nullptr) {
            continue;
        }
        std::vector<u32> bytes;
        std::istringstream list(line.substr(marker + 11));
        std::string byte;
        while (std::getline(list, byte, ',')) {
            // strtoul stops at the closing bracket, so a last item such as "0xbf]" still gives
            // 0xbf.
            bytes.push_back(static_cast<u32>(std::strtoul(byte.c_str(), nullptr, 16)));
        }
        // Words are little-endian: 00, 00, 81, bf becomes 0xbf810000. One to three leftover bytes
        // are ignored.
        for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
            current->push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                               bytes[i + 3] << 24);
        }
    }
    return programs;
}

} // namespace

const std::map<std::string, std::vector<u32>>& Listing(const std::string& name) {
    static std::map<std::string, std::map<std::string, std::vector<u32>>> listings;
    auto it = listings.find(name);
    if (it == listings.end()) {
        it = listings.emplace(name, ReadListing(std::string(PROGRAMS_DIR) + "/" + name + ".txt"))
                 .first;
    }
    return it->second;
}

const std::vector<u32>& Program(const std::string& label) {
    const auto& programs = Listing("programs");
    const auto it = programs.find(label);
    if (it == programs.end()) {
        throw std::runtime_error("no program " + label);
    }
    return it->second;
}

std::vector<Gcn::GcnInst> Decode(std::span<const u32> words) {
    std::vector<Gcn::GcnInst> list;
    Gcn::GcnDecodeContext decoder;
    Gcn::GcnCodeSlice slice(words.data(), words.data() + words.size());
    // The loop ends only because each decode moves the slice forward.
    while (!slice.atEnd()) {
        list.push_back(decoder.decodeInstruction(slice));
    }
    return list;
}

} // namespace Shader::Test
