#pragma once

// What the library's loads and saves share: reading the file whole, walking
// its lines, and the one save procedure every writer goes through.

#include <functional>
#include <string>
#include <string_view>

namespace ZovIni {

// The comment line above the binding block the settings program writes.
inline constexpr std::string_view kBindingsHeader = "# bindings (settings screen)";
// Binding lines are looked at on their first 1023 bytes.
inline constexpr std::size_t kBindingLineLimit = 1023;

enum class ReadResult { Read, Missing, Unreadable };

// The whole file as bytes; a missing file reads as empty text.
ReadResult ReadAll(const char* path, std::string* text);

// Calls visit with each line including its line end (the last may have none).
void ForEachLine(std::string_view text, const std::function<void(std::string_view)>& visit);

// The line without its trailing spaces, tabs, CR and LF.
std::string_view TrimEnd(std::string_view line);

// The value of a "key=" line, or false when the line is not one of the key.
bool ValueOfLine(std::string_view line, std::string_view key, std::string_view* value);

// A decimal integer after optional white space and a sign, as the game reads
// one; false when there is none or it lies beyond the int range. rest gets
// the text after its digits.
bool ParseDecimal(std::string_view text, int* out, std::string_view* rest = nullptr);

// Appends a kept line byte for byte; a last line without a line end gets LF.
void KeepLine(std::string* out, std::string_view line);

// Reads the file (missing is empty, unreadable gives 0), lets build turn the
// old text into the new one and replaces the file atomically. 0 when the
// temporary name would not fit the tools' 1024-byte path buffer: a cut name
// would write some other file.
int Save(const char* path, const std::function<void(const std::string& old, std::string* out)>& build);

// The slot of a binding line ("key." or "pad." + input + "="), -1 for none;
// pad tells which prefix it had. Only the first 1023 bytes are looked at.
int SlotOfLine(std::string_view line, bool* pad);

} // namespace ZovIni
