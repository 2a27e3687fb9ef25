#pragma once

// The instruction bytes of an llvm-mc -show-encoding listing, as dwords: the
// reference encodings the GCN fixtures are checked against.

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/types.h"

namespace TestSupport {

inline std::vector<u32> AssembledCode(const std::string& listing_path) {
    std::ifstream listing{listing_path};
    std::vector<u8> bytes;
    const std::regex encoding{R"(encoding: \[([^\]]*)\])"};
    for (std::string line; std::getline(listing, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, encoding)) {
            continue;
        }
        const std::string list = match[1];
        for (size_t at = 0; (at = list.find("0x", at)) != std::string::npos; at += 2) {
            bytes.push_back(static_cast<u8>(std::stoul(list.substr(at, 4), nullptr, 16)));
        }
    }
    std::vector<u32> code(bytes.size() / 4);
    std::memcpy(code.data(), bytes.data(), code.size() * 4);
    return code;
}

} // namespace TestSupport
