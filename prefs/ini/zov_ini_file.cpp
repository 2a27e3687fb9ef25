/*
 * Reads the settings file into memory, splits it into lines and writes a changed text back as a
 * whole. Loads go through ReadAll and ForEachLine and pick their lines with ValueOfLine or
 * SlotOfLine. Saves hand a build function to Save, which reads the old text, has the new one
 * composed and replaces the file in one step. Lines travel as views into the text that was read,
 * so that string must outlive them. No state is kept between calls, so each one sees the file as
 * it is then.
 */
#include "zov_ini_file.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "zov_ini.h"

namespace ZovIni {
namespace {

// Holds the path, ".tmp" and the NUL, so a path of up to 1019 bytes passes.
constexpr std::size_t kPathBuffer = 1024;

} // namespace

ReadResult ReadAll(const char* path, std::string* text) {
    text->clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The two cases are kept apart for Save, which may create a missing file but must not
        // replace one whose content it could not read.
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before any data came; trying again loses nothing.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            close(fd);
            // Drops the part already read, so that no caller takes half a file for the whole.
            text->clear();
            return ReadResult::Unreadable;
        }
        if (got == 0) {
            break;
        }
        text->append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return ReadResult::Read;
}

void ForEachLine(std::string_view text, const std::function<void(std::string_view)>& visit) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // The "\n" stays with its line: "a=1\nb=2" gives "a=1\n" and "b=2". Empty text gives no
        // call at all.
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        visit(text.substr(0, length));
        text.remove_prefix(length);
    }
}

std::string_view TrimEnd(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

bool ValueOfLine(std::string_view line, std::string_view key, std::string_view* value) {
    // The key must start at the first byte and be followed directly by "=", so "vsync2=1" is no
    // line of "vsync". The size test makes the index into line valid. The value still has its line
    // end, which callers trim where it matters.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') {
        return false;
    }
    *value = line.substr(key.size() + 1);
    return true;
}

// *out is written only on success. For "1920x1080" it gets 1920 and rest gets "x1080".
bool ParseDecimal(std::string_view text, int* out, std::string_view* rest) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    if (text.starts_with('+')) {
        text.remove_prefix(1);  // from_chars takes a minus only
        // Without this, "+-5" would be read as -5.
        if (text.starts_with('-')) {
            return false;
        }
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) {
        return false;
    }
    *out = value;
    if (rest != nullptr) {
        *rest = text.substr(static_cast<std::size_t>(end - text.data()));
    }
    return true;
}

void KeepLine(std::string* out, std::string_view line) {
    out->append(line);
    // Otherwise the next line appended would run on from this one.
    if (!line.ends_with('\n')) {
        out->push_back('\n');
    }
}

int Save(const char* path,
         const std::function<void(const std::string& old, std::string* out)>& build) {
    char temporary[kPathBuffer];
    // Built for its length alone; the write below is given path.
    const int length = std::snprintf(temporary, sizeof temporary, "%s.tmp", path);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof temporary) {
        return 0;
    }
    std::string old;
    if (ReadAll(path, &old) == ReadResult::Unreadable) {
        return 0;
    }
    std::string out;
    // build must put everything that is to survive into out, since out becomes the whole file.
    build(old, &out);
    return Common::FS::WriteFileAtomically(path, out) ? 1 : 0;
}

// pad is set only when a slot is found, so callers must check for -1 before using it.
int SlotOfLine(std::string_view line, bool* pad) {
    line = line.substr(0, kBindingLineLimit);
    const bool is_key = line.starts_with("key.");
    if (!is_key && !line.starts_with("pad.")) {
        return -1;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return -1;
    }
    // Both prefixes are 4 bytes long and hold no "=", so equals is at least 4. In
    // "key.cross=Space" it is 9, which leaves the 5 bytes of "cross".
    const std::string_view input = line.substr(4, equals - 4);
    const int slots = is_key ? kZovSlotCount : kZovPadSlotCount;
    for (int slot = 0; slot < slots; ++slot) {
        if (input == ZovSlotInputName(slot)) {
            *pad = !is_key;
            return slot;
        }
    }
    return -1;
}

} // namespace ZovIni
