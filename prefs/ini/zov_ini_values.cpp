// Single keys of the settings file: the file's location, value and integer
// reads, in-place rewrites and the controller input method.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "zov_ini.h"
#include "zov_ini_file.h"

using namespace ZovIni;

namespace {

// Also the size of the written array in ZovIniSaveValues, which is why a larger count is refused.
constexpr int kMaxSaveKeys = 32;
// Counts the "=" and the NUL, so a key may have up to 62 bytes.
constexpr std::size_t kPrefixBuffer = 64;

// The last "key=" line's value, false when there is none or the file cannot be
// read. Keys that would not fit the 64-byte "%s=" prefix never match: a cut
// prefix would match other keys.
bool LastValue(const char* path, const char* key, std::string* value) {
    if (std::strlen(key) + 2 > kPrefixBuffer) {
        return false;
    }
    std::string text;
    if (ReadAll(path, &text) != ReadResult::Read) {
        return false;
    }
    bool found = false;
    ForEachLine(text, [&](std::string_view line) {
        std::string_view line_value;
        if (ValueOfLine(line, key, &line_value)) {
            // Copied, because the view points into text, which ends with this function. Trailing
            // blanks and the line end go, while leading blanks stay. The walk runs on to the end,
            // so a later line replaces an earlier value.
            value->assign(TrimEnd(line_value));
            found = true;
        }
    });
    return found;
}

// Removes every line of key and appends key=value as the last line.
int SaveAsLastLine(const char* path, const char* key, const std::string& value) {
    // Unlike ZovIniSaveValues, this moves the key to the end of the file and leaves a single line
    // of it, however many there were.
    return Save(path, [&](const std::string& old, std::string* out) {
        ForEachLine(old, [&](std::string_view line) {
            std::string_view ignored;
            if (!ValueOfLine(line, key, &ignored)) {
                KeepLine(out, line);
            }
        });
        *out += std::string(key) + "=" + value + "\n";
    });
}

} // namespace

// ZOV_CONFIG is looked up on each call and wins when not empty. Otherwise the path is the ini file
// beside the running program, worked out once and kept: /opt/zov/tool gives /opt/zov/zovrun.ini.
// The caller must not free the result.
const char* ZovConfigPath() {
    const char* configured = std::getenv("ZOV_CONFIG");
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    static const std::string path = [] {
        constexpr std::size_t kBuffer = 1024;
        constexpr std::string_view kName = "zovrun.ini";
        char module[kBuffer];
        const ssize_t length = readlink("/proc/self/exe", module, kBuffer - 1);
        // readlink adds no NUL and does not report a cut, so a completely filled buffer is treated
        // as a cut path. The bare file name is then used, relative to the current directory.
        if (length <= 0 || static_cast<std::size_t>(length) >= kBuffer - 1) {
            return std::string(kName);
        }
        const std::string_view self(module, static_cast<std::size_t>(length));
        const std::size_t slash = self.rfind('/');
        if (slash == std::string_view::npos || slash + 1 + kName.size() >= kBuffer) {
            return std::string(kName);
        }
        return std::string(self.substr(0, slash + 1)) + std::string(kName);
    }();
    return path.c_str();
}

// out is emptied first, so it holds a valid string after a failed load too. An empty value still
// returns 1, which tells "key=" from no line at all. A value longer than size - 1 bytes is cut.
int ZovIniLoadValue(const char* path, const char* key, char* out, int size) {
    if (out == nullptr || size <= 0) {
        return 0;
    }
    out[0] = '\0';
    std::string value;
    if (!LastValue(path, key, &value)) {
        return 0;
    }
    const std::size_t length = std::min(value.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(out, value.data(), length);
    out[length] = '\0';
    return 1;
}

// Takes the last line that holds a number, not the last line as such: after "vsync=1" and
// "vsync=x" this gives 1, where ZovIniLoadValue gives "x". Without a usable line *out is not
// touched.
int ZovIniLoadInt(const char* path, const char* key, int* out) {
    if (std::strlen(key) + 2 > kPrefixBuffer) {
        return 0;
    }
    std::string text;
    if (ReadAll(path, &text) != ReadResult::Read) {
        return 0;
    }
    int found = 0;
    ForEachLine(text, [&](std::string_view line) {
        std::string_view value;
        if (ValueOfLine(line, key, &value) && ParseDecimal(value, out)) {
            found = 1;
        }
    });
    return found;
}

// Tells whether a value comes back unchanged from the file: a line break would split it into two
// lines, and trailing blanks are trimmed on loading. Leading blanks and empty text are fine.
int ZovIniValueFits(const char* value) {
    const std::string_view text(value);
    return text.find_first_of("\r\n") == std::string_view::npos && TrimEnd(text) == text ? 1 : 0;
}

// Rewrites each key at its first line and appends those the file lacks, in the caller's order. All
// values are checked before the file is touched, so one that does not fit stops the whole save.
int ZovIniSaveValues(const char* path, const char* const* keys, const char* const* values,
                     int count) {
    if (count < 1 || count > kMaxSaveKeys) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        if (!ZovIniValueFits(values[i])) {
            return 0;
        }
    }
    return Save(path, [&](const std::string& old, std::string* out) {
        bool written[kMaxSaveKeys] = {};
        ForEachLine(old, [&](std::string_view line) {
            std::string_view ignored;
            for (int i = 0; i < count; ++i) {
                if (!ValueOfLine(line, keys[i], &ignored)) {
                    continue;
                }
                // Later lines of the same key are dropped, because loading takes the last one and
                // would bring the old value back.
                if (!written[i]) {
                    *out += std::string(keys[i]) + "=" + values[i] + "\n";
                    written[i] = true;
                }
                // Ends the visit of this line only; the walk goes on with the next.
                return;
            }
            KeepLine(out, line);
        });
        for (int i = 0; i < count; ++i) {
            if (!written[i]) {
                *out += std::string(keys[i]) + "=" + values[i] + "\n";
            }
        }
    });
}

int ZovIniSaveInt(const char* path, const char* key, int value) {
    return SaveAsLastLine(path, key, std::to_string(value));
}

// Only the start of the value is compared, and any other text gives 0. Without a pad_input line it
// returns 0 and leaves *method alone.
int ZovIniLoadPadMethod(const char* path, int* method) {
    std::string value;
    if (!LastValue(path, "pad_input", &value)) {
        return 0;
    }
    *method = value.starts_with("directinput") ? 1 : 0;
    return 1;
}

// Every method other than 1 is written as "xinput" and so loads back as 0.
int ZovIniSavePadMethod(const char* path, int method) {
    return SaveAsLastLine(path, "pad_input", method == 1 ? "directinput" : "xinput");
}
