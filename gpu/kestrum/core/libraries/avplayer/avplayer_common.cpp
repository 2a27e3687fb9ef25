/*
 * Classifies a media path by its extension, ignoring case, so that MP4 files and HLS playlists can
 * be told apart before anything is opened.
 */
#include "core/libraries/avplayer/avplayer_common.h"

#include <algorithm>
#include <cctype>

namespace Libraries::AvPlayer {

bool iequals(std::string_view a, std::string_view b) {
    // Equal sizes are established first, so std::equal cannot read past b. The casts matter
    // because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

AvPlayerSourceType GetSourceType(std::string_view path) {
    if (path.empty()) {
        return AvPlayerSourceType::Unknown;
    }
    // A URL's query and fragment are not part of its file name.
    if (path.find("://") != std::string_view::npos) {
        path = path.substr(0, path.find_first_of("?#"));
        if (path.empty()) {
            return AvPlayerSourceType::Unknown;
        }
    }
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        return AvPlayerSourceType::Unknown;
    }
    // A slash after the last dot ends the extension, so "a.mp4/x" still gives ".mp4".
    const size_t slash = path.find('/', dot);
    const std::string_view extension =
        path.substr(dot, slash == std::string_view::npos ? std::string_view::npos : slash - dot);
    if (extension.size() == 4) {
        for (std::string_view mp4 : {".mp4", ".m4v", ".m3d", ".m4a", ".mov"}) {
            if (iequals(extension, mp4)) {
                return AvPlayerSourceType::FileMp4;
            }
        }
    }
    if (iequals(extension, ".m3u8")) {
        return AvPlayerSourceType::Hls;
    }
    return AvPlayerSourceType::Unknown;
}

} // namespace Libraries::AvPlayer
